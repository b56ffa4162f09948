// The consistency check: every index entry against the chunk it names, every count and length
// against the chunks, the headers against what the streams hold.
#include "InspectCheck.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "Platform.h"

namespace vore_inspect {
namespace detail {

namespace {

// Standard index entries take 8 bytes and idx1 entries 16, so a block buffer stays within 32 or 64
// KiB however many entries an index claims.
constexpr size_t kEntryBlock = 4096;  // index entries read per block

// divided by the sample size); the compressed codecs count chunks. Writers that give a sample
// size for compressed audio count bytes / dwSampleSize instead; both are accepted.
struct Units {
    uint64_t chunks = 0;
    uint64_t bytes = 0;
    // Summed from the whole frames of each chunk, not from the byte total: two chunks of 6 bytes
    // with a frame size of 4 give 2, not 3.
    uint64_t sampleFrames = 0;
};

// The strh sample size goes before the strf block align. The result can be 0 when both are, so
// callers test it before they divide.
uint32_t PcmFrameSize(const StreamHdr& s) {
    return s.SampleSize() ? s.SampleSize() : s.BlockAlign();
}

void AddUnits(const StreamHdr* s, Units& u, uint32_t len) {
    ++u.chunks;
    u.bytes += len;
    if (s) {
        const uint32_t fs = PcmFrameSize(*s);
        if (fs) u.sampleFrames += len / fs;
    }
}

// Format tag 1 is WAVE_FORMAT_PCM. A PCM stream without a usable frame size is counted in chunks
// instead.
bool IsPcm(const StreamHdr& s) { return s.FormatTag() == 1 && PcmFrameSize(s) != 0; }

// The count that messages give as the expected one. UnitsMatch may accept other values beside it,
// so a value that differs from this one is not yet a problem.
uint64_t PrimaryUnits(const StreamHdr* s, const Units& u) {
    if (s && s->Type() == kAuds && IsPcm(*s)) return u.sampleFrames;
    return u.chunks;
}

// Beside the primary count, audio with a sample size may give its bytes divided by that size,
// rounded down or up: 10 bytes at a sample size of 4 pass as 2 or as 3. Without a stream header,
// or with a sample size of 0, the primary count must match exactly.
bool UnitsMatch(const StreamHdr* s, const Units& u, uint64_t value) {
    if (value == PrimaryUnits(s, u)) return true;
    if (!s || s->Type() != kAuds || s->SampleSize() == 0) return false;
    const uint64_t ss = s->SampleSize();
    return value == u.bytes / ss || value == (u.bytes + ss - 1) / ss;
}

// Names the unit of the number PrimaryUnits returns, so its PCM test has to stay the same as the
// one there, or a message would give sample frames as chunks.
std::string UnitsText(const StreamHdr* s, const Units& u) {
    if (s && s->Type() == kAuds && IsPcm(*s))
        return "sample frames in " + Num(u.chunks) + " chunks of " + Num(u.bytes) + " bytes";
    if (s && s->Type() == kVids) return "video chunks";
    return "chunks";
}

// What is known of one standard index chunk. CheckStandardIndex fills in the units and the valid
// mark; CheckIndexCoverage and CheckSuperIndexes then judge the streams and the super index
// entries by them.
struct IxInfo {
    size_t chunk;
    uint32_t stream;
    bool valid = false;  // header readable and of the standard-index kind
    uint32_t entries = 0;
    Units units;
    // How many super index entries name this index: 0 after all of them are read means that it is
    // listed nowhere, more than 1 that it is listed twice.
    uint32_t referenced = 0;
};

// Runs the checks over one parsed file. It keeps references, so the source, the parsed tree and
// the problem list must outlive it. It also writes to the tree: the index checks leave their
// counts and key marks in the data chunks, so a second run over the same tree would report chunks
// as already listed.
class CChecker {
  public:
    CChecker(CSource& src, Parsed& p, CProblems& pr) : m_src(src), m_p(p), m_pr(pr) {}
    // False when the header is too broken for the rest of the checks.
    bool Run();

  private:
    // A chunk identifier can carry any two-digit stream number, whatever the number of strl lists,
    // so the null returned for an unknown stream must be handled by callers.
    const StreamHdr* Stream(uint32_t n) const {
        return n < m_p.streams.size() ? &m_p.streams[n] : nullptr;
    }
    std::string ChunkAt(size_t chunk) const {
        return "chunk '" + FccText(m_p.chunks[chunk].id) + "' at " + Hex(m_p.chunks[chunk].pos);
    }
    bool CheckHeader();
    void CheckDataIds();
    void CheckStandardIndex(IxInfo& ix);
    void CheckSuperIndexes();
    void CheckIndexCoverage();
    void CheckIdx1();
    void CheckKeyFlags();
    void CheckCounts();

