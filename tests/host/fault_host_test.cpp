// Faults of the file system, met through the slots as the host meets them: a path that is a
// folder, a folder that does not exist, a path through a regular file, a folder without write
// permission, a full device, a file-size limit, a file removed while it is written. No crash, no
// hang, one failure line naming the path, every stream closed; after a fault in the middle, what
// was written stays readable and the inspector names what is missing.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <string>
#include <vector>

#include "VoreInspect.h"
#include "support/FileSizeLimit.h"
#include "support/LogCapture.h"
#include "support/PluginHost.h"

using namespace hostabi;

namespace {

Record MakeParam() {
    Record param(kEncodeParamSize);
    param.Put32(kVideoFourCC, FourCC("Xvid"));
    param.Put32(kVideoWidth, 320);
    param.Put32(kVideoHeight, 240);
    param.PutDouble(kVideoFrameRate, 25.0);
    param.Put32(kAudioFourCC, FourCC("PCM "));
    param.Put32(kAudioSampleRate, 48000);
    param.Put32(kAudioChannels, 2);
    param.Put32(kAudioBitsPerSample, 16);
    param.Put32(kNoSubpic, 1);
    param.Put32(kFileFourCC, FourCC("AVI "));
    return param;
}

std::vector<unsigned char> Frame(int i) { return std::vector<unsigned char>(5000, 0x40 + i); }

// Open file descriptors of this process: a stream left open shows here.
int OpenDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/dev/fd")) {  // Linux and macOS alike
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

bool HasProblem(const vore_inspect::Report& r, const std::string& start) {
    for (const std::string& p : r.problems)
        if (p.compare(0, start.size(), start) == 0) return true;
    return false;
}

class FileSystemFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_host.Loaded()) << m_host.Error();
        auto get = m_host.Function<GetFileFormatsFn>("GetFileFormats");
        ASSERT_NE(get, nullptr);
        m_slots = SingleStreamSlots::From(WalkCatalogue(get())[0]);
        ASSERT_FALSE(m_dir.Path().empty());
    }

    // Writes `frames` video frames and as many audio packets; `between` runs after frame `at`.
    void WriteFrames(void* handle, int frames, int at = -1, void (*between)(const char*) = nullptr,
                     const char* arg = nullptr) {
        const std::vector<unsigned char> audio(400, 0x22);
        for (int i = 0; i < frames; ++i) {
            std::vector<unsigned char> frame = Frame(i);
            EXPECT_EQ(
                m_slots.writeVideo(handle, VideoFrame(frame.data(), frame.size(), true).AsFrame()),
                0);
            EXPECT_EQ(m_slots.writeAudio(handle, AudioFrame(audio.data(), audio.size()).AsFrame(),
                                         nullptr),
                      0);
            if (i == at && between) between(arg);
        }
    }

    PluginHost m_host{MX_VORE_PLUGIN_PATH};
    SingleStreamSlots m_slots;
    avifile::TempDir m_dir;
};

