// Running the outside readers (ffprobe, ffmpeg, GStreamer, MediaInfo) from tests. On a developer
// machine a missing tool skips the test; with CI=true it fails it, since CI installs them.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace external_tools {

inline bool InCi() {
    const char* ci = std::getenv("CI");
    return ci && std::strcmp(ci, "true") == 0;
}

inline bool Have(const std::string& tool) {
    return std::system((tool + " -version >/dev/null 2>&1").c_str()) == 0;
}

// Standard output of a shell command; `ok` is false when it could not run or exited non-zero.
inline std::string Capture(const std::string& command, bool* ok = nullptr) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        if (ok) *ok = false;
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int status = pclose(pipe);
    if (ok) *ok = status == 0;
    return out;
}

}  // namespace external_tools

// Skips (developer machine) or fails (CI) the current test when `tool` is not installed.
#define REQUIRE_TOOL(tool)                                                             \
    do {                                                                               \
        if (!external_tools::Have(tool)) {                                             \
            if (external_tools::InCi()) FAIL() << tool << " is required when CI=true"; \
            GTEST_SKIP() << tool << " is not installed";                               \
        }                                                                              \
    } while (0)