    CSource& m_src;
    Parsed& m_p;
    CProblems& m_pr;
    // In the order of m_p.ix, which has to be by rising file position: CheckSuperIndexes looks
    // entries up in it by binary search.
    std::vector<IxInfo> m_ix;
};

// The order matters. CheckStandardIndex sets the valid marks, units and chunk counts that the
// coverage and super index checks read, and CheckKeyFlags compares marks that CheckStandardIndex
// and CheckIdx1 must both have left. False means that the header stopped the run before any index
// was looked at.
bool CChecker::Run() {
    if (m_p.segments.empty()) return false;
    if (!CheckHeader()) return false;
    CheckDataIds();
    m_ix.reserve(m_p.ix.size());
    for (size_t c : m_p.ix) {
        const uint32_t id = m_p.chunks[c].id;
        IxInfo info;
        info.chunk = c;
        // The identifier is held with its first character in the low byte, so the digits are the
        // two high bytes: 'ix12' gives 1 * 10 + 2 = 12. Both must be digits for the number to mean
        // anything.
        info.stream = uint32_t(uint8_t(id >> 16) - '0') * 10 + uint32_t(uint8_t(id >> 24) - '0');
        m_ix.push_back(info);
    }
    for (IxInfo& ix : m_ix) CheckStandardIndex(ix);
    CheckIndexCoverage();
    CheckSuperIndexes();
    CheckIdx1();
    CheckKeyFlags();
    CheckCounts();
    return true;
}

// Two faults found here end the whole check: a first segment that is not 'AVI ', and no hdrl list
// at all. The others are reported and the checks go on with what was parsed.
bool CChecker::CheckHeader() {
    const Segment& first = m_p.segments[0];
    if (first.type != Fcc("AVI ")) {
        m_pr.Add("header", 8, "RIFF type: expected 'AVI ', found '" + FccText(first.type) + "'");
        return false;
    }
    for (size_t k = 1; k < m_p.segments.size(); ++k) {
        if (m_p.segments[k].type != Fcc("AVIX")) {
            m_pr.Add("header", m_p.segments[k].riffPos + 8,
                     "RIFF type of segment " + Num(k + 1) + ": expected 'AVIX', found '" +
                         FccText(m_p.segments[k].type) + "'");
        }
    }
    if (m_p.hdrlLists != 1) {
        m_pr.Add("header", 12, "hdrl lists: expected one LIST 'hdrl', found " + Num(m_p.hdrlLists));
        if (m_p.hdrlLists == 0) return false;
    }
    // The tests are chained so that dwStreams, at offset 24, is compared only when the chunk has
    // its full 56 bytes; a short avih is reported for its size alone.
    if (!m_p.hasAvih) {
        m_pr.Add("header", 12, "main header: expected an avih chunk in hdrl, found none");
    } else if (m_p.avihSize < 56) {
        m_pr.Add("header", m_p.avihPos, "avih size: expected 56, found " + Num(m_p.avihSize));
    } else if (Le32(m_p.avih + 24) != m_p.streams.size()) {
        m_pr.Add("header", m_p.avihPos + 8 + 24,
                 "avih dwStreams: expected " + Num(m_p.streams.size()) + " (strl lists), found " +
                     Num(Le32(m_p.avih + 24)));
    }
    bool anyIndx = false;
    for (size_t n = 0; n < m_p.streams.size(); ++n) {
        const StreamHdr& s = m_p.streams[n];
        const std::string which = "stream " + Num(n);
        // Noted before the loop can skip a broken stream, so that a super index in a strl without
        // strh still calls for the OpenDML header below.
        anyIndx = anyIndx || s.hasIndx;
        if (!s.hasStrh) {
            m_pr.Add("header", s.strlPos,
                     which + ": expected a strh chunk in its strl, found none");
            // Without strh the stream's type is unknown, so there is nothing to judge its format
            // by.
            continue;
        }
        if (s.strhSize < 48) {
            m_pr.Add("header", s.strhPos,
                     which + " strh size: expected at least 48, found " + Num(s.strhSize));
        }
        if (!s.hasStrf) {
            m_pr.Add("header", s.strlPos,
                     which + ": expected a strf chunk in its strl, found none");
            continue;
        }
        if (s.Type() == kVids) {
            // Both the size the chunk declares and the bytes held in memory are tested, as biSize
            // is read from the latter. biSize itself may exceed 40, but not the chunk.
            if (s.strfSize < 40 || s.strf.size() < 40) {
                m_pr.Add("header", s.strfPos,
                         which + " strf: expected a BITMAPINFOHEADER of 40 bytes, found " +
                             Num(s.strfSize) + " bytes");
            } else if (Le32(s.strf.data()) < 40 || Le32(s.strf.data()) > s.strfSize) {
                m_pr.Add("header", s.strfPos + 8,
                         which + " biSize: expected 40 to " + Num(s.strfSize) + ", found " +
                             Num(Le32(s.strf.data())));
            }
        } else if (s.Type() == kAuds) {
            // cbSize sits at offset 16 and ends the 18-byte WAVEFORMATEX, so formats of 16 or 17
            // bytes, which have no such field, pass without it. From 18 on, the extra bytes must
            // fit the chunk: a strf of 30 bytes allows a cbSize of up to 12.
            if (s.strfSize < 16 || s.strf.size() < 16) {
                m_pr.Add("header", s.strfPos,
                         which + " strf: expected a WAVEFORMATEX of at least 16 bytes, found " +
                             Num(s.strfSize) + " bytes");
            } else if (s.strfSize >= 18 && s.strf.size() >= 18 &&
                       18u + Le16(s.strf.data() + 16) > s.strfSize) {
                m_pr.Add("header", s.strfPos + 8 + 16,
                         which + " cbSize: expected at most " + Num(s.strfSize - 18) +
                             " (the bytes behind WAVEFORMATEX), found " +
                             Num(Le16(s.strf.data() + 16)));
            }
        }
    }
    for (size_t k = 0; k < m_p.segments.size(); ++k) {
        if (m_p.segments[k].moviLists == 0) {
            m_pr.Add("header", m_p.segments[k].riffPos,
                     "RIFF segment " + Num(k + 1) + ": expected a LIST 'movi', found none");
        }
    }
    // A file with one segment and no super index may do without the dmlh chunk; one that has it
    // must give it room for the 4-byte frame count, which CheckCounts compares later.
    if ((m_p.segments.size() > 1 || anyIndx) && !m_p.hasDmlh) {
        m_pr.Add("header", 12,
                 "OpenDML header: expected LIST 'odml' with a dmlh chunk in a file with super "
                 "indexes or AVIX segments, found none");
    } else if (m_p.hasDmlh && m_p.dmlhSize < 4) {
        m_pr.Add("header", m_p.dmlhPos,
                 "dmlh size: expected at least 4, found " + Num(m_p.dmlhSize));
    }
    return true;
}

// Checks that a chunk's two digits name an existing stream and that its two letters fit the
// stream's type. Streams that are neither video nor audio may use any letters.
void CChecker::CheckDataIds() {
    for (const DataChunk& d : m_p.data) {
        const StreamHdr* s = Stream(d.stream);
        const uint32_t id = m_p.chunks[d.chunk].id;
        const uint64_t pos = m_p.chunks[d.chunk].pos;
        if (!s) {
            m_pr.Add("chunk id", pos,
                     "chunk '" + FccText(id) + "': expected a stream number below " +
                         Num(m_p.streams.size()) + " (strl lists), found " + Num(d.stream));
            continue;
        }
        const uint16_t l = Letters(id);
        // Letters holds the first letter in its low byte, hence the shift of 'c' in the 'pc' of
        // palette changes. Video thus accepts dc, db and pc, though the message names just the
        // usual dc.
        if (s->Type() == kVids && l != kDc && l != kDb && l != uint16_t('p' | 'c' << 8)) {
            m_pr.Add("chunk id", pos,
                     "chunk '" + FccText(id) + "' of video stream " + Num(d.stream) +
                         ": expected '" + TwoDigits(d.stream) + "dc'");
        } else if (s->Type() == kAuds && l != kWb) {
            m_pr.Add("chunk id", pos,
                     "chunk '" + FccText(id) + "' of audio stream " + Num(d.stream) +
                         ": expected '" + TwoDigits(d.stream) + "wb'");
        }
    }
}

// Reads one standard index and checks its entries against the parsed chunks, leaving a count and a
// key mark in those it lists correctly. Each early return before the valid mark is set leaves the
// index out of the coverage and duration checks, so a broken header does not set off a row of
// follow-up problems.
void CChecker::CheckStandardIndex(IxInfo& ix) {
    const ChunkRec& c = m_p.chunks[ix.chunk];
    const std::string kind = FccText(c.id);
    uint8_t h[24];
    if (c.size < 24 || !m_src.ReadAt(c.pos + 8, h, 24)) {
        m_pr.Add(kind, c.pos,
                 "size: expected at least 24 (the index header), found " + Num(c.size));
        return;
    }
    // The 24 header bytes hold wLongsPerEntry, the two type bytes, nEntriesInUse, dwChunkId, the
    // 64-bit qwBaseOffset and 4 reserved bytes. With the 8 bytes of the chunk header, the first
    // entry lies 32 bytes behind the chunk's start.
    const uint16_t longs = Le16(h);
    const uint8_t subType = h[2], type = h[3];
    uint32_t n = Le32(h + 4);
    const uint32_t chunkId = Le32(h + 8);
    const uint64_t base = Le64(h + 12);
    const StreamHdr* s = Stream(ix.stream);
    if (!s) {
        m_pr.Add(kind, c.pos,
                 "stream number: expected one below " + Num(m_p.streams.size()) + ", found " +
                     Num(ix.stream));
        return;
    }
    // Two longs make the 8-byte entries that the loop below steps through. Any other layout would
    // be misread, so the index is given up here.
    if (longs != 2 || type != kIndexOfChunks || subType != 0) {
        m_pr.Add(kind, c.pos + 8,
                 "wLongsPerEntry / bIndexSubType / bIndexType: expected 2 / 0 / 1 (an index of "
                 "chunks), found " +
                     Num(longs) + " / " + Num(subType) + " / " + Num(type));
        return;
    }
    uint32_t idStream = 0;
    const bool idDigits = IsDigitPair(chunkId, idStream);
    // The digits in dwChunkId must name the same stream as the index chunk's own identifier, and
    // its letters must be those of that stream's payload.
    if (!idDigits || idStream != ix.stream || !IsPayload(s, chunkId)) {
        m_pr.Add(kind, c.pos + 8 + 8,
                 "dwChunkId: expected '" + TwoDigits(ix.stream) +
                     (s->Type() == kAuds ? "wb" : "dc") + "', found '" + FccText(chunkId) + "'");
        return;
    }
    // The product is taken in 64 bits, as 8 times a 32-bit count can overflow. A count too large
    // is reported, then cut to the room there is: 40 bytes with 5 entries claimed leave (40 - 24)
    // / 8 = 2 to check.
    if (24 + 8 * uint64_t(n) > c.size) {
        m_pr.Add(kind, c.pos + 8 + 4,
                 "nEntriesInUse: expected at most " + Num((c.size - 24) / 8) +
                     " (room in the chunk), found " + Num(n));
        n = (c.size - 24) / 8;
    }
    // Set before the entries are read: an entry found wrong below is reported by itself and does
    // not make the index invalid.
    ix.valid = true;
    ix.entries = n;
    std::vector<uint8_t> buf;
    for (uint32_t first = 0; first < n; first += kEntryBlock) {
        const uint32_t count = std::min<uint32_t>(kEntryBlock, n - first);
        buf.resize(size_t(count) * 8);
        if (!m_src.ReadAt(c.pos + 32 + 8 * uint64_t(first), buf.data(), buf.size())) return;
        for (uint32_t j = 0; j < count; ++j) {
            const uint32_t k = first + j;
            const uint32_t off = Le32(buf.data() + 8 * j), sizeField = Le32(buf.data() + 8 * j + 4);
            // The size field carries the not-a-key-frame flag beside the length, so the flag has
            // to be masked off before the length is counted or compared.
            const uint32_t len = sizeField & ~kIxNotKey;
            // Counted before the entry is checked, so that the super index's dwDuration is later
            // judged by what this index lists, even where an entry points at the wrong place.
            AddUnits(s, ix.units, len);
            const uint64_t at = c.pos + 32 + 8 * uint64_t(k);
            const std::string entry = "entry " + Num(k);
            // dwOffset leads to the chunk's data, 8 bytes behind its header. A smaller value would
            // put the header before the base, and the second test keeps base + off from wrapping
            // around.
            if (off < 8 || base > UINT64_MAX - off) {
                m_pr.Add(kind, at,
                         entry +
                             " dwOffset: expected the position of a chunk's data (at least "
                             "8), found " +
                             Num(off));
                continue;
            }
            // Back from the data to the chunk header, which is the position chunks are looked up
            // by: base 0x1000 and offset 0x20 give 0x1018.
            const uint64_t target = base + off - 8;
            const long ci = FindChunk(m_p, target);
            if (ci < 0) {
                m_pr.Add(kind, at,
                         entry + " (qwBaseOffset " + Hex(base) + " + dwOffset " + Num(off) +
                             "): expected chunk '" + FccText(chunkId) + "' at " + Hex(target) +
                             ", found no chunk there");
                continue;
            }
            const ChunkRec& t = m_p.chunks[size_t(ci)];
            // A negative data index marks a chunk that is not stream data. It must be ruled out
            // here, since the index is used to reach m_p.data below.
            if (t.id != chunkId || t.data < 0) {
                m_pr.Add(kind, at,
                         entry + " points at " + ChunkAt(size_t(ci)) + ": expected chunk '" +
                             FccText(chunkId) + "'");
                continue;
            }
            if (t.size != len) {
                m_pr.Add(kind, at,
                         entry + " dwSize for " + ChunkAt(size_t(ci)) + ": expected " +
                             Num(t.size) + " (the chunk's size), found " + Num(len));
                continue;
            }
            DataChunk& d = m_p.data[size_t(t.data)];
            // A second listing is reported but still recorded, and its key flag replaces the
            // earlier one. The count stops at 255, as a wrap to 0 would make the chunk look
            // unlisted to the later checks.
            if (d.ixCount) {
                m_pr.Add(kind, at,
                         entry + ": " + ChunkAt(size_t(ci)) +
                             " is already listed by a standard index: expected each chunk once");
            }
            if (d.ixCount < 255) ++d.ixCount;
            d.ixKey = (sizeField & kIxNotKey) == 0;
        }
    }
}

// Works from both sides: first the entries of each stream's super index are matched with the
// standard indexes they name, then the standard indexes that no entry named are reported. A super
// index with a bad header is skipped, so the indexes of its stream turn up in the second part as
// well.
void CChecker::CheckSuperIndexes() {
    for (size_t n = 0; n < m_p.streams.size(); ++n) {
        const StreamHdr& s = m_p.streams[n];
        if (!s.hasIndx) continue;
        const std::string kind = "super index";
        const std::string which = "stream " + Num(n) + " indx";
        if (s.indxSize < 24) {
            m_pr.Add(kind, s.indxPos,
                     which + " size: expected at least 24, found " + Num(s.indxSize));
            continue;
        }
        // Four longs make a 16-byte entry: a 64-bit qwOffset, dwSize and dwDuration, which is why
        // the messages below point at + 8 and + 12 within the entry.
        if (s.indxLongsPerEntry != 4 || s.indxType != kIndexOfIndexes || s.indxSubType != 0) {
            m_pr.Add(kind, s.indxPos + 8,
                     which +
                         " wLongsPerEntry / bIndexSubType / bIndexType: expected 4 / 0 / 0 (an "
                         "index of indexes), found " +
                         Num(s.indxLongsPerEntry) + " / " + Num(s.indxSubType) + " / " +
                         Num(s.indxType));
            continue;
        }
        uint32_t idStream = 0;
        if (!IsDigitPair(s.indxChunkId, idStream) || idStream != n ||
            !IsPayload(&s, s.indxChunkId)) {
            m_pr.Add(kind, s.indxPos + 16,
                     which + " dwChunkId: expected '" + TwoDigits(uint32_t(n)) +
                         (s.Type() == kAuds ? "wb" : "dc") + "', found '" + FccText(s.indxChunkId) +
                         "'");
            continue;
        }
        // A chunk of 56 bytes has room for (56 - 24) / 16 = 2 entries. A larger count is reported,
        // while the loop below goes by the entries that were parsed.
        const uint64_t room = (s.indxSize - 24) / 16;
        if (s.indxEntriesInUse > room) {
            m_pr.Add(kind, s.indxPos + 12,
                     which + " nEntriesInUse: expected at most " + Num(room) +
                         " (room in the chunk), found " + Num(s.indxEntriesInUse));
        }
        const std::string ixName = "ix" + TwoDigits(uint32_t(n));
        for (size_t k = 0; k < s.indxEntries.size(); ++k) {
            const SuperEntry& e = s.indxEntries[k];
            const uint64_t at = s.indxPos + 32 + 16 * uint64_t(k);
            const std::string entry = which + " entry " + Num(k);
            if (e.offset == 0 && e.size == 0 && e.duration == 0) {
                // Readers take every entry counted by nEntriesInUse for a standard index and do
                // not skip an empty one: what the stream holds behind it is lost to them.
                m_pr.Add(kind, at,
                         entry + " is empty: expected every entry counted by nEntriesInUse " +
                             Num(s.indxEntriesInUse) + " to name a standard index");
                continue;
            }
            auto it = std::lower_bound(
                m_ix.begin(), m_ix.end(), e.offset,
                [&](const IxInfo& a, uint64_t v) { return m_p.chunks[a.chunk].pos < v; });
            // The search gives the first index at or behind the offset, so the position must still
            // be compared for equality. FindChunk then serves the message alone, to tell what lies
            // there instead.
            if (it == m_ix.end() || m_p.chunks[it->chunk].pos != e.offset) {
                const long ci = FindChunk(m_p, e.offset);
                m_pr.Add(kind, at,
                         entry + " qwOffset " + Hex(e.offset) + ": expected a standard index '" +
                             ixName + "' there, found " +
                             (ci < 0 ? std::string("no chunk")
                                     : "chunk '" + FccText(m_p.chunks[size_t(ci)].id) + "'"));
                continue;
            }
            IxInfo& ix = *it;
            const ChunkRec& c = m_p.chunks[ix.chunk];
            // Skipped before it is counted as referenced, so an index listed under the wrong
            // stream is also reported below as missing from its own.
            if (ix.stream != n) {
                m_pr.Add(kind, at,
                         entry + " qwOffset " + Hex(e.offset) + ": expected '" + ixName +
                             "', found '" + FccText(c.id) + "'");
                continue;
            }
            // The count is read before it is raised: the first reference sees 0 and passes, a
            // later one is reported.
            if (ix.referenced++) {
                m_pr.Add(kind, at,
                         entry + ": " + ixName + " at " + Hex(c.pos) +
                             " is already listed: expected each standard index once");
            }
            // dwSize includes the 8 bytes of the chunk header, so an index chunk of size 56 must
            // be listed with 64. The sum is made in 64 bits so that it cannot wrap.
            if (uint64_t(e.size) != uint64_t(c.size) + 8) {
                m_pr.Add(kind, at + 8,
                         entry + " dwSize: expected " + Num(uint64_t(c.size) + 8) + " (" + ixName +
                             " at " + Hex(c.pos) + " with its header), found " + Num(e.size));
            }
            if (ix.valid && !UnitsMatch(&s, ix.units, e.duration)) {
                m_pr.Add(kind, at + 12,
                         entry + " dwDuration: expected " + Num(PrimaryUnits(&s, ix.units)) + " (" +
                             UnitsText(&s, ix.units) + " in " + ixName + " at " + Hex(c.pos) +
                             "), found " + Num(e.duration));
            }
        }
    }
    for (const IxInfo& ix : m_ix) {
        const StreamHdr* s = Stream(ix.stream);
        // An index with an unknown stream number was already reported by CheckStandardIndex.
        if (!s || ix.referenced) continue;
        const ChunkRec& c = m_p.chunks[ix.chunk];
        if (s->hasIndx) {
            m_pr.Add("super index", c.pos,
                     "'" + FccText(c.id) + "' of stream " + Num(ix.stream) +
                         ": expected it listed in the stream's super index (nEntriesInUse " +
                         Num(s->indxEntriesInUse) + "), found no entry");
        } else {
            m_pr.Add("super index", c.pos,
                     "'" + FccText(c.id) +
                         "': expected a super index (indx) in the strl of stream " +
                         Num(ix.stream) + ", found none");
        }
    }
}

// One valid standard index is enough to make a stream count as indexed, and its payload chunks
// must then all be listed. A stream with none is at fault only if it has payload behind the first
// RIFF segment, and that is told once per stream, at the first such chunk.
void CChecker::CheckIndexCoverage() {
    std::vector<bool> indexed(m_p.streams.size(), false);
    for (const IxInfo& ix : m_ix) {
        if (ix.valid && ix.stream < indexed.size()) indexed[ix.stream] = true;
    }
    std::vector<bool> reportedLate(m_p.streams.size(), false);
    for (const DataChunk& d : m_p.data) {
        const StreamHdr* s = Stream(d.stream);
        const ChunkRec& c = m_p.chunks[d.chunk];
        if (!s || !IsPayload(s, c.id)) continue;
        if (indexed[d.stream]) {
            if (d.ixCount == 0) {
                m_pr.Add("ix" + TwoDigits(d.stream), c.pos,
                         ChunkAt(d.chunk) + ": expected an entry in a standard index of stream " +
                             Num(d.stream) + ", found none");
            }
        } else if (c.segment > 0 && !reportedLate[d.stream]) {
            reportedLate[d.stream] = true;
            m_pr.Add("super index", c.pos,
                     ChunkAt(d.chunk) + " lies in RIFF segment " + Num(c.segment + 1u) +
                         ": expected stream " + Num(d.stream) +
                         " indexed by standard indexes, found none");
        }
    }
}

// Resolves each idx1 entry to a chunk, although the base its offset counts from is not known
// beforehand, then looks for chunks the index skipped. Only entries that match in identifier and
// size mark a chunk as listed.
void CChecker::CheckIdx1() {
    if (m_p.idx1.empty()) {
        // dwFlags lies at offset 12, hence the 16 bytes needed. Without the flag, a missing idx1
        // is no problem.
        if (m_p.hasAvih && m_p.avihSize >= 16 && (Le32(m_p.avih + 12) & kAvihHasIndex)) {
            m_pr.Add("idx1", m_p.avihPos + 8 + 12,
                     "avih dwFlags " + Hex(Le32(m_p.avih + 12)) +
                         " has AVIF_HASINDEX: expected an idx1 chunk, found none");
        }
        return;
    }
    for (size_t i = 1; i < m_p.idx1.size(); ++i) {
        m_pr.Add("idx1", m_p.chunks[m_p.idx1[i]].pos, "expected one idx1 chunk, found another");
    }
    const ChunkRec& c = m_p.chunks[m_p.idx1[0]];
    if (c.size % 16) {
        m_pr.Add("idx1", c.pos, "size: expected a multiple of 16, found " + Num(c.size));
    }
    // Offsets count from the "movi" list type; this writer family counts from the movi list of
    // the segment holding the chunk, others from the first movi list or from the file start.
    std::vector<uint64_t> bases;
    for (const Segment& seg : m_p.segments) bases.push_back(seg.moviPos);
    std::vector<bool> segmentListed(m_p.segments.size(), false);
    // The first segment is held to be covered from the start, so an idx1 without one matching
    // entry still has its chunks reported. A later segment counts once an entry has led into it.
    segmentListed[0] = true;
    size_t curSeg = 0;
    bool havePrev = false;
    uint64_t prevPos = 0, lastListed = 0;
    const uint32_t n = c.size / 16;
    std::vector<uint8_t> buf;
    for (uint32_t first = 0; first < n; first += kEntryBlock) {
        const uint32_t count = std::min<uint32_t>(kEntryBlock, n - first);
        buf.resize(size_t(count) * 16);
        if (!m_src.ReadAt(c.pos + 8 + 16 * uint64_t(first), buf.data(), buf.size())) return;
        for (uint32_t j = 0; j < count; ++j) {
            const uint8_t* e = buf.data() + 16 * j;
            const uint32_t id = Le32(e), flags = Le32(e + 4), off = Le32(e + 8), len = Le32(e + 12);
            const uint64_t at = c.pos + 8 + 16 * uint64_t(first + j);
            const std::string entry = "entry " + Num(first + j) + " ('" + FccText(id) + "')";
            // Entries for 'rec ' lists name groups of chunks, not stream data, so they are neither
            // matched nor reported.
            if (id == Fcc("rec ") || (flags & kIdx1List)) continue;
            uint32_t stream = 0;
            if (!IsDigitPair(id, stream)) {
                m_pr.Add("idx1", at, entry + ": expected a stream data chunk identifier");
                continue;
            }
            // Several bases may give a chunk of the right id and size (segments of the same
            // layout); entries follow the file order, so the nearest one behind the chunk of
            // the previous entry wins.
            long best = -1, after = -1;
            int bestQ = 0;
            size_t bestSeg = curSeg, afterSeg = curSeg;
            // Tries one base and grades the chunk found: 3 for the right identifier and size, 2
            // for the identifier alone, 1 for some other chunk. Beside the best grade it keeps the
            // nearest full match behind the previous entry's chunk: with that one at 0x5000 and
            // full matches at 0x2000 and 0x9000, the latter is taken.
            auto probe = [&](uint64_t base, size_t seg) {
                if (base > UINT64_MAX - off) return;
                const long ci = FindChunk(m_p, base + off);
                if (ci < 0) return;
                const ChunkRec& t = m_p.chunks[size_t(ci)];
                const int q = (t.id == id && t.data >= 0) ? (t.size == len ? 3 : 2) : 1;
                if (q == 3 && (!havePrev || t.pos > prevPos) &&
                    (after < 0 || t.pos < m_p.chunks[size_t(after)].pos)) {
                    after = ci;
                    afterSeg = seg;
                }
                // A later base must do strictly better, so on equal grades the one tried first
                // stays. The loops below therefore start at the current segment, then go back to
                // earlier ones.
                if (q > bestQ) {
                    best = ci;
                    bestQ = q;
                    bestSeg = seg;
                }
            };
            for (size_t k = curSeg; k < bases.size(); ++k)
                if (bases[k]) probe(bases[k], k);
            for (size_t k = 0; k < curSeg; ++k)
                if (bases[k]) probe(bases[k], k);
            // Base 0 takes the offset as a file position. SIZE_MAX stands for no segment, so a
            // match found this way leaves curSeg as it is.
            probe(0, SIZE_MAX);
            // A chunk in after has grade 3, so bestQ is already 3 and needs no change.
            if (after >= 0) {
                best = after;
                bestSeg = afterSeg;
            }
            // Serves the message below: the place the entry would name if counted from the current
            // segment's movi list.
            const uint64_t rel = (curSeg < bases.size() ? bases[curSeg] : 0) + off;
            if (best < 0) {
                m_pr.Add("idx1", at,
                         entry + " offset " + Num(off) + ": expected chunk '" + FccText(id) +
                             "' of size " + Num(len) + " at movi + " + Num(off) + " (" + Hex(rel) +
                             "), found no chunk there");
                continue;
            }
            const ChunkRec& t = m_p.chunks[size_t(best)];
            if (bestQ == 1) {
                m_pr.Add("idx1", at,
                         entry + " offset " + Num(off) + " points at " + ChunkAt(size_t(best)) +
                             ": expected chunk '" + FccText(id) + "'");
                continue;
            }
            if (bestQ == 2) {
                m_pr.Add("idx1", at,
                         entry + " size for " + ChunkAt(size_t(best)) + ": expected " +
                             Num(t.size) + " (the chunk's size), found " + Num(len));
                continue;
            }
            // Reached by full matches alone. An entry with a wrong identifier or size moves
            // neither the current segment nor prevPos, so it cannot lead the entries behind it
            // astray.
            if (bestSeg != SIZE_MAX) curSeg = bestSeg;
            havePrev = true;
            prevPos = t.pos;
            // The furthest chunk listed, not the latest: entries out of file order must not lower
            // it, as the search for skipped chunks ends there.
            lastListed = std::max(lastListed, t.pos);
            segmentListed[t.segment] = true;
            DataChunk& d = m_p.data[size_t(t.data)];
            if (d.idx1Count) {
                m_pr.Add("idx1", at,
                         entry + ": " + ChunkAt(size_t(best)) +
                             " is already listed: expected each chunk once");
            }
            if (d.idx1Count < 255) ++d.idx1Count;
            d.idx1Key = (flags & kIdx1KeyFrame) != 0;
        }
    }
    // An idx1 may stop early (a writer's cap on its size, the standard indexes listing the
    // rest), but it skips no chunk before its last entry.
    for (const DataChunk& d : m_p.data) {
        const ChunkRec& t = m_p.chunks[d.chunk];
        // With entries for chunks at 0x1000 and 0x3000, an unlisted one at 0x2000 is reported and
        // one at 0x4000 is not. If no entry matched, havePrev is false and the limit falls away.
        if (d.idx1Count || !segmentListed[t.segment] || !IsPayload(Stream(d.stream), t.id) ||
            (havePrev && t.pos > lastListed))
            continue;
        m_pr.Add("idx1", t.pos,
                 ChunkAt(d.chunk) + " (RIFF segment " + Num(t.segment + 1u) +
                     "): expected an idx1 entry for it, found none");
    }
}

// Compares chunks that both kinds of index list; one listed in a single index, or in neither, has
// nothing to compare and is left to the checks before.
void CChecker::CheckKeyFlags() {
    for (const DataChunk& d : m_p.data) {
        if (!d.ixCount || !d.idx1Count || d.ixKey == d.idx1Key) continue;
        const ChunkRec& t = m_p.chunks[d.chunk];
        m_pr.Add("key flag", t.pos,
                 ChunkAt(d.chunk) + ": idx1 marks it " + (d.idx1Key ? "key" : "not key") + ", ix" +
                     TwoDigits(d.stream) + " marks it " + (d.ixKey ? "key" : "not key") +
                     ": expected the same flag in both");
    }
}

// Counts the units anew from the payload chunks themselves, not from the indexes, and holds the
// strh lengths and the frame counts of avih and dmlh against them. A faulty index therefore does
// not change what is expected here.
void CChecker::CheckCounts() {
    std::vector<Units> units(m_p.streams.size());
    uint64_t firstSegmentFrames = 0;
    // The first stream of each type, or -1 for none. The frame counts go by the first video
    // stream, and by the first audio stream in a file without video.
    long video = -1, audio = -1;
    for (size_t n = 0; n < m_p.streams.size(); ++n) {
        if (video < 0 && m_p.streams[n].Type() == kVids) video = long(n);
        if (audio < 0 && m_p.streams[n].Type() == kAuds) audio = long(n);
    }
    for (const DataChunk& d : m_p.data) {
        const StreamHdr* s = Stream(d.stream);
        const ChunkRec& t = m_p.chunks[d.chunk];
        if (!s || !IsPayload(s, t.id)) continue;
        AddUnits(s, units[d.stream], t.size);
        if (long(d.stream) == video && t.segment == 0) ++firstSegmentFrames;
    }
    for (size_t n = 0; n < m_p.streams.size(); ++n) {
        const StreamHdr& s = m_p.streams[n];
        // dwLength lies at offset 32 of strh, so a chunk below 36 bytes does not have it. Streams
        // of other types have no length to compare here.
        if (!s.hasStrh || s.strhSize < 36 || (s.Type() != kVids && s.Type() != kAuds)) continue;
        if (!UnitsMatch(&s, units[n], s.Length())) {
            m_pr.Add("length", s.strhPos + 8 + 32,
                     "stream " + Num(n) + " strh dwLength: expected " +
                         Num(PrimaryUnits(&s, units[n])) + " (" + UnitsText(&s, units[n]) +
                         "), found " + Num(s.Length()));
        }
    }
    const uint64_t frames = video >= 0 ? units[size_t(video)].chunks : 0;
    if (m_p.hasAvih && m_p.avihSize >= 20) {
        const uint32_t total = Le32(m_p.avih + 16);
        if (video >= 0) {
            // The whole file's frames; OpenDML writers may give the first segment's only.
            if (total != frames && total != firstSegmentFrames) {
                // For 300 frames with 100 of them in the first segment, both 300 and 100 pass.
                m_pr.Add("frame count", m_p.avihPos + 8 + 16,
                         "avih dwTotalFrames: expected " + Num(frames) +
                             " (video chunks in the file), found " + Num(total));
            }
        } else if (audio >= 0) {
            const StreamHdr& s = m_p.streams[size_t(audio)];
            // Without video, 0 is accepted as well as the audio length in one of the units
            // UnitsMatch allows.
            if (total != 0 && !UnitsMatch(&s, units[size_t(audio)], total)) {
                m_pr.Add("frame count", m_p.avihPos + 8 + 16,
                         "avih dwTotalFrames of a file without video: expected " +
                             Num(PrimaryUnits(&s, units[size_t(audio)])) +
                             " (the audio length), found " + Num(total));
            }
        } else if (total != 0) {
            m_pr.Add(
                "frame count", m_p.avihPos + 8 + 16,
                "avih dwTotalFrames of a file without streams: expected 0, found " + Num(total));
        }
    }
    if (m_p.hasDmlh && m_p.dmlhSize >= 4) {
        const uint32_t total = m_p.dmlhFrames;
        // Stricter than avih: with video, the count must be that of the whole file, and the first
        // segment's own is not accepted. Without video, 0 or the audio length will do.
        const bool ok =
            video >= 0 ? total == frames
                       : (total == 0 || (audio >= 0 && UnitsMatch(&m_p.streams[size_t(audio)],
                                                                  units[size_t(audio)], total)));
        if (!ok) {
            m_pr.Add("frame count", m_p.dmlhPos + 8,
                     "dmlh dwTotalFrames: expected " + Num(frames) +
                         (video >= 0 ? " (video chunks in the file)" : " (no video stream)") +
                         ", found " + Num(total));
        }
    }
}

// Fills the report's figures from the parsed tree, whether or not the checks ran to their end. It
// has to come after them, as the key marks in the data chunks are set by the index checks.
void Summarise(const Parsed& p, Report& r) {
    r.riffSegments = uint32_t(p.segments.size());
    r.idx1Entries = p.idx1.empty() ? 0 : p.chunks[p.idx1[0]].size / 16;
    r.streams.clear();
    for (const StreamHdr& s : p.streams) {
        StreamSummary ss{};
        if (s.hasStrh) {
            // Four characters are copied without a terminator. Summary prints the field as a C
            // string, so it relies on ss starting out zeroed.
            std::memcpy(ss.type, FccText(s.Type()).c_str(), 4);
            if (s.Handler()) std::memcpy(ss.handler, FccText(s.Handler()).c_str(), 4);
        }
        ss.name = s.Name();
        r.streams.push_back(ss);
    }
    for (const DataChunk& d : p.data) {
        // Chunks of a stream without a strl have no summary to go into; CheckDataIds reports them.
        if (d.stream >= r.streams.size()) continue;
        const ChunkRec& t = p.chunks[d.chunk];
        if (!IsPayload(&p.streams[d.stream], t.id)) continue;
        StreamSummary& ss = r.streams[d.stream];
        ++ss.chunks;
        ss.bytes += t.size;
        const bool key = IsKey(d);
        if (key) ++ss.keyChunks;
    }
}

}  // namespace

// Parsing comes first, and its problems go into the same list as those of the checks. The strict
// checks run only if asked for and if the header let Run go through, and the report is ok exactly
// when the list is empty.
Report CheckSource(CSource& src, Parsed& p, const CheckOptions& options) {
    CProblems problems(options.allProblems);
    ParseTree(src, p, problems);
    if (CChecker(src, p, problems).Run() && options.strict) CheckStrict(src, p, options, problems);
    Report r;
    r.problems = problems.Take();
    r.ok = r.problems.empty();
    Summarise(p, r);
    return r;
}

}  // namespace detail

using namespace detail;

Report CheckFile(const std::string& path, bool allProblems) {
    CheckOptions options;
    options.allProblems = allProblems;
    return CheckFile(path, options);
}

Report CheckMemory(const uint8_t* data, size_t size, bool allProblems) {
    CheckOptions options;
    options.allProblems = allProblems;
    return CheckMemory(data, size, options);
}

Report CheckFile(const std::string& path, const CheckOptions& options) {
    CSource src;
    // A file that cannot be opened is told as a problem in the report, not by an exception or a
    // separate result.
    if (!src.OpenFile(path)) {
        Report r;
        r.problems.push_back("unreadable at 0x0: cannot open '" + path + "' as a regular file");
        return r;
    }
    Parsed p;
    Report report = CheckSource(src, p, options);
    // Whether a writer (or a repair in place) holds the file's lock: a shared one, let go at once,
    // is refused then.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Tried after the check has read the file, so the flag tells of the lock at that moment.
    // Closing the descriptor gives up the shared lock if it was granted; if the file cannot be
    // opened again, the flag is left alone.
    if (fd >= 0) {
        report.beingWritten = LockFile(fd, false, 0) == EWOULDBLOCK;
        ::close(fd);
    }
    return report;
}

Report CheckMemory(const uint8_t* data, size_t size, const CheckOptions& options) {
    CSource src;
    src.OpenMemory(data, size);
    Parsed p;
    return CheckSource(src, p, options);
}

// One line per fact, with the problems last. A stream line reads like: stream 0 vids MJPG "name":
// 300 chunks, 9000 bytes, 10 key; the handler and the name are left out when empty.
std::string Summary(const Report& r) {
    std::string out;
    if (r.beingWritten) out = std::string(kBeingWrittenNote) + "\n";
    out += "RIFF segments: " + Num(r.riffSegments) + "\n";
    for (size_t n = 0; n < r.streams.size(); ++n) {
        const StreamSummary& s = r.streams[n];
        out += "stream " + Num(n) + " " + s.type +
               (s.handler[0] ? std::string(" ") + s.handler : "") +
               (s.name.empty() ? std::string() : " \"" + s.name + "\"") + ": " + Num(s.chunks) +
               " chunks, " + Num(s.bytes) + " bytes, " + Num(s.keyChunks) + " key\n";
    }
    out += "idx1 entries: " + Num(r.idx1Entries) + "\n";
    if (r.ok) {
        out += "OK\n";
    } else {
        for (const std::string& p : r.problems) out += "PROBLEM: " + p + "\n";
    }
    return out;
}

// Copies the payload of one stream in the order of the parsed data chunks, with one key flag per
// chunk if asked for. Problems in the file do not stop it. After a failed read it returns false
// with the chunks read so far still in out, so the result must be looked at before the data.
bool ReadStreamChunks(const std::string& path, int streamIndex,
                      std::vector<std::vector<uint8_t>>& out, std::vector<bool>* keyFlags) {
    out.clear();
    if (keyFlags) keyFlags->clear();
    CSource src;
    if (!src.OpenFile(path)) return false;
    Parsed p;
    // The report is dropped; the call is made for the parsed tree and for the key marks the index
    // checks leave in its data chunks, which IsKey is given below.
    CheckSource(src, p, CheckOptions());
    if (p.segments.empty() || p.segments[0].type != Fcc("AVI ") || streamIndex < 0 ||
        size_t(streamIndex) >= p.streams.size())
        return false;
    const StreamHdr& s = p.streams[size_t(streamIndex)];
    for (const DataChunk& d : p.data) {
        const ChunkRec& t = p.chunks[d.chunk];
        if (d.stream != uint32_t(streamIndex) || !IsPayload(&s, t.id)) continue;
        std::vector<uint8_t> payload(t.size);
        if (!src.ReadAt(t.pos + 8, payload.data(), payload.size())) return false;
        out.push_back(std::move(payload));
        if (keyFlags) keyFlags->push_back(IsKey(d));
    }
    return true;
}

}  // namespace vore_inspect
