// Files with several audio streams: one strl per stream (strh, strf, strn with the stream's
// language, indx), the chunk and index identifiers by stream number, each stream's own length,
// standard indexes and super index, and the roll-over with a small segment limit.
#include <gtest/gtest.h>

#include <cwchar>
#include <map>

#include "avi_writer_structure.h"
#include "avi_writer_test_util.h"
#include "support/LogCapture.h"
#include "support/PluginHost.h"

namespace {

using Chunk = RiffReader::Chunk;

// One audio stream of a case: its codec, the packet it gets each round and what that adds.
struct AudioCase {
    const char* fourcc;
    int rate, channels, bitRate, bits;
    const wchar_t* language;
    const char* name;    // its strn text in a file with several audio streams
    uint16_t formatTag;  // strf wFormatTag
    uint32_t chunksPerPacket;
    uint32_t unitsPerPacket;  // strh dwLength units: chunks, or PCM sample frames
    int lastRound;            // the stream's packets stop behind this round (-1: never)
};

// MP3: two frames of 417 and 418 bytes per packet; PCM 16-bit stereo: 4800 bytes, 1200 sample
// frames; AC-3: two 1536-byte frames with their sync words.
const AudioCase kMp3 = {"MP3 ", 44100, 2, 128000, 16, L"eng", "English", 0x55, 2, 2, -1};
const AudioCase kPcm = {"PCM ", 48000, 2, 0, 16, L"deu", "German", 0x1, 1, 1200, -1};
const AudioCase kAc3 = {"AC3 ", 48000, 6, 448000, 16, L"fra", "French", 0x2000, 2, 2, -1};

AudioCase WithoutLanguage(AudioCase c) {
    c.language = L"";
    c.name = "";
    return c;
}
AudioCase StoppingAfter(AudioCase c, int round) {
    c.lastRound = round;
    return c;
}

struct MultiCase {
    const char* name;
    bool video;
    std::vector<AudioCase> audio;
    int64_t segmentLimit;  // 0: the usual 1 GiB
    int rounds;
};

AudioEncodeParam AudioRecord(const AudioCase& c) {
    AudioEncodeParam a;
    std::memset(&a, 0, sizeof a);
    a.fourcc = FourCCOf(c.fourcc);
    a.sampleRate = c.rate;
    a.channels = c.channels;
    a.bitRate = c.bitRate;
    a.bitsPerSample = c.bits;
    std::wcsncpy(a.language, c.language, sizeof a.language / sizeof a.language[0] - 1);
    return a;
}

// Payload bytes that name their stream and round, so that a chunk in the wrong stream shows.
std::vector<uint8_t> Payload(size_t n, int stream, int round) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(0x40 + stream * 16 + round + i * 3);
    return v;
}

// What one round of a stream writes.
struct Packet {
    std::vector<uint8_t> bytes;
    std::vector<int32_t> frameSizes;
};
Packet AudioPacket(const AudioCase& c, int stream, int round) {
    Packet p;
    const std::string fourcc = c.fourcc;
    if (fourcc == "MP3 ") {
        p.bytes = Payload(417 + 418, stream, round);
        p.frameSizes = {2, 417, 418};
    } else if (fourcc == "PCM ") {
        p.bytes = Payload(4800, stream, round);
    } else {  // AC-3 frames of 1536 bytes: a sync word at each frame start only
        p.bytes = std::vector<uint8_t>(3072, uint8_t(0x55 + stream));
        for (int at : {0, 1536}) p.bytes[at] = 0x0B, p.bytes[at + 1] = 0x77;
        p.bytes[2] = uint8_t(round);
    }
    return p;
}

std::string ChunkId(int number, bool video) {
    std::string id = {char('0' + number / 10), char('0' + number % 10)};
    return id + (video ? "dc" : "wb");
}

void PrintTo(const MultiCase& c, std::ostream* os) { *os << c.name; }

class MultiAudio : public ::testing::TestWithParam<MultiCase> {};

