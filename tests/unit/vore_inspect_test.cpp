// The inspector accepts consistent RIFF AVI / OpenDML files of the layouts writers use and
// pins every inconsistency in chunk sizes, pad bytes, indexes, key flags and frame counts.
// The files are built here byte by byte from the format, independently of the plug-in.
#ifdef HAVE_VORE_INSPECT

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "VoreInspect.h"
#include "avi_writer_test_util.h"
#include "support/SampleAudio.h"

namespace {

using Buffer = std::vector<uint8_t>;

// Checks what vore_inspect accepts and reports on built, altered, cut and random files. The
// general tests describe a file as a Layout; Build turns it into bytes and a map of named field
// positions, and each Corruption changes bytes at such a position before Check runs. The strict
// tests start from files CAviWriter wrote, which ReadWriterFile parses into a WriterFile; a case
// alters a copy at those positions, and ExpectStrictProblem compares the strict with the general
// check. Positions hold for the unaltered bytes, so each case begins with a fresh copy.
class ByteWriter {
  public:
    void U8(uint32_t v) { m_b.push_back(uint8_t(v)); }
    // The wider writers are built on U8, which keeps the low byte, so values come out
    // little-endian: U32(0x110) appends 10 01 00 00.
    void U16(uint32_t v) {
        U8(v);
        U8(v >> 8);
    }
    void U32(uint32_t v) {
        U16(v);
        U16(v >> 16);
    }
    void U64(uint64_t v) {
        U32(uint32_t(v));
        U32(uint32_t(v >> 32));
    }
    void Fcc(const char* s) {
        for (int i = 0; i < 4; ++i) U8(uint8_t(s[i]));
    }
    // Writes id and a size placeholder; returns the position of the id.
    size_t Begin(const char* id) {
        const size_t at = m_b.size();
        Fcc(id);
        U32(0);
        // Remembered so that EveryChunkHeaderByteMatters can later alter the identifier and size
        // of this chunk.
        m_chunks.push_back(at);
        return at;
    }
    // The size leaves out the 8 bytes of identifier and size. A pad byte has to be written after
    // this call: it then counts in the enclosing list but not in the chunk itself.
    void End(size_t chunk) { Put32(chunk + 4, uint32_t(m_b.size() - chunk - 8)); }
    // Overwrites four bytes that are already there; it does not grow the buffer.
    void Put32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) m_b[at + size_t(i)] = uint8_t(v >> (8 * i));
    }
    size_t Size() const { return m_b.size(); }
    // Hands out the buffer itself: Build appends payloads through it, patches the super indexes in
    // it and finally moves it away.
    Buffer& Bytes() { return m_b; }
    const std::vector<size_t>& Chunks() const { return m_chunks; }
    // For a chunk written without Begin, such as the standard indexes, whose size is known
    // beforehand.
    void MarkChunk(size_t at) { m_chunks.push_back(at); }

  private:
    Buffer m_b;
    std::vector<size_t> m_chunks;
};

// Audio numbers start at 1 even in a layout without video; Build then subtracts one, so stream 1
// is written as "00wb".
struct Packet {
    int stream;  // 0 video, 1 the first audio stream, 2 the second, ... (one less without video)
    uint32_t size;
    bool key;
};

enum class Idx1Layout {
    kPerSegment,        // in the last RIFF, offsets from the movi list of each chunk's segment
    kFirstSegmentOnly,  // in the first RIFF, for its chunks only, offsets from its movi list
    kAbsolute,          // in the last RIFF, offsets from the start of the file
};

struct Layout {
    bool video = true;
    bool audio = true;
    int audioStreams = 1;            // with audio
    std::vector<std::string> names;  // a strn per audio stream whose name is not empty
    std::vector<std::vector<Packet>> segments;
    Idx1Layout idx1 = Idx1Layout::kPerSegment;
    bool omitFirstPad = false;  // leaves out the pad byte behind the first odd chunk
};

// The position is that of the chunk identifier. idx1 entries are computed from it directly,
// standard-index entries from the payload 8 bytes further on.
struct DataChunk {
    size_t pos;
    int stream;
    uint32_t size;
    bool key;
    size_t segment;
};

struct Built {
    Buffer bytes;
    // Segments in the names count from 0 and chunks count through the whole file:
    // "ix01.1.entry0.dwSize" is the first entry of stream 1's index in the second segment,
    // "chunk7" the first data chunk there when the first segment has seven.
    std::map<std::string, size_t> at;  // named field positions
    // Positions of the identifiers of lists, header chunks, data chunks and indexes alike.
    std::vector<size_t> chunkHeaders;
    std::vector<DataChunk> data;
    std::vector<std::vector<Buffer>> payloads;  // per stream
};

constexpr uint32_t kAudioFrameBytes = 4;  // 16-bit stereo PCM

// The serial number shifts the pattern, so neighbouring chunks differ: chunk 0 starts 1, 8, 15 and
// chunk 1 starts 38, 45, 52. A payload read from the wrong chunk of the same size is therefore
// noticed.
Buffer Payload(size_t serial, uint32_t size) {
    Buffer p(size);
    for (uint32_t j = 0; j < size; ++j) p[j] = uint8_t(serial * 37 + j * 7 + 1);
    return p;
}

// Holds for 0 to 99, the range two digits of a chunk identifier can name.
std::string TwoDigits(int n) { return std::string{char('0' + n / 10), char('0' + n % 10)}; }

