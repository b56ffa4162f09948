// Multi-segment files read back by ffprobe: a small one with a lowered segment limit, and a real
// one past 2 GiB (three RIFF segments at the 1 GiB limit), written from one reused buffer.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "avi_writer_structure.h"
#include "avi_writer_test_util.h"
#include "support/ExternalTools.h"
#ifdef HAVE_VORE_INSPECT
#include "VoreInspect.h"
#endif

namespace {

using external_tools::InCi;

bool HaveFfprobe() { return external_tools::Have("ffprobe"); }

// Packets per stream as ffprobe counts them, by stream index; empty when ffprobe failed.
std::map<int, long> CountPackets(const std::string& path, std::string& errors) {
    const std::string command =
        "ffprobe -v error -count_packets -show_entries "
        "stream=index,nb_read_packets -of csv=p=0 '" +
        path + "' 2>&1";
    std::map<int, long> counts;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return counts;
    char line[512];
    while (fgets(line, sizeof line, pipe)) {
        int index = -1;
        long packets = -1;
        if (std::sscanf(line, "%d,%ld", &index, &packets) == 2) {
            counts[index] = packets;
        } else {
            errors += line;
        }
    }
    if (pclose(pipe) != 0) counts.clear();
    return counts;
}

// Uncompressed RGB 5-6-5 frames (read without a decoder guess) beside 16-bit stereo PCM.
std::unique_ptr<EncodeParam> RawVideoAndPcm(int width, int height) {
    return VideoWithPcm("565 ", width, height, 25.0);
}

struct Written {
    long videoFrames = 0, audioChunks = 0;
};

// Writes `frames` video frames of width × height × 2 bytes, each followed by two 3840-byte PCM
// packets (1/50 s each; ffprobe reads larger PCM chunks as several packets), all from the same
// two buffers.
Written WriteFrames(CAviWriter& w, int width, int height, long frames) {
    std::vector<uint8_t> frame(size_t(width) * height * 2), audio(3840);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 13);
    Written n;
    for (long i = 0; i < frames; ++i) {
        std::memcpy(frame.data(), &i, sizeof i);  // a different first bytes per frame
        w.WriteVideoPacket(frame.data(), int32_t(frame.size()), 1);
        ++n.videoFrames;
        for (int half = 0; half < 2; ++half) {
            w.WriteAudioPacket(audio.data(), int32_t(audio.size()), nullptr);
            ++n.audioChunks;
        }
    }
    return n;
}

// The OpenDML layout of a multi-segment file, field by field, the inspector's strict check at
// the segment limit the file was written with, then ffprobe's packet counts.
void CheckFile(const std::string& path, const Written& n, size_t segments, uint64_t limit) {
#ifdef HAVE_VORE_INSPECT
    vore_inspect::CheckOptions strict;
    strict.allProblems = strict.strict = true;
    strict.segmentLimit = limit;
    const vore_inspect::Report report = vore_inspect::CheckFile(path, strict);
    EXPECT_TRUE(report.ok) << vore_inspect::Summary(report);
#endif
    RiffReader r = RiffReader::FromFile(path);
    AviLayout layout;
    ASSERT_TRUE(ReadAvi(r, layout));  // each segment's ix00/ix01 and super-index entry agree
    ASSERT_EQ(layout.segments.size(), segments);
    for (size_t k = 0; k < segments; ++k) {
        EXPECT_EQ(layout.segments[k].riff.listType, k == 0 ? "AVI " : "AVIX");
        // Both streams in every segment but the last, which may hold the final packet only.
        if (k + 1 < segments) {
            EXPECT_EQ(layout.segments[k].indexes.size(), 2u) << k + 1;
        }
        EXPECT_LT(layout.segments[k].riff.size, 0xFFFFFFF0u);
    }
    ASSERT_EQ(layout.streams.size(), 2u);
    EXPECT_GE(layout.streams[0].entriesInUse, segments - 1);
    EXPECT_GE(layout.streams[1].entriesInUse, segments - 1);
    uint64_t audioDuration = 0;
    for (size_t k = 0; k < segments; ++k) audioDuration += layout.streams[1].entries[k].duration;
    EXPECT_EQ(audioDuration, uint64_t(n.audioChunks) * 960);
    EXPECT_EQ(layout.idx1.size(), size_t(n.videoFrames + n.audioChunks)) << "idx1 lists all";
    EXPECT_EQ(layout.totalFrames, uint32_t(n.videoFrames));
    EXPECT_EQ(layout.dmlhFrames, uint32_t(n.videoFrames));
    EXPECT_EQ(layout.streams[0].length, uint32_t(n.videoFrames));
    EXPECT_EQ(layout.streams[1].length, uint32_t(n.audioChunks * 960));

    if (!HaveFfprobe()) {
        if (InCi()) FAIL() << "ffprobe is required when CI=true";
        GTEST_SKIP() << "ffprobe not installed: the file was checked by the test's own reader only";
    }
    std::string errors;
    const auto counts = CountPackets(path, errors);
    EXPECT_EQ(errors, "");
    ASSERT_EQ(counts.size(), 2u) << errors;
    EXPECT_EQ(counts.at(0), n.videoFrames);
    EXPECT_EQ(counts.at(1), n.audioChunks);
}

