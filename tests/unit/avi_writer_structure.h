// Reads back the OpenDML layout of a written file and checks that its indexes agree with its
// chunks: every RIFF segment, its movi data chunks, its standard indexes, the super-index
// entries in the header and the legacy idx1 of the last segment.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/RiffReader.h"

// One RIFF chunk of the file. Chunk positions are absolute in the file, and ReadAvi subtracts movi
// from them to get the relative offsets that idx1 stores.
struct AviSegment {
    RiffReader::Chunk riff;
    uint64_t movi = 0;                       // position of the "movi" list type
    std::vector<RiffReader::Chunk> data;     // data chunks in order
    std::vector<RiffReader::Chunk> indexes;  // ix00/ix01 at the end of the movi list
};

// Locates one standard index: offset is the file position of that index chunk's header, and size
// counts the 8 header bytes as well as the payload.
struct SuperIndexEntry {
    uint64_t offset;
    uint32_t size, duration;
};

// One strl list of the header. chunkId comes from the indx chunk and is the key that ties the
// stream to its data chunks and standard indexes in every segment.
struct AviStream {
    std::string chunkId;  // "00dc", "01wb" or "00wb"
    uint32_t entriesInUse = 0;
    std::vector<SuperIndexEntry> entries;  // all 256
    uint32_t length = 0;                   // strh dwLength
};

struct AviLayout {
    std::vector<AviSegment> segments;
    std::vector<AviStream> streams;
    std::vector<std::vector<uint32_t>> idx1;  // id, flags, offset, length
    uint32_t totalFrames = 0;                 // avih
    uint32_t dmlhFrames = 0;
};

