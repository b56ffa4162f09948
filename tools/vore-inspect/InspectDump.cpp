// The dump: the RIFF tree with the decoded headers and summaries of the indexes.
#include <algorithm>
#include <cstdio>

#include "InspectTree.h"
#include "VoreInspect.h"

namespace vore_inspect {

using namespace detail;

namespace {

// Indents by two spaces per level, so depth 3 puts six spaces in front. The depth must not be
// negative, because the cast to size_t would turn it into a huge count.
void Line(std::string& out, int depth, const std::string& text) {
    out.append(size_t(depth) * 2, ' ');
    out += text;
    out += '\n';
}

std::string Field(const char* name, uint64_t v) { return std::string(name) + " " + Num(v); }
// Gives the code both as text and as hex, so the exact value can be read even where its bytes make
// poor text.
std::string FieldFcc(const char* name, uint32_t v) {
    return std::string(name) + " '" + FccText(v) + "' (" + Hex(v) + ")";
}

// Reads 40 bytes from a, so the caller must have a parsed avih. The order of kNames is the layout:
// name i belongs to the 32-bit word at offset 4 * i.
void DumpAvih(std::string& out, int d, const uint8_t* a) {
    static const char* const kNames[] = {"dwMicroSecPerFrame",
                                         "dwMaxBytesPerSec",
                                         "dwPaddingGranularity",
                                         "dwFlags",
                                         "dwTotalFrames",
                                         "dwInitialFrames",
                                         "dwStreams",
                                         "dwSuggestedBufferSize",
                                         "dwWidth",
                                         "dwHeight"};
    for (int i = 0; i < 10; ++i) {
        const uint32_t v = Le32(a + 4 * i);
        // Word 3, at offset 12, is a set of bits and is shown in hex; the others are plain
        // numbers.
        Line(out, d, i == 3 ? std::string(kNames[i]) + " " + Hex(v) : Field(kNames[i], v));
    }
}

// Reads the header up to byte 55, so s.strh must hold 56 bytes.
void DumpStrh(std::string& out, int d, const StreamHdr& s) {
    const uint8_t* h = s.strh;
    Line(out, d, FieldFcc("fccType", Le32(h)));
    Line(out, d, FieldFcc("fccHandler", Le32(h + 4)));
    Line(out, d,
         "dwFlags " + Hex(Le32(h + 8)) + ", wPriority " + Num(Le16(h + 12)) + ", wLanguage " +
             Num(Le16(h + 14)));
    Line(out, d, Field("dwInitialFrames", Le32(h + 16)));
    char rate[64] = "";
    // A zero dwScale would divide by zero, so the rate text then stays empty. With scale 1001 and
    // rate 30000 it reads "(29.970030 per second)".
    if (s.Scale())
        std::snprintf(rate, sizeof rate, " (%.6f per second)", double(s.Rate()) / s.Scale());
    Line(out, d, "dwScale " + Num(s.Scale()) + ", dwRate " + Num(s.Rate()) + rate);
    Line(out, d, Field("dwStart", Le32(h + 28)));
    Line(out, d, Field("dwLength", s.Length()));
    Line(out, d, Field("dwSuggestedBufferSize", Le32(h + 36)));
    Line(out, d, Field("dwQuality", Le32(h + 40)));
    Line(out, d, Field("dwSampleSize", s.SampleSize()));
    Line(out, d,
         "rcFrame " + Num(int16_t(Le16(h + 48))) + " " + Num(Le16(h + 50)) + " " +
             Num(Le16(h + 52)) + " " + Num(Le16(h + 54)));
}

// The stream type picks the layout and the stored size decides how much of it may be read. A
// format too short for its type, or of another type, ends at the byte count in the last line.
void DumpStrf(std::string& out, int d, const StreamHdr& s) {
    const std::vector<uint8_t>& f = s.strf;
    if (s.Type() == kVids && f.size() >= 40) {
        const uint8_t* b = f.data();
        Line(out, d, "BITMAPINFOHEADER biSize " + Num(Le32(b)));
        // Both are signed: a top-down bitmap has a negative height, so 0xFFFFFE20 must print as
        // -480.
        Line(out, d,
             "biWidth " + std::to_string(int32_t(Le32(b + 4))) + ", biHeight " +
                 std::to_string(int32_t(Le32(b + 8))));
        Line(out, d, "biPlanes " + Num(Le16(b + 12)) + ", biBitCount " + Num(Le16(b + 14)));
        Line(out, d, FieldFcc("biCompression", Le32(b + 16)));
        Line(out, d, Field("biSizeImage", Le32(b + 20)));
        Line(out, d,
             "biXPelsPerMeter " + Num(Le32(b + 24)) + ", biYPelsPerMeter " + Num(Le32(b + 28)));
        Line(out, d, "biClrUsed " + Num(Le32(b + 32)) + ", biClrImportant " + Num(Le32(b + 36)));
        std::string extra;
        // Whole 32-bit words only, at most 16 of them. With 46 bytes the word at 40 is shown and
        // the last two bytes are left out.
        for (size_t i = 40; i + 4 <= f.size() && i < 40 + 64; i += 4)
            extra += " " + Hex(Le32(b + i));
        if (!extra.empty()) Line(out, d, "following words" + extra);
        return;
    }
    if (s.Type() == kAuds && f.size() >= 16) {
        const uint8_t* w = f.data();
        const uint16_t tag = Le16(w);
        Line(out, d, "WAVEFORMATEX wFormatTag " + Hex(tag) + ", nChannels " + Num(Le16(w + 2)));
        Line(out, d,
             "nSamplesPerSec " + Num(Le32(w + 4)) + ", nAvgBytesPerSec " + Num(Le32(w + 8)));
        Line(out, d, "nBlockAlign " + Num(Le16(w + 12)) + ", wBitsPerSample " + Num(Le16(w + 14)));
        // A format of 16 or 17 bytes ends before a whole cbSize, which takes up bytes 16 and 17.
        if (f.size() < 18) return;
        const uint16_t cb = Le16(w + 16);
        Line(out, d, Field("cbSize", cb));
        // cbSize is only what the file declares, so the stored size is tested as well: the last
        // field read here ends at byte 30. An extension that fails either test is shown as raw
        // bytes below.
        if (tag == 0x55 && cb >= 12 && f.size() >= 30) {
            Line(out, d,
                 "wID " + Num(Le16(w + 18)) + ", fdwFlags " + Num(Le32(w + 20)) + ", nBlockSize " +
                     Num(Le16(w + 24)) + ", nFramesPerBlock " + Num(Le16(w + 26)) +
                     ", nCodecDelay " + Num(Le16(w + 28)));
        } else if (tag == 0x11 && cb >= 2 && f.size() >= 20) {
            Line(out, d, Field("wSamplesPerBlock", Le16(w + 18)));
        } else if (cb) {
            std::string ext;
            // Stops at the stored bytes, the declared cbSize or 32 bytes, whichever comes first.
            // With 22 bytes stored and a cbSize of 10, four bytes are shown.
            for (size_t i = 18; i < f.size() && i < 18u + cb && i < 18 + 32; ++i)
                ext += " " + Hex(w[i]);
            Line(out, d, "extension" + ext);
        }
        return;
    }
    Line(out, d, "(" + Num(f.size()) + " bytes, not decoded)");
}

void DumpIndx(std::string& out, int d, const StreamHdr& s) {
    Line(out, d,
         "wLongsPerEntry " + Num(s.indxLongsPerEntry) + ", bIndexSubType " + Num(s.indxSubType) +
             ", bIndexType " + Num(s.indxType));
    Line(out, d,
         "nEntriesInUse " + Num(s.indxEntriesInUse) + ", dwChunkId '" + FccText(s.indxChunkId) +
             "'");
    // The limit counts the entries held in indxEntries, not the nEntriesInUse printed above. With
    // 40 held, 32 are listed and the last line says 8 more.
    const size_t shown = std::min<size_t>(s.indxEntries.size(), 32);
    for (size_t k = 0; k < shown; ++k) {
        const SuperEntry& e = s.indxEntries[k];
        Line(out, d,
             "entry " + Num(k) + ": qwOffset " + Hex(e.offset) + ", dwSize " + Num(e.size) +
                 ", dwDuration " + Num(e.duration));
    }
    if (shown < s.indxEntries.size())
        Line(out, d, "... " + Num(s.indxEntries.size() - shown) + " more entries");
}

// Reads the index again from src. c.pos is the chunk identifier, so the 24-byte index header
// starts at 8 and the entries at 32.
void DumpIx(std::string& out, int d, CSource& src, const ChunkRec& c) {
    uint8_t h[24];
    if (c.size < 24 || !src.ReadAt(c.pos + 8, h, 24)) return;
    const uint32_t n = Le32(h + 4);
    Line(out, d,
         "wLongsPerEntry " + Num(Le16(h)) + ", bIndexSubType " + Num(h[2]) + ", bIndexType " +
             Num(h[3]) + ", nEntriesInUse " + Num(n) + ", dwChunkId '" + FccText(Le32(h + 8)) +
             "', qwBaseOffset " + Hex(Le64(h + 12)));
    // The loop below steps by 8 bytes, which fits only entries of two 32-bit words.
    if (Le16(h) != 2) return;
    // Room for entries by the chunk's own size, which caps a larger nEntriesInUse: a size of 64
    // leaves room for (64 - 24) / 8 = 5. The size test above keeps the subtraction from wrapping.
    const uint64_t room = (c.size - 24) / 8;
    const uint64_t count = std::min<uint64_t>(n, room);
    for (uint64_t k = 0; k < count; ++k) {
        // Jumps to the last entry, so long indexes cost few reads. Ten entries show as 0, 1, 2,
        // "..." and 9; four are shown in full.
        if (k == 3 && count > 4) {
            Line(out, d, "...");
            k = count - 1;
        }
        uint8_t e[8];
        if (!src.ReadAt(c.pos + 32 + 8 * k, e, 8)) return;
        // The key flag shares this word with the size, so it is masked off before the size is
        // printed; a set bit means not key.
        const uint32_t sz = Le32(e + 4);
        Line(out, d,
             "entry " + Num(k) + ": dwOffset " + Num(Le32(e)) + ", dwSize " + Num(sz & ~kIxNotKey) +
                 ((sz & kIxNotKey) ? " (not key)" : " (key)"));
    }
}

void DumpIdx1(std::string& out, int d, CSource& src, const ChunkRec& c) {
    // Each entry takes 16 bytes; a remainder at the end is not counted.
    const uint32_t n = c.size / 16;
    Line(out, d, Num(n) + " entries");
    for (uint32_t k = 0; k < n; ++k) {
        // Twenty entries show as 0 to 3, "..." and 19; up to five are shown in full.
        if (k == 4 && n > 5) {
            Line(out, d, "...");
            k = n - 1;
        }
        uint8_t e[16];
        if (!src.ReadAt(c.pos + 8 + 16 * uint64_t(k), e, 16)) return;
        Line(out, d,
             "entry " + Num(k) + ": '" + FccText(Le32(e)) + "' flags " + Hex(Le32(e + 4)) +
                 ", offset " + Num(Le32(e + 8)) + ", size " + Num(Le32(e + 12)));
    }
}

// Walks the chunks in the order of p.chunks and prints one line each, with decoded fields one
// level deeper. Whatever ParseTree could make of a damaged file is still shown, with the problems
// at the end.
std::string DumpSource(CSource& src) {
    Parsed p;
    CProblems problems(true);
    ParseTree(src, p, problems);
    std::string out;
    // The next entry of p.streams to be matched with a strl list; cur is the stream whose header
    // chunks are being printed.
    size_t strl = 0;
    const StreamHdr* cur = nullptr;
    constexpr uint32_t kShownData = 6;
    uint32_t runShown = 0, runSkipped = 0;
    int runDepth = 0;
    // Ends a run of data chunks. It must run before any other line is added, or the count would
    // appear behind chunks that follow the run. A run of 20 gives six lines and "... 14 more data
    // chunks".
    auto flush = [&]() {
        if (runSkipped) Line(out, runDepth, "... " + Num(runSkipped) + " more data chunks");
        runShown = runSkipped = 0;
    };
    for (const ChunkRec& c : p.chunks) {
        const int d = c.depth;
        if (c.data >= 0) {
            if (runShown < kShownData) {
                ++runShown;
                runDepth = d;
                Line(out, d, FccText(c.id) + " at " + Hex(c.pos) + ", size " + Num(c.size));
            } else {
                ++runSkipped;
            }
            continue;
        }
        flush();
        if (c.isList) {
            std::string text = FccText(c.id) + " '" + FccText(c.listType) + "' at " + Hex(c.pos) +
                               ", size " + Num(c.size);
            if (c.listType == Fcc("strl")) {
                // The bound is tested before the entry is read. A strl list without a matching
                // parsed stream clears cur, so its chunks are listed but not decoded with the
                // previous stream's headers.
                const bool parsed = strl < p.streams.size() && c.pos == p.streams[strl].strlPos;
                if (parsed) text += ": stream " + Num(strl);
                cur = parsed ? &p.streams[strl++] : nullptr;
            }
            Line(out, d, text);
            continue;
        }
        Line(out, d, FccText(c.id) + " at " + Hex(c.pos) + ", size " + Num(c.size));
        // Here and below, the position must match as well as the identifier: the decoded fields
        // belong to the one chunk they were parsed from, and a duplicate elsewhere gets only its
        // header line.
        if (c.id == Fcc("avih") && c.pos == p.avihPos && p.hasAvih) {
            DumpAvih(out, d + 1, p.avih);
        } else if (cur && c.id == Fcc("strh") && c.pos == cur->strhPos) {
            DumpStrh(out, d + 1, *cur);
        } else if (cur && c.id == Fcc("strf") && c.pos == cur->strfPos) {
            DumpStrf(out, d + 1, *cur);
        } else if (cur && c.id == Fcc("strn") && c.pos == cur->strnPos) {
            Line(out, d + 1, "name \"" + cur->Name() + "\"");
        } else if (cur && c.id == Fcc("indx") && c.pos == cur->indxPos) {
            DumpIndx(out, d + 1, *cur);
        } else if (c.id == Fcc("dmlh") && c.pos == p.dmlhPos) {
            Line(out, d + 1, Field("dwTotalFrames", p.dmlhFrames));
        } else if (!p.ix.empty() &&
                   std::binary_search(p.ix.begin(), p.ix.end(), size_t(&c - p.chunks.data()))) {
            DumpIx(out, d + 1, src, c);
        } else if (!p.idx1.empty() && size_t(&c - p.chunks.data()) == p.idx1[0]) {
            DumpIdx1(out, d + 1, src, c);
        }
    }
    // The last chunks may be data, with nothing behind them to end the run.
    flush();
    for (const std::string& s : problems.Take()) out += "problem: " + s + "\n";
    return out;
}

}  // namespace

std::string Dump(const std::string& path) {
    CSource src;
    // A failed open comes back as the text itself, so a caller cannot tell it from a dump except
    // by reading it.
    if (!src.OpenFile(path)) return "cannot open '" + path + "' as a regular file\n";
    return DumpSource(src);
}

// The result is a string of its own, so data has to stay valid only until the call returns.
std::string DumpMemory(const uint8_t* data, size_t size) {
    CSource src;
    src.OpenMemory(data, size);
    return DumpSource(src);
}

}  // namespace vore_inspect