// Video "H264" 64 x 48 at 25 frames/s as "00dc"; each audio stream PCM 16-bit stereo 8000 Hz as
// "01wb", "02wb", ... (or "00wb", "01wb", ... alone). Header, super indexes with room for 4
// segments, standard indexes at the end of each movi list, idx1 as the layout says.
Built Build(const Layout& L) {
    ByteWriter w;
    Built out;
    out.at["riff"] = 0;
    const int nStreams = int(L.video) + (L.audio ? L.audioStreams : 0);
    out.payloads.resize(size_t(nStreams));
    auto idOf = [&](int stream) -> std::string {
        return TwoDigits(stream) + (stream == 0 && L.video ? "dc" : "wb");
    };
    // The headers come before the packets in the file, so the totals they state are counted in a
    // pass of their own first.
    uint32_t videoFrames = 0;
    std::vector<uint32_t> audioFrames(size_t(nStreams), 0);  // by stream number
    for (const auto& seg : L.segments) {
        for (const Packet& p : seg) {
            // The division drops a partial sample frame chunk by chunk: a chunk of 401 bytes
            // counts 100. The durations in the super index are computed the same way, so that
            // their sum matches the stream length.
            if (p.stream == 0 && L.video)
                ++videoFrames;
            else
                audioFrames[size_t(L.video ? p.stream : p.stream - 1)] += p.size / kAudioFrameBytes;
        }
    }

    // Stays open until the movi list, and idx1 where it belongs here, are written; the variable is
    // reused for the RIFF chunk of each later segment.
    size_t riff = w.Begin("RIFF");
    w.Fcc("AVI ");
    const size_t hdrl = w.Begin("LIST");
    w.Fcc("hdrl");
    const size_t avih = w.Begin("avih");
    w.U32(L.video ? 40000 : 0);  // dwMicroSecPerFrame
    w.U32(0);                    // dwMaxBytesPerSec
    w.U32(0);                    // dwPaddingGranularity
    w.U32(0x110);                // AVIF_HASINDEX | AVIF_ISINTERLEAVED
    out.at["avih.dwTotalFrames"] = w.Size();
    // Without video the count is the length of the first audio stream, in sample frames.
    w.U32(L.video ? videoFrames : audioFrames[0]);
    w.U32(0);
    out.at["avih.dwStreams"] = w.Size();
    w.U32(uint32_t(nStreams));
    w.U32(0);
    w.U32(L.video ? 64 : 0);
    w.U32(L.video ? 48 : 0);
    for (int i = 0; i < 4; ++i) w.U32(0);
    w.End(avih);

    for (int s = 0; s < nStreams; ++s) {
        const bool isVideo = s == 0 && L.video;
        const std::string n = std::to_string(s);
        const size_t strl = w.Begin("LIST");
        w.Fcc("strl");
        const size_t strh = w.Begin("strh");
        w.Fcc(isVideo ? "vids" : "auds");
        if (isVideo)
            w.Fcc("H264");
        else
            w.U32(0);
        w.U32(0);
        w.U16(0);
        w.U16(0);
        w.U32(0);
        w.U32(1);                    // dwScale
        // With a scale of 1 the rate is units per second: 25 frames for video, which agrees with
        // the 40000 microseconds in avih, or 8000 sample frames for audio.
        w.U32(isVideo ? 25 : 8000);  // dwRate
        w.U32(0);                    // dwStart
        out.at["strh" + n + ".dwLength"] = w.Size();
        w.U32(isVideo ? videoFrames : audioFrames[size_t(s)]);
        w.U32(0);
        w.U32(0);
        // A sample size of 4 makes the audio length a number of sample frames; 0 marks video,
        // where each chunk is one frame.
        w.U32(isVideo ? 0 : kAudioFrameBytes);  // dwSampleSize
        w.U16(0);
        w.U16(0);
        w.U16(isVideo ? 64 : 0);
        w.U16(isVideo ? 48 : 0);
        w.End(strh);
        const size_t strf = w.Begin("strf");
        if (isVideo) {
            // The structure states its own size: the fields up to the five closing zeros add up to
            // these 40 bytes.
            w.U32(40);
            w.U32(64);
            w.U32(48);
            w.U16(1);
            w.U16(24);
            w.Fcc("H264");
            for (int i = 0; i < 5; ++i) w.U32(0);
        } else {
            w.U16(1);      // WAVE_FORMAT_PCM
            w.U16(2);      // nChannels
            w.U32(8000);   // nSamplesPerSec
            w.U32(32000);  // nAvgBytesPerSec
            w.U16(kAudioFrameBytes);
            w.U16(16);
            w.U16(0);
        }
        w.End(strf);
        const size_t audioNo = size_t(s - int(L.video));
        // The names count audio streams only, so the stream number is lowered by one when video
        // comes first. An empty or absent name leaves out the chunk altogether.
        if (!isVideo && audioNo < L.names.size() && !L.names[audioNo].empty()) {
            const size_t strn = w.Begin("strn");
            out.at["strn" + n] = strn;
            for (char c : L.names[audioNo]) w.U8(uint8_t(c));
            // The terminator counts in the chunk size: "eng" gives a size of 4 and needs no pad
            // byte, while a name of even length gets one.
            w.U8(0);
            w.End(strn);
            if (w.Size() & 1) w.U8(0);
        }
        const size_t indx = w.Begin("indx");
        // Each entry is four 32-bit words: a 64-bit position, a size and a duration.
        w.U16(4);
        w.U8(0);
        w.U8(0);  // AVI_INDEX_OF_INDEXES
        // The count and the entries stay zero here, since the standard indexes they describe are
        // written later; the segment loop patches them in through these positions.
        out.at["indx" + n + ".nEntriesInUse"] = w.Size();
        w.U32(0);
        w.Fcc(idOf(s).c_str());
        for (int i = 0; i < 3; ++i) w.U32(0);
        // There is room for four entries, and segment k fills entry k, so a layout has at most
        // four segments.
        for (int k = 0; k < 4; ++k) {
            out.at["indx" + n + ".entry" + std::to_string(k)] = w.Size();
            w.U64(0);
            w.U32(0);
            w.U32(0);
        }
        w.End(indx);
        w.End(strl);
    }
    const size_t odml = w.Begin("LIST");
    w.Fcc("odml");
    const size_t dmlh = w.Begin("dmlh");
    out.at["dmlh.dwTotalFrames"] = w.Size();
    // Counts the frames of the whole file. With the 61 zero words behind it the payload is 248
    // bytes.
    w.U32(videoFrames);
    for (int i = 0; i < 61; ++i) w.U32(0);
    w.End(dmlh);
    w.End(odml);
    w.End(hdrl);

    std::vector<size_t> moviPos;
    bool padOmitted = false;
    size_t serial = 0;
    // Writes one entry per data chunk in file order. It has to run behind the movi lists it
    // describes, when the data chunks and list positions are known.
    auto writeIdx1 = [&](size_t lastSegment) {
        const size_t idx1 = w.Begin("idx1");
        out.at["idx1"] = idx1;
        int k = 0;
        for (const DataChunk& d : out.data) {
            if (d.segment > lastSegment) continue;
            // Entry numbers in the position names run on through the segments: in the two-segment
            // file entry 7 is the first of the second segment.
            const std::string e = "idx1.entry" + std::to_string(k++);
            out.at[e + ".id"] = w.Size();
            w.Fcc(idOf(d.stream).c_str());
            out.at[e + ".flags"] = w.Size();
            w.U32(d.key ? 0x10 : 0);
            out.at[e + ".offset"] = w.Size();
            // The base is the "movi" list type, not the LIST chunk before it, so the first data
            // chunk of a segment has offset 4. With absolute offsets the base is 0.
            const size_t base = L.idx1 == Idx1Layout::kAbsolute ? 0 : moviPos[d.segment];
            w.U32(uint32_t(d.pos - base));
            out.at[e + ".size"] = w.Size();
            w.U32(d.size);
        }
        w.End(idx1);
    };
    for (size_t seg = 0; seg < L.segments.size(); ++seg) {
        const std::string sg = std::to_string(seg);
        if (seg > 0) {
            riff = w.Begin("RIFF");
            out.at["riff" + sg] = riff;
            w.Fcc("AVIX");
        }
        const size_t movi = w.Begin("LIST");
        out.at["movi" + sg] = movi;
        // Taken between Begin and the list type, so it is the position of the word "movi", 8 bytes
        // behind the list's identifier. Both kinds of index count from here.
        moviPos.push_back(w.Size());
        w.Fcc("movi");
        for (const Packet& p : L.segments[seg]) {
            // From here on the stream is the number in the file, the same one that indexes the
            // payloads and names the chunks.
            const int stream = L.video ? p.stream : p.stream - 1;
            const size_t pos = w.Begin(idOf(stream).c_str());
            out.at["chunk" + std::to_string(out.data.size())] = pos;
            Buffer payload = Payload(serial++, p.size);
            w.Bytes().insert(w.Bytes().end(), payload.begin(), payload.end());
            w.End(pos);
            // The pad byte comes after End and so is not counted: a payload of 1001 bytes keeps
            // the size 1001 and the next chunk begins 1010 bytes behind this one.
            if (p.size & 1) {
                // Leaves out a single pad byte in the whole file; later odd chunks get theirs.
                if (L.omitFirstPad && !padOmitted)
                    padOmitted = true;
                else
                    w.U8(0);
            }
            out.data.push_back(DataChunk{pos, stream, p.size, p.key, seg});
            out.payloads[size_t(stream)].push_back(std::move(payload));
        }
        // One index per stream, in stream order and still inside the movi list, behind its data
        // chunks.
        for (int s = 0; s < nStreams; ++s) {
            std::vector<DataChunk> mine;
            for (const DataChunk& d : out.data)
                if (d.segment == seg && d.stream == s) mine.push_back(d);
            // A stream without a chunk in this segment gets no index here, and its super index
            // stays as it was.
            if (mine.empty()) continue;
            const std::string name = "ix" + TwoDigits(s);
            const size_t ix = w.Size();
            out.at[name + "." + sg] = ix;
            // Written by hand instead of through Begin, so it is registered separately for the
            // header test.
            w.MarkChunk(ix);
            w.Fcc(name.c_str());
            // The fixed fields take 24 bytes and each entry 8: an index of four chunks has size
            // 56.
            w.U32(uint32_t(24 + 8 * mine.size()));
            w.U16(2);
            w.U8(0);
            w.U8(1);  // AVI_INDEX_OF_CHUNKS
            w.U32(uint32_t(mine.size()));
            w.Fcc(idOf(s).c_str());
            // The entry offsets below are relative to this position in the file.
            w.U64(moviPos[seg]);
            w.U32(0);
            uint32_t duration = 0;
            for (size_t k = 0; k < mine.size(); ++k) {
                const std::string e = name + "." + sg + ".entry" + std::to_string(k);
                out.at[e + ".dwOffset"] = w.Size();
                // Points at the payload, unlike idx1, which points at the identifier: the first
                // chunk of a segment has 12 here and 4 in idx1.
                w.U32(uint32_t(mine[k].pos + 8 - moviPos[seg]));
                out.at[e + ".dwSize"] = w.Size();
                // The top bit means "not a key chunk", the reverse of the 0x10 flag in idx1. The
                // size uses the lower 31 bits.
                w.U32(mine[k].size | (mine[k].key ? 0u : 0x80000000u));
                // Each video chunk lasts one frame, also the empty one of a dropped frame; audio
                // lasts as many sample frames as the chunk holds.
                duration += (L.video && s == 0) ? 1 : mine[k].size / kAudioFrameBytes;
            }
            const size_t entry = out.at["indx" + std::to_string(s) + ".entry" + sg];
            for (int i = 0; i < 8; ++i)
                w.Bytes()[entry + size_t(i)] = uint8_t(uint64_t(ix) >> (8 * i));
            // Unlike the size field of the index itself, this one includes its 8-byte header: 64
            // for four chunks.
            w.Put32(entry + 8, uint32_t(32 + 8 * mine.size()));
            w.Put32(entry + 12, duration);
            // Set only for segments where the stream has chunks. A stream may end early, as stream
            // 2 of ThreeAudioStreams does with a count of 1, but must not skip a segment and
            // return, or an empty entry would be counted.
            w.Put32(out.at["indx" + std::to_string(s) + ".nEntriesInUse"], uint32_t(seg + 1));
        }
        w.End(movi);
        const bool last = seg + 1 == L.segments.size();
        // idx1 goes behind the movi list but before the RIFF chunk is closed, so the RIFF size
        // covers it. With kFirstSegmentOnly that is the first segment, otherwise the last.
        if (L.idx1 == Idx1Layout::kFirstSegmentOnly ? seg == 0 : last)
            writeIdx1(L.idx1 == Idx1Layout::kFirstSegmentOnly ? 0 : seg);
        w.End(riff);
    }
    out.chunkHeaders = w.Chunks();
    // Comes last because it empties the writer; the chunk positions are copied before it.
    out.bytes = std::move(w.Bytes());
    return out;
}

// Video 1001 (key), 600, 0 (a dropped frame), 333 bytes (odd sizes need pad bytes); audio
// chunks of 100, 100 and 200 sample frames.
std::vector<Packet> OneSegment() {
    return {{0, 1001, true}, {1, 400, true},  {0, 600, false}, {1, 400, true},
            {0, 0, false},   {0, 333, false}, {1, 800, true}};
}

Layout TwoStreams() {
    Layout L;
    L.segments = {OneSegment()};
    return L;
}

Layout TwoSegments() {
    Layout L;
    L.segments = {OneSegment(), {{0, 501, true}, {1, 400, true}, {0, 200, false}}};
    return L;
}

// Video beside three audio streams, named "eng", "fre" and none; stream 2 has no chunk in the
// second segment. Lengths 200, 300 and 400 sample frames in the first segment; stream 3 has 100
// more in the second.
Layout ThreeAudioStreams(bool twoSegments) {
    Layout L;
    L.audioStreams = 3;
    L.names = {"eng", "fre", ""};
    L.segments = {{{0, 1001, true},
                   {1, 400, true},
                   {2, 800, true},
                   {3, 401, true},
                   {0, 600, false},
                   {1, 400, true},
                   {2, 400, true},
                   {0, 333, false},
                   {3, 1200, true}}};
    if (twoSegments) L.segments.push_back({{0, 501, true}, {3, 400, true}, {0, 200, false}});
    return L;
}

// By default the report stops at the first problem; with `all` it lists them all, which gives a
// failing test a fuller message.
vore_inspect::Report Check(const Buffer& b, bool all = false) {
    return vore_inspect::CheckMemory(b.data(), b.size(), all);
}

std::string Problems(const vore_inspect::Report& r) {
    std::string s;
    for (const std::string& p : r.problems) s += "  " + p + "\n";
    return s;
}

// The process id keeps test processes running at the same time from using each other's files.
std::string TempPath(const char* name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/vore_inspect_" + std::to_string(getpid()) +
           "_" + name;
}

bool WriteFile(const std::string& path, const Buffer& b) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    // Closing comes first in the expression, so the file is closed even after a short write, and
    // buffered bytes that fail to reach the disk at that point count as a failure.
    return std::fclose(f) == 0 && ok;
}

struct Expected {
    uint32_t chunks;
    uint64_t bytes;
    uint32_t keys;
};

