// The writer and the repair where the file's lock cannot be had: flock answers as a file system
// that keeps no locks does (ENOLCK, EOPNOTSUPP), or as if another process held the file for good
// (EWOULDBLOCK). This binary's own flock stands in for the C library's, so these tests live apart
// from the other unit tests; with no error set it hands the call on to the C library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "VoreInspect.h"
#include "unit/avi_writer_test_util.h"

namespace {
int g_flockError = 0;  // the answer of every flock call; 0: the C library's
int g_flockBusy = 0;   // so many calls more answered EWOULDBLOCK, then the C library's
}  // namespace

extern "C" int flock(int fd, int operation) {
    if (g_flockError != 0 || g_flockBusy > 0) {
        errno = g_flockError != 0 ? g_flockError : EWOULDBLOCK;
        g_flockBusy -= g_flockBusy > 0 ? 1 : 0;
        return -1;
    }
    using Flock = int (*)(int, int);
    static const Flock real = reinterpret_cast<Flock>(dlsym(RTLD_NEXT, "flock"));
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, operation);
}

namespace {

std::vector<char> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Video beside PCM, `frames` pictures of noise with a key frame every tenth.
void WritePackets(CAviWriter& w, int frames) {
    uint32_t seed = 7;
    std::vector<uint8_t> picture(5000), sound(7680);
    for (int i = 0; i < frames; ++i) {
        for (auto& b : picture) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
        for (auto& b : sound) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
        w.WriteVideoPacket(picture.data(), int32_t(picture.size()), i % 10 == 0);
        w.WriteAudioPacket(sound.data(), int32_t(sound.size()), nullptr);
    }
}

class ErrorSet {
  public:
    explicit ErrorSet(int error) { g_flockError = error; }
    ~ErrorSet() { g_flockError = 0; }
};

struct Refusal {
    const char* what;
    int error;
    int repairExit;  // of the repair of a file left unfinished
    const char* repairSays;
};

const Refusal kRefusals[] = {
    {"no locks on this file system (ENOLCK)", ENOLCK, 0, "repaired"},
    {"locks not supported (EOPNOTSUPP)", EOPNOTSUPP, 0, "repaired"},
    {"held by another for good (EWOULDBLOCK)", EWOULDBLOCK, 2, "being written"},
};

// The writer writes all the same, the file byte for byte the one it writes locked, and says once
// in the log that its file is unlocked; a repair goes on where the file system cannot tell and
// refuses only a file that is held.
TEST(LockRefused, WriterWritesTheSameFileAndRepairGoesOnUnlessHeld) {
    TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const auto param = VideoWithPcm("XVID");
    const std::string locked = dir.File("locked.avi");
    {
        CAviWriter w;
        ASSERT_TRUE(w.CreateMediaFile(Wide(locked).c_str(), param.get()));
        WritePackets(w, 40);
        w.CloseMediaFile();
    }
    for (const Refusal& r : kRefusals) {
        SCOPED_TRACE(r.what);
        const std::string path = dir.File("unlocked.avi");
        {
            LogCapture log;
            const ErrorSet refused(r.error);
            CAviWriter w;
            ASSERT_TRUE(w.CreateMediaFile(Wide(path).c_str(), param.get()));
            WritePackets(w, 40);
            w.CloseMediaFile();
            size_t said = 0;
            for (const std::wstring& line : log.Lines()) {
                said += line.find(L"without its lock") != std::wstring::npos ? 1 : 0;
            }
            EXPECT_EQ(said, 1u);
        }
        EXPECT_TRUE(ReadBytes(path) == ReadBytes(locked)) << "the unlocked file differs";

        // Left unfinished: the writer let go without its close.
        const std::string cut = dir.File("unfinished.avi");
        {
            const ErrorSet refused(r.error);
            auto w = std::make_unique<CAviWriter>();
            ASSERT_TRUE(w->CreateMediaFile(Wide(cut).c_str(), param.get()));
            WritePackets(*w, 25);
        }
        const std::vector<char> before = ReadBytes(cut);
        vore_inspect::RepairResult repaired;
        {
            const ErrorSet refused(r.error);
            repaired = vore_inspect::RepairFile(cut, "");
        }
        EXPECT_EQ(repaired.exitCode, r.repairExit) << repaired.message;
        EXPECT_NE(repaired.message.find(r.repairSays), std::string::npos) << repaired.message;
        if (r.repairExit != 0) {
            EXPECT_TRUE(ReadBytes(cut) == before) << "a held file was changed";
        } else {
            vore_inspect::CheckOptions strict;
            strict.strict = true;
            const vore_inspect::Report check = vore_inspect::CheckFile(cut, strict);
            EXPECT_TRUE(check.ok) << vore_inspect::Summary(check);
        }
    }
}

// A check or a repair that opened the writer's new, empty file in the moment after its creation
// holds the lock a moment: the writer waits it out and holds its file from then on.
TEST(LockRefused, WriterWaitsOutAMomentsHolderOfItsNewFile) {
    TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::string path = dir.File("waited.avi");
    LogCapture log;
    CAviWriter w;
    g_flockBusy = 3;
    ASSERT_TRUE(w.CreateMediaFile(Wide(path).c_str(), VideoWithPcm("XVID").get()));
    EXPECT_EQ(g_flockBusy, 0);
    g_flockBusy = 0;
    WritePackets(w, 5);
    for (const std::wstring& line : log.Lines()) {
        EXPECT_EQ(line.find(L"without its lock"), std::wstring::npos);
    }
    const vore_inspect::RepairResult r = vore_inspect::RepairFile(path, "");
    EXPECT_EQ(r.exitCode, 2) << r.message;
    EXPECT_NE(r.message.find("being written"), std::string::npos) << r.message;
    w.CloseMediaFile();
}

}  // namespace
