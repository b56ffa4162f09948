// Repair of files with several audio streams: a writer killed at a byte position (a file-size
// limit: every write below it reached the disk, nothing behind it) leaves a file that
// `vore-inspect --repair` finishes into the very file the writer makes when the host closes it
// behind the last whole chunk, byte for byte: the complete file for a cut during the close. A cut
// copy of a finished file (a partial copy or download) repairs into the same file.
#ifdef HAVE_VORE_INSPECT

#include <gtest/gtest.h>

#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "VoreInspect.h"
#include "avi_writer_structure.h"
#include "avi_writer_test_util.h"
#include "support/FaultStream.h"
#include "support/PluginHost.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Packet {
    int stream;  // -1: video; else the audio stream
    bool key;
    Bytes bytes;
};

struct Session {
    const char* name;
    bool video;
    std::vector<AudioEncodeParam> audio;
    std::vector<Packet> packets;  // one chunk each
    int64_t segmentLimit;
    bool oddName = false;  // a stream name (strn) of odd size, followed by its pad byte
};

AudioEncodeParam Audio(const char* fourcc, int rate, int channels, int bitRate,
                       const wchar_t* language) {
    AudioEncodeParam a;
    std::memset(&a, 0, sizeof a);
    a.fourcc = FourCCOf(fourcc);
    a.sampleRate = rate;
    a.channels = channels;
    a.bitRate = bitRate;
    a.bitsPerSample = 16;
    std::wcsncpy(a.language, language, 15);
    return a;
}

// MPEG-4 Part 2 pictures (the repair reads the key flag of a chunk no complete index lists from
// its VOP coding type), A/52 frames of 1536 bytes, single MP3 frames, PCM blocks: each packet one
// chunk, its bytes naming the packet.
Bytes Picture(bool key, int n) {
    Bytes b(700 + 37 * (n % 9), uint8_t(n));
    b[0] = b[1] = 0, b[2] = 1, b[3] = 0xB6;
    b[4] = key ? 0x10 : 0x50;  // vop_coding_type 0 (I) or 1 (P) in the top two bits
    return b;
}
Bytes AudioBytes(const AudioEncodeParam& a, int n) {
    const std::string fourcc(reinterpret_cast<const char*>(&a.fourcc), 4);
    if (fourcc == "AC3 ") {
        Bytes b(1536, uint8_t(0x90 + n));
        b[0] = 0x0B, b[1] = 0x77, b[4] = 0xFF;  // no frame size of its own: split at sync words
        return b;
    }
    if (fourcc == "MP3 ") {  // a frame of its bit rate: 417 or 418 bytes at 128 kbit/s, 44.1 kHz
        return Bytes(size_t(144 * int64_t(a.bitRate) / a.sampleRate) + n % 2, uint8_t(0x30 + n));
    }
    return Bytes(1920 + 4 * (n % 3), uint8_t(0x60 + n));  // PCM, 16-bit stereo
}

Session MakeSession(const char* name, bool video, std::vector<AudioEncodeParam> audio, int rounds,
                    int64_t segmentLimit) {
    Session s{name, video, std::move(audio), {}, segmentLimit};
    int n = 0;
    for (int r = 0; r < rounds; ++r) {
        if (video) {
            s.packets.push_back({-1, r % 8 == 0, Picture(r % 8 == 0, n++)});
        }
        for (size_t a = 0; a < s.audio.size(); ++a) {
            // The streams' packets come at rates of their own: the last one every other round.
            if (a + 1 == s.audio.size() && a > 0 && r % 2) continue;
            s.packets.push_back({int(a), true, AudioBytes(s.audio[a], n++)});
        }
    }
    return s;
}