// The expected figures follow from the packet lists. Video of the first segment is 1001 + 600 + 0
// + 333 = 1934 bytes in four chunks; with 501 and 200 in the second it is 2635 in six. The idx1
// count is that of all chunks, except 7 where idx1 covers the first segment only.
TEST(VoreInspect, ConsistentLayoutsPass) {
    Layout audioOnly;
    audioOnly.video = false;
    audioOnly.segments = {{{1, 400, true}, {1, 401, true}}};
    Layout firstOnly = TwoSegments();
    firstOnly.idx1 = Idx1Layout::kFirstSegmentOnly;
    Layout absolute = TwoSegments();
    absolute.idx1 = Idx1Layout::kAbsolute;
    // Same packets in both segments: every idx1 offset of the second also fits a chunk of the
    // first, of the same id and size.
    Layout repeated;
    repeated.segments = {OneSegment(), OneSegment()};
    // One segment without packets: the movi list holds just its type, there are no standard
    // indexes, and the super indexes and idx1 have no entries.
    Layout empty;
    empty.segments = {{}};
    Layout audioOnlyTwo;
    audioOnlyTwo.video = false;
    audioOnlyTwo.audioStreams = 2;
    audioOnlyTwo.segments = {{{1, 400, true}, {2, 401, true}, {1, 400, true}}};
    struct Case {
        const char* name;
        Layout layout;
        uint32_t segments;
        std::vector<Expected> streams;
        uint32_t idx1;
    };
    const Case cases[] = {
        {"video and audio", TwoStreams(), 1, {{4, 1934, 1}, {3, 1600, 3}}, 7},
        {"two RIFF segments", TwoSegments(), 2, {{6, 2635, 2}, {4, 2000, 4}}, 10},
        {"idx1 of the first segment only", firstOnly, 2, {{6, 2635, 2}, {4, 2000, 4}}, 7},
        {"idx1 with absolute offsets", absolute, 2, {{6, 2635, 2}, {4, 2000, 4}}, 10},
        {"two segments of the same layout", repeated, 2, {{8, 3868, 2}, {6, 3200, 6}}, 14},
        {"audio only, odd chunk", audioOnly, 1, {{2, 801, 2}}, 2},
        {"no packets", empty, 1, {{0, 0, 0}, {0, 0, 0}}, 0},
        {"video and three named audio streams, one missing from the second segment",
         ThreeAudioStreams(true),
         2,
         {{5, 2635, 2}, {2, 800, 2}, {2, 1200, 2}, {3, 2001, 3}},
         12},
        {"two audio streams alone", audioOnlyTwo, 1, {{2, 800, 2}, {1, 401, 1}}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Built b = Build(c.layout);
        const vore_inspect::Report r = Check(b.bytes, true);
        EXPECT_TRUE(r.ok) << Problems(r);
        EXPECT_EQ(r.riffSegments, c.segments);
        EXPECT_EQ(r.idx1Entries, c.idx1);
        ASSERT_EQ(r.streams.size(), c.streams.size());
        for (size_t s = 0; s < c.streams.size(); ++s) {
            EXPECT_EQ(r.streams[s].chunks, c.streams[s].chunks) << "stream " << s;
            EXPECT_EQ(r.streams[s].bytes, c.streams[s].bytes) << "stream " << s;
            EXPECT_EQ(r.streams[s].keyChunks, c.streams[s].keys) << "stream " << s;
        }
    }
}

// The audio handler field is written as four zero bytes and must come back as an empty text, not
// as unprintable characters.
TEST(VoreInspect, SummaryNamesStreamsAndResult) {
    const vore_inspect::Report r = Check(Build(TwoStreams()).bytes);
    EXPECT_STREQ(r.streams[0].type, "vids");
    EXPECT_STREQ(r.streams[0].handler, "H264");
    EXPECT_STREQ(r.streams[1].type, "auds");
    EXPECT_STREQ(r.streams[1].handler, "");
    const std::string s = vore_inspect::Summary(r);
    EXPECT_NE(s.find("RIFF segments: 1"), std::string::npos) << s;
    EXPECT_NE(s.find("stream 0 vids H264: 4 chunks, 1934 bytes, 1 key"), std::string::npos) << s;
    EXPECT_NE(s.find("idx1 entries: 7"), std::string::npos) << s;
    EXPECT_NE(s.find("OK"), std::string::npos) << s;
}

// kAdd, kSet and kXor change a single byte without carry; the others replace four bytes,
// little-endian. With kAdd a value such as 0xFE lowers the byte by two, as long as the byte is at
// least 2.
enum class Op { kAdd, kSet, kXor, kAdd32, kSet32, kCopyOffset, kCopy32 };

struct Corruption {
    const char* name;
    bool twoSegments;
    std::string field;  // a named position of the builder
    size_t offset;      // byte offset from it
    Op op;
    uint32_t value;         // kCopyOffset: the data chunk whose idx1 offset is copied
    const char* kind;       // the problem's first word(s)
    std::string from = "";  // kCopy32: the named position whose 32 bits (+ offset) are copied
};

// Each corruption of the one- or two-segment file gives one problem (the first), of its kind.
void ExpectEachDetected(const std::vector<Corruption>& cases, const Built& one, const Built& two) {
    // Both base files must pass first; otherwise a case could report a problem it did not cause.
    ASSERT_TRUE(Check(one.bytes).ok) << Problems(Check(one.bytes, true));
    ASSERT_TRUE(Check(two.bytes).ok) << Problems(Check(two.bytes, true));
    for (const Corruption& c : cases) {
        SCOPED_TRACE(c.name);
        const Built& base = c.twoSegments ? two : one;
        Buffer b = base.bytes;
        // A misspelt field name makes at() throw instead of altering some other byte.
        const size_t pos = base.at.at(c.field) + c.offset;
        ASSERT_LT(pos, b.size());
        uint32_t word = c.value;
        switch (c.op) {
            case Op::kAdd:
                b[pos] = uint8_t(b[pos] + c.value);
                break;
            case Op::kSet:
                b[pos] = uint8_t(c.value);
                break;
            case Op::kXor:
                b[pos] ^= uint8_t(c.value);
                break;
            case Op::kAdd32:
                // Reads the old word and adds modulo 2^32, so uint32_t(-4) makes a size four
                // smaller with the borrow carried through all bytes.
                word = c.value + uint32_t(b[pos] | b[pos + 1] << 8 | b[pos + 2] << 16 |
                                          uint32_t(b[pos + 3]) << 24);
                for (int i = 0; i < 4; ++i) b[pos + size_t(i)] = uint8_t(word >> (8 * i));
                break;
            case Op::kCopy32:
                // The source is read from the unaltered file, and the offset applies to both ends:
                // the same part of the field is copied.
                std::copy_n(b.begin() + long(base.at.at(c.from) + c.offset), 4,
                            b.begin() + long(pos));
                break;
            case Op::kCopyOffset:
                // The offset idx1 would hold for that chunk, counted from the list type 8 bytes
                // behind "movi0". It is right only for a chunk of the first segment.
                word = uint32_t(base.at.at("chunk" + std::to_string(c.value)) -
                                (base.at.at("movi0") + 8));
                [[fallthrough]];
            case Op::kSet32:
                for (int i = 0; i < 4; ++i) b[pos + size_t(i)] = uint8_t(word >> (8 * i));
                break;
        }
        // A case that happens to write the value already there would test nothing, so it fails
        // here with a clear cause.
        ASSERT_NE(b, base.bytes);
        const vore_inspect::Report r = Check(b);
        ASSERT_FALSE(r.ok);
        // Check was asked for the first problem only, so this says that one is reported, not that
        // the change breaks a single rule.
        ASSERT_EQ(r.problems.size(), 1u) << Problems(r);
        // Searching backwards from position 0 can match only there, so this tests the start of the
        // message.
        EXPECT_EQ(r.problems[0].rfind(c.kind, 0), 0u) << r.problems[0];
        EXPECT_NE(r.problems[0].find("expected"), std::string::npos) << r.problems[0];
    }
}

// Values are chosen against the known packets. 0xFE turns the 400 of chunk 1 into 398; adding 1 to
// the second size byte of chunk 6 makes 800 into 1056, past the list end. The audio chunk's idx1
// offset 4 + 8 + 1002 is the list type, the header of the first chunk and its 1001 bytes with
// their pad byte. Byte 12 of an index is its entry count, so 0xFF there makes four into three.
TEST(VoreInspect, SingleByteCorruptionsAreDetected) {
    // Packets in file order: 0 v1001 key, 1 a400, 2 v600, 3 a400, 4 v0, 5 v333, 6 a800.
    const std::vector<Corruption> cases = {
        {"data chunk size too large", false, "chunk2", 4, Op::kAdd, 2, "chunk size"},
        {"data chunk size too small", false, "chunk1", 4, Op::kAdd, 0xFE, "chunk size"},
        {"data chunk runs past its movi list", false, "chunk6", 5, Op::kAdd, 1, "chunk size"},
        {"odd chunk made even", false, "chunk0", 4, Op::kXor, 1, "chunk size"},
        {"RIFF size too small", false, "riff", 4, Op::kAdd32, uint32_t(-4), "chunk size"},
        {"RIFF size beyond the file", false, "riff", 4, Op::kAdd, 4, "truncated"},
        {"movi list size too small", false, "movi0", 4, Op::kAdd32, uint32_t(-8), "chunk size"},
        {"pad byte not zero", false, "chunk0", 8 + 1001, Op::kSet, 1, "pad byte"},
        {"video chunk renamed to stream 1", false, "chunk0", 1, Op::kSet, '1', "chunk id"},
        {"idx1 entry points at the audio chunk", false, "idx1.entry0.offset", 0, Op::kSet32,
         4 + 8 + 1002, "idx1"},
        {"idx1 offset one byte off", false, "idx1.entry2.offset", 0, Op::kAdd, 1, "idx1"},
        {"idx1 entry size", false, "idx1.entry5.size", 0, Op::kAdd, 2, "idx1"},
        {"idx1 offset high byte", false, "idx1.entry5.offset", 1, Op::kSet, 0, "idx1"},
        {"idx1 lists a chunk twice", false, "idx1.entry3.offset", 0, Op::kCopyOffset, 1, "idx1"},
        {"idx1 key flag cleared", false, "idx1.entry0.flags", 0, Op::kSet, 0, "key flag"},
        {"idx1 key flag set", false, "idx1.entry2.flags", 0, Op::kSet, 0x10, "key flag"},
        {"ix00 entry size", false, "ix00.0.entry1.dwSize", 0, Op::kAdd, 2, "ix00"},
        {"ix00 entry offset", false, "ix00.0.entry3.dwOffset", 0, Op::kAdd, 2, "ix00"},
        {"ix01 entry size", false, "ix01.0.entry2.dwSize", 0, Op::kAdd, 4, "ix01"},
        {"ix00 not-key bit cleared", false, "ix00.0.entry1.dwSize", 3, Op::kXor, 0x80, "key flag"},
        {"ix00 entry count", false, "ix00.0", 12, Op::kAdd, 0xFF, "ix00"},
        {"super index counts an empty entry", false, "indx0.nEntriesInUse", 0, Op::kSet, 2,
         "super index"},
        {"super index counts no entry", false, "indx1.nEntriesInUse", 0, Op::kSet, 0,
         "super index"},
        {"super index qwOffset", false, "indx0.entry0", 0, Op::kAdd, 8, "super index"},
        {"super index dwSize", false, "indx0.entry0", 8, Op::kAdd, 8, "super index"},
        {"super index video dwDuration", false, "indx0.entry0", 12, Op::kAdd, 1, "super index"},
        {"super index audio dwDuration", false, "indx1.entry0", 12, Op::kAdd, 1, "super index"},
        {"avih dwTotalFrames", false, "avih.dwTotalFrames", 0, Op::kAdd, 1, "frame count"},
        {"dmlh dwTotalFrames", false, "dmlh.dwTotalFrames", 0, Op::kAdd, 0xFF, "frame count"},
        {"video strh dwLength", false, "strh0.dwLength", 0, Op::kAdd, 1, "length"},
        {"audio strh dwLength", false, "strh1.dwLength", 0, Op::kAdd, 1, "length"},
        {"avih dwStreams", false, "avih.dwStreams", 0, Op::kSet, 3, "header"},
        {"second segment not AVIX", true, "riff1", 11, Op::kSet, 'Y', "header"},
        {"super index misses the second segment", true, "indx0.nEntriesInUse", 0, Op::kSet, 1,
         "super index"},
        {"second segment's ix01 entry size", true, "ix01.1.entry0.dwSize", 0, Op::kAdd, 4, "ix01"},
        {"idx1 entry of the second segment", true, "idx1.entry8.offset", 0, Op::kAdd, 2, "idx1"},
        {"avih dwTotalFrames of a two-segment file", true, "avih.dwTotalFrames", 0, Op::kSet, 3,
         "frame count"},
    };
    ExpectEachDetected(cases, Build(TwoStreams()), Build(TwoSegments()));
}

// Each audio stream is held to the rules on its own: its stream number in its chunk ids, its own
// standard indexes and super index, its own length.
TEST(VoreInspect, EachAudioStreamIsHeldToItsOwnIndexesAndCounts) {
    // Data chunks: 0 v1001, 1 a1, 2 a2 800, 3 a3 401, 4 v600, 5 a1, 6 a2 400, 7 v333, 8 a3 1200;
    // second segment: 9 v501, 10 a3 400, 11 v200.
    const std::vector<Corruption> cases = {
        {"a chunk of stream 2 with stream 1's number", false, "chunk2", 1, Op::kSet, '1', "ix02"},
        {"a chunk of stream 3 with a number past the streams", false, "chunk3", 1, Op::kSet, '4',
         "chunk id"},
        {"the idx1 entry of a chunk of stream 2 with stream 1's number", false, "idx1.entry2.id", 1,
         Op::kSet, '1', "idx1"},
        {"stream 2's length in stream 3's header", false, "strh3.dwLength", 0, Op::kCopy32, 0,
         "length", "strh2.dwLength"},
        {"stream 1's length in stream 2's header", true, "strh2.dwLength", 0, Op::kCopy32, 0,
         "length", "strh1.dwLength"},
        {"stream 3's super index names stream 2's standard index", false, "indx3.entry0", 0,
         Op::kCopy32, 0, "super index", "indx2.entry0"},
        {"stream 3's standard index shared with a chunk of stream 2", false,
         "ix03.0.entry0.dwOffset", 0, Op::kCopy32, 0, "ix03", "ix02.0.entry0.dwOffset"},
        {"stream 3's standard index of the second segment missing", true, "ix03.1", 3, Op::kSet,
         'x', "ix03"},
        {"stream 3's standard index entry of the second segment missing", true,
         "indx3.nEntriesInUse", 0, Op::kSet, 1, "super index"},
        {"avih dwStreams counting one audio stream", false, "avih.dwStreams", 0, Op::kSet, 2,
         "header"},
    };
    // In these cases a value usually stays plausible, since it belongs to a neighbouring stream;
    // the three streams have lengths of 200, 300 and 400 in the first file, so a swapped length
    // cannot match by chance.
    ExpectEachDetected(cases, Build(ThreeAudioStreams(false)), Build(ThreeAudioStreams(true)));
}

// The summary, the dump and the chunk reader show every stream with its name.
TEST(VoreInspect, SeveralAudioStreamsAreShownStreamByStream) {
    const Built b = Build(ThreeAudioStreams(true));
    const vore_inspect::Report r = Check(b.bytes, true);
    ASSERT_TRUE(r.ok) << Problems(r);
    ASSERT_EQ(r.streams.size(), 4u);
    EXPECT_EQ(r.streams[1].name, "eng");
    EXPECT_EQ(r.streams[2].name, "fre");
    EXPECT_EQ(r.streams[3].name, "");
    const std::string summary = vore_inspect::Summary(r);
    // The closing line break belongs to the match, so a longer line would not pass. Stream 3 has
    // no name and must show no quotes.
    for (const char* line : {"stream 1 auds \"eng\": 2 chunks, 800 bytes, 2 key\n",
                             "stream 2 auds \"fre\": 2 chunks, 1200 bytes, 2 key\n",
                             "stream 3 auds: 3 chunks, 2001 bytes, 3 key\n"}) {
        EXPECT_NE(summary.find(line), std::string::npos) << line << "\n" << summary;
    }
    const std::string dump = vore_inspect::DumpMemory(b.bytes.data(), b.bytes.size());
    for (const char* line :
         {": stream 3\n", "name \"eng\"", "name \"fre\"", "nEntriesInUse 1, dwChunkId '02wb'",
          "nEntriesInUse 2, dwChunkId '03wb'", "ix03 at",
          "nEntriesInUse 1, dwChunkId '03wb', qwBaseOffset"}) {
        EXPECT_NE(dump.find(line), std::string::npos) << line << "\n" << dump;
    }
    const std::string path = TempPath("three_audio.avi");
    ASSERT_TRUE(WriteFile(path, b.bytes));
    for (int s = 0; s < 4; ++s) {
        std::vector<std::vector<uint8_t>> chunks;
        ASSERT_TRUE(vore_inspect::ReadStreamChunks(path, s, chunks));
        // The payload bytes are compared, in file order, so a chunk credited to the wrong stream
        // or read from a wrong position fails.
        EXPECT_EQ(chunks, b.payloads[size_t(s)]) << "stream " << s;
    }
    std::remove(path.c_str());
}

// Alters one field at a time and looks for the exact position and both values in the message.
TEST(VoreInspect, ProblemIsPrecise) {
    // The first problem names offset, chunk, expected and found value.
    const Built b = Build(TwoStreams());
    Buffer bad = b.bytes;
    bad[b.at.at("ix00.0.entry1.dwSize")] += 2;  // 600 becomes 602
    vore_inspect::Report r = Check(bad);
    ASSERT_EQ(r.problems.size(), 1u);
    char at[32];
    // Entry 1 lies 40 bytes behind the start of the index: 8 of chunk header, 24 of fixed fields
    // and 8 of entry 0.
    std::snprintf(at, sizeof at, "0x%zx", b.at.at("ix00.0") + 32 + 8);
    char chunk[32];
    std::snprintf(chunk, sizeof chunk, "'00dc' at 0x%zx", b.at.at("chunk2"));
    EXPECT_EQ(r.problems[0].rfind(std::string("ix00 at ") + at, 0), 0u) << r.problems[0];
    EXPECT_NE(r.problems[0].find(chunk), std::string::npos) << r.problems[0];
    EXPECT_NE(r.problems[0].find("expected 600"), std::string::npos) << r.problems[0];
    EXPECT_NE(r.problems[0].find("found 602"), std::string::npos) << r.problems[0];

    Buffer bad2 = b.bytes;
    // The stream holds 400 + 400 + 800 bytes, which at 4 bytes per sample frame is a length of
    // 400.
    bad2[b.at.at("strh1.dwLength")] += 1;  // 400 sample frames said 401
    r = Check(bad2);
    ASSERT_EQ(r.problems.size(), 1u);
    EXPECT_NE(r.problems[0].find("expected 400"), std::string::npos) << r.problems[0];
    EXPECT_NE(r.problems[0].find("found 401"), std::string::npos) << r.problems[0];
}

// The first chunk keeps its odd size of 1001, but the next identifier follows at once where a zero
// byte should be.
TEST(VoreInspect, MissingPadByteIsNamed) {
    Layout L = TwoStreams();
    L.omitFirstPad = true;
    const vore_inspect::Report r = Check(Build(L).bytes, true);
    ASSERT_FALSE(r.ok);
    // Only the first problem is held to a kind, because a missing byte may lead to further ones
    // behind it.
    EXPECT_EQ(r.problems[0].rfind("pad byte", 0), 0u) << Problems(r);
    EXPECT_NE(r.problems[0].find("'00dc'"), std::string::npos) << r.problems[0];
}

TEST(VoreInspect, AllProblemsAreListedOnRequest) {
    const Built b = Build(TwoStreams());
    Buffer bad = b.bytes;
    bad[b.at.at("avih.dwTotalFrames")] += 1;
    bad[b.at.at("strh1.dwLength")] += 1;
    const vore_inspect::Report first = Check(bad, false);
    const vore_inspect::Report all = Check(bad, true);
    ASSERT_EQ(first.problems.size(), 1u);
    ASSERT_EQ(all.problems.size(), 2u) << Problems(all);
    // The short report must agree with the head of the full list.
    EXPECT_EQ(all.problems[0], first.problems[0]);
    // The order is that of the checks, not of the file: avih lies before strh, yet the stream
    // length is reported first.
    EXPECT_EQ(all.problems[0].rfind("length", 0), 0u) << Problems(all);
    EXPECT_EQ(all.problems[1].rfind("frame count", 0), 0u) << Problems(all);
}

TEST(VoreInspect, EveryTruncationIsDetected) {
    const Built one = Build(TwoStreams());
    // Tries each length from the empty file to one byte short of the whole.
    for (size_t len = 0; len < one.bytes.size(); ++len) {
        const Buffer cut(one.bytes.begin(), one.bytes.begin() + long(len));
        const vore_inspect::Report r = Check(cut);
        ASSERT_FALSE(r.ok) << "cut at " << len;
        // In a file of one RIFF chunk each cut falls short of the outer size, so the kind of
        // problem is the same throughout.
        ASSERT_EQ(r.problems[0].rfind("truncated", 0), 0u)
            << "cut at " << len << ": " << r.problems[0];
    }
    // Cut behind the first RIFF chunk, a two-segment file still misses its idx1 and frames.
    const Built two = Build(TwoSegments());
    // Tries every seventh length and asks only for a failure: a cut right behind the first RIFF
    // chunk leaves that chunk whole, so "truncated" need not be the first problem.
    for (size_t len = 1; len < two.bytes.size(); len += 7) {
        const Buffer cut(two.bytes.begin(), two.bytes.begin() + long(len));
        ASSERT_FALSE(Check(cut).ok) << "cut at " << len;
    }
}

TEST(VoreInspect, EveryChunkHeaderByteMatters) {
    // Any change of a chunk identifier or size byte breaks the structure or an index.
    for (const Layout& L : {TwoStreams(), TwoSegments()}) {
        const Built b = Build(L);
        for (size_t chunk : b.chunkHeaders) {
            for (size_t i = 0; i < 8; ++i) {
                // 0x01 gives the smallest change, such as a size of 1001 becoming 1000, which
                // fills the same space with padding; 0xFF inverts the whole byte and so makes
                // sizes and identifiers wildly wrong.
                for (uint8_t x : {uint8_t(0x01), uint8_t(0xFF)}) {
                    Buffer bad = b.bytes;
                    bad[chunk + i] ^= x;
                    const vore_inspect::Report r = Check(bad, true);
                    ASSERT_FALSE(r.ok) << "chunk at " << chunk << " byte " << i << " ^ " << int(x);
                }
            }
        }
    }
}

TEST(VoreInspect, GarbageNeverPassesAndNeverCrashes) {
    Buffer noise(3000);
    uint32_t seed = 12345;
    for (uint8_t& v : noise) {
        // A fixed start value makes the noise the same in each run, so a failure can be repeated.
        // The byte is taken from the middle of the word, since the low bits of such a generator
        // repeat quickly.
        seed = seed * 1103515245u + 12345u;
        v = uint8_t(seed >> 16);
    }
    EXPECT_FALSE(Check(noise).ok);
    // A RIFF AVI header followed by garbage, with sizes claiming huge children.
    Buffer riff = {'R', 'I', 'F', 'F', 0xF0, 0xFF, 0xFF, 0xFF, 'A', 'V', 'I', ' ',
                   'L', 'I', 'S', 'T', 0xFF, 0xFF, 0xFF, 0x7F, 'h', 'd', 'r', 'l'};
    // The sizes in front, 0xFFFFFFF0 and 0x7FFFFFFF, reach far beyond the roughly 3000 bytes
    // present, so the reader has to bound them by the buffer and guard its additions against
    // overflow.
    riff.insert(riff.end(), noise.begin(), noise.end());
    const vore_inspect::Report r = Check(riff, true);
    EXPECT_FALSE(r.ok);
    // The dump has to produce some text for a broken file too.
    EXPECT_FALSE(vore_inspect::DumpMemory(riff.data(), riff.size()).empty());
    // No data at all is a failed check, not an empty success.
    EXPECT_FALSE(vore_inspect::CheckMemory(nullptr, 0).ok);
    vore_inspect::CheckOptions strict;
    strict.allProblems = strict.strict = true;
    EXPECT_FALSE(vore_inspect::CheckMemory(riff.data(), riff.size(), strict).ok);
    EXPECT_FALSE(vore_inspect::CheckMemory(nullptr, 0, strict).ok);
}

TEST(VoreInspect, FileFunctionsReadPayloadsAndDump) {
    const Built b = Build(TwoSegments());
    const std::string path = TempPath("two_segments.avi");
    ASSERT_TRUE(WriteFile(path, b.bytes));

    EXPECT_TRUE(vore_inspect::CheckFile(path).ok);
    // The empty video chunk of the dropped frame has to come back as an empty entry; left out, the
    // chunks and key flags behind it would shift.
    for (int s = 0; s < 2; ++s) {
        std::vector<std::vector<uint8_t>> chunks;
        std::vector<bool> keys;
        ASSERT_TRUE(vore_inspect::ReadStreamChunks(path, s, chunks, &keys));
        EXPECT_EQ(chunks, b.payloads[s]) << "stream " << s;
        std::vector<bool> expectedKeys;
        for (const DataChunk& d : b.data)
            if (d.stream == s) expectedKeys.push_back(d.key);
        EXPECT_EQ(keys, expectedKeys) << "stream " << s;
    }
    std::vector<std::vector<uint8_t>> none;
    // The file has streams 0 and 1, so asking for stream 2 fails.
    EXPECT_FALSE(vore_inspect::ReadStreamChunks(path, 2, none));

    const std::string dump = vore_inspect::Dump(path);
    for (const char* line :
         {"RIFF 'AVIX'", "dwTotalFrames 6", "fccHandler 'H264'", "dwScale 1, dwRate 25",
          "biWidth 64, biHeight 48", "WAVEFORMATEX wFormatTag 0x1, nChannels 2",
          "nSamplesPerSec 8000", "nEntriesInUse 2, dwChunkId '01wb'", "ix01 at", "idx1 at",
          "10 entries"}) {
        EXPECT_NE(dump.find(line), std::string::npos) << line << "\n" << dump;
    }
    // The checks above are all non-fatal or come before nothing that depends on them; the file is
    // deleted once the dump has been read.
    std::remove(path.c_str());

    const vore_inspect::Report missing = vore_inspect::CheckFile(TempPath("missing.avi"));
    EXPECT_FALSE(missing.ok);
    // A file that cannot be opened is reported through the same list of problems as a faulty one.
    ASSERT_EQ(missing.problems.size(), 1u);
    EXPECT_FALSE(vore_inspect::ReadStreamChunks(TempPath("missing.avi"), 0, none));
}

// ---- strict mode: the files of the mx_vore writer itself ----
//
// The general check accepts the conventions of other writers; strict mode holds a file to the
// writer's own layout. The cases below start from a file the writer wrote and change it the
// way a writer fault would: strict mode must reject each, while the general check accepts many
// of them (a reader would take them for another writer's layout).

constexpr int64_t kStrictSegmentLimit = 40000;

// Overwrites in place, so a case that changes a field leaves all positions in the WriterFile
// valid.
void Put32(Buffer& b, uint64_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + uint64_t(i)] = uint8_t(v >> (8 * i));
}
void Put64(Buffer& b, uint64_t at, uint64_t v) {
    Put32(b, at, uint32_t(v));
    Put32(b, at + 4, uint32_t(v >> 32));
}
uint32_t Get32(const Buffer& b, uint64_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

// Where the writer put things, read back from its file.
struct WriterFile {
    struct Segment {
        RiffReader::Chunk riff;
        uint64_t movi = 0;  // position of the "movi" list type
        // The children of the movi list, split by identifier into packets and standard indexes,
        // each in file order.
        std::vector<RiffReader::Chunk> data, ix;
    };
    Buffer bytes;
    std::vector<Segment> segments;
    // Payload positions lie 8 bytes behind the identifier, so the cases add plain field offsets:
    // avih + 16 is dwTotalFrames, strh + 32 is dwLength, indx + 4 the entry count and indx + 24
    // the first super-index entry.
    uint64_t avih = 0, dmlh = 0;  // payload positions
    // Per stream: payload positions (strn 0 when the stream has none) and the strl list.
    std::vector<uint64_t> strh, strf, strn, indx;
    std::vector<RiffReader::Chunk> strl;
    RiffReader::Chunk idx1;
    // The audio figure is in sample frames and covers stream "01wb" alone; the first-segment
    // figures give the cases a wrong total that looks reasonable.
    uint32_t videoFrames = 0, firstSegmentFrames = 0, firstSegmentAudio = 0;

    // The idx1 entry of the data chunk d of segment k.
    uint64_t Idx1Entry(size_t k, size_t d) const {
        // Entries run through the segments in file order: with 20 chunks in segment 0, chunk 2 of
        // segment 1 is entry 22, at 352 bytes into idx1. This relies on idx1 listing every chunk.
        // From the position returned, the flags are at 4, the offset at 8 and the size at 12.
        size_t n = d;
        for (size_t j = 0; j < k; ++j) n += segments[j].data.size();
        return idx1.Payload() + 16 * uint64_t(n);
    }
    // The standard index `id` of segment k, or nullptr.
    const RiffReader::Chunk* Ix(size_t k, const std::string& id) const {
        // The pointer leads into this object and lasts as long as its segments are not changed.
        for (const RiffReader::Chunk& c : segments[k].ix)
            if (c.id == id) return &c;
        return nullptr;
    }
};

// Walks the top-level RIFF chunks and sorts what it finds by list type. Header positions come from
// the hdrl list, and each RIFF chunk becomes one segment.
WriterFile ReadWriterFile(const std::string& path) {
    const RiffReader file = RiffReader::FromFile(path);
    WriterFile out;
    out.bytes = file.Bytes(0, file.Size());
    const RiffReader r(out.bytes);
    for (const RiffReader::Chunk& riff : r.TopLevel()) {
        WriterFile::Segment seg;
        seg.riff = riff;
        for (const RiffReader::Chunk& c : r.Children(riff)) {
            if (c.listType == "hdrl") {
                for (const RiffReader::Chunk& h : r.Children(c)) {
                    if (h.id == "avih") out.avih = h.Payload();
                    if (h.listType == "odml") out.dmlh = r.Child(h, "dmlh").Payload();
                    if (h.listType != "strl") continue;
                    out.strl.push_back(h);
                    out.strh.push_back(r.Child(h, "strh").Payload());
                    out.strf.push_back(r.Child(h, "strf").Payload());
                    const RiffReader::Chunk strn = r.Child(h, "strn");
                    // A chunk that was not found has an empty identifier. The 0 stored for it
                    // keeps the vector in step with the others, so one stream number indexes them
                    // all.
                    out.strn.push_back(strn.id.empty() ? 0 : strn.Payload());
                    out.indx.push_back(r.Child(h, "indx").Payload());
                }
            } else if (c.listType == "movi") {
                seg.movi = c.Payload();
                // Identifiers that begin with "ix" are standard indexes; everything else in the
                // list counts as a data chunk.
                for (const RiffReader::Chunk& d : r.Children(c))
                    (d.id.compare(0, 2, "ix") == 0 ? seg.ix : seg.data).push_back(d);
            } else if (c.id == "idx1") {
                out.idx1 = c;
            }
        }
        out.segments.push_back(seg);
    }
    // Counted from the chunks themselves, not from the header fields the cases are going to alter.
    for (size_t k = 0; k < out.segments.size(); ++k) {
        for (const RiffReader::Chunk& d : out.segments[k].data) {
            if (d.id == "00dc") ++out.videoFrames;
            if (d.id == "00dc" && k == 0) ++out.firstSegmentFrames;
            // Four bytes make a sample frame of 16-bit stereo.
            if (d.id == "01wb" && k == 0) out.firstSegmentAudio += d.size / 4;
        }
    }
    return out;
}

// Video "XVID" 64 x 48 beside 16-bit stereo PCM at 48 kHz, at a segment limit of 40000 bytes:
// a first segment with both streams, a second of video only (no audio index there), a third
// with both again.
WriterFile WriteStrictSample() {
    TempDir dir;
    const std::string path = dir.File("strict.avi");
    {
        CAviWriter w;
        w.SetSegmentLimitForTesting(kStrictSegmentLimit);
        EXPECT_TRUE(w.CreateMediaFile(Wide(path).c_str(), VideoWithPcm("XVID", 64, 48).get()));
        // One buffer serves all packets of a stream; a packet's length says how much of it is
        // used.
        std::vector<uint8_t> frame(2001), audio(1920);
        for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 7 + 3);
        for (size_t i = 0; i < audio.size(); ++i) audio[i] = uint8_t(i * 5 + 1);
        for (int i = 0; i < 6; ++i) {
            // The sizes 1001, 1003 up to 1011 are all odd, so each of these chunks needs a pad
            // byte.
            w.WriteVideoPacket(frame.data(), 1001 + 2 * i, i % 3 == 0);
            w.WriteAudioPacket(audio.data(), 1920, nullptr);
        }
        // With header and pad byte each chunk takes 2010 bytes, 60300 in all. That is more than
        // one segment of 40000, which leaves a whole segment without audio.
        for (int i = 0; i < 30; ++i) w.WriteVideoPacket(frame.data(), 2001, i % 10 == 0);
        for (int i = 0; i < 4; ++i) {
            w.WriteVideoPacket(frame.data(), 501, 0);
            w.WriteAudioPacket(audio.data(), 1920, nullptr);
        }
        // Closed before the file is read back, so that the final indexes and header counts are in
        // it.
        w.CloseMediaFile();
    }
    return ReadWriterFile(path);
}