TEST_F(FileSystemFaults, PathsThatCannotBeCreatedFailWithTheTwoLinesAndTouchNothing) {
    const std::string folder = m_dir.File("a-folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string regular = m_dir.File("regular");
    avifile::WriteFile(regular, {'k', 'e', 'e', 'p'});
    const std::string locked = m_dir.File("locked");
    ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
    const struct {
        const char* name;
        std::string path;
        bool needsPermissions;  // root writes into any folder: the case means nothing then
    } cases[] = {
        {"a folder", folder, false},
        {"a folder that does not exist", m_dir.File("missing/out.avi"), false},
        {"a path through a regular file", regular + "/out.avi", false},
        {"a folder without write permission", locked + "/out.avi", true},
    };
    const Record param = MakeParam();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsPermissions && geteuid() == 0) {
            // Only this case is left out; the others above still ran (a skip marker here would
            // make the runner count the whole test as skipped).
            std::printf(
                "note: case '%s' not checked: running as root, which ignores folder "
                "permissions\n",
                c.name);
            continue;
        }
        const int descriptors = OpenDescriptors();
        const std::wstring path = avifile::Wide(c.path);
        LogCapture log;
        void* handle = m_slots.create(path.c_str(), param.AsEncodeParam());
        EXPECT_EQ(handle, nullptr);
        if (handle) m_slots.close(handle, nullptr, nullptr);
        const std::vector<std::wstring> expected = {
            L"Create AVI file failed with error[1] and hr[0].",
            L"mx_avi.dll: Create media file[" + path + L"] failed"};
        EXPECT_EQ(log.Lines(), expected);
        EXPECT_EQ(OpenDescriptors(), descriptors);
        struct stat info;
        EXPECT_EQ(stat(folder.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << "the folder named as the path is left alone";
        EXPECT_EQ(avifile::ReadFile(regular), (std::vector<unsigned char>{'k', 'e', 'e', 'p'}));
        EXPECT_FALSE(avifile::FileExists(locked + "/out.avi"));
    }
}

// /dev/full accepts the open and fails every write with ENOSPC. The writer removes only regular
// files and links before it opens, so the device node stays (checked first on a folder, which
// a writer that removed anything would delete too).
TEST_F(FileSystemFaults, AFullDeviceIsNamedOnceAndLeftInPlace) {
    const std::string folder = m_dir.File("empty-folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const Record param = MakeParam();
    {
        LogCapture log;
        const std::wstring path = avifile::Wide(folder);
        EXPECT_EQ(m_slots.create(path.c_str(), param.AsEncodeParam()), nullptr);
    }
    struct stat info;
    ASSERT_EQ(stat(folder.c_str(), &info), 0) << "the writer removed a folder: /dev/full not tried";
    struct stat before;
    if (lstat("/dev/full", &before) != 0 || !S_ISCHR(before.st_mode)) {
        GTEST_SKIP() << "no /dev/full device on this machine";
    }
    const int descriptors = OpenDescriptors();
    LogCapture log;
    void* handle = m_slots.create(L"/dev/full", param.AsEncodeParam());
    ASSERT_NE(handle, nullptr) << "the device opens; its writes fail";
    WriteFrames(handle, 30);
    m_slots.close(handle, nullptr, nullptr);
    EXPECT_EQ(log.Lines(),
              std::vector<std::wstring>{L"Write AVI file[/dev/full] failed with error[" +
                                        std::to_wstring(ENOSPC) + L"]."});
    EXPECT_EQ(OpenDescriptors(), descriptors);
    struct stat after;
    ASSERT_EQ(lstat("/dev/full", &after), 0);
    EXPECT_TRUE(S_ISCHR(after.st_mode));
    EXPECT_EQ(after.st_rdev, before.st_rdev);
}

// RLIMIT_FSIZE with SIGXFSZ ignored: writes past the limit fail with EFBIG. Run in a child
// process, so the limit never reaches the test runner; the child reports its log lines through
// a pipe.
TEST_F(FileSystemFaults, AFileSizeLimitIsNamedOnceAndTheFileBeforeItStaysReadable) {
    constexpr rlim_t kLimit = 60000;
    const std::string file = m_dir.File("limited.avi");
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFds[0]);
        alarm(60);  // a hang ends the child, and the parent sees it
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {kLimit, kLimit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
        const int descriptors = OpenDescriptors();
        std::vector<std::wstring> lines;
        {
            LogCapture log;
            const Record param = MakeParam();
            const std::wstring path = avifile::Wide(file);
            void* handle = m_slots.create(path.c_str(), param.AsEncodeParam());
            if (!handle) _exit(4);
            WriteFrames(handle, 40);
            m_slots.close(handle, nullptr, nullptr);
            lines = log.Lines();
        }
        std::string text;
        for (const std::wstring& l : lines) text += std::string(l.begin(), l.end()) + "\n";
        if (write(pipeFds[1], text.data(), text.size()) != ssize_t(text.size())) _exit(5);
        _exit(OpenDescriptors() == descriptors ? 0 : 6);
    }
    close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3 setrlimit, 4 no handle, 5 pipe, 6 a stream left open";
    EXPECT_EQ(text,
              "Write AVI file[" + file + "] failed with error[" + std::to_string(EFBIG) + "].\n");

    const std::vector<unsigned char> bytes = avifile::ReadFile(file);
    EXPECT_LE(bytes.size(), size_t(kLimit));
    const vore_inspect::Report r = vore_inspect::CheckFile(file, true);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(HasProblem(r, "unfinished at 0x0: RIFF 'AVI '")) << vore_inspect::Summary(r);
    EXPECT_TRUE(HasProblem(r, "idx1 at ")) << vore_inspect::Summary(r);
    EXPECT_TRUE(HasProblem(r, "frame count at ")) << vore_inspect::Summary(r);
    std::vector<std::vector<uint8_t>> chunks;
    ASSERT_TRUE(vore_inspect::ReadStreamChunks(file, 0, chunks));
    EXPECT_GE(chunks.size(), 8u) << "5000-byte frames before the 60000-byte limit";
    for (size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i], Frame(int(i))) << i;
}