// Opens the session's file on `stream` with `w` and writes its first `packets` packets.
void WritePackets(CAviWriter& w, const Session& s, FILE* stream, size_t packets) {
    auto param = VideoParam("XVID", 320, 240, 25.0);
    param->noVideo = s.video ? 0 : 1;
    std::vector<const AudioEncodeParam*> list;
    for (const AudioEncodeParam& a : s.audio) list.push_back(&a);
    w.SetSegmentLimitForTesting(s.segmentLimit);
    EXPECT_TRUE(w.CreateMediaFileOnStream(stream, nullptr, param.get(), list.data(), list.size()));
    for (size_t i = 0; i < packets; ++i) {
        const Packet& p = s.packets[i];
        Bytes bytes = p.bytes;
        if (p.stream < 0) {
            w.WriteVideoPacket(bytes.data(), int32_t(bytes.size()), p.key);
            continue;
        }
        const int32_t sizes[] = {1, int32_t(bytes.size())};
        w.WriteAudioPacketToStream(uint32_t(p.stream), bytes.data(), int32_t(bytes.size()), sizes);
    }
}

Session WithOddName(Session s) {
    s.oddName = true;
    return s;
}

// The file of the session's first `packets` packets, closed there; with `writes`, on an
// unbuffered stream whose every write is kept.
Bytes WriteSession(const Session& s, size_t packets,
                   std::vector<MemoryFile::Write>* writes = nullptr) {
    auto file = std::make_shared<MemoryFile>();
    file->keepWrites = writes != nullptr;
    FILE* stream = OpenMemoryStream(file);
    EXPECT_NE(stream, nullptr);
    if (!stream) return {};
    setvbuf(stream, nullptr, _IONBF, 0);
    CAviWriter w;
    WritePackets(w, s, stream, packets);
    w.CloseMediaFile();
    if (writes) *writes = file->writes;
    return file->data;
}

// What the disk holds when the writer is stopped at `limit` bytes of file size.
Bytes CutAt(const std::vector<MemoryFile::Write>& writes, uint64_t limit) {
    Bytes disk;
    for (const MemoryFile::Write& w : writes) {
        const uint64_t at = uint64_t(w.position);
        const uint64_t end = std::min<uint64_t>(at + w.bytes.size(), limit);
        if (end > disk.size()) disk.resize(end);
        if (end > at) std::copy(w.bytes.begin(), w.bytes.begin() + (end - at), disk.begin() + at);
        if (at + w.bytes.size() > limit) break;  // the write that meets the limit is the last
    }
    return disk;
}

class RepairMultiAudio : public ::testing::TestWithParam<Session> {};

void PrintTo(const Session& s, std::ostream* os) { *os << s.name; }

// The data chunks of a file laid out as `layout` says, in file order.
std::vector<RiffReader::Chunk> DataChunks(const AviLayout& layout) {
    std::vector<RiffReader::Chunk> chunks;
    for (const AviSegment& seg : layout.segments) {
        chunks.insert(chunks.end(), seg.data.begin(), seg.data.end());
    }
    return chunks;
}

// Repairs the file at `path`, which holds the first `cut` bytes of a file of the session whose
// data chunks are `chunks` (one per packet): the result is the file the writer makes when the
// host closes it behind the chunks whole in those bytes, byte for byte; it passes the strict
// check, and a second repair finds nothing to do.
void ExpectRepairedAsClosedThere(const Session& s, const std::vector<RiffReader::Chunk>& chunks,
                                 const std::string& path, uint64_t cut) {
    const vore_inspect::RepairResult result = vore_inspect::RepairFile(path, "");
    ASSERT_EQ(result.exitCode, 0) << result.message;
    size_t kept = 0;
    while (kept < chunks.size() && chunks[kept].Payload() + chunks[kept].size <= cut) ++kept;
    const std::vector<unsigned char> repaired = avifile::ReadFile(path);
    const Bytes reference = WriteSession(s, kept);
    const long at = avifile::FirstDifference(
        repaired, std::vector<unsigned char>(reference.begin(), reference.end()));
    EXPECT_EQ(at, -1) << "behind " << kept << " chunks: differs from the file closed there at "
                      << "byte " << at;
    vore_inspect::CheckOptions strict;
    strict.strict = true;
    strict.segmentLimit = uint64_t(s.segmentLimit);
    const vore_inspect::Report report = vore_inspect::CheckFile(path, strict);
    EXPECT_TRUE(report.ok) << (report.problems.empty() ? "" : report.problems[0]);
    const vore_inspect::RepairResult again = vore_inspect::RepairFile(path, "");
    EXPECT_NE(again.message.find("nothing to repair"), std::string::npos) << again.message;
}