// Video "XVID" 64 x 48 (unless audio alone) beside the first `audioStreams` of SampleAudio at
// the segment limit of 40000 bytes: every stream in the first segment, a second one of video and
// stream 1 only, a third with every stream again. Audio alone: a few packets of each stream, then
// with three streams 100 packets of the third alone over three segments. The MP3 packets hold
// two frames of 417 bytes, with their sizes.
WriterFile WriteMultiAudioSample(int audioStreams, bool video = true) {
    TempDir dir;
    const std::string path = dir.File("multi.avi");
    {
        CAviWriter w;
        w.SetSegmentLimitForTesting(kStrictSegmentLimit);
        std::unique_ptr<EncodeParam> param = VideoParam("XVID", 64, 48);
        param->noVideo = video ? 0 : 1;
        std::vector<AudioEncodeParam> audio;
        for (int k = 0; k < audioStreams; ++k) audio.push_back(SampleAudio(k));
        // Collected only after the vector is complete: adding a record can move the earlier ones
        // and leave these pointers dangling.
        std::vector<const AudioEncodeParam*> records;
        for (const AudioEncodeParam& a : audio) records.push_back(&a);
        EXPECT_TRUE(w.CreateMediaFileWithAudio(Wide(path).c_str(), param.get(), records.data(),
                                               records.size()));
        std::vector<uint8_t> frame(2001), bytes(1920);
        for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 7 + 3);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 5 + 1);
        // The count comes first, then that many sizes: two frames of 417 bytes make the packet of
        // 834.
        int mp3Sizes[] = {2, 417, 417};
        // Writes one packet for each of the first `streams` audio streams, so audioPackets(1)
        // feeds stream 1 alone.
        auto audioPackets = [&](int streams) {
            for (int k = 0; k < streams; ++k) {
                if (k == 1) {
                    w.WriteAudioPacketToStream(1, bytes.data(), 834, mp3Sizes);
                } else {
                    // 1920 bytes for the first stream, and an odd 801 for the third, whose chunks
                    // therefore need a pad byte.
                    w.WriteAudioPacketToStream(uint32_t(k), bytes.data(), k ? 801 : 1920, nullptr);
                }
            }
        };
        for (int i = 0; i < 3; ++i) {
            if (video) w.WriteVideoPacket(frame.data(), 1001 + 2 * i, i % 3 == 0);
            audioPackets(audioStreams);
        }
        // Without video nothing else would fill the segments: 100 chunks of 810 bytes with header
        // and pad byte come to 81000, about two segments at the limit of 40000.
        if (!video && audioStreams == 3) {
            // The last stream alone for a while: its packet calls roll the segments over.
            for (int i = 0; i < 100; ++i) w.WriteAudioPacketToStream(2, bytes.data(), 801, nullptr);
        }
        if (video) {
            for (int i = 0; i < 30; ++i) {
                w.WriteVideoPacket(frame.data(), 2001, i % 10 == 0);
                // Six packets spread over the long video run keep stream 1 present in the second
                // segment, while the other audio streams pause there.
                if (i % 5 == 0) audioPackets(1);
            }
            for (int i = 0; i < 4; ++i) {
                w.WriteVideoPacket(frame.data(), 501, 0);
                audioPackets(audioStreams);
            }
        }
        w.CloseMediaFile();
    }
    return ReadWriterFile(path);
}

