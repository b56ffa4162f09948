// Indexes and finish: standard indexes, super-index entries, idx1, header patches, RIFF
// segments, and the limits that keep every size within 32 bits.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>

#include "avi_writer_structure.h"
#include "avi_writer_test_util.h"
#include "support/FaultStream.h"
#include "support/FileSizeLimit.h"
#include "support/LogCapture.h"

namespace {

// Entries pushed after a truncation land behind the kept ones, whether the kept count ends a
// block, falls inside one, or is zero; the blocks behind it are given back.
TEST(IndexEntries, PushesAfterATruncationFollowTheKeptEntries) {
    constexpr size_t kBlock = CIndexEntries::kBlockEntries;
    const struct {
        size_t filled, kept;
    } cases[] = {{kBlock + 5, 0},
                 {kBlock + 5, kBlock},
                 {2 * kBlock + 1, 2 * kBlock},
                 {2 * kBlock + 1, kBlock + 3},
                 {kBlock, kBlock - 1},
                 {3, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.filled << " entries, " << c.kept << " kept");
        CIndexEntries entries;
        auto push = [&](uint32_t tag) {
            entries.ReserveOne();
            entries.PushBack({tag, ~tag, uint8_t(tag)});
        };
        for (size_t i = 0; i < c.filled; ++i) push(uint32_t(i));
        entries.Truncate(c.kept);
        for (size_t i = 0; i < kBlock + 2; ++i) push(uint32_t(1000000 + i));
        const size_t total = c.kept + kBlock + 2;
        ASSERT_EQ(entries.size(), total);
        size_t i = 0;
        bool ordered = true;
        entries.ForEachRun(0, total, [&](const CIndexEntries::Block& b, size_t k, size_t to) {
            for (; k < to; ++k, ++i) {
                const uint32_t want = i < c.kept ? uint32_t(i) : uint32_t(1000000 + i - c.kept);
                ordered = ordered && b.offset[k] == want && b.length[k] == ~want &&
                          b.stream[k] == uint8_t(want) && entries[i].offset == want &&
                          entries[i].length == ~want && entries[i].stream == uint8_t(want);
            }
        });
        EXPECT_EQ(i, total);
        EXPECT_TRUE(ordered);
    }
}

TEST(AviWriterIndex, FileWithoutPackets) {
    TempDir dir;
    RiffReader r = WriteAvi(dir, *VideoWithPcm("XVID"));
    AviLayout layout;
    ASSERT_TRUE(ReadAvi(r, layout));
    ASSERT_EQ(layout.segments.size(), 1u);
    EXPECT_TRUE(layout.segments[0].data.empty());
    EXPECT_TRUE(layout.segments[0].indexes.empty());
    const uint64_t movi = layout.segments[0].movi;
    EXPECT_EQ(movi, 8846u) << "video 40-byte strf, PCM 18-byte strf";
    EXPECT_EQ(r.U32(movi - 4), 4u) << "movi list of size 4";
    EXPECT_EQ(r.Tag(movi + 4), "idx1");
    EXPECT_EQ(r.U32(movi + 8), 0u);
    EXPECT_EQ(r.Size(), movi + 12);
    EXPECT_EQ(r.U32(4), r.Size() - 8);
    EXPECT_EQ(layout.totalFrames, 0u);
    for (const AviStream& s : layout.streams) {
        EXPECT_EQ(s.length, 0u);
        EXPECT_EQ(s.entriesInUse, 0u);
    }
}

TEST(AviWriterIndex, OneSegmentWithVideoAndAudio) {
    TempDir dir;
    std::vector<uint8_t> frame(1000, 0x11), audio(4800, 0x22);
    RiffReader r = WriteAvi(dir, *VideoWithPcm("XVID"), [&](CAviWriter& w) {
        w.WriteVideoPacket(frame.data(), 1000, 1);
        w.WriteAudioPacket(audio.data(), 4800, nullptr);
        w.WriteVideoPacket(frame.data(), 1000, 0);
        w.WriteAudioPacket(audio.data(), 4800, nullptr);
    });
    AviLayout layout;
    ASSERT_TRUE(ReadAvi(r, layout));
    const AviSegment& seg = layout.segments[0];
    ASSERT_EQ(seg.indexes.size(), 2u);
    EXPECT_EQ(seg.indexes[0].id, "ix00");
    EXPECT_EQ(seg.indexes[1].id, "ix01");
    EXPECT_EQ(seg.indexes[0].offset, seg.data.back().End());
    EXPECT_EQ(seg.indexes[1].offset, seg.indexes[0].End());
    EXPECT_EQ(r.Tag(seg.indexes[1].End()), "idx1");
    // ix00: first entry dwOffset 12 (first chunk at movi + 4), key frame 1000, then 0x800003E8.
    const uint64_t ix00 = seg.indexes[0].Payload();
    EXPECT_EQ(r.U32(ix00 + 24), 12u);
    EXPECT_EQ(r.U32(ix00 + 28), 1000u);
    EXPECT_EQ(r.U32(ix00 + 36), 0x800003E8u);
    const uint64_t ix01 = seg.indexes[1].Payload();
    EXPECT_EQ(r.Tag(ix01 + 8), "01wb");
    EXPECT_EQ(r.U32(ix01 + 28), 4800u) << "audio entries never carry bit 31";
    // Super indexes: one entry each, (position, 32 + 8n, duration).
    ASSERT_EQ(layout.streams.size(), 2u);
    EXPECT_EQ(layout.streams[0].entriesInUse, 1u);
    EXPECT_EQ(layout.streams[0].entries[0].offset, seg.indexes[0].offset);
    EXPECT_EQ(layout.streams[0].entries[0].size, 32u + 16);
    EXPECT_EQ(layout.streams[0].entries[0].duration, 2u);
    EXPECT_EQ(layout.streams[1].entries[0].size, 32u + 16);
    EXPECT_EQ(layout.streams[1].entries[0].duration, 2400u) << "PCM sample frames";
    // idx1 with flags; totals patched.
    ASSERT_EQ(layout.idx1.size(), 4u);
    EXPECT_EQ(layout.idx1[0], (std::vector<uint32_t>{MakeFourCC("00dc"), 0x10, 4, 1000}));
    EXPECT_EQ(layout.idx1[1][1], 0x10u);
    EXPECT_EQ(layout.idx1[2][1], 0u);
    EXPECT_EQ(layout.totalFrames, 2u);
    EXPECT_EQ(layout.dmlhFrames, 2u);
    EXPECT_EQ(layout.streams[0].length, 2u);
    EXPECT_EQ(layout.streams[1].length, 2400u);
    EXPECT_EQ(r.U32(4), r.Size() - 8);
}

TEST(AviWriterIndex, FileWithoutVideoCountsAudioInTheMainHeader) {
    TempDir dir;
    std::vector<uint8_t> audio(4800, 0x22);
    RiffReader r = WriteAvi(dir, *AudioParam("PCM ", 48000, 2, 0, 16), [&](CAviWriter& w) {
        w.WriteAudioPacket(audio.data(), 4800, nullptr);
    });
    AviLayout layout;
    ASSERT_TRUE(ReadAvi(r, layout));
    EXPECT_EQ(layout.totalFrames, 1200u);
    EXPECT_EQ(layout.dmlhFrames, 0u);
    ASSERT_EQ(layout.segments[0].indexes.size(), 1u);
    EXPECT_EQ(layout.segments[0].indexes[0].id, "ix00");
    EXPECT_EQ(r.Tag(layout.segments[0].indexes[0].Payload() + 8), "00wb");
    EXPECT_EQ(layout.streams[0].entries[0].duration, 1200u);
}

// Segments with a lowered limit: video in every segment, audio in some only.
TEST(AviWriterSegments, EachSegmentIsIndexedOnItsOwn) {
    TempDir dir;
    std::vector<uint8_t> frame(3001, 0x33), audio(400, 0x44);
    int32_t riffCount = 0;
    int audioPackets = 0;
    RiffReader r = WriteAvi(
        dir, *VideoWithPcm("XVID"),
        [&](CAviWriter& w) {
            for (int i = 0; i < 16; ++i) {
                w.WriteVideoPacket(frame.data(), 3001, i % 3 == 0);
                // Audio at the start and the end only: the segments between carry none.
                if (i == 0 || i >= 12) {
                    w.WriteAudioPacket(audio.data(), 400, nullptr);
                    ++audioPackets;
                }
            }
            riffCount = AviWriterTestAccess::RiffCount(w);
        },
        [](CAviWriter& w) { w.SetSegmentLimitForTesting(8846 + 3000); });
    AviLayout layout;
    ASSERT_TRUE(ReadAvi(r, layout));  // indexes agree with the chunks in every segment
    ASSERT_GE(layout.segments.size(), 4u);
    EXPECT_EQ(riffCount, int32_t(layout.segments.size()));
    const AviStream& video = layout.streams[0];
    const AviStream& sound = layout.streams[1];
    EXPECT_EQ(video.entriesInUse, layout.segments.size());
    // A segment without audio gets no ix01 and no super-index entry: the audio super index
    // lists the ix01 of the segments with audio, packed from entry 0.
    size_t silent = 0;
    std::vector<uint64_t> audioIndexes;
    for (size_t k = 0; k < layout.segments.size(); ++k) {
        bool audioHere = false;
        for (const auto& d : layout.segments[k].data) audioHere |= d.id == "01wb";
        if (audioHere) {
            ASSERT_EQ(layout.segments[k].indexes.size(), 2u) << k + 1;
            audioIndexes.push_back(layout.segments[k].indexes[1].offset);
            continue;
        }
        ++silent;
        EXPECT_EQ(layout.segments[k].indexes.size(), 1u);
    }
    EXPECT_GT(silent, 1u);
    ASSERT_EQ(sound.entriesInUse, audioIndexes.size());
    for (size_t j = 0; j < audioIndexes.size(); ++j) {
        EXPECT_EQ(sound.entries[j].offset, audioIndexes[j]) << j;
        EXPECT_NE(sound.entries[j].duration, 0u) << j;
    }
    EXPECT_EQ(sound.entries[audioIndexes.size()].offset, 0u);
    uint32_t audioDuration = 0;
    for (const auto& e : sound.entries) audioDuration += e.duration;
    EXPECT_EQ(audioDuration, uint32_t(audioPackets) * 100) << "segment durations add up";
    EXPECT_EQ(sound.length, uint32_t(audioPackets) * 100);
    // Totals over the whole file; idx1 lists every chunk relative to its own movi list.
    EXPECT_EQ(layout.totalFrames, 16u);
    EXPECT_EQ(video.length, 16u);
    EXPECT_EQ(layout.dmlhFrames, 16u);
    EXPECT_EQ(layout.idx1.size(), 16u + audioPackets);
    for (size_t k = 1; k < layout.segments.size(); ++k) {
        EXPECT_EQ(layout.segments[k].data.front().offset, layout.segments[k].movi + 4);
        EXPECT_EQ(layout.segments[k].riff.offset, layout.segments[k - 1].riff.End());
    }
    EXPECT_EQ(layout.idx1[0][2], 4u);
    EXPECT_EQ(layout.idx1[0][1], 0x10u);
    EXPECT_EQ(layout.idx1[2][1], 0u) << "second video frame is not a key frame";
}

// The roll-over check: more than the limit past the RIFF start, once per call, before writing.
TEST(AviWriterSegments, RollOverPoint) {
    // Video only: the first chunk starts at 4620, 4612 bytes past the RIFF start at 8.
    for (int64_t limit : {int64_t{4612}, int64_t{4611}}) {
        TempDir dir;
        std::vector<uint8_t> frame(100, 0x55);
        int32_t riffCount = 0;
        RiffReader r = WriteAvi(
            dir, *VideoParam("XVID"),
            [&](CAviWriter& w) {
                w.WriteVideoPacket(frame.data(), 100, 1);
                riffCount = AviWriterTestAccess::RiffCount(w);
            },
            [&](CAviWriter& w) { w.SetSegmentLimitForTesting(limit); });
        AviLayout layout;
        ASSERT_TRUE(ReadAvi(r, layout));
        if (limit == 4612) {  // exactly at the limit: no new segment yet
            EXPECT_EQ(riffCount, 1);
            EXPECT_EQ(layout.segments.size(), 1u);
        } else {
            EXPECT_EQ(riffCount, 2);
            ASSERT_EQ(layout.segments.size(), 2u);
            EXPECT_TRUE(layout.segments[0].data.empty());
            EXPECT_EQ(layout.segments[1].data.size(), 1u);
            EXPECT_EQ(layout.idx1[0][2], 4u);
            // The empty first segment has no entry: entry 0 lists the second one's ix00.
            EXPECT_EQ(layout.streams[0].entriesInUse, 1u);
            EXPECT_EQ(layout.streams[0].entries[0].offset, layout.segments[1].indexes[0].offset);
            EXPECT_EQ(layout.streams[0].entries[1].offset, 0u);
        }
    }
}

TEST(AviWriterSegments, AudioSegmentLengthRestartsAndEmptyFrameListsStillRollOver) {
    TempDir dir;
    LogCapture log;
    std::vector<uint8_t> audio(1200, 0x66);
    const int32_t three[] = {3, 400, 400, 400}, none[] = {0};
    RiffReader r = WriteAvi(
        dir, *AudioParam("MP3 ", 44100, 2, 128000, 16),
        [&](CAviWriter& w) {
            w.WriteAudioPacket(audio.data(), 1200, three);  // segment 1 passes the limit
            EXPECT_EQ(w.WriteAudioPacket(audio.data(), 1200, none), 0);
            EXPECT_EQ(AviWriterTestAccess::RiffCount(w), 2);
            EXPECT_EQ(AviWriterTestAccess::AudioSegmentLength(w), 0u);
            w.WriteAudioPacket(audio.data(), 800, three);  // two frames fit in 800 bytes
            EXPECT_EQ(AviWriterTestAccess::AudioSegmentLength(w), 2u);
            EXPECT_EQ(AviWriterTestAccess::AudioLength(w), 5u);
        },
        [](CAviWriter& w) { w.SetSegmentLimitForTesting(4606 + 100); });
    AviLayout layout;
    ASSERT_TRUE(ReadAvi(r, layout));
    ASSERT_EQ(layout.segments.size(), 2u);
    EXPECT_EQ(layout.streams[0].entries[0].duration, 3u);
    EXPECT_EQ(layout.streams[0].entries[1].duration, 2u);
    EXPECT_EQ(layout.totalFrames, 5u);
    EXPECT_EQ(log.Lines(), std::vector<std::wstring>{
                               L"AVI file[" + Wide(dir.File("out.avi")) +
                               L"]: an audio frame-size list runs past its packet; the frames "
                               L"that do not fit are dropped."});
}

// 256 segments fill the reserved super indexes: the writer stops taking packets, logs once, and
// the file stays valid with its header intact.
TEST(AviWriterSegments, StopsBeforeA257thSegment) {
    TempDir dir;
    LogCapture log;
    std::vector<uint8_t> frame(64, 0x77), audio(64, 0x78);
    RiffReader r = WriteAvi(
        dir, *VideoWithPcm("XVID"),
        [&](CAviWriter& w) {
            for (int i = 0; i < 300; ++i) {
                w.WriteVideoPacket(frame.data(), 64, 1);
                w.WriteAudioPacket(audio.data(), 64, nullptr);
            }
            EXPECT_EQ(AviWriterTestAccess::RiffCount(w), 256);
        },
        [](CAviWriter& w) { w.SetSegmentLimitForTesting(100); });
    AviLayout layout;
    ASSERT_TRUE(ReadAvi(r, layout));
    ASSERT_EQ(layout.segments.size(), 256u);
    // The header alone passes the limit: segment 1 holds no chunk and has no entry, each of the
    // 255 others one per stream.
    EXPECT_TRUE(layout.segments[0].data.empty());
    ASSERT_EQ(layout.streams.size(), 2u);
    EXPECT_EQ(layout.streams[0].entriesInUse, 255u);
    EXPECT_EQ(layout.streams[1].entriesInUse, 255u);
    ASSERT_EQ(layout.segments[255].indexes.size(), 2u);
    EXPECT_EQ(layout.streams[0].entries[254].offset, layout.segments[255].indexes[0].offset);
    EXPECT_EQ(layout.streams[1].entries[254].offset, layout.segments[255].indexes[1].offset);
    EXPECT_EQ(layout.streams[0].entries[255].offset, 0u);
    EXPECT_EQ(layout.totalFrames, layout.idx1.size() / 2);
    // The chunk behind each indx is untouched: the video indx is followed by the audio strl.
    EXPECT_EQ(r.Tag(88 + 8 + 4204 + 40), "LIST");
    EXPECT_EQ(r.Tag(88 + 8 + 4204 + 40 + 8), "strl");
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0], L"AVI file[" + Wide(dir.File("out.avi")) +
                                  L"] reached 256 RIFF segments; later packets are dropped.");
}