TEST_P(RepairMultiAudio, ClosesBehindTheLastWholeChunk) {
    const Session& s = GetParam();
    std::vector<MemoryFile::Write> writes;
    const Bytes complete = WriteSession(s, s.packets.size(), &writes);
    const RiffReader reader{Bytes(complete)};
    AviLayout layout;
    ASSERT_TRUE(ReadAvi(reader, layout));
    ASSERT_GE(layout.segments.size(), 3u) << "a file of several segments";
    ASSERT_EQ(layout.streams.size(), (s.video ? 1 : 0) + s.audio.size());
    if (s.oddName) {
        // The header walk must step over a name's pad byte: the fixture holds such a name.
        bool odd = false;
        for (const RiffReader::Chunk& strl : reader.Children(reader.ChunkAt(12))) {
            const RiffReader::Chunk strn = reader.Child(strl, "strn");
            odd = odd || (strn.id == "strn" && strn.size % 2 == 1);
        }
        ASSERT_TRUE(odd) << "no stream name of odd size: pick languages that give one";
    }

    // Cut positions that tell different stories: inside movi (behind a chunk, in a header, in a
    // payload) in each segment, at a roll-over, and during the close.
    const std::vector<RiffReader::Chunk> chunks = DataChunks(layout);
    ASSERT_EQ(chunks.size(), s.packets.size());
    const AviSegment& first = layout.segments[0];
    const AviSegment& last = layout.segments.back();
    std::vector<std::pair<std::string, uint64_t>> cuts = {
        {"no chunk yet", first.movi + 4},
        {"inside the first chunk", first.data[0].Payload() + 10},
        {"segment 1 ends: its last standard index", first.indexes.back().offset + 20},
        {"segment 2 begun: the AVIX header", layout.segments[1].riff.offset + 14},
        {"inside the last segment's last standard index", last.indexes.back().offset + 33},
        {"the last segment's standard indexes begun", last.indexes.front().offset + 4},
        {"inside idx1", complete.size() - 16 * 7 - 5},
        {"the last byte missing", complete.size() - 1},
    };
    for (const double f : {0.2, 0.45, 0.7, 0.9}) {
        const RiffReader::Chunk& c = chunks[size_t(f * double(chunks.size() - 1))];
        cuts.push_back({"behind a chunk", c.End()});
        cuts.push_back({"in a chunk header", c.End() + 6});
        cuts.push_back({"in a payload", c.Payload() + c.size / 2});
    }

    TempDir dir;
    const std::string path = dir.File("cut.avi");
    for (const auto& cut : cuts) {
        SCOPED_TRACE(cut.first + " (byte " + std::to_string(cut.second) + ")");
        avifile::WriteFile(path, CutAt(writes, cut.second));
        ExpectRepairedAsClosedThere(s, chunks, path, cut.second);
    }
}