// Lists all problems, since ExpectStrictProblem searches the whole list. The limit has to be the
// one the file was written with.
vore_inspect::Report CheckStrict(const Buffer& b, uint64_t segmentLimit = kStrictSegmentLimit) {
    vore_inspect::CheckOptions o;
    o.allProblems = o.strict = true;
    o.segmentLimit = segmentLimit;
    return vore_inspect::CheckMemory(b.data(), b.size(), o);
}

// Strict mode names a problem that starts with `problem` in a faulted copy of the writer's file;
// the general check accepts it exactly when another writer could have laid it out so.
void ExpectStrictProblem(const Buffer& bad, const char* problem, bool laxAccepts) {
    const vore_inspect::Report strict = CheckStrict(bad);
    ASSERT_FALSE(strict.ok);
    bool named = false;
    // One change can break several rules, so the expected problem may stand anywhere in the list.
    for (const std::string& p : strict.problems)
        named = named || p.compare(0, std::strlen(problem), problem) == 0;
    EXPECT_TRUE(named) << "expected a '" << problem << "' problem:\n" << Problems(strict);
    const vore_inspect::Report lax = Check(bad, true);
    // Pins both answers of the general check: accepting a merely different layout matters as much
    // as refusing a contradiction.
    EXPECT_EQ(lax.ok, laxAccepts) << Problems(lax);
}