TEST_P(MultiAudio, EachStreamHasOwnListChunksAndIndexes) {
    const MultiCase& c = GetParam();
    auto param = VideoParam("XVID", 320, 240, 25.0);
    param->noVideo = c.video ? 0 : 1;
    param->noAudio = 1;  // the list below describes the audio streams
    std::vector<AudioEncodeParam> records;
    for (const AudioCase& a : c.audio) records.push_back(AudioRecord(a));
    std::vector<const AudioEncodeParam*> list;
    for (const AudioEncodeParam& a : records) list.push_back(&a);

    TempDir dir;
    const std::string path = dir.File("multi.avi");
    const int first = c.video ? 1 : 0;  // stream number of the first audio stream
    // What each stream was given, in order: the payload bytes of its chunks.
    std::map<std::string, std::vector<std::vector<uint8_t>>> sent;
    std::vector<uint32_t> length(c.audio.size(), 0);
    uint32_t frames = 0;
    {
        CAviWriter w;
        if (c.segmentLimit) w.SetSegmentLimitForTesting(c.segmentLimit);
        ASSERT_TRUE(
            w.CreateMediaFileWithAudio(Wide(path).c_str(), param.get(), list.data(), list.size()));
        for (int round = 0; round < c.rounds; ++round) {
            if (c.video) {
                std::vector<uint8_t> frame = Payload(1001, 0, round);
                sent["00dc"].push_back(frame);
                w.WriteVideoPacket(frame.data(), int32_t(frame.size()), round % 5 == 0);
                ++frames;
            }
            for (size_t s = 0; s < c.audio.size(); ++s) {
                const AudioCase& a = c.audio[s];
                if (a.lastRound >= 0 && round > a.lastRound) continue;
                Packet p = AudioPacket(a, first + int(s), round);
                w.WriteAudioPacketToStream(uint32_t(s), p.bytes.data(), int32_t(p.bytes.size()),
                                           p.frameSizes.empty() ? nullptr : p.frameSizes.data());
                const size_t piece = p.bytes.size() / a.chunksPerPacket;
                for (uint32_t k = 0; k < a.chunksPerPacket; ++k) {
                    const size_t end =
                        k + 1 == a.chunksPerPacket ? p.bytes.size() : piece * (k + 1);
                    sent[ChunkId(first + int(s), false)].emplace_back(p.bytes.begin() + piece * k,
                                                                      p.bytes.begin() + end);
                }
                length[s] += a.unitsPerPacket;
            }
        }
        w.CloseMediaFile();
    }
    const RiffReader r = RiffReader::FromFile(path);
    ASSERT_TRUE(r.Ok());

    // avih: every stream counted; interleaved with audio; audio alone has its own buffer size.
    const uint32_t streams = uint32_t(first + c.audio.size());
    EXPECT_EQ(r.U32(32 + 24), streams) << "dwStreams";
    EXPECT_EQ(r.U32(32 + 12), c.video ? 0x110u : 0x910u) << "dwFlags";
    EXPECT_EQ(r.U32(32 + 28), c.video ? 10485760u : 1152u) << "dwSuggestedBufferSize";
    EXPECT_EQ(r.U32(32 + 16), c.video ? frames : length[0]) << "dwTotalFrames";

    // One strl per stream, in stream order: strh, strf, strn where the stream has a language,
    // indx with the stream's chunk id.
    const Chunk hdrl = r.ChunkAt(12);
    std::vector<Chunk> strls;
    for (const Chunk& k : r.Children(hdrl)) {
        if (k.listType == "strl") strls.push_back(k);
    }
    ASSERT_EQ(strls.size(), streams);
    for (size_t n = 0; n < strls.size(); ++n) {
        SCOPED_TRACE("stream " + std::to_string(n));
        const bool video = int(n) < first;
        const Chunk strh = r.ChunkAt(strls[n].Payload() + 4);
        const Chunk strf = r.ChunkAt(strh.End());
        ASSERT_EQ(strh.id, "strh");
        ASSERT_EQ(strf.id, "strf");
        EXPECT_EQ(r.Tag(strh.Payload()), video ? "vids" : "auds");
        Chunk indx = r.ChunkAt(strf.End());
        if (!video) {
            const AudioCase& a = c.audio[n - first];
            EXPECT_EQ(r.U16(strf.Payload()), a.formatTag) << "wFormatTag";
            EXPECT_EQ(r.U16(strf.Payload() + 2), uint16_t(a.channels)) << "nChannels";
            EXPECT_EQ(r.U32(strh.Payload() + 32), length[n - first]) << "dwLength";
            // The language's name as a strn chunk: UTF-8 text with its NUL, padded to an even
            // size.
            const std::string text = a.name;
            const bool named = !text.empty() && c.audio.size() > 1;
            const Chunk strn = r.ChunkAt(strf.End());
            if (named) {
                ASSERT_EQ(strn.id, "strn");
                EXPECT_EQ(strn.size, text.size() + 1);
                std::vector<uint8_t> want(text.begin(), text.end());
                want.resize(strn.size + (strn.size & 1), 0);
                EXPECT_TRUE(r.BytesAt(strn.Payload(), want));
                indx = r.ChunkAt(strn.End());
            } else {
                EXPECT_NE(strn.id, "strn");
            }
        } else {
            EXPECT_EQ(r.U32(strh.Payload() + 32), frames) << "dwLength";
        }
        ASSERT_EQ(indx.id, "indx");
        EXPECT_EQ(indx.End(), strls[n].End()) << "indx ends the list";
        EXPECT_EQ(r.Tag(indx.Payload() + 8), ChunkId(int(n), video)) << "super index dwChunkId";
    }

    // Every segment's standard indexes agree with its chunks, one per stream with chunks, each
    // listed in its stream's super index packed from entry 0; idx1 lists every chunk.
    AviLayout layout;
    ASSERT_TRUE(ReadAvi(r, layout));
    if (c.segmentLimit) {
        EXPECT_GE(layout.segments.size(), 3u);
    }
    std::map<std::string, std::vector<std::vector<uint8_t>>> stored;
    for (const AviSegment& seg : layout.segments) {
        std::vector<std::string> indexIds, expectedIds;
        std::map<std::string, uint32_t> units;
        for (const Chunk& d : seg.data) {
            stored[d.id].push_back(r.Bytes(d.Payload(), d.size));
        }
        for (uint32_t n = 0; n < streams; ++n) {
            const std::string id = ChunkId(int(n), int(n) < first);
            bool here = false;
            for (const Chunk& d : seg.data) here |= d.id == id;
            if (here) expectedIds.push_back("ix" + id.substr(0, 2));
        }
        for (const Chunk& ix : seg.indexes) indexIds.push_back(ix.id);
        EXPECT_EQ(indexIds, expectedIds) << "standard indexes in stream order";
    }
    EXPECT_EQ(stored, sent) << "each chunk in its own stream, in order";
    size_t chunks = 0;
    for (const auto& s : sent) chunks += s.second.size();
    EXPECT_EQ(layout.idx1.size(), chunks);
    // The segments' durations add up to each audio stream's length.
    for (size_t s = 0; s < c.audio.size(); ++s) {
        const AviStream& stream = layout.streams[first + s];
        uint64_t duration = 0;
        for (uint32_t k = 0; k < stream.entriesInUse; ++k) duration += stream.entries[k].duration;
        EXPECT_EQ(duration, length[s]) << "audio stream " << s;
    }
}

