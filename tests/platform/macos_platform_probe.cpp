// What Platform.h takes from macOS beside what the plug-in and vore-inspect use: the path of the
// running executable (_NSGetExecutablePath, then realpath) for vore-mux, which the macOS build
// made on Linux cannot link (its libav is a Linux one). check_macos_cross.sh compiles this with
// the cross toolchain, against the SDK headers, and reads what it binds.
#include <cstdio>

#include "InterfaceBase/Common/Platform.h"

int main() {
    const std::string self = ExecutablePath();
    std::printf("%s (plug-ins end in %s)\n", self.c_str(), kSharedLibrarySuffix);
    return self.empty() ? 1 : 0;
}