// The sample is what the description says: three segments, audio only in the first and the
// last, each super index packed; both checks accept it.
TEST(VoreInspectStrict, TheWritersOwnFilePasses) {
    const WriterFile f = WriteStrictSample();
    ASSERT_EQ(f.segments.size(), 3u);
    // Audio is missing in the middle segment, so that segment has the video index only.
    const std::vector<std::string> ixIds[] = {{"ix00", "ix01"}, {"ix00"}, {"ix00", "ix01"}};
    for (size_t k = 0; k < 3; ++k) {
        std::vector<std::string> ids;
        for (const RiffReader::Chunk& c : f.segments[k].ix) ids.push_back(c.id);
        EXPECT_EQ(ids, ixIds[k]) << "segment " << k + 1;
    }
    // Two entries for three segments: the segment without audio takes up no entry.
    EXPECT_EQ(Get32(f.bytes, f.indx[1] + 4), 2u) << "audio super index: two standard indexes";
    const vore_inspect::Report lax = Check(f.bytes, true);
    EXPECT_TRUE(lax.ok) << Problems(lax);
    const vore_inspect::Report strict = CheckStrict(f.bytes);
    EXPECT_TRUE(strict.ok) << Problems(strict);
    EXPECT_EQ(strict.riffSegments, 3u);
}

// Each case breaks one rule of the writer in a copy of the sample. Where a mutation changes a
// value that is stored twice, it changes both places, so the file stays consistent in itself and
// only the strict check has a reason to object.
TEST(VoreInspectStrict, EachWriterRuleIsHeld) {
    struct Case {
        const char* rule;
        std::function<void(Buffer&, const WriterFile&)> mutate;
        bool laxAccepts;      // another writer could have laid it out so
        const char* problem;  // how the strict problem starts
    };
    const Case cases[] = {
        {"avih dwTotalFrames counts the video chunks of the whole file, not of the first RIFF",
         [](Buffer& b, const WriterFile& f) { Put32(b, f.avih + 16, f.firstSegmentFrames); }, true,
         "frame count"},
        {"dmlh dwTotalFrames counts the video chunks of the whole file",
         [](Buffer& b, const WriterFile& f) { Put32(b, f.dmlh, f.firstSegmentFrames); }, false,
         "frame count"},
        {"audio strh dwLength counts the sample frames of the whole file",
         [](Buffer& b, const WriterFile& f) { Put32(b, f.strh[1] + 32, f.firstSegmentAudio); },
         false, "length"},
        {"dmlh holds zeros behind dwTotalFrames",
         [](Buffer& b, const WriterFile& f) { b[f.dmlh + 100] = 1; }, true, "header"},
        {"avih dwFlags of video with audio is AVIF_HASINDEX | AVIF_ISINTERLEAVED",
         [](Buffer& b, const WriterFile& f) { Put32(b, f.avih + 12, 0x10); }, true, "header"},
        {"video strh dwScale is 1000000 (dwRate counts frames per 10^6 s)",
         [](Buffer& b, const WriterFile& f) { Put32(b, f.strh[0] + 20, 1000); }, true, "header"},
        {"strf biBitCount is 12 for a compressed FourCC other than MJPG",
         [](Buffer& b, const WriterFile& f) { b[f.strf[0] + 14] = 24; }, true, "header"},
        {"strf biWidth is the picture width of avih and strh",
         [](Buffer& b, const WriterFile& f) { Put32(b, f.strf[0] + 4, 65); }, true, "header"},
        {"an empty super-index entry inside nEntriesInUse loses what follows it",
         [](Buffer& b, const WriterFile& f) {
             // Video: entries 1 and 2 move to 2 and 3, entry 1 is left empty.
             const uint64_t e = f.indx[0] + 24;
             std::copy_n(b.begin() + long(e + 16), 32, b.begin() + long(e + 32));
             std::fill_n(b.begin() + long(e + 16), 16, 0);
             // The count goes from 3 to 4, so the emptied entry lies among those in use.
             Put32(b, f.indx[0] + 4, 4);
         },
         false, "super index"},
        {"a stream's super index lists its standard indexes from entry 0 on, not one per segment",
         [](Buffer& b, const WriterFile& f) {
             // Audio has no index in segment 2: entry 1 (segment 3) moves to entry 2.
             const uint64_t e = f.indx[1] + 24;
             std::copy_n(b.begin() + long(e + 16), 16, b.begin() + long(e + 32));
             std::fill_n(b.begin() + long(e + 16), 16, 0);
             // The count goes from 2 to 3, so the entries match the segments one to one with an
             // empty one in the middle.
             Put32(b, f.indx[1] + 4, 3);
         },
         false, "super index"},
        {"super-index entries behind nEntriesInUse are zero",
         [](Buffer& b, const WriterFile& f) { Put32(b, f.indx[1] + 24 + 16 * 200 + 12, 7); }, true,
         "super index"},
        {"indx dwReserved is zero", [](Buffer& b, const WriterFile& f) { b[f.indx[0] + 12] = 1; },
         true, "super index"},
        {"idx1 offsets count from the movi list type of the chunk's segment, not the file start",
         [](Buffer& b, const WriterFile& f) {
             for (size_t k = 0; k < f.segments.size(); ++k) {
                 for (size_t d = 0; d < f.segments[k].data.size(); ++d) {
                     const uint64_t at = f.Idx1Entry(k, d) + 8;
                     // Adding the position of the segment's own list type turns the relative
                     // offset into one from the start of the file.
                     Put32(b, at, Get32(b, at) + uint32_t(f.segments[k].movi));
                 }
             }
         },
         true, "idx1"},
        {"idx1 offsets count from the movi list of the chunk's own segment, not the first one",
         [](Buffer& b, const WriterFile& f) {
             // Starts at the second segment: for the first one both ways of counting give the same
             // offsets.
             for (size_t k = 1; k < f.segments.size(); ++k) {
                 for (size_t d = 0; d < f.segments[k].data.size(); ++d) {
                     const uint64_t at = f.Idx1Entry(k, d) + 8;
                     Put32(b, at, Get32(b, at) + uint32_t(f.segments[k].movi - f.segments[0].movi));
                 }
             }
         },
         true, "idx1"},
        {"idx1 lists the data chunks of every segment",
         [](Buffer& b, const WriterFile& f) {
             // Only the first segment's entries remain; the file ends with idx1.
             const uint32_t kept = uint32_t(16 * f.segments[0].data.size());
             const uint64_t cut = f.idx1.Payload() + kept;
             // Cutting the buffer behind the kept entries is only right when nothing follows idx1.
             ASSERT_EQ(f.idx1.Payload() + f.idx1.size, b.size());
             const uint32_t dropped = f.idx1.size - kept;
             Put32(b, f.idx1.offset + 4, kept);
             const uint64_t riff = f.segments.back().riff.offset;
             // The enclosing RIFF chunk shrinks by the same number of bytes as idx1; otherwise the
             // file would look truncated and the general check would refuse it.
             Put32(b, riff + 4, Get32(b, riff + 4) - dropped);
             b.resize(cut);
         },
         true, "idx1"},
        {"idx1 flags are 0x10 for a key video chunk and 0 for the others, nothing more",
         [](Buffer& b, const WriterFile& f) { Put32(b, f.Idx1Entry(0, 0) + 4, 0x110); }, true,
         "idx1"},
        {"every audio chunk is a key chunk in ix01 and in idx1",
         [](Buffer& b, const WriterFile& f) {
             // The second data chunk of segment 1 is audio; its entry in ix01 is the first.
             ASSERT_EQ(f.segments[0].data[1].id, "01wb");
             // The index on position 1 is ix01, and its entries begin behind 24 bytes of fixed
             // fields.
             const uint64_t entry = f.segments[0].ix[1].Payload() + 24;
             Put32(b, entry + 4, Get32(b, entry + 4) | 0x80000000u);
             // The flag is cleared in idx1 as well as in ix01, so both indexes agree and the
             // general check has nothing to compare against.
             Put32(b, f.Idx1Entry(0, 1) + 4, 0);
         },
         true, "key flag"},
        {"ix00 qwBaseOffset is the segment's movi list type",
         [](Buffer& b, const WriterFile& f) {
             const RiffReader::Chunk& ix = f.segments[0].ix[0];
             const uint64_t base = ix.Payload() + 12;
             // The base moves back by 8 bytes and each offset grows by 8 below, so the entries
             // still lead to the same payloads.
             Put64(b, base, f.segments[0].movi - 8);
             for (uint32_t k = 0; k < Get32(b, ix.Payload() + 4); ++k) {
                 const uint64_t at = ix.Payload() + 24 + 8 * uint64_t(k);
                 Put32(b, at, Get32(b, at) + 8);
             }
         },
         true, "ix00"},
        {"ix00 lists the chunks in file order",
         [](Buffer& b, const WriterFile& f) {
             const uint64_t e = f.segments[1].ix[0].Payload() + 24;
             // Swaps the first two entries whole, offset with size and key bit, so each remains
             // true and only the order is wrong.
             std::swap_ranges(b.begin() + long(e), b.begin() + long(e + 8),
                              b.begin() + long(e + 8));
         },
         true, "ix00"},
        {"ix01 dwReserved is zero",
         [](Buffer& b, const WriterFile& f) { b[f.segments[2].ix[1].Payload() + 20] = 5; }, true,
         "ix01"},
        {"the standard indexes end the movi list, video before audio",
         [](Buffer& b, const WriterFile& f) {
             const RiffReader::Chunk &v = f.segments[0].ix[0], &a = f.segments[0].ix[1];
             // The two indexes must touch, because they are exchanged inside the space they fill
             // together.
             ASSERT_EQ(v.End(), a.offset);
             // Both are copied out first, since writing the first one back overwrites the other's
             // source bytes when their lengths differ.
             Buffer video(b.begin() + long(v.offset), b.begin() + long(v.End()));
             Buffer audio(b.begin() + long(a.offset), b.begin() + long(a.End()));
             std::copy(audio.begin(), audio.end(), b.begin() + long(v.offset));
             std::copy(video.begin(), video.end(), b.begin() + long(v.offset + audio.size()));
             // The super indexes have to follow the move, or the file would be broken rather than
             // merely ordered in another way.
             Put64(b, f.indx[1] + 24, v.offset);
             Put64(b, f.indx[0] + 24, v.offset + audio.size());
         },
         true, "layout"},
    };
    const WriterFile f = WriteStrictSample();
    // The mutations index the second and third segment directly, so a smaller sample must stop the
    // test here.
    ASSERT_EQ(f.segments.size(), 3u);
    ASSERT_TRUE(CheckStrict(f.bytes).ok);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        Buffer bad = f.bytes;
        c.mutate(bad, f);
        // A fatal assertion inside a mutation leaves only that function; this check ends the test
        // instead of judging a half-changed buffer.
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        ExpectStrictProblem(bad, c.problem, c.laxAccepts);
    }
}