INSTANTIATE_TEST_SUITE_P(
    AviWriter, MultiAudio,
    ::testing::Values(
        MultiCase{"VideoMp3Pcm", true, {kMp3, kPcm}, 0, 6},
        MultiCase{"VideoAc3Mp3Pcm", true, {kAc3, kMp3, kPcm}, 0, 6},
        MultiCase{"Ac3Mp3WithoutVideo", false, {kAc3, kMp3}, 0, 5},
        MultiCase{"Ac3Mp3PcmWithoutVideo", false, {kAc3, kMp3, kPcm}, 0, 5},
        // One stream without a language: no strn for it.
        MultiCase{"LanguageOnlyWhereGiven", true, {WithoutLanguage(kMp3), kAc3}, 0, 3},
        // Small segments: every segment indexes each stream that has chunks in it; the third
        // stream stops early, so later segments have no index of it.
        MultiCase{"RollOverWithVideo", true, {kAc3, kMp3, StoppingAfter(kPcm, 9)}, 24000, 40},
        MultiCase{"RollOverWithoutVideo", false, {StoppingAfter(kMp3, 5), kPcm, kAc3}, 20000, 40}),
    [](const auto& info) { return std::string(info.param.name); });

// Stream names: a language code named in ASCII, whatever its form; any other text kept as given,
// in UTF-8, and a name past 255 bytes cut at a whole character. "und" names nothing.
TEST(AviWriterMultiAudio, StreamNamesAreLanguageNamesOrTheHostsText) {
    std::wstring longName(200, L'\u00e9');  // 400 bytes in UTF-8
    const struct {
        const wchar_t* language;
        std::string name;  // empty: no strn
    } cases[] = {
        {L"fre", "French"},  // ISO 639-2/B: an odd size, padded
        {L"fra", "French"},  // ISO 639-2/T
        {L"fr", "French"},   // ISO 639-1
        {L"GER", "German"},
        {L"Deu", "German"},
        {L"de", "German"},
        {L"zh", "Chinese"},
        {L"chi", "Chinese"},
        {L"nob", "Norwegian Bokmal"},
        {L"oc", "Occitan"},
        {L"pro", "Provencal, Old (to 1500)"},
        {L"und", ""},
        {L"qaa", "qaa"},  // reserved for local use: the host's own code
        {L"xx", "xx"},
        {L"en-US", "en-US"},
        {L"Commentary", "Commentary"},
        {L"Fran\u00e7ais",
         "Fran\xc3\xa7"
         "ais"},
        {L"\u65e5\u672c\u8a9e", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},
        {longName.c_str(),
         [] {
             std::string s;
             for (int i = 0; i < 127; ++i) s += "\xc3\xa9";  // 254 bytes: the 128th would pass 255
             return s;
         }()},
    };
    for (const auto& k : cases) {
        AudioEncodeParam a = AudioRecord(kMp3), b = AudioRecord(kPcm);
        std::wcsncpy(a.language, k.language, sizeof a.language / sizeof a.language[0] - 1);
        const AudioEncodeParam* list[] = {&a, &b};
        auto param = VideoParam("XVID");
        TempDir dir;
        const std::string path = dir.File("names.avi");
        CAviWriter w;
        ASSERT_TRUE(w.CreateMediaFileWithAudio(Wide(path).c_str(), param.get(), list, 2));
        w.CloseMediaFile();
        const RiffReader r = RiffReader::FromFile(path);
        std::vector<Chunk> strls;
        for (const Chunk& c : r.Children(r.ChunkAt(12))) {
            if (c.listType == "strl") strls.push_back(c);
        }
        ASSERT_EQ(strls.size(), 3u);
        SCOPED_TRACE(k.name);
        const Chunk strn = r.Child(strls[1], "strn");
        if (k.name.empty()) {
            EXPECT_EQ(strn.id, "");
            continue;
        }
        ASSERT_EQ(strn.id, "strn");
        EXPECT_EQ(strn.size, k.name.size() + 1);
        const std::vector<uint8_t> bytes = r.Bytes(strn.Payload(), strn.size);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end() - 1), k.name);
        EXPECT_EQ(bytes.back(), 0);
        if (strn.size & 1) {
            EXPECT_EQ(r.Bytes(strn.Payload() + strn.size, 1)[0], 0) << "pad byte";
        }
    }
}