// idx1 takes its first 3 entries (the lowered limit); the line comes with the first chunk past
// them, and the standard indexes list every chunk.
TEST(AviWriterIndex, Idx1StopsAtItsLimitWhileStandardIndexesGoOn) {
    for (int frames : {3, 4, 5}) {
        TempDir dir;
        LogCapture log;
        std::vector<uint8_t> frame(10, 0x12);
        RiffReader r = WriteAvi(
            dir, *VideoParam("XVID"),
            [&](CAviWriter& w) {
                for (int i = 0; i < frames; ++i) w.WriteVideoPacket(frame.data(), 10, 1);
            },
            [](CAviWriter& w) { w.SetIdx1LimitForTesting(3); });
        AviLayout layout;
        ASSERT_TRUE(ReadAvi(r, layout)) << frames;
        EXPECT_EQ(layout.idx1.size(), 3u) << frames;
        EXPECT_EQ(layout.segments[0].data.size(), size_t(frames));
        EXPECT_EQ(layout.streams[0].entries[0].duration, uint32_t(frames));
        EXPECT_EQ(layout.totalFrames, uint32_t(frames));
        const std::vector<std::wstring> line = {
            L"AVI file[" + Wide(dir.File("out.avi")) +
            L"]: idx1 is full; later chunks are indexed by ix00/ix01 only."};
        EXPECT_EQ(log.Lines(), frames > 3 ? line : std::vector<std::wstring>{}) << frames;
    }
}