// A new segment begins with the first packet call made while the RIFF chunk is past the limit
// the file was written with. Checked against a larger limit the first segment ends too early
// (as when the writer rolls over before 1 GiB); against a smaller one its chunks run too far.
TEST(VoreInspectStrict, SegmentsRollOverAtTheLimit) {
    for (const WriterFile& f :
         {WriteStrictSample(), WriteMultiAudioSample(3), WriteMultiAudioSample(3, false)}) {
        SCOPED_TRACE(f.strl.size());
        EXPECT_TRUE(CheckStrict(f.bytes, kStrictSegmentLimit).ok);
        for (uint64_t limit :
             {uint64_t(kStrictSegmentLimit) * 2, uint64_t(kStrictSegmentLimit) / 2}) {
            SCOPED_TRACE(limit);
            const vore_inspect::Report r = CheckStrict(f.bytes, limit);
            ASSERT_FALSE(r.ok);
            // The first problem has to be the segment size, so this rule is reported ahead of
            // others that a wrong limit might touch.
            EXPECT_EQ(r.problems[0].compare(0, 12, "segment size"), 0) << Problems(r);
        }
    }
}

// idx1 stops at the writer's cap while the standard indexes go on; with the default options
// strict mode expects every chunk in idx1.
TEST(VoreInspectStrict, Idx1HoldsEveryChunkUpToTheCap) {
    TempDir dir;
    std::vector<uint8_t> frame(10, 0x12);
    RiffReader r = WriteAvi(
        dir, *VideoParam("XVID"),
        [&](CAviWriter& w) {
            for (int i = 0; i < 5; ++i) w.WriteVideoPacket(frame.data(), 10, 1);
        },
        [](CAviWriter& w) { w.SetIdx1LimitForTesting(3); });
    // Five chunks are written with a cap of three, so idx1 has three entries and two chunks appear
    // only in the standard index.
    const Buffer bytes = r.Bytes(0, r.Size());
    vore_inspect::CheckOptions o;
    o.allProblems = o.strict = true;
    o.idx1Limit = 3;
    const vore_inspect::Report capped = vore_inspect::CheckMemory(bytes.data(), bytes.size(), o);
    EXPECT_TRUE(capped.ok) << Problems(capped);
    // Back to the default cap, under which the two entries missing from idx1 are a problem.
    o.idx1Limit = vore_inspect::CheckOptions().idx1Limit;
    const vore_inspect::Report full = vore_inspect::CheckMemory(bytes.data(), bytes.size(), o);
    ASSERT_FALSE(full.ok);
    EXPECT_NE(full.problems[0].find("idx1"), std::string::npos) << Problems(full);
}

uint64_t Get64(const Buffer& b, uint64_t at) {
    return Get32(b, at) | uint64_t(Get32(b, at + 4)) << 32;
}

// A strn chunk of `text` as the layout has it: the text, one NUL counted by the size, a pad byte.
Buffer StrnChunk(const std::string& text) {
    ByteWriter w;
    const size_t c = w.Begin("strn");
    for (char ch : text) w.U8(uint8_t(ch));
    w.U8(0);
    w.End(c);
    // The text "eng" fills 4 bytes with its NUL and gives a chunk of 12 bytes. The pad byte keeps
    // the chunk's length even, so putting it into a file leaves what follows aligned.
    if (w.Size() & 1) w.U8(0);
    return w.Bytes();
}

// The writer's file with `chunk` put in at `at`: the lists around that position grow, and the
// positions the indexes give from the start of the file (super-index entries, standard-index
// bases) move with the bytes behind it.
Buffer Inserted(const WriterFile& f, uint64_t at, const Buffer& chunk) {
    Buffer b = f.bytes;
    const uint32_t n = uint32_t(chunk.size());
    const RiffReader r(f.bytes);
    // Adds the new length to each list whose inside contains the position, then looks among its
    // children. A position equal to a list's start or end lies outside it and leaves its size
    // alone.
    std::function<void(const RiffReader::Chunk&)> grow = [&](const RiffReader::Chunk& c) {
        if (c.listType.empty() || at <= c.offset || at >= c.End()) return;
        Put32(b, c.offset + 4, c.size + n);
        for (const RiffReader::Chunk& child : r.Children(c)) grow(child);
    };
    for (const RiffReader::Chunk& c : r.TopLevel()) grow(c);
    for (uint64_t indx : f.indx) {
        for (uint32_t k = 0; k < Get32(b, indx + 4); ++k) {
            const uint64_t e = indx + 24 + 16 * uint64_t(k);
            // Entries are still read at their old places, since the bytes are inserted last; only
            // those that point at or behind the insertion move.
            if (Get64(b, e) >= at) Put64(b, e, Get64(b, e) + n);
        }
    }
    for (const WriterFile::Segment& seg : f.segments) {
        // Moves the base of each index without a comparison, so the position has to lie before the
        // first movi list. The entries and idx1 count from those lists and need no change.
        for (const RiffReader::Chunk& ix : seg.ix)
            Put64(b, ix.Payload() + 12, Get64(b, ix.Payload() + 12) + n);
    }
    // Has to be the last step: everything above addresses the buffer by the positions of the
    // original file.
    b.insert(b.begin() + long(at), chunk.begin(), chunk.end());
    return b;
}

// The writer's files with two and three audio streams, beside video and alone: each stream has
// its own chunk id, strl (a strn where it is named), standard indexes where it has chunks (none
// for stream 2 or 3 in the second segment) and super index; both checks accept them.
TEST(VoreInspectStrict, TheWritersMultiAudioFilesPass) {
    for (int streams : {2, 3}) {
        for (bool video : {true, false}) {
            SCOPED_TRACE(std::to_string(streams) +
                         (video ? " audio streams beside video" : " audio streams alone"));
            const WriterFile f = WriteMultiAudioSample(streams, video);
            const vore_inspect::Report lax = Check(f.bytes, true);
            EXPECT_TRUE(lax.ok) << Problems(lax);
            const vore_inspect::Report strict = CheckStrict(f.bytes);
            EXPECT_TRUE(strict.ok) << Problems(strict);
            const size_t first = video ? 1 : 0;
            ASSERT_EQ(strict.streams.size(), first + size_t(streams));
            // The host's codes "eng" and "fre" named as the languages.
            const char* names[] = {"English", "French", ""};
            for (size_t k = 0; k < size_t(streams); ++k) {
                EXPECT_EQ(strict.streams[first + k].name, names[k]) << "audio stream " << k;
                EXPECT_EQ(f.strn[first + k] != 0, names[k][0] != 0) << "audio stream " << k;
            }
            if (!video) continue;
            std::vector<std::string> all, some = {"ix00", "ix01"};
            for (int n = 0; n <= streams; ++n) all.push_back("ix" + TwoDigits(n));
            const std::vector<std::string> expected[] = {all, some, all};
            ASSERT_EQ(f.segments.size(), 3u);
            for (size_t k = 0; k < 3; ++k) {
                std::vector<std::string> ids;
                for (const RiffReader::Chunk& c : f.segments[k].ix) ids.push_back(c.id);
                EXPECT_EQ(ids, expected[k]) << "segment " << k + 1;
            }
            EXPECT_EQ(Get32(f.bytes, f.indx[1] + 4), 3u) << "stream 1: three standard indexes";
            EXPECT_EQ(Get32(f.bytes, f.indx[size_t(streams)] + 4), 2u) << "the last stream: two";
        }
    }
}