// A finished file cut short (a partial copy or download, not a crash): its header lists the
// standard indexes of every segment, also of those the copy no longer holds whole, and its sizes
// are set. The repair keeps what the copy holds whole and lists nothing else.
TEST_P(RepairMultiAudio, CutFinishedFileClosesBehindLastChunk) {
    const Session& s = GetParam();
    const Bytes complete = WriteSession(s, s.packets.size());
    const RiffReader reader{Bytes(complete)};
    AviLayout layout;
    ASSERT_TRUE(ReadAvi(reader, layout));
    ASSERT_GE(layout.segments.size(), 3u) << "a file of several segments";
    const std::vector<RiffReader::Chunk> chunks = DataChunks(layout);
    ASSERT_EQ(chunks.size(), s.packets.size());

    std::vector<std::pair<std::string, uint64_t>> cuts = {
        // A copy of an audio-only file cut inside its first chunk, its header listing a standard
        // index of the first segment.
        {"inside the first chunk", chunks[0].Payload() + 5},
        {"behind the first chunk", chunks[0].End()},
        {"the last byte missing", complete.size() - 1},
    };
    for (size_t k = 0; k < layout.segments.size(); ++k) {
        const AviSegment& seg = layout.segments[k];
        const std::string which = "segment " + std::to_string(k + 1);
        if (k > 0) {
            const uint64_t at = seg.riff.offset;
            cuts.push_back({which + ": the one before whole, this not begun", at});
            cuts.push_back({which + ": inside its AVIX header", at + 12});
            // A copy of a three-audio file cut so: the segment before holds a stream's last
            // chunks, the super indexes list this segment's and later indexes.
            cuts.push_back({which + ": just past its AVIX header, no chunk", at + 24});
            cuts.push_back({which + ": inside its first chunk", seg.data[0].Payload() + 3});
            cuts.push_back({which + ": behind its first chunk", seg.data[0].End()});
        }
        const RiffReader::Chunk& middle = seg.data[seg.data.size() / 2];
        cuts.push_back({which + ": in a payload half-way", middle.Payload() + middle.size / 2});
        for (const RiffReader::Chunk& ix : seg.indexes) {
            const std::string index = which + ": " + ix.id;
            cuts.push_back({index + " not begun", ix.offset});
            cuts.push_back({index + ": inside its header", ix.offset + 20});
            cuts.push_back({index + ": its last byte missing", ix.End() - 1});
            cuts.push_back({index + " just whole", ix.End()});
        }
    }
    const RiffReader::Chunk idx1 = reader.Child(layout.segments.back().riff, "idx1");
    ASSERT_FALSE(idx1.id.empty());
    cuts.push_back({"idx1 not begun", idx1.offset});
    cuts.push_back({"inside idx1's entries", idx1.Payload() + 16 * 3 + 5});

    TempDir dir;
    const std::string path = dir.File("copy.avi");
    for (const auto& cut : cuts) {
        SCOPED_TRACE(cut.first + " (byte " + std::to_string(cut.second) + ")");
        ASSERT_LT(cut.second, complete.size());
        avifile::WriteFile(path, Bytes(complete.begin(), complete.begin() + long(cut.second)));
        ExpectRepairedAsClosedThere(s, chunks, path, cut.second);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cut, RepairMultiAudio,
    ::testing::Values(
        MakeSession("VideoAc3Mp3Pcm", true,
                    {Audio("AC3 ", 48000, 6, 448000, L"eng"),
                     Audio("MP3 ", 22050, 1, 64000, L"fra"), Audio("PCM ", 48000, 2, 0, L"")},
                    60, 40000),
        MakeSession("Mp3AndAc3WithoutVideo", false,
                    {Audio("MP3 ", 44100, 2, 128000, L"deu"),
                     Audio("AC3 ", 48000, 2, 192000, L"eng")},
                    70, 30000),
        // Two-letter languages: names of odd size. The second stream's MP3 frames of 1440
        // bytes and more raise its block alignment.
        WithOddName(MakeSession("TwoLetterLanguages", true,
                                {Audio("AC3 ", 48000, 2, 192000, L"de"),
                                 Audio("MP3 ", 32000, 2, 320000, L"en"),
                                 Audio("PCM ", 48000, 2, 0, L"fr")},
                                50, 30000)),
        MakeSession("VideoAndPcm", true, {Audio("PCM ", 48000, 2, 0, L"")}, 60, 40000),
        MakeSession("Mp3Alone", false, {Audio("MP3 ", 44100, 2, 128000, L"")}, 120, 15000)),
    [](const auto& info) { return std::string(info.param.name); });

// The most segments the writer makes: 256, each chunk (at a segment limit below the header's size)
// in a segment of its own behind an empty first one. A crash during the close, or a cut inside
// the last segment, repairs into the file closed there: the last segment is read like the others.
TEST(RepairSegments, AFileOfTheMostSegmentsKeepsItsLast) {
    const Session s =
        MakeSession("Mp3Alone", false, {Audio("MP3 ", 44100, 2, 128000, L"")}, 255, 400);
    std::vector<MemoryFile::Write> writes;
    const Bytes complete = WriteSession(s, s.packets.size(), &writes);
    AviLayout layout;
    ASSERT_TRUE(ReadAvi(RiffReader{Bytes(complete)}, layout));
    ASSERT_EQ(layout.segments.size(), 256u);
    const std::vector<RiffReader::Chunk> chunks = DataChunks(layout);
    ASSERT_EQ(chunks.size(), s.packets.size());
    const AviSegment& last = layout.segments.back();
    const std::pair<const char*, uint64_t> cuts[] = {
        {"inside the last segment's chunk", last.data[0].Payload() + 100},
        {"inside the last segment's standard index", last.indexes.back().offset + 20},
        {"the last byte missing", complete.size() - 1},
    };
    TempDir dir;
    const std::string path = dir.File("cut.avi");
    for (const auto& cut : cuts) {
        SCOPED_TRACE(cut.first);
        avifile::WriteFile(path, CutAt(writes, cut.second));
        ExpectRepairedAsClosedThere(s, chunks, path, cut.second);
    }
}

// A copy of a finished file keeps the MP3 block alignment its close patched where the stream's
// first chunks on disk give it; cut before them, it takes the value from the chunks kept, as the
// writer does from a first packet of those frames. The MP3 stream's first packet holds frames of
// 1440 and 1442 bytes (1441), the later ones two of 1440.
TEST(RepairCutCopy, TheMp3BlockAlignmentIsWhatTheChunksKeptGive) {
    TempDir dir;
    const std::string full = dir.File("full.avi");
    {
        const AudioEncodeParam audio[] = {Audio("AC3 ", 48000, 2, 192000, L"eng"),
                                          Audio("MP3 ", 32000, 2, 320000, L"deu")};
        const AudioEncodeParam* list[] = {&audio[0], &audio[1]};
        CAviWriter w;
        ASSERT_TRUE(w.CreateMediaFileWithAudio(Wide(full).c_str(),
                                               VideoParam("XVID", 320, 240, 25.0).get(), list, 2));
        Bytes ac3 = AudioBytes(audio[0], 0), mp3(2882, 0x31);
        for (int i = 0; i < 20; ++i) {
            Bytes picture = Picture(i % 8 == 0, i);
            w.WriteVideoPacket(picture.data(), int32_t(picture.size()), i % 8 == 0);
            const int32_t one[] = {1, int32_t(ac3.size())};
            w.WriteAudioPacketToStream(0, ac3.data(), int32_t(ac3.size()), one);
            const int32_t two[] = {2, 1440, i == 0 ? 1442 : 1440};
            w.WriteAudioPacketToStream(1, mp3.data(), two[1] + two[2], two);
        }
        w.CloseMediaFile();
    }
    const Bytes complete = avifile::ReadFile(full);
    const RiffReader reader{Bytes(complete)};
    AviLayout layout;
    ASSERT_TRUE(ReadAvi(reader, layout));
    std::vector<RiffReader::Chunk> mp3;
    for (const RiffReader::Chunk& c : DataChunks(layout))
        if (c.id == "02wb") mp3.push_back(c);
    ASSERT_GE(mp3.size(), 3u);
    const auto hdrl = reader.Child(reader.TopLevel().at(0), "LIST", "hdrl");
    const auto strls = reader.Children(hdrl);
    uint64_t blockAlign = 0;
    for (const RiffReader::Chunk& strl : strls) {
        if (strl.listType != "strl") continue;
        const RiffReader::Chunk strf = reader.Child(strl, "strf");
        if (reader.U16(strf.Payload()) == 0x55) blockAlign = strf.Payload() + 12;
    }
    ASSERT_NE(blockAlign, 0u);
    ASSERT_EQ(reader.U16(blockAlign), 1441) << "the finished file's own value";

    const struct {
        const char* what;
        uint64_t cut;
        uint16_t blockAlign;
    } cuts[] = {
        {"before the MP3 stream's first chunk", mp3[0].offset, 1152},
        {"behind the first frame of its first packet", mp3[0].End(), 1440},
        {"behind its first packet", mp3[1].End(), 1441},
        {"the last byte missing", complete.size() - 1, 1441},
    };
    const std::string path = dir.File("copy.avi");
    for (const auto& c : cuts) {
        SCOPED_TRACE(std::string(c.what) + " (byte " + std::to_string(c.cut) + ")");
        avifile::WriteFile(path, Bytes(complete.begin(), complete.begin() + long(c.cut)));
        const vore_inspect::RepairResult result = vore_inspect::RepairFile(path, "");
        ASSERT_EQ(result.exitCode, 0) << result.message;
        const Bytes repaired = avifile::ReadFile(path);
        ASSERT_GT(repaired.size(), blockAlign + 2);
        EXPECT_EQ(RiffReader{Bytes(repaired)}.U16(blockAlign), c.blockAlign) << "nBlockAlign";
        vore_inspect::CheckOptions strict;
        strict.strict = true;
        const vore_inspect::Report report = vore_inspect::CheckFile(path, strict);
        EXPECT_TRUE(report.ok) << (report.problems.empty() ? "" : report.problems[0]);
        const vore_inspect::RepairResult again = vore_inspect::RepairFile(path, "");
        EXPECT_NE(again.message.find("nothing to repair"), std::string::npos) << again.message;
    }
}

// A writer let go without its close (a host that frees it, or opens another file with it)
// leaves on disk every chunk it was handed, those still in its output buffer included: what the
// close would have written behind them is all that is missing, and the repair writes it. Files
// that stay within one output buffer, and one that passes it.
TEST(RepairUnclosed, AWriterLetGoWithoutItsCloseLeavesEveryChunkForTheRepair) {
    const Session sessions[] = {
        MakeSession("video and three audio streams", true,
                    {Audio("AC3 ", 48000, 6, 448000, L"eng"),
                     Audio("MP3 ", 44100, 2, 128000, L"en"), Audio("PCM ", 48000, 2, 0, L"de")},
                    20, int64_t{1} << 30),
        MakeSession("audio only", false,
                    {Audio("MP3 ", 44100, 2, 128000, L"deu"), Audio("AC3 ", 48000, 2, 192000, L"")},
                    30, int64_t{1} << 30),
        MakeSession("past one output buffer", true,
                    {Audio("AC3 ", 48000, 6, 448000, L"eng"), Audio("MP3 ", 44100, 2, 128000, L"")},
                    120, int64_t{1} << 30),
    };
    TempDir dir;
    const std::string path = dir.File("unclosed.avi");
    for (const Session& s : sessions) {
        const Bytes closed = WriteSession(s, s.packets.size());
        AviLayout layout;
        ASSERT_TRUE(ReadAvi(RiffReader{Bytes(closed)}, layout)) << s.name;
        ASSERT_EQ(layout.segments.size(), 1u) << s.name;
        const std::vector<RiffReader::Chunk>& chunks = layout.segments[0].data;
        ASSERT_EQ(chunks.size(), s.packets.size()) << s.name;
        const uint64_t movi = layout.segments[0].movi, end = chunks.back().End();
        for (const bool createdAgain : {false, true}) {
            SCOPED_TRACE(std::string(s.name) + (createdAgain ? ", created again" : ", destroyed"));
            auto file = std::make_shared<MemoryFile>(), next = std::make_shared<MemoryFile>();
            {
                CAviWriter w;
                WritePackets(w, s, OpenMemoryStream(file), s.packets.size());
                if (createdAgain) {
                    EXPECT_TRUE(w.CreateMediaFileOnStream(OpenMemoryStream(next), nullptr,
                                                          VideoParam("XVID").get()));
                    EXPECT_TRUE(file->closed) << "the first file is let go at the second creation";
                }
            }
            ASSERT_TRUE(file->closed);
            // The movi list as the close finds it: every chunk, in place, and nothing behind.
            const Bytes& left = file->data;
            EXPECT_EQ(left.size(), end) << "bytes on disk, against the end of the last chunk";
            ASSERT_GE(left.size(), movi);
            const Bytes got(left.begin() + long(movi),
                            left.begin() + long(std::min<uint64_t>(left.size(), end)));
            const Bytes want(closed.begin() + long(movi), closed.begin() + long(end));
            EXPECT_EQ(avifile::FirstDifference(got, want), -1)
                << "the chunks on disk differ from those handed over, from movi on";
            avifile::WriteFile(path, left);
            const vore_inspect::RepairResult result = vore_inspect::RepairFile(path, "");
            ASSERT_EQ(result.exitCode, 0) << result.message;
            EXPECT_EQ(avifile::FirstDifference(avifile::ReadFile(path), closed), -1)
                << "the repaired file differs from the file closed behind every chunk";
        }
    }
}

}  // namespace

#endif  // HAVE_VORE_INSPECT