// Entries past the idx1 limit serve their segment's standard index only: memory holds them
// until the segment ends, never for the whole file.
TEST(AviWriterIndex, EntriesPastTheIdx1LimitAreHeldForTheirSegmentOnly) {
    TempDir dir;
    std::vector<uint8_t> frame(10, 0x12);
    int32_t segments = 0;
    RiffReader r = WriteAvi(
        dir, *VideoParam("XVID"),
        [&](CAviWriter& w) {
            size_t inSegment = 0;
            int32_t riffCount = 1;
            for (int i = 0; i < 40; ++i) {
                w.WriteVideoPacket(frame.data(), 10, 1);
                const int32_t now = AviWriterTestAccess::RiffCount(w);
                inSegment = now == riffCount ? inSegment + 1 : 1;
                riffCount = now;
                EXPECT_LE(AviWriterTestAccess::EntriesHeld(w), 3 + inSegment) << i;
            }
            segments = riffCount;
        },
        [](CAviWriter& w) {
            w.SetIdx1LimitForTesting(3);
            w.SetSegmentLimitForTesting(100);  // a few frames to a segment
        });
    EXPECT_GT(segments, 4);
    AviLayout layout;
    ASSERT_TRUE(ReadAvi(r, layout));
    EXPECT_EQ(layout.idx1.size(), 3u);
    EXPECT_EQ(layout.totalFrames, 40u);
}