TEST(AviWriterProbe, SmallSegmentsAreReadWithEveryPacket) {
    TempDir dir;
    const std::string path = dir.File("segments.avi");
    CAviWriter w;
    w.SetSegmentLimitForTesting(64 * 1024);
    ASSERT_TRUE(w.CreateMediaFile(Wide(path).c_str(), RawVideoAndPcm(64, 48).get()));
    const Written n = WriteFrames(w, 64, 48, 60);  // 13848 bytes of chunks a frame: 830880
    const int32_t segments = AviWriterTestAccess::RiffCount(w);
    EXPECT_GE(segments, 12);
    w.CloseMediaFile();
    CheckFile(path, n, size_t(segments), 64 * 1024);
}

// Audio that starts late: 100 video frames over 11 segments of 64 KiB, ten PCM packets in the
// last two only. Readers take every super-index entry counted by nEntriesInUse as a standard
// index, so the audio super index must list the two ix01 from entry 0 with nothing empty before
// them; ffprobe then reads all ten packets.
TEST(AviWriterProbe, AudioAbsentForWholeSegmentsKeepsEveryPacket) {
    TempDir dir;
    const std::string path = dir.File("late_audio.avi");
    CAviWriter w;
    w.SetSegmentLimitForTesting(64 * 1024);
    ASSERT_TRUE(w.CreateMediaFile(Wide(path).c_str(), RawVideoAndPcm(64, 56).get()));
    std::vector<uint8_t> frame(64 * 56 * 2, 0x5A), audio(3840, 0x11);
    for (int i = 0; i < 100; ++i) {
        w.WriteVideoPacket(frame.data(), int32_t(frame.size()), 1);
        if (i >= 90) w.WriteAudioPacket(audio.data(), int32_t(audio.size()), nullptr);
    }
    ASSERT_EQ(AviWriterTestAccess::RiffCount(w), 11);
    w.CloseMediaFile();

    RiffReader r = RiffReader::FromFile(path);
    AviLayout layout;
    ASSERT_TRUE(ReadAvi(r, layout));
    ASSERT_EQ(layout.segments.size(), 11u);
    ASSERT_EQ(layout.streams.size(), 2u);
    std::vector<size_t> withAudio;
    for (size_t k = 0; k < layout.segments.size(); ++k) {
        for (const auto& d : layout.segments[k].data) {
            if (d.id == "01wb") {
                withAudio.push_back(k + 1);
                break;
            }
        }
    }
    ASSERT_EQ(withAudio, (std::vector<size_t>{10, 11})) << "audio in the last two segments";
    for (const AviStream& s : layout.streams) {
        ASSERT_LE(s.entriesInUse, s.entries.size());
        for (uint32_t k = 0; k < s.entriesInUse; ++k) {
            const SuperIndexEntry& e = s.entries[k];
            EXPECT_TRUE(e.offset != 0 && e.size != 0 && e.duration != 0)
                << s.chunkId << " entry " << k << " inside nEntriesInUse is empty";
        }
    }
    EXPECT_EQ(layout.streams[0].entriesInUse, 11u);
    EXPECT_EQ(layout.streams[1].entriesInUse, 2u);
    EXPECT_EQ(layout.streams[1].entries[0].offset, layout.segments[9].indexes[1].offset);
    EXPECT_EQ(layout.streams[1].entries[1].offset, layout.segments[10].indexes[1].offset);
    EXPECT_EQ(layout.streams[1].entries[0].duration + layout.streams[1].entries[1].duration,
              10u * 960)
        << "3840 bytes of 16-bit stereo are 960 sample frames";

    if (!HaveFfprobe()) {
        if (InCi()) FAIL() << "ffprobe is required when CI=true";
        GTEST_SKIP() << "ffprobe not installed: the file was checked by the test's own reader only";
    }
    std::string errors;
    const auto counts = CountPackets(path, errors);
    ASSERT_EQ(counts.size(), 2u) << errors;
    EXPECT_EQ(counts.at(0), 100);
    EXPECT_EQ(counts.at(1), 10) << "audio packets ffprobe reads";
}

// The real limit: more than 2 GiB in three RIFF segments. Needs 6 GiB of free space.
TEST(AviWriterLarge, ThreeSegmentsPast2GiB) {
    constexpr uint64_t kNeeded = uint64_t{6} << 30;
    auto freeBytes = [](const std::string& dir) -> uint64_t {
        struct statvfs s;
        return statvfs(dir.c_str(), &s) == 0 ? uint64_t(s.f_bavail) * s.f_frsize : 0;
    };
    std::string base = "/dev/shm";
    if (freeBytes(base) < kNeeded) base = std::filesystem::current_path().string();
    if (freeBytes(base) < kNeeded) {
        GTEST_SKIP() << "needs 6 GiB free in /dev/shm or the build tree; neither has it";
    }
    TempDir dir(base.c_str());
    const std::string path = dir.File("large.avi");
    CAviWriter w;
    ASSERT_TRUE(w.CreateMediaFile(Wide(path).c_str(), RawVideoAndPcm(512, 1024).get()));
    // 1 MiB frames: 2200 of them with their audio make about 2.16 GiB.
    const Written n = WriteFrames(w, 512, 1024, 2200);
    w.CloseMediaFile();
    EXPECT_GT(std::filesystem::file_size(path), uint64_t{2} << 30);
    CheckFile(path, n, 3, uint64_t{1} << 30);  // the default limit
    std::filesystem::remove(path);
}

}  // namespace