// One audio stream given as a list is the file CreateMediaFile writes for the same record, and
// its language gets no strn.
TEST(AviWriterMultiAudio, OneStreamAsAListIsTheSingleStreamFile) {
    auto param = VideoParam("XVID");
    param->noAudio = 0;
    param->audioParam = AudioRecord(kMp3);
    TempDir dir;
    std::vector<std::vector<unsigned char>> files;
    for (const bool asList : {false, true}) {
        const std::string path = dir.File(asList ? "list.avi" : "single.avi");
        CAviWriter w;
        const AudioEncodeParam* list[] = {&param->audioParam};
        ASSERT_TRUE(asList ? w.CreateMediaFileWithAudio(Wide(path).c_str(), param.get(), list, 1)
                           : w.CreateMediaFile(Wide(path).c_str(), param.get()));
        std::vector<uint8_t> frame = Payload(999, 0, 0), mp3 = Payload(835, 1, 0);
        const int32_t sizes[] = {2, 417, 418};
        w.WriteVideoPacket(frame.data(), 999, 1);
        w.WriteAudioPacket(mp3.data(), 835, sizes);
        w.CloseMediaFile();
        files.push_back(avifile::ReadFile(path));
    }
    EXPECT_EQ(avifile::FirstDifference(files[0], files[1]), -1);
}