// One call splitting into very many chunks cannot take a segment past three segment limits (3
// GiB normally), so no RIFF, movi or index size wraps: an MP3 stream alone, and the last of eight
// behind video, every other stream with a chunk (and so a standard index) in the segment.
TEST(AviWriterSegments, APacketCannotGrowASegmentPastItsHardLimit) {
    struct Case {
        const char* what;
        size_t audioStreams;
        bool video;
        int64_t limit;
        int32_t frames;  // of one byte each, in the one packet
    };
    const Case cases[] = {{"one MP3 stream", 1, false, 6000, 4000},
                          {"video and eight audio streams", 8, true, 45000, 8000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        LogCapture log;
        std::vector<uint8_t> audio(size_t(c.frames), 0x12);
        std::vector<int32_t> sizes(size_t(c.frames) + 1, 1);
        sizes[0] = c.frames;
        std::vector<AudioEncodeParam> records(c.audioStreams,
                                              AudioParam("MP3 ", 44100, 2, 128000, 16)->audioParam);
        std::vector<const AudioEncodeParam*> list;
        for (const AudioEncodeParam& a : records) list.push_back(&a);
        auto param = VideoParam("XVID");
        param->noVideo = c.video ? 0 : 1;
        const std::string path = dir.File("out.avi");
        {
            CAviWriter w;
            w.SetSegmentLimitForTesting(c.limit);
            ASSERT_TRUE(w.CreateMediaFileWithAudio(Wide(path).c_str(), param.get(), list.data(),
                                                   list.size()));
            // One chunk of every other stream first.
            if (c.video) w.WriteVideoPacket(audio.data(), 100, 1);
            const int32_t one[] = {1, 100};
            for (uint32_t k = 0; k + 1 < c.audioStreams; ++k)
                w.WriteAudioPacketToStream(k, audio.data(), 100, one);
            w.WriteAudioPacketToStream(uint32_t(c.audioStreams - 1), audio.data(), c.frames,
                                       sizes.data());
            w.CloseMediaFile();
        }
        const RiffReader r = RiffReader::FromFile(path);
        AviLayout layout;
        ASSERT_TRUE(ReadAvi(r, layout));
        ASSERT_EQ(layout.segments.size(), 1u);
        const std::vector<RiffReader::Chunk>& data = layout.segments[0].data;
        const size_t before = c.audioStreams - 1 + (c.video ? 1 : 0);
        ASSERT_GT(data.size(), before);
        // A chunk is taken while the RIFF content up to its end, plus 8 bytes of standard index
        // for it and each earlier chunk of the segment, plus 32 bytes of index header for each
        // stream (for two at least), stays within three limits. The j-th 1-byte chunk (from 0)
        // of the packet starts 10 j bytes behind its first and ends 10 bytes later (pad byte
        // included); the RIFF content starts at 8.
        const uint64_t first = data[before].offset;
        const uint64_t headers = 32 * std::max<uint64_t>(layout.streams.size(), 2);
        size_t expected = 0;
        while (expected < size_t(c.frames) &&
               (first + 10 * expected + 10 - 8) + 8 * (before + expected + 1) + headers <=
                   uint64_t(3 * c.limit)) {
            ++expected;
        }
        ASSERT_GT(expected, 0u);
        ASSERT_LT(expected, size_t(c.frames)) << "the packet must meet the limit";
        EXPECT_EQ(data.size(), before + expected);
        const uint64_t segmentEnd = layout.segments[0].indexes.back().End();
        EXPECT_EQ(layout.segments[0].indexes.size(), layout.streams.size());
        EXPECT_LE(int64_t(segmentEnd - 8), 3 * c.limit);
        EXPECT_EQ(layout.idx1.size(), before + expected);
        EXPECT_EQ(log.Lines(), std::vector<std::wstring>{
                                   L"AVI file[" + Wide(path) +
                                   L"]: a packet would take its RIFF segment past 4 GiB; the "
                                   L"rest of it is dropped."});
    }
}

// A full disk: one log line naming the file, no further writing, no crash, and close frees all.
// The failure stays with its file: the next file the same writer makes (space freed, another
// disk) is whole, byte for byte the file a new writer makes.
TEST(AviWriterFaults, FailedWritesAreLoggedOnceAndStopTheWriter) {
    std::vector<uint8_t> frame(5000, 1);
    auto writePackets = [&frame](CAviWriter& w) {
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(w.WriteVideoPacket(frame.data(), 5000, 1), 0);
            EXPECT_EQ(w.WriteAudioPacket(frame.data(), 400, nullptr), 0);
        }
    };
    auto fresh = std::make_shared<MemoryFile>();
    {
        CAviWriter w;
        ASSERT_TRUE(w.CreateMediaFileOnStream(OpenMemoryStream(fresh), L"/other/disk.avi",
                                              VideoWithPcm("XVID").get()));
        writePackets(w);
        w.CloseMediaFile();
    }
    for (int64_t failAfter : {int64_t{100}, int64_t{20000}, int64_t{60000}, int64_t{120000}}) {
        auto file = std::make_shared<MemoryFile>(), next = std::make_shared<MemoryFile>();
        file->failAfter = failAfter;
        LogCapture log;
        {
            CAviWriter w;
            ASSERT_TRUE(w.CreateMediaFileOnStream(OpenMemoryStream(file), L"/full/disk.avi",
                                                  VideoWithPcm("XVID").get()));
            const int64_t rejectedAtStart = file->rejectedBytes;
            writePackets(w);
            w.CloseMediaFile();
            w.CloseMediaFile();
            // Once the failure is seen nothing more is offered (at most the one write that met
            // it); writing on would offer every later packet.
            EXPECT_LT(file->rejectedBytes - rejectedAtStart, 8192) << failAfter;
            ASSERT_TRUE(w.CreateMediaFileOnStream(OpenMemoryStream(next), L"/other/disk.avi",
                                                  VideoWithPcm("XVID").get()));
            writePackets(w);
            w.CloseMediaFile();
        }
        EXPECT_TRUE(next->data == fresh->data)
            << failAfter << ": the next file (" << next->data.size()
            << " bytes) differs from a new writer's (" << fresh->data.size() << ")";
        EXPECT_TRUE(file->closed);
        EXPECT_LE(file->accepted, failAfter);
        if (failAfter < 120000) {
            ASSERT_EQ(log.Lines().size(), 1u) << failAfter;
            EXPECT_EQ(log.Lines()[0], L"Write AVI file[/full/disk.avi] failed with error[" +
                                          std::to_wstring(ENOSPC) + L"].");
        } else {
            EXPECT_TRUE(log.Lines().empty());
            AviLayout layout;
            EXPECT_TRUE(ReadAvi(RiffReader(file->data), layout));
        }
    }
}

