// The log stand-in formats the host's wide formats with their argument conventions and is safe
// to call from several threads.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "support/LogCapture.h"

namespace {

TEST(LogStandIn, FormatsHostConventions) {
    LogCapture log;
    const wchar_t* path = L"/tmp/caf\u00e9.avi";
    RZLogEx(L"mx_avi.dll: Invalid pointer - pFileName[%X] pEncParam[%X]", 0x1234ABCDu, 0u);
    // Plain %s takes a wide string here, as the host's formats expect; standard C wide formatting
    // would read the argument as a narrow char string.
    RZLogEx(L"mx_avi.dll: Create media file[%s] failed", path);
    // 30000.0 / 1001 is 29.97002997..., which six decimals round to 29.970030. The trailing
    // newline stays part of the captured line.
    RZLogEx(L"mx_%ls: framerate=%0.6f,bitrate=%d \n", L"vore", 30000.0 / 1001, -5);
    RZLogEx(L"100%% [%ls]", L"");
    RZLogEx(L"Create AVI file failed with error[%d] and hr[%d].", 1, 0);
    const std::vector<std::wstring> expected = {
        L"mx_avi.dll: Invalid pointer - pFileName[1234ABCD] pEncParam[0]",
        L"mx_avi.dll: Create media file[/tmp/caf\u00e9.avi] failed",
        L"mx_vore: framerate=29.970030,bitrate=-5 \n",
        L"100% []",
        L"Create AVI file failed with error[1] and hr[0].",
    };
    EXPECT_EQ(log.Lines(), expected);
}

TEST(LogStandIn, LongLinesAreNotCut) {
    LogCapture log;
    const std::wstring text(5000, L'x');
    RZLogEx(L"[%s]", text.c_str());
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0], L"[" + text + L"]");
}

TEST(LogStandIn, ConcurrentCallersGetWholeLines) {
    LogCapture log;
    constexpr int kThreads = 8, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while earlier threads are still
        // running.
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) RZLogEx(L"thread %d line %d", t, i);
        });
    }
    for (auto& th : threads) th.join();
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
    // next[t] is the line number expected next from thread t. Threads may interleave freely, but
    // each must count 0 to 499 without a gap or repeat.
    std::vector<int> next(kThreads, 0);
    for (const auto& line : lines) {
        int t = -1, i = -1;
        ASSERT_EQ(std::swscanf(line.c_str(), L"thread %d line %d", &t, &i), 2) << line.c_str();
        // The range checks must abort the test, since t indexes next below.
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(i, next[t]++) << "lines of one thread stay in order";
    }
}

TEST(LogStandIn, AppendsUtf8LinesToTheFileNamedByTheEnvironment) {
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array.
    char dir[] = "/tmp/rzlogXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/log.txt";
    ASSERT_EQ(setenv("RZ_LOG_FILE", file.c_str(), 1), 0);
    // This format has no newline and the next one does, yet each must end with exactly one in the
    // file.
    RZLogEx(L"first %ls", L"\u00e9");
    RZLogEx(L"second\n");
    // The environment is shared by the whole process, so the variable must not outlive this test.
    unsetenv("RZ_LOG_FILE");
    std::ifstream in(file, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "first \xC3\xA9\nsecond\n");
    // rmdir removes only empty directories, so the file goes first.
    std::remove(file.c_str());
    rmdir(dir);
}

}  // namespace
