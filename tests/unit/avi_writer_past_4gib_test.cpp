// Files past 4 GiB at the real 1 GiB segment limit, written to a sparse in-memory stream: zero
// payloads cost nothing, while every header, chunk header and index stays readable. They show
// what small test files cannot: 64-bit positions in the super and standard indexes, the segment
// limit itself, and counts that pass 32 bits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "avi_writer_structure.h"
#include "avi_writer_test_util.h"
#include "support/LogCapture.h"
#include "support/SparseStream.h"

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t k4GiB = uint64_t{1} << 32;
const std::wstring kSaturatedLine =
    L"AVI file[/sparse/big.avi]: a stream is longer than its 32-bit header fields can count; they "
    L"are set to 0xFFFFFFFF.";

// A new RIFF segment begins in front of the first chunk that finds the current RIFF chunk more
// than 1 GiB long: every segment but the last is longer than 1 GiB up to its last data chunk,
// and was not yet without that chunk.
void ExpectSegmentsEndAtTheLimit(const AviLayout& layout) {
    for (size_t k = 0; k + 1 < layout.segments.size(); ++k) {
        const AviSegment& seg = layout.segments[k];
        ASSERT_FALSE(seg.data.empty()) << k + 1;
        const RiffReader::Chunk& lastChunk = seg.data.back();
        EXPECT_LE(lastChunk.offset - seg.riff.Payload(), kGiB)
            << "segment " << k + 1 << " went on past the limit";
        EXPECT_GT(lastChunk.End() - seg.riff.Payload(), kGiB)
            << "segment " << k + 1 << " ended before the limit";
    }
}

// 4508876800 sample frames of 8-bit mono PCM (4.2 GiB, 2^32 + 213909504) in 64 MiB packets.
TEST(AviWriterPast4GiB, PcmPast32BitSampleFramesSaturatesItsLengths) {
    constexpr uint64_t kFrames = 4508876800u;
    constexpr uint32_t kPacket = 64u << 20;
    auto file = std::make_shared<SparseFile>();
    LogCapture log;
    {
        CAviWriter w;
        ASSERT_TRUE(w.CreateMediaFileOnStream(OpenSparseStream(file), L"/sparse/big.avi",
                                              AudioParam("PCM ", 8000, 1, 64000, 8).get()));
        const std::vector<uint8_t> packet(kPacket, 0);
        for (uint64_t done = 0; done < kFrames; done += kPacket) {
            const uint32_t n = uint32_t(std::min<uint64_t>(kPacket, kFrames - done));
            w.WriteAudioPacket(packet.data(), int32_t(n), nullptr);
        }
        EXPECT_EQ(AviWriterTestAccess::AudioLength(w), kFrames);
        w.CloseMediaFile();
    }
    ASSERT_TRUE(file->closed);
    ASSERT_GT(file->size, kFrames);
    RiffReader r = ReadSparse(file);
    AviLayout layout;
    ASSERT_TRUE(ReadAvi(r, layout));  // qwOffset and qwBaseOffset past 4 GiB included
    ExpectSegmentsEndAtTheLimit(layout);
    ASSERT_EQ(layout.segments.size(), 5u) << "64 MiB packets: 16 to a segment";
    ASSERT_EQ(layout.streams.size(), 1u);
    const AviStream& audio = layout.streams[0];
    EXPECT_EQ(audio.length, 0xFFFFFFFFu) << "strh dwLength";
    EXPECT_EQ(layout.totalFrames, 0xFFFFFFFFu) << "avih dwTotalFrames of an audio-only file";
    EXPECT_EQ(layout.dmlhFrames, 0u);
    EXPECT_EQ(log.Lines(), std::vector<std::wstring>{kSaturatedLine});
    // The last segment lies past 4 GiB: its standard index and its base offset need 64 bits.
    const AviSegment& last = layout.segments.back();
    EXPECT_GT(last.movi, k4GiB);
    ASSERT_EQ(audio.entriesInUse, 5u);
    EXPECT_GT(audio.entries[4].offset, k4GiB);
    EXPECT_EQ(r.U64(last.indexes.at(0).Payload() + 12), last.movi) << "qwBaseOffset";
    uint64_t duration = 0;
    for (uint32_t k = 0; k < audio.entriesInUse; ++k) duration += audio.entries[k].duration;
    EXPECT_EQ(duration, kFrames) << "each segment's dwDuration fits 32 bits";
    // idx1 offsets are relative to each chunk's own movi list, so they stay small.
    ASSERT_EQ(layout.idx1.size(), 68u);
    EXPECT_EQ(layout.idx1.back()[2], 4u + 3 * (8 + kPacket)) << "fourth chunk of segment 5";
}

// Whole-file counts held in 64 bits, each of the header fields held at 0xFFFFFFFF once it does
// not fit, and one line for the file however many fields do not (reaching 2^32 video frames for
// real would take 4 billion calls: the counts start near the limit).
TEST(AviWriterPast4GiB, CountsPast32BitsSaturateWithOneLine) {
    struct Case {
        uint64_t videoBefore, audioBefore;  // then 3 frames and 3 PCM packets of 100 frames
        uint32_t video, audio;              // avih and dmlh frames, video and audio dwLength
        bool logged;
    };
    for (const Case c :
         {Case{0xFFFFFFFCu, 0, 0xFFFFFFFFu, 300, false},
          Case{0xFFFFFFFDu, 0, 0xFFFFFFFFu, 300, true},
          Case{uint64_t{0x1FFFFFFFD}, 0, 0xFFFFFFFFu, 300, true},
          Case{0, 0xFFFFFED3u, 3, 0xFFFFFFFFu, false}, Case{0, 0xFFFFFED4u, 3, 0xFFFFFFFFu, true},
          Case{0xFFFFFFFDu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, true}}) {
        SCOPED_TRACE(::testing::Message() << c.videoBefore << " " << c.audioBefore);
        auto file = std::make_shared<SparseFile>();
        LogCapture log;
        {
            CAviWriter w;
            auto param = VideoWithPcm("XVID");
            param->audioParam.channels = 1;
            param->audioParam.bitsPerSample = 8;
            ASSERT_TRUE(
                w.CreateMediaFileOnStream(OpenSparseStream(file), L"/sparse/big.avi", param.get()));
            AviWriterTestAccess::SetCounts(w, c.videoBefore, c.audioBefore);
            std::vector<uint8_t> frame(100, 1);
            for (int i = 0; i < 3; ++i) {
                w.WriteVideoPacket(frame.data(), 100, 1);
                w.WriteAudioPacket(frame.data(), 100, nullptr);
            }
            w.CloseMediaFile();
        }
        RiffReader r = ReadSparse(file);
        AviLayout layout;
        ASSERT_TRUE(ReadAvi(r, layout));
        EXPECT_EQ(layout.totalFrames, c.video);
        EXPECT_EQ(layout.dmlhFrames, c.video);
        EXPECT_EQ(layout.streams.at(0).length, c.video);
        EXPECT_EQ(layout.streams.at(1).length, c.audio);
        EXPECT_EQ(layout.streams.at(1).entries[0].duration, 300u) << "the segment's own count";
        EXPECT_EQ(log.Lines(), c.logged ? std::vector<std::wstring>{kSaturatedLine}
                                        : std::vector<std::wstring>{});
    }
}

}  // namespace