// A stream whose close fails (a file system that reports a failed write only there, as NFS does
// over quota): every byte was handed over, yet the file is not known to be on disk, and the
// failure is reported once, with the close's error.
TEST(AviWriterFaults, AFailedCloseOfTheStreamIsReported) {
    auto file = std::make_shared<MemoryFile>();
    file->closeError = EDQUOT;
    LogCapture log;
    {
        CAviWriter w;
        ASSERT_TRUE(w.CreateMediaFileOnStream(OpenMemoryStream(file), L"/nfs/quota.avi",
                                              VideoWithPcm("XVID").get()));
        std::vector<uint8_t> frame(5000, 1);
        for (int i = 0; i < 5; ++i) {
            w.WriteVideoPacket(frame.data(), 5000, 1);
            w.WriteAudioPacket(frame.data(), 400, nullptr);
        }
        w.CloseMediaFile();
    }
    EXPECT_TRUE(file->closed);
    AviLayout layout;
    EXPECT_TRUE(ReadAvi(RiffReader(file->data), layout)) << "every byte was handed over";
    EXPECT_EQ(log.Lines(), std::vector<std::wstring>{L"Write AVI file[/nfs/quota.avi] failed with "
                                                     L"error[" +
                                                     std::to_wstring(EDQUOT) + L"]."});
}