// Each audio stream of a file with several is held to the writer's rules on its own, and the
// names stay where the layout puts them.
TEST(VoreInspectStrict, EachAudioStreamIsHeldToTheWritersRules) {
    // One audio stream named "eng" (the file has no strn), three audio streams beside video,
    // two audio streams alone.
    TempDir dir;
    const std::string onePath = dir.File("one.avi");
    {
        CAviWriter w;
        const AudioEncodeParam a = SampleAudio(0);
        const AudioEncodeParam* records[] = {&a};
        ASSERT_TRUE(w.CreateMediaFileWithAudio(Wide(onePath).c_str(),
                                               VideoParam("XVID", 64, 48).get(), records, 1));
        std::vector<uint8_t> bytes(1920, 0x31);
        w.WriteVideoPacket(bytes.data(), 700, 1);
        w.WriteAudioPacket(bytes.data(), 1920, nullptr);
        w.CloseMediaFile();
    }
    const WriterFile samples[] = {ReadWriterFile(onePath), WriteMultiAudioSample(3),
                                  WriteMultiAudioSample(2, false)};
    struct Case {
        const char* rule;
        int sample;
        std::function<void(Buffer&, const WriterFile&)> mutate;
        bool laxAccepts;
        const char* problem;
    };
    // The data chunks of segment k of stream id, in file order.
    auto chunksOf = [](const WriterFile& f, size_t k, const std::string& id) {
        std::vector<RiffReader::Chunk> out;
        for (const RiffReader::Chunk& c : f.segments[k].data)
            if (c.id == id) out.push_back(c);
        return out;
    };
    const Case cases[] = {
        {"each chunk carries its own stream's number", 1,
         [&](Buffer& b, const WriterFile& f) {
             const RiffReader::Chunk c = chunksOf(f, 0, "03wb").at(0);
             b[c.offset + 1] = '2';
             for (size_t d = 0; d < f.segments[0].data.size(); ++d)
                 if (f.segments[0].data[d].offset == c.offset) b[f.Idx1Entry(0, d) + 1] = '2';
         },
         false, "ix03"},
        {"each super index carries its own stream's chunk id", 1,
         [](Buffer& b, const WriterFile& f) { b[f.indx[3] + 9] = '2'; }, false, "super index"},
        {"each stream's length is in its own header", 1,
         [](Buffer& b, const WriterFile& f) { Put32(b, f.strh[3] + 32, Get32(b, f.strh[2] + 32)); },
         false, "length"},
        {"each stream has a super index of its own", 1,
         [](Buffer& b, const WriterFile& f) {
             std::copy_n(b.begin() + long(f.indx[2] + 4), 4, b.begin() + long(f.indx[3] + 4));
             std::copy_n(b.begin() + long(f.indx[2] + 24), 16 * 3,
                         b.begin() + long(f.indx[3] + 24));
         },
         false, "super index"},
        {"each stream with chunks in a segment has a standard index there", 1,
         [](Buffer& b, const WriterFile& f) {
             std::copy_n("JUNK", 4, b.begin() + long(f.Ix(0, "ix03")->offset));
         },
         false, "layout"},
        {"the standard indexes follow the stream order", 1,
         [](Buffer& b, const WriterFile& f) {
             const RiffReader::Chunk &x = *f.Ix(2, "ix02"), &y = *f.Ix(2, "ix03");
             EXPECT_EQ(x.End(), y.offset);
             const Buffer first(b.begin() + long(x.offset), b.begin() + long(x.End()));
             const Buffer second(b.begin() + long(y.offset), b.begin() + long(y.End()));
             std::copy(second.begin(), second.end(), b.begin() + long(x.offset));
             std::copy(first.begin(), first.end(), b.begin() + long(x.offset + second.size()));
             Put64(b, f.indx[3] + 24 + 16, x.offset);
             Put64(b, f.indx[2] + 24 + 16, x.offset + second.size());
         },
         true, "layout"},
        {"every audio stream's chunks are key in its standard index", 1,
         [](Buffer& b, const WriterFile& f) {
             const uint64_t entry = f.Ix(2, "ix03")->Payload() + 24;
             Put32(b, entry + 4, Get32(b, entry + 4) | 0x80000000u);
         },
         false, "key flag"},
        {"a strn holds the text and one NUL", 1,
         [](Buffer& b, const WriterFile& f) { b[f.strn[2] + Get32(b, f.strn[2] - 4) - 1] = 'x'; },
         true, "header"},
        {"a file with one audio stream has no strn", 0,
         [](Buffer& b, const WriterFile& f) {
             b = Inserted(f, f.strl[1].End() - (4120 + 8), StrnChunk("eng"));
         },
         true, "layout"},
        {"the video stream has no strn", 1,
         [](Buffer& b, const WriterFile& f) {
             b = Inserted(f, f.strl[0].End() - (4120 + 8), StrnChunk("eng"));
         },
         true, "layout"},
        {"a strn lies between strf and indx", 1,
         [](Buffer& b, const WriterFile& f) {
             b = Inserted(f, f.strl[3].offset + 12, StrnChunk("deu"));
         },
         true, "layout"},
        {"avih dwTotalFrames of audio alone is the length of the first audio stream", 2,
         [](Buffer& b, const WriterFile& f) { Put32(b, f.avih + 16, Get32(b, f.strh[1] + 32)); },
         false, "frame count"},
    };
    for (const WriterFile& f : samples)
        ASSERT_TRUE(CheckStrict(f.bytes).ok) << Problems(CheckStrict(f.bytes));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        Buffer bad = samples[c.sample].bytes;
        c.mutate(bad, samples[c.sample]);
        ASSERT_FALSE(::testing::Test::HasFailure());
        ASSERT_NE(bad, samples[c.sample].bytes);
        ExpectStrictProblem(bad, c.problem, c.laxAccepts);
    }
}

// MP3 nBlockAlign, each stream on its own: the frame's samples, raised to the first packet's
// average frame size where that is above 1152 bytes. Beside video, MP3 at 128 kbit/s, 44.1 kHz
// (frames of 417 and 418 bytes: 1152 kept), at 320 kbit/s, 32 kHz (1440-byte frames: raised),
// at 64 kbit/s, 22.05 kHz (208 and 209 bytes: 576 kept) and at 320 kbit/s, 32 kHz once more
// with a first packet of 1440 and 1442 bytes (1441). The writer sets each stream's value, and
// strict mode holds each one to it from the chunks.
TEST(VoreInspectStrict, EveryMp3StreamsBlockAlignmentFollowsItsFirstPacket) {
    struct Track {
        int rate, bitRate;
        std::vector<int> first, later;  // frame sizes of the first packet and of the others
        uint16_t blockAlign;            // what the file holds
    };
    const Track tracks[] = {{44100, 128000, {417, 418}, {418, 417}, 1152},
                            {32000, 320000, {1440, 1440}, {1440, 1440}, 1440},
                            {22050, 64000, {208, 209}, {209, 208}, 576},
                            {32000, 320000, {1440, 1442}, {1440, 1440}, 1441}};
    TempDir dir;
    const std::string path = dir.File("mp3s.avi");
    {
        std::vector<AudioEncodeParam> audio;
        for (const Track& t : tracks) {
            AudioEncodeParam a = {};
            a.fourcc = MakeFourCC("MP3 ");
            a.sampleRate = t.rate;
            a.channels = 2;
            a.bitRate = t.bitRate;
            audio.push_back(a);
        }
        std::vector<const AudioEncodeParam*> records;
        for (const AudioEncodeParam& a : audio) records.push_back(&a);
        CAviWriter w;
        w.SetSegmentLimitForTesting(kStrictSegmentLimit);
        ASSERT_TRUE(w.CreateMediaFileWithAudio(Wide(path).c_str(), VideoParam("XVID", 64, 48).get(),
                                               records.data(), records.size()));
        std::vector<uint8_t> frame(700, 0x21), bytes(4096, 0x33);
        for (int round = 0; round < 5; ++round) {
            w.WriteVideoPacket(frame.data(), 700, round == 0);
            for (size_t k = 0; k < std::size(tracks); ++k) {
                const std::vector<int>& f = round ? tracks[k].later : tracks[k].first;
                int sizes[] = {2, f[0], f[1]};
                w.WriteAudioPacketToStream(uint32_t(k), bytes.data(), f[0] + f[1], sizes);
            }
        }
        w.CloseMediaFile();
    }
    const WriterFile f = ReadWriterFile(path);
    ASSERT_EQ(f.strl.size(), 1 + std::size(tracks));
    const RiffReader r(f.bytes);
    for (size_t k = 0; k < std::size(tracks); ++k) {
        SCOPED_TRACE("audio stream " + std::to_string(k));
        EXPECT_EQ(r.U16(f.strf[1 + k]), 0x55) << "MPEG layer 3";
        EXPECT_EQ(r.U16(f.strf[1 + k] + 12), tracks[k].blockAlign) << "nBlockAlign";
        EXPECT_EQ(r.U16(f.strf[1 + k] + 14), 0) << "wBitsPerSample";
    }
    const vore_inspect::Report own = CheckStrict(f.bytes);
    EXPECT_TRUE(own.ok) << Problems(own);
    // A field no first packet of the stream gives: strict mode names it, the general check does
    // not look. (1440 for the last stream is its first chunk's, which a repair takes for a packet
    // of one frame.)
    const struct {
        size_t stream;
        uint16_t value;
    } faults[] = {{1, 1152}, {0, 1440}, {2, 1152}, {3, 1152}, {3, 1442}};
    for (const auto& fault : faults) {
        SCOPED_TRACE("audio stream " + std::to_string(fault.stream) + " at " +
                     std::to_string(fault.value));
        Buffer bad = f.bytes;
        const uint64_t at = f.strf[1 + fault.stream] + 12;  // nBlockAlign
        bad[at] = uint8_t(fault.value);
        bad[at + 1] = uint8_t(fault.value >> 8);
        ExpectStrictProblem(bad, "header", true);
    }
}

// A first MP3 packet whose frame-size list does not cover it (bytes behind the listed frames, a
// frame running past the packet, every frame past it) sets nBlockAlign from the frames written
// as chunks, so that the header agrees with the file: 320 kbit/s at 32 kHz, 1440-byte frames.
TEST(VoreInspectStrict, Mp3BlockAlignmentComesFromTheFramesWritten) {
    struct Case {
        const char* what;
        std::vector<std::vector<int>> packets;  // per packet: its length, then its list
        uint16_t blockAlign;
    };
    const Case cases[] = {
        {"bytes behind the listed frames", {{3000, 2, 1440, 1440}, {2880, 2, 1440, 1440}}, 1440},
        {"a frame running past the packet", {{3000, 3, 1440, 1440, 5000}, {1440, 1, 1440}}, 1440},
        {"no frame that fits, then whole ones", {{3000, 1, 5000}, {2900, 2, 1440, 1460}}, 1450},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.File("mp3.avi");
        {
            CAviWriter w;
            ASSERT_TRUE(w.CreateMediaFile(Wide(path).c_str(),
                                          AudioParam("MP3 ", 32000, 2, 320000, 0).get()));
            std::vector<uint8_t> bytes(6000, 0x44);
            for (const std::vector<int>& p : c.packets)
                w.WriteAudioPacket(bytes.data(), p[0], p.data() + 1);
            w.CloseMediaFile();
        }
        const WriterFile f = ReadWriterFile(path);
        ASSERT_EQ(f.strf.size(), 1u);
        EXPECT_EQ(RiffReader(f.bytes).U16(f.strf[0] + 12), c.blockAlign) << "nBlockAlign";
        const vore_inspect::Report strict = CheckStrict(f.bytes);
        EXPECT_TRUE(strict.ok) << Problems(strict);
    }
}

// The writer puts at most 8 audio streams in a file, behind one video stream at most.
TEST(VoreInspectStrict, AtMostEightAudioStreamsBehindOneVideoStream) {
    auto streamsProblem = [](const Layout& L) {
        const Built b = Build(L);
        // The general check has no such limit on the number of streams and must accept both
        // layouts.
        EXPECT_TRUE(Check(b.bytes, true).ok) << Problems(Check(b.bytes, true));
        // These files come from Build and not from the writer, so strict mode may find other
        // problems as well; only the one about the streams is looked for.
        for (const std::string& p : CheckStrict(b.bytes).problems)
            if (p.find("expected at most one video stream followed by at most 8 audio") !=
                std::string::npos)
                return true;
        return false;
    };
    for (int n : {8, 9}) {
        SCOPED_TRACE(n);
        Layout L;
        L.audioStreams = n;
        L.segments = {{{0, 100, true}}};
        // Gives each audio stream a chunk, so that the number of streams is the one thing that
        // varies.
        for (int k = 1; k <= n; ++k) L.segments[0].push_back({k, 400, true});
        EXPECT_EQ(streamsProblem(L), n > 8);
        L.video = false;
        // Without video there is no stream 0, so the former video packet becomes a further chunk
        // of the first audio stream.
        for (Packet& p : L.segments[0]) p.stream = std::max(p.stream, 1);
        EXPECT_EQ(streamsProblem(L), n > 8);
    }
}

// A file cut anywhere is no file of the writer's layout, and strict mode reads it without harm.
TEST(VoreInspectStrict, CutFilesFailWithoutHarm) {
    const WriterFile f = WriteStrictSample();
    // Starts with the empty file and stays below the full length, so each part lacks at least one
    // byte. The step is odd, so the cuts fall on even and odd positions in turn.
    for (size_t cut = 0; cut < f.bytes.size(); cut += 997) {
        const Buffer part(f.bytes.begin(), f.bytes.begin() + long(cut));
        EXPECT_FALSE(CheckStrict(part).ok) << cut;
    }
}

}  // namespace

#endif  // HAVE_VORE_INSPECT