// A file removed while it is written: the open stream keeps writing to the removed file, which
// is no error of the stream, so nothing is logged; the close frees everything.
TEST_F(FileSystemFaults, AFileRemovedWhileWrittenIsReportedOnceAndClosesCleanly) {
    const std::string file = m_dir.File("removed.avi");
    const std::wstring path = avifile::Wide(file);
    const Record param = MakeParam();
    const int descriptors = OpenDescriptors();
    LogCapture log;
    void* handle = m_slots.create(path.c_str(), param.AsEncodeParam());
    ASSERT_NE(handle, nullptr);
    WriteFrames(
        handle, 20, 5, [](const char* p) { ASSERT_EQ(unlink(p), 0); }, file.c_str());
    m_slots.close(handle, nullptr, nullptr);
    EXPECT_EQ(log.Lines(),
              std::vector<std::wstring>{L"Write AVI file[" + path + L"] failed with error[2]."});
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_FALSE(avifile::FileExists(file));
}

// The host reads the failure from the plug-in's log line (its slots return 0 either way): through
// the route PluginHost::TakeLog installs, CPluginFile learns the errno of the first failed write
// and takes no frame after it, whichever interface carries the file. /dev/full fails the header's
// first write, in the creation; a file-size limit the write of the first block past it.
TEST_F(FileSystemFaults, TheHostLearnsTheErrnoOfTheFirstFailedWriteFromTheLog) {
    struct stat device;
    if (lstat("/dev/full", &device) != 0 || !S_ISCHR(device.st_mode))
        GTEST_SKIP() << "no /dev/full device on this machine";
    std::vector<std::wstring> forwarded;
    ASSERT_TRUE(m_host.TakeLog(
        [](const wchar_t* line, void* lines) {
            static_cast<std::vector<std::wstring>*>(lines)->push_back(line);
        },
        &forwarded));
    const Record param = MakeParam();
    const std::vector<AudioStreamRecord> audio = {{param.AsEncodeParam()->audioParam, 1}};
    for (HostInterface which : {HostInterface::Single, HostInterface::Multi}) {
        SCOPED_TRACE(which == HostInterface::Single ? "single" : "multi");
        forwarded.clear();
        CPluginFile file(m_host.Catalogue(which)[0], which);
        ASSERT_TRUE(file.Create(L"/dev/full", *param.AsEncodeParam(), 0, audio));
        EXPECT_EQ(file.WriteError(), ENOSPC);
        std::vector<unsigned char> frame = Frame(0);
        EXPECT_FALSE(file.WriteVideo(frame.data(), int(frame.size()), true));
        EXPECT_FALSE(file.Close());
        EXPECT_NE(std::find(forwarded.begin(), forwarded.end(),
                            L"Write AVI file[/dev/full] failed with error[" +
                                std::to_wstring(ENOSPC) + L"]."),
                  forwarded.end())
            << "the line still goes on to the host's own log";
    }

    constexpr rlim_t kLimit = 60000;
    const std::string limited = m_dir.File("limited.avi");
    const int status = WaitStatusUnderFileSizeLimit(kLimit, [&] {
        CPluginFile file(m_host.Catalogue(HostInterface::Single)[0], HostInterface::Single);
        if (!file.Create(avifile::Wide(limited), *param.AsEncodeParam(), 0, audio)) return 4;
        int taken = 0;
        for (int i = 0; i < 400; ++i) {
            std::vector<unsigned char> frame = Frame(i);
            if (!file.WriteVideo(frame.data(), int(frame.size()), true)) break;
            ++taken;
        }
        // Frames of 5000 bytes: the limit falls in the first few hundred KiB, far before 400.
        if (taken == 400) return 5;
        if (file.WriteError() != EFBIG) return 6;
        std::vector<unsigned char> frame = Frame(0);
        if (file.WriteVideo(frame.data(), int(frame.size()), true)) return 7;
        return file.Close() ? 8 : 0;
    });
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "3 setrlimit, 4 not created, 5 every frame taken, 6 not EFBIG, 7 a frame taken after "
           "the failure, 8 the close said nothing";
}

}  // namespace
