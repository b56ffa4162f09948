/*
 * Turns the bytes of an AVI file into flat, file-ordered records and collects structural problems
 * instead of failing. ParseTree resets the result, then a walker goes over the top-level RIFF
 * chunks and walks the lists in each one with an explicit stack. Each accepted chunk is appended
 * to one vector, and leaf chunks also fill in the stream headers, data chunks and index lists.
 * Records refer to each other by index, because the vectors grow during the walk. All input comes
 * through the source's bounded ReadAt, so the source must be opened before the walk starts.
 */
#include "InspectTree.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace vore_inspect {
namespace detail {

namespace {

constexpr uint32_t kRiff = Fcc("RIFF");
constexpr uint32_t kList = Fcc("LIST");
// Size of the read-ahead block in CSource. Reads of more than half of it bypass the block.
constexpr size_t kBlockSize = 64 * 1024;
// Deeper than any AVI needs (RIFF > hdrl > strl is three); bounds the walk's stack.
constexpr size_t kMaxDepth = 16;
// Caps on the format and name bytes kept in memory. The declared chunk size is stored separately
// and is not cut.
constexpr size_t kMaxStrfBytes = 4096;
constexpr size_t kMaxStrnBytes = 8192;
constexpr size_t kMaxProblems = 1000;

// The walk's test for whether a position can hold a chunk header. All four bytes must lie in 0x20
// to 0x7E, so zero fill or most binary payload is rejected as an identifier.
bool IsPrintableFcc(uint32_t fcc) {
    for (int i = 0; i < 4; ++i) {
        const uint8_t c = uint8_t(fcc >> (8 * i));
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

// Bytes in file order, separated by single spaces: 0x1a, 0x00 gives "1a 00".
std::string HexBytes(const uint8_t* p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

// One open list on the walk's stack. Two ends are kept because they answer different questions:
// children are checked against declaredEnd, while reading stops at end. They differ only when the
// list runs past the end of the file.
struct Frame {
    size_t chunk;          // the list's ChunkRec
    uint64_t declaredEnd;  // end of the list by its size field
    uint64_t end;          // declaredEnd, cut to the file size
    long lastChild;        // previous child chunk, for messages; -1 before the first
};

// Holds references only, so the source, the result and the problem list must outlive it. Run
// drives WalkList once per RIFF chunk, and WalkList hands each chunk that is not a list to Leaf.
class CWalker {
  public:
    CWalker(CSource& src, Parsed& out, CProblems& problems)
        : m_src(src), m_out(out), m_problems(problems) {}
    void Run();

  private:
    void WalkList(size_t listChunk, uint64_t declaredEnd);
    void Leaf(size_t chunk, const Frame& parent);
    void ReportTruncated(uint32_t id, uint64_t pos, uint64_t declaredEnd);
    uint32_t Unfinished(uint32_t id, uint32_t type, uint64_t pos, uint64_t end);
    // Goes through the chunk index rather than a stored pointer, which would dangle once the
    // chunks vector reallocates.
    uint32_t ListTypeOf(const Frame& f) const { return m_out.chunks[f.chunk].listType; }

    CSource& m_src;
    Parsed& m_out;
    CProblems& m_problems;
    // Used by one WalkList call at a time; cleared at the start of each.
    std::vector<Frame> m_stack;
    // Number of the RIFF chunk being walked, copied into every ChunkRec; Run advances it after
    // each walk.
    uint16_t m_segment = 0;
};

// Only the first call reports. Run calls this for an overlong RIFF before walking it, so the lists
// and chunks cut off by the same end of file add no further messages. The payload size is
// recovered from the positions: pos 12 and declaredEnd 120 give 120 - 12 - 8 = 100 bytes.
void CWalker::ReportTruncated(uint32_t id, uint64_t pos, uint64_t declaredEnd) {
    if (m_out.truncated) return;
    m_out.truncated = true;
    m_problems.Add("truncated", pos,
                   "chunk '" + FccText(id) + "' declares " + std::to_string(declaredEnd - pos - 8) +
                       " payload bytes up to " + Hex(declaredEnd) +
                       ": expected a file of at least " + std::to_string(declaredEnd) +
                       " bytes, found " + std::to_string(m_out.fileSize));
}

// A RIFF or LIST chunk whose size is still the 0 that a writer puts there until it closes the
// chunk: the writer stopped before closing it (a failed write, a crash). Its content is read up
// to `end` (the end of the file or of the enclosing list), so what was written stays visible and
// the later checks name what is missing. Returns the size used.
uint32_t CWalker::Unfinished(uint32_t id, uint32_t type, uint64_t pos, uint64_t end) {
    // The caller guarantees at least 12 bytes between pos and end, so the subtraction cannot wrap
    // and the result is at least 4, room for the list type. With pos 0 and end 1000 the size is
    // 992. The cap keeps it within the 32-bit size field.
    const uint64_t size = std::min<uint64_t>(end - pos - 8, UINT32_MAX);
    m_problems.Add("unfinished", pos,
                   FccText(id) + " '" + FccText(type) +
                       "' has size 0: it was never closed; read as running to " +
                       Hex(pos + 8 + size));
    return uint32_t(size);
}

void CWalker::Run() {
    const uint64_t size = m_out.fileSize;
    uint64_t pos = 0;
    if (size < 12) {
        m_out.truncated = true;
        m_problems.Add("truncated", 0,
                       "a RIFF AVI file starts with a 12-byte RIFF header: expected at least 12 "
                       "bytes, found " +
                           std::to_string(size));
    }
    while (pos < size) {
        uint8_t h[12];
        const uint64_t left = size - pos;
        if (left < 12) {
            if (pos > 0) {
                m_problems.Add("chunk size", pos,
                               std::to_string(left) +
                                   " stray bytes after the last RIFF chunk: expected the end of "
                                   "the file, or a RIFF chunk");
            }
            // With pos 0 the file is shorter than 12 bytes, which was already reported above the
            // loop.
            return;
        }
        if (!m_src.ReadAt(pos, h, 12)) return;
        const uint32_t id = Le32(h), type = Le32(h + 8);
        uint32_t csize = Le32(h + 4);
        if (id != kRiff) {
            if (pos == 0) {
                m_problems.Add("header", 0,
                               "file type: expected 'RIFF', found '" + FccText(id) + "'");
            } else {
                m_problems.Add("chunk size", pos,
                               "after the RIFF chunk ending here: expected a RIFF chunk or the end "
                               "of the file, found '" +
                                   FccText(id) + "' (" + HexBytes(h, 8) + ")");
            }
            return;
        }
        // Replaced before the minimum-size check, so a size of 0 is treated as unclosed and only 1
        // to 3 are rejected below.
        if (csize == 0) csize = Unfinished(id, type, pos, size);
        if (csize < 4) {
            m_problems.Add(
                "chunk size", pos,
                "RIFF chunk: expected a size of at least 4, found " + std::to_string(csize));
            return;
        }
        // Segment numbers are 16-bit; stopping here keeps m_segment from wrapping to 0 and mixing
        // up segments.
        if (m_segment == UINT16_MAX) {
            m_problems.Add("header", pos, "more than 65535 RIFF chunks");
            return;
        }
        const uint64_t declaredEnd = pos + 8 + csize;
        ChunkRec rec{pos, id, csize, type, -1, m_segment, 0, 1};
        // The RIFF chunk and its segment must be recorded before WalkList, which reads the chunk's
        // position and compares parents with the last segment's chunk.
        m_out.chunks.push_back(rec);
        Segment seg;
        seg.riffPos = pos;
        seg.type = type;
        seg.chunk = m_out.chunks.size() - 1;
        m_out.segments.push_back(seg);
        if (declaredEnd > size) ReportTruncated(id, pos, declaredEnd);
        WalkList(m_out.chunks.size() - 1, declaredEnd);
        ++m_segment;
        // Top-level chunks are padded to even length too: a RIFF at 0 with size 101 ends at 109,
        // and the next is expected at 110.
        pos = declaredEnd + (csize & 1);
        if (m_out.truncated) return;
    }
}

// Depth-first walk without recursion. cur is the next unread position, and the top frame is the
// list it lies in. When a list turns out to be damaged, cur is set to the list's end: the rest of
// that list is given up, but its parent continues behind it.
void CWalker::WalkList(size_t listChunk, uint64_t declaredEnd) {
    const uint64_t fileSize = m_out.fileSize;
    m_stack.clear();
    m_stack.push_back(Frame{listChunk, declaredEnd, std::min(declaredEnd, fileSize), -1});
    // The content begins behind the identifier, the size and the list type, 4 bytes each.
    uint64_t cur = m_out.chunks[listChunk].pos + 12;
    while (!m_stack.empty()) {
        Frame& top = m_stack.back();
        if (cur >= top.end) {
            // A child running past a truncated list stops the walk of everything after it.
            cur = top.declaredEnd;
            m_stack.pop_back();
            // Applies only while a parent remains; the padding of the RIFF chunk itself is added
            // in Run.
            if (!m_stack.empty() && (cur & 1)) ++cur;  // lists have even sizes in practice
            continue;
        }
        const ChunkRec list = m_out.chunks[top.chunk];  // copy: chunks grows below
        const uint64_t room = top.end - cur;
        // A chunk header takes 8 bytes. If the file cut the list short this is truncation;
        // otherwise the list's own size leaves a remainder that no chunk fits in.
        if (room < 8) {
            if (top.end < top.declaredEnd) {
                ReportTruncated(list.id, list.pos, top.declaredEnd);
            } else {
                m_problems.Add("chunk size", cur,
                               "list '" + FccText(list.listType) + "' at " + Hex(list.pos) +
                                   " ends with " + std::to_string(room) +
                                   " stray bytes: expected whole chunks up to " +
                                   Hex(top.declaredEnd));
            }
            cur = top.end;
            continue;
        }
        uint8_t h[12];
        if (!m_src.ReadAt(cur, h, 8)) return;
        const uint32_t id = Le32(h);
        uint32_t csize = Le32(h + 4);
        if (!IsPrintableFcc(id)) {
            // A missing header usually means that the size of the chunk before it is wrong, so the
            // problem is placed at that chunk. Without a previous child there is nothing to point
            // at but the position itself.
            if (top.lastChild >= 0) {
                const ChunkRec& prev = m_out.chunks[size_t(top.lastChild)];
                m_problems.Add("chunk size", prev.pos,
                               "chunk '" + FccText(prev.id) + "' (size " +
                                   std::to_string(prev.size) +
                                   ") is followed by no chunk header: expected a chunk "
                                   "identifier at " +
                                   Hex(cur) + ", found bytes " + HexBytes(h, 8));
            } else {
                m_problems.Add("chunk id", cur,
                               "first chunk of list '" + FccText(list.listType) +
                                   "': expected a chunk identifier, found bytes " + HexBytes(h, 8));
            }
            cur = top.end;
            continue;
        }
        // Only lists get this treatment, as an ordinary chunk may be empty. The 12 bytes of room
        // guarantee that the list type can be read within the parent.
        if (id == kList && csize == 0 && room >= 12) {
            uint8_t type[4];
            if (!m_src.ReadAt(cur + 8, type, 4)) return;
            csize = Unfinished(id, Le32(type), cur, top.end);
        }
        // Computed in 64 bits, so a 32-bit size near the maximum cannot wrap and appear to fit.
        const uint64_t chunkEnd = cur + 8 + csize;
        if (chunkEnd > top.declaredEnd) {
            m_problems.Add("chunk size", cur,
                           "chunk '" + FccText(id) + "' (size " + std::to_string(csize) +
                               ") ends at " + Hex(chunkEnd) + ": expected it inside its list '" +
                               FccText(list.listType) + "' at " + Hex(list.pos) +
                               ", which ends at " + Hex(top.declaredEnd));
            // A chunk that overruns its list is not recorded, and its size cannot be used to find
            // the next one.
            cur = top.end;
            continue;
        }
        const bool isList = id == kList;
        // Reported but not rejected: it goes on as a leaf, so it is recorded and stepped over, and
        // its content is not walked.
        if (id == kRiff) {
            m_problems.Add("chunk id", cur,
                           "a RIFF chunk inside list '" + FccText(list.listType) +
                               "': expected RIFF chunks at the top level only");
        }
        if (chunkEnd > fileSize) {
            ReportTruncated(id, cur, chunkEnd);
            // A leaf cut off by the end of the file is not recorded, so each recorded leaf has its
            // whole payload present. A list continues, because the children before the cut can
            // still be read.
            if (!isList) {
                cur = top.end;
                continue;
            }
        }
        if (isList && csize < 4) {
            m_problems.Add("chunk size", cur,
                           "LIST chunk: expected a size of at least 4 (the list type), found " +
                               std::to_string(csize));
            cur = top.end;
            continue;
        }
        uint32_t listType = 0;
        if (isList) {
            if (!m_src.ReadAt(cur + 8, h + 8, 4)) return;
            listType = Le32(h + 8);
        }
        // The stack already holds the parents, so a direct child of the RIFF chunk gets 1. The
        // depth limit keeps the value well inside 8 bits.
        const uint8_t depth = uint8_t(m_stack.size());
        m_out.chunks.push_back(
            ChunkRec{cur, id, csize, listType, -1, m_segment, depth, uint8_t(isList ? 1 : 0)});
        const size_t index = m_out.chunks.size() - 1;
        // Set only for recorded chunks, and before the push below, which may invalidate top.
        top.lastChild = long(index);
        if (isList) {
            // The list keeps its record but gets no frame, so it is skipped as a whole, including
            // a pad byte.
            if (m_stack.size() >= kMaxDepth) {
                m_problems.Add("chunk id", cur,
                               "list '" + FccText(listType) + "': expected at most " +
                                   std::to_string(kMaxDepth) + " nested lists, found more");
                cur = chunkEnd + (csize & 1);
                continue;
            }
            // A copy, because push_back may reallocate the stack and leave top dangling.
            const Frame parent = top;
            m_stack.push_back(Frame{index, chunkEnd, std::min(chunkEnd, fileSize), -1});
            // Lists that open a stream or a segment's data are noted on the way in.
            if (ListTypeOf(parent) == Fcc("hdrl") && listType == Fcc("strl")) {
                // Opened here so that the strh, strf, strn and indx leaves that follow find their
                // stream at the back of the vector.
                m_out.streams.emplace_back();
                m_out.streams.back().strlPos = cur;
            } else if (ListTypeOf(parent) == Fcc("hdrl") && listType == Fcc("odml")) {
                m_out.hasOdml = true;
            } else if (listType == Fcc("hdrl") && parent.chunk == m_out.segments.back().chunk) {
                ++m_out.hdrlLists;
            } else if (listType == Fcc("movi") && parent.chunk == m_out.segments.back().chunk) {
                Segment& seg = m_out.segments.back();
                // Later movi lists are counted but leave the position alone. cur + 8 is where the
                // list type stands, behind the identifier and the size.
                if (seg.moviLists++ == 0) seg.moviPos = cur + 8;
            }
            // Steps inside the list, to the first child's header, rather than over it.
            cur += 12;
            continue;
        }
        Leaf(index, top);
        cur = chunkEnd;
        if (csize & 1) {
            // An odd payload is followed by one pad byte that the size does not count.
            if (cur >= top.declaredEnd) {
                m_problems.Add("pad byte", cur,
                               "chunk '" + FccText(id) + "' at " + Hex(m_out.chunks[index].pos) +
                                   " has the odd size " + std::to_string(csize) +
                                   ": expected its pad byte inside list '" +
                                   FccText(list.listType) + "', which ends at " +
                                   Hex(top.declaredEnd));
                // cur stays at the list's end, so the next round pops the frame. If that end is
                // odd, the pop skips a byte in the parent.
                continue;
            }
            if (cur >= fileSize) {
                ReportTruncated(list.id, list.pos, top.declaredEnd);
                continue;
            }
            uint8_t pad[8];
            if (!m_src.ReadAt(cur, pad, 1)) return;
            if (pad[0] != 0) {
                // A header right at the pad position means the writer left the pad out.
                const bool headerHere = top.end - cur >= 8 && m_src.ReadAt(cur, pad, 8) &&
                                        IsPrintableFcc(Le32(pad)) &&
                                        cur + 8 + Le32(pad + 4) <= top.declaredEnd;
                if (headerHere) {
                    m_problems.Add("pad byte", cur,
                                   "chunk '" + FccText(id) + "' at " +
                                       Hex(m_out.chunks[index].pos) + " has the odd size " +
                                       std::to_string(csize) +
                                       ": expected a pad byte behind it, found the next chunk '" +
                                       FccText(Le32(pad)) + "'");
                    // Continues without advancing, so the chunk found at the pad position is read
                    // next.
                    continue;
                }
                m_problems.Add("pad byte", cur,
                               "pad byte behind chunk '" + FccText(id) + "' at " +
                                   Hex(m_out.chunks[index].pos) + ": expected 0x00, found " +
                                   Hex(pad[0]));
            }
            ++cur;
        }
    }
}

// Sorts a recorded leaf by its identifier and parent list; an identifier in an unexpected place
// stays a plain chunk record. The reference c remains valid because nothing here appends to
// chunks.
void CWalker::Leaf(size_t index, const Frame& parent) {
    ChunkRec& c = m_out.chunks[index];
    const uint32_t parentType = ListTypeOf(parent);
    const uint64_t payload = c.pos + 8;
    const uint64_t avail = payload <= m_out.fileSize ? m_out.fileSize - payload : 0;
    // Payload bytes that are present in the file; every read below is limited by this rather than
    // by the declared size alone.
    const size_t have = size_t(std::min<uint64_t>(c.size, avail));
    uint32_t stream = 0;
    if ((parentType == Fcc("movi") || parentType == Fcc("rec ")) && IsDigitPair(c.id, stream)) {
        // Links both ways: the chunk record gets the index of its data record, and the data record
        // keeps the chunk's index. The index counts and key flags start out empty.
        c.data = int32_t(m_out.data.size());
        m_out.data.push_back(DataChunk{index, stream, 0, 0, false, false});
        return;
    }
    // Identifiers are little-endian, so the low 16 bits are the first two characters, "ix", and
    // the high bytes must be digits. The parent is not checked: an index is accepted in any list.
    if ((c.id & 0xFFFF) == (Fcc("ix00") & 0xFFFF) && IsDecimal(uint8_t(c.id >> 16)) &&
        IsDecimal(uint8_t(c.id >> 24))) {
        m_out.ix.push_back(index);
        return;
    }
    // Only an idx1 directly inside the current RIFF chunk counts.
    if (c.id == Fcc("idx1") && parent.chunk == m_out.segments.back().chunk) {
        m_out.idx1.push_back(index);
        return;
    }
    if (parentType == Fcc("hdrl") && c.id == Fcc("avih")) {
        if (m_out.hasAvih) {
            m_problems.Add("header", c.pos, "a second avih: expected one, found two");
            return;
        }
        m_out.hasAvih = true;
        m_out.avihPos = c.pos;
        m_out.avihSize = c.size;
        // Copies at most the size of the array. A shorter chunk leaves the remaining bytes zero,
        // and avihSize still tells the declared size.
        m_src.ReadAt(payload, m_out.avih, std::min<size_t>(have, sizeof m_out.avih));
        return;
    }
    if (parentType == Fcc("odml") && c.id == Fcc("dmlh")) {
        m_out.hasDmlh = true;
        m_out.dmlhPos = c.pos;
        m_out.dmlhSize = c.size;
        uint8_t b[4] = {};
        // The frame count is taken only when all four bytes are there.
        if (have >= 4 && m_src.ReadAt(payload, b, 4)) m_out.dmlhFrames = Le32(b);
        return;
    }
    // Everything below belongs to the strl opened last, so it needs both the right parent and an
    // existing stream.
    if (parentType != Fcc("strl") || m_out.streams.empty()) return;
    StreamHdr& s = m_out.streams.back();
    if (c.id == Fcc("strh")) {
        if (s.hasStrh) {
            m_problems.Add("header", c.pos, "a second strh in one strl: expected one");
            return;
        }
        s.hasStrh = true;
        s.strhPos = c.pos;
        s.strhSize = c.size;
        // As with avih, a short strh leaves the fields behind its end at zero, so the accessors of
        // StreamHdr can read at fixed offsets.
        m_src.ReadAt(payload, s.strh, std::min<size_t>(have, sizeof s.strh));
    } else if (c.id == Fcc("strf") || c.id == Fcc("strn")) {
        // The first bytes of the payload (bounded) of the stream's format or name.
        const bool name = c.id == Fcc("strn");
        // Format and name are handled alike; the references select which set of fields is filled.
        bool& has = name ? s.hasStrn : s.hasStrf;
        if (has) {
            m_problems.Add("header", c.pos,
                           "a second " + FccText(c.id) + " in one strl: expected one");
            return;
        }
        has = true;
        (name ? s.strnPos : s.strfPos) = c.pos;
        (name ? s.strnSize : s.strfSize) = c.size;
        std::vector<uint8_t>& bytes = name ? s.strn : s.strf;
        bytes.resize(std::min(have, name ? kMaxStrnBytes : kMaxStrfBytes));
        // A failed read leaves an empty vector, so zero fill is not mistaken for file content.
        if (!m_src.ReadAt(payload, bytes.data(), bytes.size())) bytes.clear();
    } else if (c.id == Fcc("indx")) {
        if (s.hasIndx) {
            m_problems.Add("header", c.pos, "a second indx in one strl: expected one");
            return;
        }
        s.hasIndx = true;
        s.indxPos = c.pos;
        s.indxSize = c.size;
        uint8_t h[24];
        // The fixed part of indx is 24 bytes. Without it the stream still counts as having an
        // indx, but its fields stay zero and it has no entries.
        if (have < 24 || !m_src.ReadAt(payload, h, 24)) return;
        s.indxLongsPerEntry = Le16(h);
        s.indxSubType = h[2];
        s.indxType = h[3];
        s.indxEntriesInUse = Le32(h + 4);
        s.indxChunkId = Le32(h + 8);
        // The declared count is not relied on for allocation; the chunk's room limits it. A
        // payload of 120 bytes has room for (120 - 24) / 16 = 6 entries, so a count of 10 yields
        // 6, while indxEntriesInUse keeps the 10.
        const uint64_t n = std::min<uint64_t>(s.indxEntriesInUse, (have - 24) / 16);
        s.indxEntries.resize(size_t(n));
        std::vector<uint8_t> buf(size_t(n) * 16);
        if (!buf.empty() && !m_src.ReadAt(payload + 24, buf.data(), buf.size())) {
            s.indxEntries.clear();
            return;
        }
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* e = buf.data() + 16 * i;
            // Each 16-byte entry is a 64-bit offset followed by a 32-bit size and a 32-bit
            // duration.
            s.indxEntries[i] = SuperEntry{Le64(e), Le32(e + 8), Le32(e + 12)};
        }
    }
}

}  // namespace

// The lowest byte is the first character, matching Fcc and Le32. The result is always four
// characters long, so binary identifiers can go into messages.
std::string FccText(uint32_t fcc) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) {
        const char c = char(uint8_t(fcc >> (8 * i)));
        s[size_t(i)] = (c >= 0x20 && c <= 0x7E) ? c : '.';
    }
    return s;
}

std::string StreamHdr::Name() const {
    std::string s;
    for (uint8_t c : strn) {
        if (c == 0) break;
        s += (c < 0x20 || c == 0x7F) ? '.' : char(c);
    }
    return s;
}

// Takes the number modulo 100, so 107 gives "07".
std::string TwoDigits(uint32_t n) {
    char b[8];
    std::snprintf(b, sizeof b, "%02u", n % 100);
    return b;
}

std::string Hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// Only the file is owned; a memory image belongs to the caller.
CSource::~CSource() {
    if (m_file) std::fclose(m_file);
}

// The size is taken once, here, and bounds all later reads. If the file shrinks afterwards, fread
// comes up short and ReadAt returns false.
bool CSource::OpenFile(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return false;
    m_file = std::fopen(path.c_str(), "rb");
    if (!m_file) return false;
    m_size = uint64_t(st.st_size);
    return true;
}

// Keeps the pointer without copying, so the image must outlive the source. A null pointer becomes
// an empty source.
void CSource::OpenMemory(const uint8_t* data, size_t size) {
    m_mem = data;
    m_size = data ? size : 0;
}

bool CSource::ReadAt(uint64_t pos, void* out, size_t n) {
    // Compares by subtraction, since pos + n could wrap for a huge n. The first test ensures that
    // m_size - pos does not go below zero.
    if (pos > m_size || n > m_size - pos) return false;
    // Ends empty reads before the copy, so out may be the null data() of an empty vector.
    if (n == 0) return true;
    if (m_mem) {
        std::memcpy(out, m_mem + pos, n);
        return true;
    }
    if (!m_file) return false;
    if (pos >= m_blockPos && pos + n <= m_blockPos + m_blockLen) {
        std::memcpy(out, m_block.data() + (pos - m_blockPos), n);
        return true;
    }
    // A large read goes straight to the caller's buffer and leaves the cached block valid. Moving
    // the file position does no harm, as each file read seeks first.
    if (n > kBlockSize / 2) {
        if (fseeko(m_file, off_t(pos), SEEK_SET) != 0) return false;
        return std::fread(out, 1, n, m_file) == n;
    }
    m_block.resize(kBlockSize);
    // Stops at the file size. As n is at most half a block and lies inside the file, want is never
    // less than n.
    const size_t want = size_t(std::min<uint64_t>(kBlockSize, m_size - pos));
    // Marks the block empty before it is refilled, so a failed seek cannot leave old bounds
    // describing it.
    m_blockLen = 0;
    if (fseeko(m_file, off_t(pos), SEEK_SET) != 0) return false;
    const size_t got = std::fread(m_block.data(), 1, want, m_file);
    m_blockPos = pos;
    // Records what was really read, so a short read still serves later requests that fall within
    // it.
    m_blockLen = got;
    if (got < n) return false;
    std::memcpy(out, m_block.data(), n);
    return true;
}

// Keeps just the first problem unless all are wanted, and then up to kMaxProblems; the rest are
// only counted.
void CProblems::Add(const std::string& kind, uint64_t offset, const std::string& text) {
    if ((!m_all && !m_list.empty()) || m_list.size() >= kMaxProblems) {
        ++m_dropped;
        return;
    }
    m_list.push_back(kind + " at " + Hex(offset) + ": " + text);
    // Added together with the text, so m_offsets and m_list stay the same length. Dropped problems
    // are therefore unknown to HasAt.
    m_offsets.push_back(offset);
}

bool CProblems::HasAt(uint64_t offset) const {
    return std::find(m_offsets.begin(), m_offsets.end(), offset) != m_offsets.end();
}

std::vector<std::string> CProblems::Take() {
    std::vector<std::string> out = std::move(m_list);
    // The closing count comes on top of the cap, so the result can hold kMaxProblems + 1 lines. In
    // first-only mode the dropped problems are not mentioned.
    if (m_all && m_dropped)
        out.push_back("... and " + std::to_string(m_dropped) + " more problems");
    // A moved-from vector has no guaranteed content; clearing it makes the object ready for use
    // again.
    m_list.clear();
    m_offsets.clear();
    m_dropped = 0;
    return out;
}

void ParseTree(CSource& src, Parsed& out, CProblems& problems) {
    out = Parsed();
    out.fileSize = src.Size();
    CWalker(src, out, problems).Run();
}

// Binary search, which relies on chunks being sorted by position. The walk ensures this by
// recording a list before its children and never moving backwards. A position inside a chunk gives
// -1, as only an exact match counts.
long FindChunk(const Parsed& p, uint64_t pos) {
    auto it = std::lower_bound(p.chunks.begin(), p.chunks.end(), pos,
                               [](const ChunkRec& c, uint64_t v) { return c.pos < v; });
    if (it == p.chunks.end() || it->pos != pos) return -1;
    return long(it - p.chunks.begin());
}

}  // namespace detail
}  // namespace vore_inspect
