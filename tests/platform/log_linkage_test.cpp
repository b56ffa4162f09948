// The plug-in beside each kind of log library a host may ship, loaded as the host loads it: a
// copy of the plug-in and of one libRZ_Log in a folder of their own, dlopen, the catalogues. Each
// load runs in a child process (a death test), so that it starts in a process that holds no
// libRZ_Log yet; the child's standard error is where the stand-ins write the lines that arrive.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "InterfaceBase/Common/Platform.h"
#include "support/PluginHost.h"

namespace {

// In the child: loads the copy, walks both catalogues (each logs one line) and exits 0, or
// names what failed on standard error and exits 1.
[[noreturn]] void LoadAndList(const std::string& dir) {
    auto fail = [](const std::string& what) {
        std::fprintf(stderr, "%s\n", what.c_str());
        std::fflush(stderr);
        _exit(1);
    };
    unsetenv("RZ_LOG_FILE");  // the stand-ins write to standard error
    PluginHost plugin(dir + "/libmx_vore" + kSharedLibrarySuffix);
    if (!plugin.Loaded()) fail("dlopen: " + plugin.Error());
    // The log library in the process is the copy beside the plug-in, found through its run-path.
    if (!dlopen((dir + "/libRZ_Log" + kSharedLibrarySuffix).c_str(), RTLD_NOW | RTLD_NOLOAD)) {
        fail("the libRZ_Log beside the plug-in is not the one loaded");
    }
    for (const char* name : {"GetFileFormats", "GetFileMultiStreamFormats"}) {
        const auto list = plugin.Function<GetFileFormatsFn>(name);
        if (!list) fail(std::string("no ") + name);
        const auto descriptors = hostabi::WalkCatalogue(list());
        if (descriptors.empty() ||
            hostabi::Read32(descriptors[0], hostabi::kDescFourCC) != hostabi::FourCC("AVI ")) {
            fail(std::string(name) + ": the catalogue does not begin with \"AVI \"");
        }
    }
    std::fflush(stderr);
    _exit(0);
}

struct LogLibrary {
    const char* name;
    const char* path;
    const char* stderrPattern;  // what the child writes: the two lines, or nothing
};

// The multi-stream line carries an argument ("mx_%ls" with "vore"): the variadic call reaches
// the bound function intact.
constexpr char kBothLines[] =
    "^mx_avi\\.dll: Return file formats\\.\\.\\.\nmx_vore: GetFileMultiStreamFormats\\.\\.\\. \n$";
const LogLibrary kLogLibraries[] = {
    {"C linkage, RZLogEx", MX_VORE_C_LOG_LIBRARY, kBothLines},
    {"C++ linkage, _Z7RZLogExPKwz", MX_VORE_CXX_LOG_LIBRARY, kBothLines},
    {"neither name: lines dropped", MX_VORE_NO_LOG_LIBRARY, "^$"},
};

TEST(LogLibraryLinkage, PluginLoadsAndLogsBesideEachKindOfLogLibrary) {
    const auto plugin = avifile::ReadFile(MX_VORE_PLUGIN_PATH);
    ASSERT_FALSE(plugin.empty());
    for (const LogLibrary& library : kLogLibraries) {
        SCOPED_TRACE(library.name);
        avifile::TempDir dir;
        avifile::WriteFile(dir.File(std::string("libmx_vore") + kSharedLibrarySuffix), plugin);
        const auto log = avifile::ReadFile(library.path);
        ASSERT_FALSE(log.empty()) << library.path;
        avifile::WriteFile(dir.File(std::string("libRZ_Log") + kSharedLibrarySuffix), log);
        EXPECT_EXIT(LoadAndList(dir.Path()), ::testing::ExitedWithCode(0), library.stderrPattern);
    }
}

}  // namespace