// An audio stream the writer leaves out (IMA ADPCM of a layout the format does not define) takes
// no stream number; its packets are dropped, the others' numbered behind it.
TEST(AviWriterMultiAudio, AStreamLeftOutTakesNoNumber) {
    AudioEncodeParam apcm = AudioRecord(kMp3), mp3 = AudioRecord(kMp3);
    apcm.fourcc = MakeFourCC("APCM");
    apcm.sampleRate = 12345;
    const AudioEncodeParam* list[] = {&apcm, &mp3};
    auto param = VideoParam("XVID");
    TempDir dir;
    const std::string path = dir.File("left-out.avi");
    LogCapture log;
    CAviWriter w;
    ASSERT_TRUE(w.CreateMediaFileWithAudio(Wide(path).c_str(), param.get(), list, 2));
    EXPECT_EQ(
        log.Lines(),
        (std::vector<std::wstring>{L"AVI file[" + Wide(path) +
                                   L"]: IMA ADPCM with 2 channels at 12345 Hz is not supported; "
                                   L"audio stream 1 is left out."}));
    std::vector<uint8_t> bytes = Payload(835, 1, 0);
    const int32_t sizes[] = {2, 417, 418};
    EXPECT_EQ(w.WriteAudioPacketToStream(0, bytes.data(), 835, sizes), 0);
    w.WriteAudioPacketToStream(1, bytes.data(), 835, sizes);
    EXPECT_EQ(w.WriteAudioPacketToStream(kMaxAudioStreams, bytes.data(), 835, sizes), 0);
    w.CloseMediaFile();
    const RiffReader r = RiffReader::FromFile(path);
    AviLayout layout;
    ASSERT_TRUE(ReadAvi(r, layout));
    EXPECT_EQ(r.U32(32 + 24), 2u) << "dwStreams";
    ASSERT_EQ(layout.streams.size(), 2u);
    EXPECT_EQ(layout.streams[1].chunkId, "01wb");
    EXPECT_EQ(layout.streams[1].length, 2u);
    ASSERT_EQ(layout.segments[0].data.size(), 2u);
    EXPECT_EQ(layout.segments[0].data[0].id, "01wb");
    // With one audio stream left, the file has no strn.
    for (const Chunk& c : r.Children(r.ChunkAt(12))) {
        if (c.listType == "strl") {
            EXPECT_EQ(r.Child(c, "strn").id, "");
        }
    }
}

TEST(AviWriterMultiAudio, MoreThanEightStreamsAreRefused) {
    std::vector<AudioEncodeParam> records(kMaxAudioStreams + 1, AudioRecord(kMp3));
    std::vector<const AudioEncodeParam*> list;
    for (const AudioEncodeParam& a : records) list.push_back(&a);
    auto param = VideoParam("XVID");
    TempDir dir;
    const std::string path = dir.File("nine.avi");
    {
        CAviWriter w;
        LogCapture log;
        EXPECT_FALSE(
            w.CreateMediaFileWithAudio(Wide(path).c_str(), param.get(), list.data(), list.size()));
        EXPECT_EQ(log.Lines(),
                  (std::vector<std::wstring>{L"Create AVI file failed with error[1] and hr[0]."}));
        EXPECT_FALSE(avifile::FileExists(path));
    }
    // Eight are a file: streams 01wb to 08wb.
    CAviWriter w;
    ASSERT_TRUE(
        w.CreateMediaFileWithAudio(Wide(path).c_str(), param.get(), list.data(), kMaxAudioStreams));
    std::vector<uint8_t> bytes = Payload(835, 1, 0);
    const int32_t sizes[] = {2, 417, 418};
    for (uint32_t s = 0; s < kMaxAudioStreams; ++s) {
        w.WriteAudioPacketToStream(s, bytes.data(), 835, sizes);
    }
    w.CloseMediaFile();
    AviLayout layout;
    ASSERT_TRUE(ReadAvi(RiffReader::FromFile(path), layout));
    ASSERT_EQ(layout.streams.size(), 1 + kMaxAudioStreams);
    EXPECT_EQ(layout.streams.back().chunkId, "08wb");
    EXPECT_EQ(layout.segments[0].indexes.back().id, "ix08");
}

}  // namespace
