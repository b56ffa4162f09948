// Reading the RIFF tree: a bounded reader over a file or a memory image, the walk that records
// every chunk, and the format constants and helpers that the check, the dump and the chunk reader
// share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vore_inspect {
namespace detail {

constexpr uint32_t Fcc(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

inline uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t Le64(const uint8_t* p) { return Le32(p) | uint64_t(Le32(p + 4)) << 32; }

constexpr uint32_t kVids = Fcc("vids");
constexpr uint32_t kAuds = Fcc("auds");
constexpr uint32_t kAvihHasIndex = 0x10;  // AVIF_HASINDEX
constexpr uint32_t kIdx1KeyFrame = 0x10;  // AVIIF_KEYFRAME
constexpr uint32_t kIdx1List = 0x01;      // AVIIF_LIST: the entry names a "rec " list
constexpr uint32_t kIxNotKey = 0x80000000u;
constexpr uint8_t kIndexOfIndexes = 0;  // AVI_INDEX_OF_INDEXES
constexpr uint8_t kIndexOfChunks = 1;   // AVI_INDEX_OF_CHUNKS

inline uint16_t Letters(uint32_t id) { return uint16_t(id >> 16); }
constexpr uint16_t kDc = uint16_t('d' | 'c' << 8);
constexpr uint16_t kDb = uint16_t('d' | 'b' << 8);
constexpr uint16_t kWb = uint16_t('w' | 'b' << 8);

inline bool IsDecimal(uint8_t c) { return c >= '0' && c <= '9'; }

// Stream data chunk identifier: two decimal digits (the stream number) and two lower-case
// letters ("00dc", "01wb").
inline bool IsDigitPair(uint32_t id, uint32_t& stream) {
    const uint8_t a = uint8_t(id), b = uint8_t(id >> 8), c = uint8_t(id >> 16),
                  d = uint8_t(id >> 24);
    if (!IsDecimal(a) || !IsDecimal(b) || c < 'a' || c > 'z' || d < 'a' || d > 'z') return false;
    stream = uint32_t(a - '0') * 10 + uint32_t(b - '0');
    return true;
}

// "00dc" style text of a FourCC, non-printable bytes as '.'.
std::string FccText(uint32_t fcc);
// "0x1a2b".
std::string Hex(uint64_t v);
// Decimal text.
inline std::string Num(uint64_t v) { return std::to_string(v); }
// The stream number as two digits, "07".
std::string TwoDigits(uint32_t n);

// A file or a memory image read at absolute positions; never reads past its end.
class CSource {
  public:
    CSource() = default;
    ~CSource();
    CSource(const CSource&) = delete;
    CSource& operator=(const CSource&) = delete;

    bool OpenFile(const std::string& path);  // false: cannot open, or not a regular file
    void OpenMemory(const uint8_t* data, size_t size);
    uint64_t Size() const { return m_size; }
    // All n bytes at pos, or false (nothing read past the end).
    bool ReadAt(uint64_t pos, void* out, size_t n);

  private:
    FILE* m_file = nullptr;
    const uint8_t* m_mem = nullptr;
    uint64_t m_size = 0;
    std::vector<uint8_t> m_block;  // read-ahead for the many small reads of a tree walk
    uint64_t m_blockPos = 0;
    size_t m_blockLen = 0;
};

// Problems in the order found, capped so that garbage input cannot exhaust memory.
class CProblems {
  public:
    explicit CProblems(bool all) : m_all(all) {}
    void Add(const std::string& kind, uint64_t offset, const std::string& text);
    bool Empty() const { return m_list.empty(); }
    // True when a problem kept so far names this offset (so that a later rule on the same
    // field does not say it twice).
    bool HasAt(uint64_t offset) const;
    std::vector<std::string> Take();

  private:
    bool m_all;
    std::vector<std::string> m_list;
    std::vector<uint64_t> m_offsets;  // of the problems in m_list
    uint64_t m_dropped = 0;
};

struct ChunkRec {
    uint64_t pos;       // position of the chunk identifier
    uint32_t id;        // chunk identifier
    uint32_t size;      // declared payload size
    uint32_t listType;  // RIFF / LIST: the list type; else 0
    int32_t data;       // index into Parsed::data for a stream data chunk, else -1
    uint16_t segment;   // RIFF segment holding the chunk, from 0
    uint8_t depth;      // 0 for a top-level RIFF chunk
    uint8_t isList;
};

// A data chunk ("nn" + two letters) inside a movi list (or a "rec " list in it).
struct DataChunk {
    size_t chunk;       // index into Parsed::chunks
    uint32_t stream;    // the two digits
    uint8_t ixCount;    // entries of standard indexes pointing at it (saturating)
    uint8_t idx1Count;  // idx1 entries pointing at it (saturating)
    bool ixKey;
    bool idx1Key;
};

struct SuperEntry {
    uint64_t offset;
    uint32_t size;
    uint32_t duration;
};

struct StreamHdr {
    uint64_t strlPos = 0;
    bool hasStrh = false;
    uint64_t strhPos = 0;
    uint32_t strhSize = 0;
    uint8_t strh[56] = {};
    bool hasStrf = false;
    uint64_t strfPos = 0;
    uint32_t strfSize = 0;
    std::vector<uint8_t> strf;  // the first bytes of the payload (bounded)
    bool hasStrn = false;       // the stream's name (a language), NUL-terminated text
    uint64_t strnPos = 0;
    uint32_t strnSize = 0;
    std::vector<uint8_t> strn;  // the first bytes of the payload (bounded)
    bool hasIndx = false;
    uint64_t indxPos = 0;
    uint32_t indxSize = 0;
    uint16_t indxLongsPerEntry = 0;
    uint8_t indxSubType = 0;
    uint8_t indxType = 0;
    uint32_t indxEntriesInUse = 0;
    uint32_t indxChunkId = 0;
    std::vector<SuperEntry> indxEntries;  // min(nEntriesInUse, room in the chunk)

    uint32_t Type() const { return Le32(strh); }
    uint32_t Handler() const { return Le32(strh + 4); }
    uint32_t Scale() const { return Le32(strh + 20); }
    uint32_t Rate() const { return Le32(strh + 24); }
    uint32_t Length() const { return Le32(strh + 32); }
    uint32_t SampleSize() const { return Le32(strh + 44); }
    uint16_t FormatTag() const { return strf.size() >= 2 ? Le16(strf.data()) : 0; }
    uint16_t BlockAlign() const { return strf.size() >= 14 ? Le16(strf.data() + 12) : 0; }
    // The strn text up to its first NUL, non-printable bytes as '.' (UTF-8 bytes kept).
    std::string Name() const;
};

struct Segment {
    uint64_t riffPos = 0;
    uint32_t type = 0;
    size_t chunk = 0;      // index of the RIFF chunk
    uint64_t moviPos = 0;  // position of the "movi" list type of its first movi list; 0: none
    uint32_t moviLists = 0;
};

struct Parsed {
    uint64_t fileSize = 0;
    std::vector<ChunkRec> chunks;  // every chunk, in file order
    std::vector<DataChunk> data;   // stream data chunks, in file order
    std::vector<Segment> segments;
    std::vector<StreamHdr> streams;  // in strl order
    uint32_t hdrlLists = 0;
    bool hasAvih = false;
    uint64_t avihPos = 0;
    uint32_t avihSize = 0;
    uint8_t avih[56] = {};
    bool hasOdml = false;
    bool hasDmlh = false;
    uint64_t dmlhPos = 0;
    uint32_t dmlhSize = 0;
    uint32_t dmlhFrames = 0;
    std::vector<size_t> idx1;  // idx1 chunks, indexes into chunks
    std::vector<size_t> ix;    // ix## chunks
    bool truncated = false;
};

// The chunks that carry the stream's samples: frames for video, audio data for audio.
inline bool IsPayload(const StreamHdr* s, uint32_t id) {
    const uint16_t l = Letters(id);
    if (!s) return false;
    if (s->Type() == kVids) return l == kDc || l == kDb;
    if (s->Type() == kAuds) return l == kWb;
    return true;
}

// The key flag of a data chunk: by ix## when listed there, else by idx1, else key.
inline bool IsKey(const DataChunk& d) {
    return d.ixCount ? d.ixKey : (d.idx1Count ? d.idx1Key : true);
}

// Walks the RIFF tree of the whole source; structural problems go to problems.
void ParseTree(CSource& src, Parsed& out, CProblems& problems);

// Index into chunks of the chunk whose identifier is at pos, or -1.
long FindChunk(const Parsed& p, uint64_t pos);

}  // namespace detail
}  // namespace vore_inspect