// A file-size limit met while a segment is ended: the limit rejects the end of the file, yet
// writes at earlier positions still succeed. The sizes of the movi list and the RIFF chunk must
// stay unset, as they do when the failure comes at close, rather than describe a segment whose
// standard index never reached the file. Run in a child process, so that the limit never
// reaches the test runner.
TEST(AviWriterFaults, AFailureWhileASegmentEndsSetsNoSizeBehindIt) {
    constexpr rlim_t kLimit = 12000;
    TempDir dir;
    const std::string path = dir.File("limited.avi");
    const int status = WaitStatusUnderFileSizeLimit(kLimit, [&] {
        size_t lines = 0;
        {
            LogCapture log;
            CAviWriter w;
            w.SetSegmentLimitForTesting(20000);
            if (!w.CreateMediaFile(Wide(path).c_str(), VideoParam("XVID").get())) return 4;
            // Four 5000-byte frames fill the first segment (all still in the writer's buffer);
            // the fifth ends it, and the buffer meets the limit there.
            std::vector<uint8_t> frame(5000, 7);
            for (int i = 0; i < 8; ++i) w.WriteVideoPacket(frame.data(), 5000, 1);
            w.CloseMediaFile();
            lines = log.Lines().size();
        }
        return lines == 1 ? 0 : 5;
    });
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    ASSERT_EQ(WEXITSTATUS(status), 0) << "3 setrlimit, 4 no file, 5 not exactly one log line";
    RiffReader r = RiffReader::FromFile(path);
    const uint64_t movi = 4616;  // video with a 40-byte strf
    ASSERT_EQ(r.Tag(movi), "movi");
    EXPECT_EQ(r.U32(4), 0u) << "RIFF size";
    EXPECT_EQ(r.U32(movi - 4), 0u) << "movi list size";
}

TEST(AviWriterFaults, DestroyingAnOpenWriterClosesItsStream) {
    auto file = std::make_shared<MemoryFile>();
    {
        CAviWriter w;
        ASSERT_TRUE(
            w.CreateMediaFileOnStream(OpenMemoryStream(file), nullptr, VideoParam("XVID").get()));
    }
    EXPECT_TRUE(file->closed);
    EXPECT_EQ(file->data.size(), 4620u) << "the header up to the first movi list";
}

TEST(AviWriterFaults, OnStreamOwnsTheStreamAlsoOnFailure) {
    auto file = std::make_shared<MemoryFile>();
    LogCapture log;
    CAviWriter w;
    EXPECT_FALSE(w.CreateMediaFileOnStream(OpenMemoryStream(file), L"x", nullptr));
    EXPECT_TRUE(file->closed);
    EXPECT_FALSE(w.CreateMediaFileOnStream(nullptr, L"x", VideoParam("XVID").get()));
    EXPECT_EQ(log.Lines().size(), 2u);
}

}  // namespace