// Works in three passes: collect the segments, read the header of the first RIFF, then check the
// indexes against the collected chunks. Results are appended to `out`, so pass a fresh AviLayout
// for each file; after a failure it holds only what was read up to that point.
inline ::testing::AssertionResult ReadAvi(const RiffReader& r, AviLayout& out) {
    using Chunk = RiffReader::Chunk;
    auto fail = [](const std::string& what) { return ::testing::AssertionFailure() << what; };
    const auto top = r.TopLevel();
    if (top.empty()) return fail("no chunk");
    for (size_t i = 0; i < top.size(); ++i) {
        const Chunk& riff = top[i];
        if (riff.id != "RIFF" || riff.listType != (i == 0 ? "AVI " : "AVIX")) {
            return fail("chunk " + std::to_string(i) + " is " + riff.id + "/" + riff.listType);
        }
        if (riff.End() > r.Size()) return fail("RIFF " + std::to_string(i) + " runs past the file");
        AviSegment seg;
        seg.riff = riff;
        const auto children = r.Children(riff);
        bool haveMovi = false, haveIdx1 = false;
        for (const Chunk& c : children) {
            if (c.id == "LIST" && c.listType == "movi") {
                haveMovi = true;
                seg.movi = c.Payload();
                for (const Chunk& d : r.Children(c)) {
                    // Anything in movi whose id does not start with "ix" counts as data. Once one
                    // index has been seen, a further data chunk is an error, so the indexes must
                    // close the list.
                    if (d.id.rfind("ix", 0) == 0) {
                        seg.indexes.push_back(d);
                    } else if (!seg.indexes.empty()) {
                        return fail("data chunk behind a standard index");
                    } else {
                        seg.data.push_back(d);
                    }
                }
                // The last child must end exactly where the list ends; an empty movi list passes.
                if (r.Children(c).empty() ? false : r.Children(c).back().End() != c.End()) {
                    return fail("movi children do not fill the list");
                }
            } else if (c.id == "idx1") {
                if (i + 1 != top.size()) return fail("idx1 outside the last RIFF");
                haveIdx1 = true;
                for (uint64_t at = c.Payload(); at < c.Payload() + c.size; at += 16) {
                    out.idx1.push_back({r.U32(at), r.U32(at + 4), r.U32(at + 8), r.U32(at + 12)});
                }
            }
        }
        if (!haveMovi) return fail("RIFF without movi");
        if (i + 1 == top.size() && !haveIdx1) return fail("no idx1 in the last RIFF");
        out.segments.push_back(seg);
    }
    if (top.back().End() != r.Size()) return fail("bytes behind the last RIFF");

    // Header: streams, super indexes, totals.
    const Chunk hdrl = r.Child(top[0], "LIST", "hdrl");
    // Relies on avih being the first child of hdrl: 4 bytes of list type, 8 of chunk header, then
    // dwTotalFrames 16 bytes into the structure.
    out.totalFrames = r.U32(hdrl.Payload() + 4 + 8 + 16);
    for (const Chunk& strl : r.Children(hdrl)) {
        // dmlh is read as the first child of odml, with the frame count as its first field.
        // Without an odml list dmlhFrames keeps its initial 0.
        if (strl.listType == "odml") out.dmlhFrames = r.U32(strl.Payload() + 4 + 8);
        if (strl.listType != "strl") continue;
        const Chunk strh = r.Child(strl, "strh");
        const Chunk indx = r.Child(strl, "indx");
        // A 24-byte header and 256 entries of 16 bytes: 24 + 4096 = 4120. The entry loop below
        // depends on this size.
        if (indx.size != 4120) return fail("indx size");
        AviStream s;
        s.length = r.U32(strh.Payload() + 32);
        s.entriesInUse = r.U32(indx.Payload() + 4);
        s.chunkId = r.Tag(indx.Payload() + 8);
        for (int k = 0; k < 256; ++k) {
            const uint64_t e = indx.Payload() + 24 + 16 * k;
            s.entries.push_back({r.U64(e), r.U32(e + 8), r.U32(e + 12)});
        }
        out.streams.push_back(s);
    }

    // Standard indexes agree with the chunks; each super index lists its stream's standard
    // indexes in segment order, packed from entry 0 (a segment without chunks of the stream has
    // no entry), and nothing behind them.
    std::vector<std::vector<uint32_t>> all;
    // Per stream, the next super-index slot to compare. It advances only for segments that hold
    // chunks of the stream, so at the end it is the expected nEntriesInUse.
    std::vector<uint32_t> listed(out.streams.size(), 0);
    for (size_t k = 0; k < out.segments.size(); ++k) {
        const AviSegment& seg = out.segments[k];
        for (const Chunk& d : seg.data) {
            // idx1 counts from the movi list type to the chunk header, so the first data chunk of
            // a segment is at offset 4.
            all.push_back({0, 0, uint32_t(d.offset - seg.movi), d.size});
            // Packs the id with its first character in the lowest byte, as a little-endian read of
            // the file gives it: "00dc" becomes 0x63643030.
            for (int b = 0; b < 4; ++b) all.back()[0] |= uint32_t(uint8_t(d.id[b])) << (8 * b);
        }
        for (size_t si = 0; si < out.streams.size(); ++si) {
            const AviStream& s = out.streams[si];
            std::vector<Chunk> mine;
            for (const Chunk& d : seg.data) {
                if (d.id == s.chunkId) mine.push_back(d);
            }
            const Chunk* ix = nullptr;
            for (const Chunk& c : seg.indexes) {
                // Matched by the chunk id stored in the index header, not by the ix name of the
                // chunk itself.
                if (r.Tag(c.Payload() + 8) == s.chunkId) ix = &c;
            }
            std::ostringstream where;
            where << "segment " << k + 1 << " stream " << s.chunkId << ": ";
            if (mine.empty()) {
                if (ix) return fail(where.str() + "index without chunks");
                continue;
            }
            if (!ix) return fail(where.str() + "no standard index");
            if (listed[si] >= s.entries.size()) return fail(where.str() + "no super-index room");
            const SuperIndexEntry& e = s.entries[listed[si]++];
            const uint32_t n = r.U32(ix->Payload() + 4);
            // Two 32-bit words per entry, sub-type 0, type 1 (index of chunks), and a size with no
            // spare entries: 3 chunks need 24 + 8 * 3 = 48 bytes. The base offset must be this
            // segment's movi position, since the entries below are resolved against it.
            if (r.U16(ix->Payload()) != 2 || r.U8(ix->Payload() + 2) != 0 ||
                r.U8(ix->Payload() + 3) != 1 || n != mine.size() || ix->size != 24 + 8 * n ||
                r.U64(ix->Payload() + 12) != seg.movi || r.U32(ix->Payload() + 20) != 0) {
                return fail(where.str() + "standard index header");
            }
            for (uint32_t j = 0; j < n; ++j) {
                const uint64_t at = ix->Payload() + 24 + 8 * j;
                // Unlike idx1, these offsets point at the payload behind the 8-byte chunk header:
                // 12 rather than 4 for the first chunk. The top bit of the size word flags a frame
                // that is not a key frame, so it is masked off before comparing.
                if (seg.movi + r.U32(at) != mine[j].Payload() ||
                    (r.U32(at + 4) & 0x7FFFFFFF) != mine[j].size) {
                    return fail(where.str() + "entry " + std::to_string(j));
                }
            }
            if (e.offset != ix->offset || e.size != ix->size + 8) {
                return fail(where.str() + "super-index entry");
            }
            // A video chunk is one frame, so the duration equals the chunk count. Audio durations
            // are not tied to the number of chunks and are left to the tests.
            if (s.chunkId == "00dc" && e.duration != n) return fail(where.str() + "duration");
        }
    }
    for (size_t si = 0; si < out.streams.size(); ++si) {
        const AviStream& s = out.streams[si];
        if (s.entriesInUse != listed[si]) return fail("nEntriesInUse of " + s.chunkId);
        for (size_t k = listed[si]; k < s.entries.size(); ++k) {
            const SuperIndexEntry& e = s.entries[k];
            if (e.offset || e.size || e.duration) {
                return fail("super index of " + s.chunkId + ": entry " + std::to_string(k) +
                            " behind nEntriesInUse not zero");
            }
        }
    }
    // idx1: every chunk of the file, flags aside.
    if (out.idx1.size() > all.size()) return fail("idx1 longer than the chunk list");
    // Compared by position, starting from the first chunk of the first segment; each offset is
    // relative to the movi list of its own segment.
    for (size_t i = 0; i < out.idx1.size(); ++i) {
        const auto& e = out.idx1[i];
        if (e[0] != all[i][0] || e[2] != all[i][2] || e[3] != all[i][3]) {
            return fail("idx1 entry " + std::to_string(i));
        }
    }
    return ::testing::AssertionSuccess();
}
