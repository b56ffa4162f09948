// Packet writing: video chunks, audio splitting per codec, index entries and counters.
#include <gtest/gtest.h>

#include <numeric>

#include "avi_writer_test_util.h"
#include "support/GuardedBytes.h"
#include "support/LogCapture.h"

namespace {

using Chunk = RiffReader::Chunk;

struct Idx1Entry {
    std::string id;
    uint32_t flags, offset, length;
};

// The data chunks of the first movi list (standard indexes left out) and the idx1 entries.
struct Contents {
    std::vector<Chunk> chunks;
    std::vector<Idx1Entry> idx1;
    uint64_t movi = 0;  // position of the "movi" list type
};

Contents Read(const RiffReader& r) {
    Contents c;
    const Chunk riff = r.ChunkAt(0);
    const Chunk movi = r.Child(riff, "LIST", "movi");
    c.movi = movi.Payload();
    for (const Chunk& k : r.Children(movi)) {
        if (k.id.rfind("ix", 0) != 0) c.chunks.push_back(k);
    }
    const Chunk idx1 = r.Child(riff, "idx1");
    for (uint64_t at = idx1.Payload(); at < idx1.Payload() + idx1.size; at += 16) {
        c.idx1.push_back({r.Tag(at), r.U32(at + 4), r.U32(at + 8), r.U32(at + 12)});
    }
    return c;
}

std::vector<uint32_t> Sizes(const std::vector<Chunk>& chunks) {
    std::vector<uint32_t> out;
    for (const Chunk& c : chunks) out.push_back(c.size);
    return out;
}

// The audio strh dwLength of a file with video (second strl) or without (first).
uint32_t AudioLength(const RiffReader& r) {
    const Chunk hdrl = r.ChunkAt(12);
    std::vector<Chunk> strls;
    for (const Chunk& c : r.Children(hdrl)) {
        if (c.listType == "strl") strls.push_back(c);
    }
    return r.U32(strls.back().Payload() + 4 + 8 + 32);
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
    return v;
}

// A/52 frames without a header that lands on a sync word: sync word at each frame start only.
std::vector<uint8_t> Ac3Frames(const std::vector<int>& starts, size_t length) {
    std::vector<uint8_t> v(length, 0x55);
    for (int s : starts) {
        v[s] = 0x0B;
        v[s + 1] = 0x77;
    }
    return v;
}

TEST(AviWriterVideo, OddFrameGetsPadByteAndIndexEntries) {
    TempDir dir;
    const auto frame = Pattern(1001);
    auto copy = frame;
    auto second = Pattern(10, 9);
    RiffReader r = WriteAvi(dir, *VideoParam("XVID"), [&](CAviWriter& w) {
        EXPECT_EQ(w.WriteVideoPacket(copy.data(), 1001, 1), 0);
        EXPECT_EQ(w.WriteVideoPacket(second.data(), 10, 0), 0);
        EXPECT_EQ(w.WriteVideoPacket(second.data(), 0, 5), 0);  // an empty chunk is still one
    });
    Contents c = Read(r);
    ASSERT_EQ(c.chunks.size(), 3u);
    EXPECT_EQ(c.chunks[0].id, "00dc");
    EXPECT_EQ(c.chunks[0].offset, c.movi + 4);
    EXPECT_EQ(c.chunks[0].size, 1001u);
    EXPECT_TRUE(r.BytesAt(c.chunks[0].Payload(), frame));
    EXPECT_EQ(r.U8(c.chunks[0].Payload() + 1001), 0) << "pad byte";
    EXPECT_EQ(c.chunks[1].offset, c.chunks[0].offset + 1010);
    EXPECT_EQ(c.chunks[2].size, 0u);
    ASSERT_EQ(c.idx1.size(), 3u);
    EXPECT_EQ(c.idx1[0].id, "00dc");
    EXPECT_EQ(c.idx1[0].flags, 0x10u);
    EXPECT_EQ(c.idx1[0].offset, 4u);
    EXPECT_EQ(c.idx1[0].length, 1001u);
    EXPECT_EQ(c.idx1[1].flags, 0u);
    EXPECT_EQ(c.idx1[1].offset, 4u + 1010);
    EXPECT_EQ(c.idx1[2].flags, 0x10u) << "any non-zero key-frame flag";
    EXPECT_EQ(c.idx1[2].offset, 4u + 1010 + 18);
    EXPECT_EQ(r.U32(48), 3u) << "avih dwTotalFrames";
}

// The GAVI/havc repacker puts the parameter sets in front of a start-code key frame: the chunk
// holds prefix and packet, padded by their joint length.
TEST(AviWriterVideo, RepackedFrameSizeAndPadCountThePrefix) {
    for (int firstLength : {10, 11}) {
        auto p = VideoParam("havc");
        p->fileFourCC = MakeFourCC("GAVI");
        const auto a = Pattern(firstLength, 0x40), b = Pattern(4, 0x80);
        std::vector<uint8_t> packet = Pattern(1000, 3);
        packet[0] = packet[1] = packet[2] = 0;
        packet[3] = 1;
        const auto original = packet;
        TempDir dir;
        RiffReader r = WriteAvi(dir, *p, [&](CAviWriter& w) {
            w.WriteXPSData(a.data(), firstLength, b.data(), 4);
            w.WriteVideoPacket(packet.data(), 1000, 1);
        });
        Contents c = Read(r);
        ASSERT_EQ(c.chunks.size(), 1u);
        const uint32_t size = 1000 + 8 + 4 + firstLength;  // 1022 or 1023
        EXPECT_EQ(c.chunks[0].size, size);
        std::vector<uint8_t> want = {0, 0, 0, 1};
        want.insert(want.end(), b.begin(), b.end());
        want.insert(want.end(), {0, 0, 0, 1});
        want.insert(want.end(), a.begin(), a.end());
        want.insert(want.end(), original.begin(), original.end());
        EXPECT_TRUE(r.BytesAt(c.chunks[0].Payload(), want));
        const uint64_t next = c.chunks[0].Payload() + size;
        if (size & 1) {
            EXPECT_EQ(r.U8(next), 0);
            EXPECT_EQ(r.Tag(next + 1), "ix00");
        } else {
            EXPECT_EQ(r.Tag(next), "ix00");
        }
        EXPECT_EQ(c.idx1[0].length, size);
    }
}

// Frames that cannot be stored leave no chunk and no index entry.
TEST(AviWriterVideo, InvalidFramesAreDropped) {
    TempDir dir;
    uint8_t data[16] = {};
    RiffReader r = WriteAvi(dir, *VideoParam("XVID"), [&](CAviWriter& w) {
        EXPECT_EQ(w.WriteVideoPacket(data, -1, 1), 0);
        EXPECT_EQ(w.WriteVideoPacket(data, INT32_MIN, 1), 0);
        EXPECT_EQ(w.WriteVideoPacket(nullptr, 16, 1), 0);
        EXPECT_EQ(w.WriteAudioPacket(data, 16, nullptr), 0) << "file without audio";
        EXPECT_EQ(w.WriteVideoPacket(data, 16, 1), 0);
    });
    Contents c = Read(r);
    ASSERT_EQ(c.chunks.size(), 1u);
    EXPECT_EQ(c.chunks[0].size, 16u);
    EXPECT_EQ(c.idx1.size(), 1u);
    EXPECT_EQ(r.U32(48), 1u);
}

TEST(AviWriterVideo, AFileWithoutVideoTakesNoVideoChunk) {
    TempDir dir;
    uint8_t data[16] = {};
    RiffReader r = WriteAvi(dir, *AudioParam("PCM ", 48000, 2, 0, 16), [&](CAviWriter& w) {
        EXPECT_EQ(w.WriteVideoPacket(data, 16, 1), 0);
        w.WriteAudioPacket(data, 16, nullptr);
    });
    Contents c = Read(r);
    ASSERT_EQ(c.chunks.size(), 1u);
    EXPECT_EQ(c.chunks[0].id, "00wb");
}

TEST(AviWriterVideo, WriterWithoutFileWritesNothing) {
    CAviWriter w;
    uint8_t data[4] = {};
    const int32_t sizes[] = {1, 4};
    EXPECT_EQ(w.WriteVideoPacket(data, 4, 1), 0);
    EXPECT_EQ(w.WriteAudioPacket(data, 4, sizes), 0);
    w.WriteXPSData(data, 4, data, 4);
    w.CloseMediaFile();
}

TEST(AviWriterAudio, ChunkIdDependsOnVideo) {
    for (int noVideo : {0, 1}) {
        auto p = AudioParam("PCM ", 48000, 2, 0, 16);
        p->noVideo = noVideo;
        p->videoParam.fourcc = MakeFourCC("XVID");
        TempDir dir;
        const auto data = Pattern(16);
        RiffReader r =
            WriteAvi(dir, *p, [&](CAviWriter& w) { w.WriteAudioPacket(data.data(), 16, nullptr); });
        Contents c = Read(r);
        ASSERT_EQ(c.chunks.size(), 1u);
        EXPECT_EQ(c.chunks[0].id, noVideo ? "00wb" : "01wb");
        EXPECT_EQ(c.idx1[0].id, c.chunks[0].id);
        EXPECT_EQ(c.idx1[0].flags, 0x10u);
        EXPECT_EQ(c.idx1[0].offset, 4u);
    }
}

struct Ac3Case {
    const char* name;
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint32_t> chunkSizes;
    int32_t frameSizeAfter;
};

class Ac3Split : public ::testing::TestWithParam<Ac3Case> {};

TEST_P(Ac3Split, ChunksLengthAndResult) {
    const Ac3Case& c = GetParam();
    TempDir dir;
    int32_t frameSize = 0;
    RiffReader r = WriteAvi(dir, *AudioParam("AC3 ", 48000, 2, 384000, 16), [&](CAviWriter& w) {
        for (const auto& packet : c.packets) {
            // The packet ends where an inaccessible page begins: a header or sync-word check
            // that reads past it faults.
            const GuardedBytes guarded(packet);
            EXPECT_EQ(w.WriteAudioPacket(guarded.data(), int32_t(guarded.size()), nullptr),
                      int32_t(packet.size()));
        }
        frameSize = AviWriterTestAccess::Ac3FrameSize(w);
    });
    Contents contents = Read(r);
    EXPECT_EQ(Sizes(contents.chunks), c.chunkSizes);
    EXPECT_EQ(AudioLength(r), c.chunkSizes.size()) << "one frame per chunk";
    EXPECT_EQ(r.U32(48), c.chunkSizes.size()) << "audio-only avih dwTotalFrames";
    EXPECT_EQ(frameSize, c.frameSizeAfter);
    // The chunks hold the packets' bytes in order.
    std::vector<uint8_t> all, stored;
    for (const auto& p : c.packets) all.insert(all.end(), p.begin(), p.end());
    for (const Chunk& k : contents.chunks) {
        const auto b = r.Bytes(k.Payload(), k.size);
        stored.insert(stored.end(), b.begin(), b.end());
    }
    EXPECT_EQ(stored, all);
}

std::vector<uint8_t> SyncInFrameData() {
    auto v = Ac3Frames({0}, 3072);
    v[100] = 0x0B;
    v[101] = 0x77;
    v[1536] = 0x0B;
    v[1537] = 0x77;
    return v;
}

// Frames that carry a real A/52 header: sync word, then fscod 0 (48 kHz) and frmsizecod 20
// (192 kbit/s) in byte 4, which make a 768-byte frame.
std::vector<uint8_t> HeaderFrames(const std::vector<int>& starts, size_t length) {
    auto v = Ac3Frames(starts, length);
    for (int s : starts) v[s + 4] = 0x14;
    return v;
}

std::vector<uint8_t> HeaderFramesWithSyncInData() {
    auto v = HeaderFrames({0, 768}, 1536);
    v[100] = 0x0B;
    v[101] = 0x77;
    return v;
}

// A whole header frame and then the first byte of a sync word ending the packet: the check for
// a next frame behind the header must not read the second sync byte past the packet.
std::vector<uint8_t> HeaderFrameThenHalfSyncWord() {
    auto v = HeaderFrames({0}, 769);
    v[768] = 0x0B;
    return v;
}

std::vector<uint8_t> SyncAtLastByte() {
    auto v = Ac3Frames({0}, 2000);
    v[1999] = 0x0B;  // half a sync word: nothing is read past the packet
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    AviWriterAudio, Ac3Split,
    ::testing::Values(
        Ac3Case{"TwoFrames", {Ac3Frames({0, 1536}, 3072)}, {1536, 1536}, 1536},
        Ac3Case{"ThreeFrames", {Ac3Frames({0, 1536, 3072}, 4608)}, {1536, 1536, 1536}, 1536},
        Ac3Case{"NoSyncWord", {std::vector<uint8_t>(3000, 0x55)}, {3000}, 1536},
        // Only the first sync word from position 4 on counts; at 100 it is too near.
        Ac3Case{"SyncWordInsideFrameData", {SyncInFrameData()}, {3072}, 1536},
        Ac3Case{"ShortPacketLowersFrameSize",
                {Ac3Frames({0}, 768), Ac3Frames({0, 768, 1536}, 2304)},
                {768, 768, 768, 768},
                768},
        Ac3Case{"TinyPackets", {{0x0B}, {0x0B, 0x77}, {1, 2, 3, 4, 5}}, {1, 2, 5}, 1},
        // A sync word and two bytes: no header byte 4 to read.
        Ac3Case{"SyncWordWithoutHeaderByte", {{0x0B, 0x77, 0x00, 0x00}}, {4}, 4},
        Ac3Case{"HeaderFrameThenHalfSyncWord", {HeaderFrameThenHalfSyncWord()}, {769}, 769},
        Ac3Case{"HalfSyncWordAtTheEnd", {SyncAtLastByte()}, {2000}, 1536},
        // A frame header whose size ends the packet or meets the next sync word makes one chunk
        // per frame, however large the frame size learnt so far.
        Ac3Case{
            "HeadersSplitFramesShorterThan1536", {HeaderFrames({0, 768}, 1536)}, {768, 768}, 1536},
        Ac3Case{
            "HeadersIgnoreSyncWordInFrameData", {HeaderFramesWithSyncInData()}, {768, 768}, 1536},
        // A header that leads nowhere (no sync word behind the frame, or the frame runs past
        // the packet) leaves the split to the sync-word rule.
        Ac3Case{
            "HeaderWithoutSyncWordBehindIt", {HeaderFrames({0, 1536}, 3072)}, {1536, 1536}, 1536},
        Ac3Case{"HeaderPastThePacketEnd", {HeaderFrames({0}, 500)}, {500}, 500}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AviWriterAudio, Mp3SplitsByFrameSizesAndSetsBlockAlignOnce) {
    TempDir dir;
    const auto packet = Pattern(1252);
    const int32_t sizes[] = {3, 417, 418, 417};
    bool set = false;
    int32_t align = 0;
    RiffReader r = WriteAvi(dir, *AudioParam("MP3 ", 44100, 2, 128000, 16), [&](CAviWriter& w) {
        EXPECT_EQ(w.WriteAudioPacket(packet.data(), 1252, sizes), 0);
        set = AviWriterTestAccess::Mp3BlockAlignSet(w);
        align = AviWriterTestAccess::Mp3BlockAlign(w);
    });
    EXPECT_TRUE(set);
    EXPECT_EQ(align, 1152) << "an average of 417 keeps the header's value";
    Contents c = Read(r);
    EXPECT_EQ(Sizes(c.chunks), (std::vector<uint32_t>{417, 418, 417}));
    EXPECT_EQ(c.chunks[1].offset, c.chunks[0].offset + 8 + 418) << "417 is padded";
    EXPECT_EQ(c.chunks[2].offset, c.chunks[1].offset + 8 + 418);
    EXPECT_TRUE(r.BytesAt(c.chunks[1].Payload(),
                          std::vector<uint8_t>(packet.begin() + 417, packet.begin() + 835)));
    EXPECT_EQ(AudioLength(r), 3u);
    EXPECT_EQ(r.U16(88 + 84 + 12), 1152u) << "nBlockAlign patched with the unchanged value";
}

// The first MP3 packet raises the block alignment to its average frame size only when that is
// above 1152, whatever the format's own frame length F (576 below 30 kHz); later packets never
// change it.
struct Mp3AlignCase {
    const char* name;
    int rate;
    int32_t frame;  // the first packet holds two frames of this size
    uint16_t blockAlign;
};

class Mp3BlockAlign : public ::testing::TestWithParam<Mp3AlignCase> {};

TEST_P(Mp3BlockAlign, FirstPacketAboveLimitRaisesIt) {
    const Mp3AlignCase& c = GetParam();
    TempDir dir;
    const auto first = Pattern(size_t(2 * c.frame)), later = Pattern(6000);
    const int32_t two[] = {2, c.frame, c.frame}, one[] = {1, 6000};
    RiffReader r = WriteAvi(dir, *AudioParam("MP3 ", c.rate, 2, 64000, 16), [&](CAviWriter& w) {
        w.WriteAudioPacket(first.data(), 2 * c.frame, two);
        w.WriteAudioPacket(later.data(), 6000, one);
    });
    const uint16_t frameSamples = c.rate < 30000 ? 576 : 1152;
    EXPECT_EQ(r.U16(88 + 84 + 12), c.blockAlign);  // nBlockAlign
    EXPECT_EQ(r.U16(88 + 84 + 14), 0u);            // wBitsPerSample under the 32-bit patch
    EXPECT_EQ(r.U16(88 + 84 + 24), frameSamples) << "nBlockSize of the extension is not patched";
    EXPECT_EQ(Sizes(Read(r).chunks),
              (std::vector<uint32_t>{uint32_t(c.frame), uint32_t(c.frame), 6000}));
}

INSTANTIATE_TEST_SUITE_P(AviWriterAudio, Mp3BlockAlign,
                         ::testing::Values(Mp3AlignCase{"Rate44100Frames1300", 44100, 1300, 1300},
                                           Mp3AlignCase{"Rate44100Frames1152", 44100, 1152, 1152},
                                           Mp3AlignCase{"Rate44100Frames1153", 44100, 1153, 1153},
                                           // Low rates: above F but not above 1152 keeps F.
                                           Mp3AlignCase{"Rate24000Frames700", 24000, 700, 576},
                                           Mp3AlignCase{"Rate24000Frames1152", 24000, 1152, 576},
                                           Mp3AlignCase{"Rate24000Frames1300", 24000, 1300, 1300},
                                           Mp3AlignCase{"Rate16000Frames577", 16000, 577, 576}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AviWriterAudio, ImaAdpcmSplitsByFrameSizesWithoutTouchingBlockAlign) {
    TempDir dir;
    const auto packet = Pattern(4096);
    const int32_t sizes[] = {2, 2048, 2048};
    RiffReader r = WriteAvi(dir, *AudioParam("APCM", 44100, 2, 0, 16), [&](CAviWriter& w) {
        w.WriteAudioPacket(packet.data(), 4096, sizes);
        EXPECT_FALSE(AviWriterTestAccess::Mp3BlockAlignSet(w));
    });
    EXPECT_EQ(Sizes(Read(r).chunks), (std::vector<uint32_t>{2048, 2048}));
    EXPECT_EQ(AudioLength(r), 2u);
    EXPECT_EQ(r.U16(88 + 84 + 12), 2048u);
}

// Frame-size lists that do not describe the packet: nothing outside the packet (or past the
// list's frame count, or its length in frames) is read; the frames that fit are written.
struct FramesCase {
    const char* name;
    std::vector<int32_t> sizes;  // exactly as long as the writer may read
    int32_t length;
    std::vector<uint32_t> chunkSizes;
    bool logged;
};

class FrameSizeLists : public ::testing::TestWithParam<FramesCase> {};

TEST_P(FrameSizeLists, WriteWhatFits) {
    const FramesCase& c = GetParam();
    for (const char* codec : {"MP3 ", "APCM"}) {
        TempDir dir;
        LogCapture log;
        std::vector<uint8_t> packet = Pattern(size_t(c.length));
        std::vector<int32_t> sizes = c.sizes;  // heap copy of the exact length
        auto p = AudioParam("MP3 ", 44100, 2, 128000, 16);
        p->audioParam.fourcc = FourCCOf(codec);
        RiffReader r = WriteAvi(dir, *p, [&](CAviWriter& w) {
            EXPECT_EQ(w.WriteAudioPacket(packet.data(), c.length, sizes.data()), 0);
        });
        Contents contents = Read(r);
        EXPECT_EQ(Sizes(contents.chunks), c.chunkSizes) << codec;
        EXPECT_EQ(AudioLength(r), c.chunkSizes.size()) << codec;
        EXPECT_EQ(log.Lines().size(), c.logged ? 1u : 0u) << codec;
    }
}

INSTANTIATE_TEST_SUITE_P(
    AviWriterAudio, FrameSizeLists,
    ::testing::Values(FramesCase{"ZeroFrames", {0}, 100, {}, false},
                      FramesCase{"NegativeCount", {-5}, 100, {}, false},
                      FramesCase{"NegativeSize", {3, 40, -1, 40}, 100, {40}, true},
                      FramesCase{"PastThePacket", {3, 40, 50, 20}, 100, {40, 50}, true},
                      FramesCase{"HugeSize", {2, INT32_MAX, 10}, 100, {}, true},
                      // A packet of 4 bytes holds at most 4 frames: the list is read no further.
                      FramesCase{"HugeCount", {INT32_MAX, 1, 1, 1, 1}, 4, {1, 1, 1, 1}, false},
                      FramesCase{"SmallerThanPacket", {2, 10, 10}, 100, {10, 10}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AviWriterAudio, MissingFrameSizeListWritesNothing) {
    TempDir dir;
    const auto packet = Pattern(100);
    RiffReader r = WriteAvi(dir, *AudioParam("MP3 ", 44100, 2, 128000, 16), [&](CAviWriter& w) {
        EXPECT_EQ(w.WriteAudioPacket(packet.data(), 100, nullptr), 0);
    });
    EXPECT_TRUE(Read(r).chunks.empty());
}

struct PcmCase {
    const char* name;
    int channels, bits, length;
    uint32_t audioLength;
};

class PcmPackets : public ::testing::TestWithParam<PcmCase> {};

TEST_P(PcmPackets, OneChunkCountedInSampleFrames) {
    const PcmCase& c = GetParam();
    TempDir dir;
    const auto packet = Pattern(size_t(c.length));
    RiffReader r =
        WriteAvi(dir, *AudioParam("PCM ", 48000, c.channels, 0, c.bits), [&](CAviWriter& w) {
            EXPECT_EQ(w.WriteAudioPacket(packet.data(), c.length, nullptr), 0);
            EXPECT_EQ(w.WriteAudioPacket(packet.data(), 0, nullptr), 0);
            EXPECT_EQ(w.WriteAudioPacket(packet.data(), -4, nullptr), 0);
        });
    Contents contents = Read(r);
    ASSERT_EQ(contents.chunks.size(), 1u);
    EXPECT_EQ(contents.chunks[0].size, uint32_t(c.length));
    EXPECT_TRUE(r.BytesAt(contents.chunks[0].Payload(), packet));
    if (c.length & 1) {
        EXPECT_EQ(r.U8(contents.chunks[0].Payload() + c.length), 0);
    }
    // The chunk is the movi list's first; the standard index starts right behind its payload
    // and pad byte.
    EXPECT_EQ(contents.chunks[0].offset, contents.movi + 4);
    EXPECT_EQ(r.Tag(contents.movi + 4 + 8 + uint64_t(c.length) + (c.length & 1)), "ix00");
    EXPECT_EQ(AudioLength(r), c.audioLength);
    EXPECT_EQ(r.U32(48), c.audioLength) << "audio-only avih dwTotalFrames";
}

INSTANTIATE_TEST_SUITE_P(AviWriterAudio, PcmPackets,
                         ::testing::Values(PcmCase{"Stereo16", 2, 16, 4800, 1200},
                                           PcmCase{"Mono8Odd", 1, 8, 1001, 1001},
                                           // Below one byte per sample frame: stored, counted as
                                           // one unit per chunk (the stream's dwSampleSize is 0).
                                           PcmCase{"Mono4Bit", 1, 4, 100, 1},
                                           PcmCase{"NoChannels", 0, 16, 100, 1},
                                           PcmCase{"NegativeChannels", -2, 16, 100, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AviWriterAudio, RawAndUnknownCodecsWriteNothing) {
    for (const char* codec : {"raw ", "wma "}) {
        auto p = AudioParam("PCM ", 48000, 2, 0, 16);
        p->audioParam.fourcc = FourCCOf(codec);
        TempDir dir;
        const auto packet = Pattern(100);
        const int32_t sizes[] = {1, 100};
        RiffReader r = WriteAvi(dir, *p, [&](CAviWriter& w) {
            EXPECT_EQ(w.WriteAudioPacket(packet.data(), 100, sizes), 0);
        });
        Contents c = Read(r);
        EXPECT_TRUE(c.chunks.empty()) << codec;
        EXPECT_TRUE(c.idx1.empty()) << codec;
        EXPECT_EQ(AudioLength(r), 0u);
    }
}

}  // namespace
