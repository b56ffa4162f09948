// Strict mode of the check: the exact layout of the mx_vore writer. The general check accepts
// the conventions of other writers as well (idx1 in the first RIFF only or with offsets from the
// file start, totals of the first segment only, standard indexes anywhere); a file the writer
// itself produced keeps each of the rules below, and a writer fault that breaks one of them
// would pass the general check unseen.
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "AviWriter.h"
#include "InspectCheck.h"

namespace vore_inspect {
namespace detail {

namespace {

constexpr uint32_t kSuperIndexEntries = 256;  // reserved in every indx, one per RIFF segment
constexpr uint32_t kIndxSize = 24 + 16 * kSuperIndexEntries;
constexpr uint32_t kDmlhSize = 248;
constexpr uint32_t kOdmlSize = 4 + 8 + kDmlhSize;
constexpr uint32_t kHeaderSize = 56;  // avih and strh
constexpr uint32_t kVideoBufferSize = 10485760;
constexpr uint32_t kAudioOnlyBufferSize = 1152;
constexpr uint32_t kUnitsMax = UINT32_MAX;  // a header count that cannot hold its value
constexpr size_t kShownNames = 8;

// What the writer gives each stream: video is stream 0 when present, the audio streams follow
// it in declaration order; stream n has the chunk id "nndc" (video) or "nnwb" and the standard
// indexes "ixnn".
struct Role {
    bool video = false;
    uint32_t chunkId = 0;  // "00dc", "01wb", "02wb", ... or "00wb", "01wb", ...
    uint32_t ixId = 0;     // "ix00", "ix01", ...
};

// A standard index found at the end of a movi list.
struct FoundIx {
    size_t chunk;
    size_t segment;
    uint64_t units;  // the stream's units in that segment
};

std::string Name(const ChunkRec& c) {
    return c.isList ? "LIST '" + FccText(c.listType) + "'" : "'" + FccText(c.id) + "'";
}

std::string Names(const std::vector<std::string>& names) {
    std::string s;
    for (size_t i = 0; i < names.size() && i < kShownNames; ++i) s += (i ? ", " : "") + names[i];
    if (names.size() > kShownNames) s += ", ... (" + Num(names.size()) + " chunks)";
    return names.empty() ? "nothing" : s;
}

uint32_t Saturated(uint64_t v) { return v > kUnitsMax ? kUnitsMax : uint32_t(v); }

class CStrict {
  public:
    CStrict(CSource& src, const Parsed& p, const CheckOptions& o, CProblems& pr)
        : m_src(src), m_p(p), m_o(o), m_pr(pr) {}
    void Run();

  private:
    std::vector<size_t> Children(size_t list) const;
    std::vector<std::string> ChildNames(const std::vector<size_t>& children) const;
    void Expect(size_t list, const std::string& what, const std::vector<size_t>& children,
                const std::vector<std::string>& expected);
    void Add(const std::string& kind, uint64_t at, const std::string& text);
    bool AssignRoles();
    void CheckTopLevel();
    void CheckHeaderList(size_t hdrl);
    void CheckStreamList(size_t strl, size_t n);
    void CheckStreamName(size_t n);
    bool Mp3BlockAlignFits(size_t n, uint32_t created, uint32_t align, uint32_t& want) const;
    void CheckMainHeader();
    void CheckFixedFields();
    void CheckMovi(size_t segment, size_t movi);
    void CheckStandardIndex(size_t segment, size_t ix, uint32_t stream,
                            const std::vector<size_t>& data);
    void CheckSuperIndex(uint32_t stream);
    void CheckIdx1(size_t idx1);
    void CheckTotals();
    void CheckSegmentSizes();
    uint64_t Units(uint32_t stream, uint32_t size) const;
    bool ZeroBytes(uint64_t pos, size_t n, uint64_t& firstNonZero);

    CSource& m_src;
    const Parsed& m_p;
    const CheckOptions& m_o;
    CProblems& m_pr;
    std::vector<Role> m_roles;
    size_t m_audioStreams = 0;
    std::vector<std::vector<FoundIx>> m_ix;   // per stream, in file order
    std::vector<std::vector<size_t>> m_data;  // data chunks (into p.data) per segment
    std::vector<uint64_t> m_units;            // per stream, whole file
    std::vector<size_t> m_idx1;               // idx1 chunks seen where the layout puts one
};

void CStrict::Add(const std::string& kind, uint64_t at, const std::string& text) {
    m_pr.Add(kind, at, text + " (the mx_vore layout)");
}

std::vector<size_t> CStrict::Children(size_t list) const {
    std::vector<size_t> out;
    const ChunkRec& l = m_p.chunks[list];
    const uint64_t end = l.pos + 8 + uint64_t(l.size);
    for (size_t i = list + 1; i < m_p.chunks.size() && m_p.chunks[i].pos < end; ++i) {
        if (m_p.chunks[i].depth == l.depth + 1) out.push_back(i);
    }
    return out;
}

std::vector<std::string> CStrict::ChildNames(const std::vector<size_t>& children) const {
    std::vector<std::string> names;
    for (size_t c : children) names.push_back(Name(m_p.chunks[c]));
    return names;
}

void CStrict::Expect(size_t list, const std::string& what, const std::vector<size_t>& children,
                     const std::vector<std::string>& expected) {
    const std::vector<std::string> found = ChildNames(children);
    if (found == expected) return;
    Add("layout", m_p.chunks[list].pos,
        what + " holds " + Names(found) + ": expected " + Names(expected));
}

bool CStrict::ZeroBytes(uint64_t pos, size_t n, uint64_t& firstNonZero) {
    std::vector<uint8_t> b(n);
    if (!m_src.ReadAt(pos, b.data(), n)) return true;  // the tree walk reports a cut file
    for (size_t i = 0; i < n; ++i) {
        if (b[i]) {
            firstNonZero = pos + i;
            return false;
        }
    }
    return true;
}

// Audio counts sample frames for PCM (each chunk's bytes over dwSampleSize, a chunk as one when
// that is 0) and chunks for every other codec; video counts chunks.
uint64_t CStrict::Units(uint32_t stream, uint32_t size) const {
    const StreamHdr& s = m_p.streams[stream];
    if (m_roles[stream].video || s.FormatTag() != 1) return 1;
    return s.SampleSize() ? size / s.SampleSize() : 1;
}

bool CStrict::AssignRoles() {
    const size_t n = m_p.streams.size();
    bool ok = true;
    for (size_t k = 0; k < n; ++k) {
        const uint32_t type = m_p.streams[k].Type();
        ok = ok && (type == kAuds || (type == kVids && k == 0));
        if (type == kAuds) ++m_audioStreams;
    }
    if (!ok || m_audioStreams > kMaxAudioStreams) {
        std::vector<std::string> types;
        for (const StreamHdr& s : m_p.streams) types.push_back("'" + FccText(s.Type()) + "'");
        Add("header", 12,
            "streams " + Names(types) + ": expected at most one video stream followed by at most " +
                Num(kMaxAudioStreams) + " audio streams");
        return false;
    }
    for (size_t k = 0; k < n; ++k) {
        Role r;
        r.video = m_p.streams[k].Type() == kVids;
        r.chunkId = StreamChunkId(k, r.video);
        r.ixId = StreamIndexId(k);
        m_roles.push_back(r);
    }
    return true;
}

void CStrict::Run() {
    if (!AssignRoles()) return;
    m_ix.resize(m_roles.size());
    m_units.assign(m_roles.size(), 0);
    m_data.resize(m_p.segments.size());
    for (size_t i = 0; i < m_p.data.size(); ++i) {
        const DataChunk& d = m_p.data[i];
        const ChunkRec& c = m_p.chunks[d.chunk];
        if (d.stream >= m_roles.size() || c.id != m_roles[d.stream].chunkId) continue;
        m_data[c.segment].push_back(i);
        m_units[d.stream] += Units(d.stream, c.size);
    }
    CheckTopLevel();
    CheckMainHeader();
    CheckFixedFields();
    for (uint32_t n = 0; n < m_roles.size(); ++n) CheckSuperIndex(n);
    if (!m_idx1.empty()) CheckIdx1(m_idx1.front());
    CheckTotals();
    CheckSegmentSizes();
}

// RIFF 'AVI ': LIST 'hdrl', LIST 'movi'; each further RIFF 'AVIX': LIST 'movi'; the last RIFF
// ends with idx1. Nothing else at these levels, no JUNK.
void CStrict::CheckTopLevel() {
    const size_t segments = m_p.segments.size();
    if (segments > kSuperIndexEntries) {
        Add("segment size", m_p.segments[kSuperIndexEntries].riffPos,
            "RIFF segment " + Num(kSuperIndexEntries + 1) + ": expected at most " +
                Num(kSuperIndexEntries) + " segments, one per super-index entry");
    }
    for (size_t k = 0; k < segments; ++k) {
        const Segment& seg = m_p.segments[k];
        const std::vector<size_t> children = Children(seg.chunk);
        std::vector<std::string> expected;
        if (k == 0) expected.push_back("LIST 'hdrl'");
        expected.push_back("LIST 'movi'");
        if (k + 1 == segments) expected.push_back("'idx1'");
        Expect(seg.chunk, "RIFF '" + FccText(seg.type) + "' (segment " + Num(k + 1) + ")", children,
               expected);
        for (size_t c : children) {
            const ChunkRec& r = m_p.chunks[c];
            if (r.isList && r.listType == Fcc("hdrl") && k == 0) CheckHeaderList(c);
            if (r.isList && r.listType == Fcc("movi")) CheckMovi(k, c);
            if (!r.isList && r.id == Fcc("idx1") && k + 1 == segments) m_idx1.push_back(c);
        }
    }
}

// hdrl: avih (56 bytes), one strl per stream, LIST 'odml' with a dmlh of 248 bytes.
void CStrict::CheckHeaderList(size_t hdrl) {
    const std::vector<size_t> children = Children(hdrl);
    std::vector<std::string> expected{"'avih'"};
    for (size_t n = 0; n < m_roles.size(); ++n) expected.push_back("LIST 'strl'");
    expected.push_back("LIST 'odml'");
    Expect(hdrl, "LIST 'hdrl'", children, expected);
    size_t strl = 0;
    for (size_t c : children) {
        const ChunkRec& r = m_p.chunks[c];
        if (!r.isList && r.id == Fcc("avih") && r.size != kHeaderSize) {
            Add("header", r.pos, "avih size: expected 56, found " + Num(r.size));
        } else if (r.isList && r.listType == Fcc("strl") && strl < m_roles.size()) {
            CheckStreamList(c, strl++);
        } else if (r.isList && r.listType == Fcc("odml")) {
            Expect(c, "LIST 'odml'", Children(c), {"'dmlh'"});
            if (r.size != kOdmlSize) {
                Add("header", r.pos,
                    "LIST 'odml' size: expected " + Num(kOdmlSize) + ", found " + Num(r.size));
            }
            uint64_t bad = 0;
            if (m_p.hasDmlh && m_p.dmlhSize != kDmlhSize) {
                Add("header", m_p.dmlhPos,
                    "dmlh size: expected " + Num(kDmlhSize) + ", found " + Num(m_p.dmlhSize));
            } else if (m_p.hasDmlh && !ZeroBytes(m_p.dmlhPos + 12, kDmlhSize - 4, bad)) {
                Add("header", bad, "dmlh behind dwTotalFrames: expected zero bytes");
            }
        }
    }
}

// strl: strh (56 bytes), strf (40 bytes of BITMAPINFOHEADER, 56 with the bit masks of "DIB ";
// 18 + cbSize of WAVEFORMATEX), in a file with several audio streams an audio stream's strn when
// the host named its language, indx of 256 entries whose reserved words are zero.
void CStrict::CheckStreamList(size_t strl, size_t n) {
    const StreamHdr& s = m_p.streams[n];
    const std::string which = "stream " + Num(n);
    if (s.hasStrn) {
        CheckStreamName(n);
        Expect(strl, "LIST 'strl' of " + which, Children(strl),
               {"'strh'", "'strf'", "'strn'", "'indx'"});
    } else {
        Expect(strl, "LIST 'strl' of " + which, Children(strl), {"'strh'", "'strf'", "'indx'"});
    }
    if (s.hasStrh && s.strhSize != kHeaderSize)
        Add("header", s.strhPos, which + " strh size: expected 56, found " + Num(s.strhSize));
    if (s.hasStrf) {
        uint32_t want = 0;
        if (m_roles[n].video) {
            want = s.Handler() == Fcc("DIB ") ? 56 : 40;
        } else if (s.strf.size() >= 18) {
            want = 18 + uint32_t(Le16(s.strf.data() + 16));
        }
        if (want && s.strfSize != want) {
            Add("header", s.strfPos,
                which + " strf size: expected " + Num(want) + ", found " + Num(s.strfSize));
        }
        // MP3: nBlockSize is the frame length in samples, as dwScale; nBlockAlign is what the
        // writer's rule makes of it and the first packet's frames; the patch over it leaves
        // wBitsPerSample 0.
        if (!m_roles[n].video && s.FormatTag() == 0x55 && s.strf.size() >= 30) {
            const uint32_t align = Le16(s.strf.data() + 12), bits = Le16(s.strf.data() + 14),
                           blockSize = Le16(s.strf.data() + 24);
            uint32_t want = 0;
            const bool fits = Mp3BlockAlignFits(n, s.Scale(), align, want);
            if (blockSize != s.Scale() || bits != 0 || !fits) {
                Add("header", s.strfPos + 8 + 12,
                    which + " MP3 nBlockAlign / wBitsPerSample / nBlockSize: expected " +
                        Num(want) + " / 0 / " + Num(s.Scale()) +
                        " (the frame's samples as dwScale, raised to the first packet's average " +
                        "frame size above 1152 bytes), found " + Num(align) + " / " + Num(bits) +
                        " / " + Num(blockSize));
            }
        }
    }
    if (!s.hasIndx) return;
    if (s.indxSize != kIndxSize) {
        Add("super index", s.indxPos,
            which + " indx size: expected " + Num(kIndxSize) + " (256 entries), found " +
                Num(s.indxSize));
        return;
    }
    if (s.indxChunkId != m_roles[n].chunkId) {
        Add("super index", s.indxPos + 16,
            which + " indx dwChunkId: expected '" + FccText(m_roles[n].chunkId) + "', found '" +
                FccText(s.indxChunkId) + "'");
    }
    uint64_t bad = 0;
    if (!ZeroBytes(s.indxPos + 8 + 12, 12, bad))
        Add("super index", bad, which + " indx dwReserved: expected zero bytes");
}

// MP3 nBlockAlign by the writer's rule for a first packet of the stream's first k chunks, for
// each k: true when one of them gives `align` (packet boundaries are not on disk, and a repair
// takes the first chunk for a packet of one frame). `want` receives the value the first chunk
// alone gives, `created` where the stream has no chunk.
bool CStrict::Mp3BlockAlignFits(size_t n, uint32_t created, uint32_t align, uint32_t& want) const {
    want = Mp3BlockAlignField(created);
    int64_t bytes = 0, frames = 0;
    for (const std::vector<size_t>& segment : m_data) {
        for (size_t i : segment) {
            if (m_p.data[i].stream != n) continue;
            bytes += m_p.chunks[m_p.data[i].chunk].size;
            const uint32_t value = Mp3BlockAlignField(Mp3BlockAlign(created, bytes, ++frames));
            if (frames == 1) want = value;
            if (value == align) return true;
        }
    }
    return frames == 0 && want == align;
}

// strn: only an audio stream's, only in a file with more than one audio stream (a file with one
// keeps the layout it has without names); the text with one NUL behind it, counted by the size.
void CStrict::CheckStreamName(size_t n) {
    const StreamHdr& s = m_p.streams[n];
    const std::string which = "stream " + Num(n);
    if (m_roles[n].video || m_audioStreams < 2) {
        Add("layout", s.strnPos,
            which + " strn: expected names only on the audio streams of a file with more than " +
                "one, found one on " + (m_roles[n].video ? "the video stream" : "an audio stream") +
                " of a file with " + Num(m_audioStreams) + " audio stream" +
                (m_audioStreams == 1 ? "" : "s"));
        return;
    }
    if (s.strn.size() != s.strnSize) return;  // cut (the walk says so), or past what is read
    const auto nul = std::find(s.strn.begin(), s.strn.end(), uint8_t(0));
    if (s.strnSize < 2 || nul != s.strn.end() - 1) {
        const std::string found = s.strnSize < 2 ? std::string("no text")
                                  : nul == s.strn.end()
                                      ? std::string("no NUL")
                                      : "a NUL at byte " + Num(uint64_t(nul - s.strn.begin()));
        Add("header", s.strnPos,
            which + " strn of " + Num(s.strnSize) +
                " bytes: expected the language text followed by one NUL, the size counting it, " +
                "found " + found);
    }
}

// avih: dwFlags and dwSuggestedBufferSize by the streams present; the picture size of the video
// stream in its strh and strf.
void CStrict::CheckMainHeader() {
    if (!m_p.hasAvih || m_p.avihSize < kHeaderSize) return;
    const bool video = !m_roles.empty() && m_roles[0].video;
    const bool audio = !m_roles.empty() && !m_roles.back().video;
    const uint32_t flags = Le32(m_p.avih + 12), buffer = Le32(m_p.avih + 28);
    const uint32_t wantFlags = video ? (audio ? 0x110 : 0x10) : (audio ? 0x910 : 0);
    const uint32_t wantBuffer = video ? kVideoBufferSize : (audio ? kAudioOnlyBufferSize : 0);
    if (flags != wantFlags) {
        Add("header", m_p.avihPos + 8 + 12,
            "avih dwFlags: expected " + Hex(wantFlags) + ", found " + Hex(flags));
    }
    if (buffer != wantBuffer) {
        Add("header", m_p.avihPos + 8 + 28,
            "avih dwSuggestedBufferSize: expected " + Num(wantBuffer) + ", found " + Num(buffer));
    }
    if (!video) return;
    const StreamHdr& s = m_p.streams[0];
    const uint32_t width = Le32(m_p.avih + 32), height = Le32(m_p.avih + 36);
    const bool strhOk = !s.hasStrh || s.strhSize < kHeaderSize ||
                        (Le16(s.strh + 52) == uint16_t(width) &&
                         Le16(s.strh + 54) == uint16_t(height) && Le32(s.strh + 48) == 0);
    const bool strfOk = s.strf.size() < 12 ||
                        (Le32(s.strf.data() + 4) == width && Le32(s.strf.data() + 8) == height);
    if (!strhOk || !strfOk) {
        Add("header", s.strhPos,
            "stream 0 picture: expected strh rcFrame 0 0 " + Num(uint16_t(width)) + " " +
                Num(uint16_t(height)) + " and strf biWidth / biHeight " + Num(width) + " / " +
                Num(height) + " as avih dwWidth / dwHeight");
    }
}

// The header fields the writer sets the same way in every file.
void CStrict::CheckFixedFields() {
    struct Field {
        const char* name;
        size_t offset;
        uint32_t value;
        bool word;  // 16 bits, else 32
    };
    auto check = [&](const std::string& chunk, uint64_t payload, const uint8_t* bytes, size_t have,
                     std::initializer_list<Field> fields) {
        for (const Field& f : fields) {
            if (f.offset + (f.word ? 2 : 4) > have) continue;
            const uint32_t v = f.word ? Le16(bytes + f.offset) : Le32(bytes + f.offset);
            if (v == f.value || m_pr.HasAt(payload + f.offset)) continue;
            Add("header", payload + f.offset,
                chunk + " " + f.name + ": expected " + Num(f.value) + ", found " + Num(v));
        }
    };
    const bool video = !m_roles.empty() && m_roles[0].video;
    if (m_p.hasAvih) {
        const size_t have = std::min<size_t>(m_p.avihSize, sizeof m_p.avih);
        check("avih", m_p.avihPos + 8, m_p.avih, have,
              {{"dwPaddingGranularity", 8, 0, false},
               {"dwInitialFrames", 20, 0, false},
               {"dwReserved[0]", 40, 0, false},
               {"dwReserved[1]", 44, 0, false},
               {"dwReserved[2]", 48, 0, false},
               {"dwReserved[3]", 52, 0, false}});
        if (!video) {
            check("avih", m_p.avihPos + 8, m_p.avih, have,
                  {{"dwMicroSecPerFrame", 0, 0, false},
                   {"dwMaxBytesPerSec", 4, 0, false},
                   {"dwWidth", 32, 0, false},
                   {"dwHeight", 36, 0, false}});
        }
    }
    for (size_t n = 0; n < m_roles.size(); ++n) {
        const StreamHdr& s = m_p.streams[n];
        const std::string which = "stream " + Num(n);
        if (s.hasStrh) {
            const size_t have = std::min<size_t>(s.strhSize, sizeof s.strh);
            const uint64_t at = s.strhPos + 8;
            check(which + " strh", at, s.strh, have,
                  {{"dwFlags", 8, 0, false},
                   {"wPriority", 12, 0, true},
                   {"wLanguage", 14, 0, true},
                   {"dwInitialFrames", 16, 0, false},
                   {"dwStart", 28, 0, false},
                   {"dwQuality", 40, 0, false}});
            if (m_roles[n].video) {
                check(which + " strh", at, s.strh, have,
                      {{"dwScale", 20, 1000000, false},
                       {"dwSuggestedBufferSize", 36, kVideoBufferSize, false},
                       {"dwSampleSize", 44, 0, false}});
            } else {
                check(
                    which + " strh", at, s.strh, have,
                    {{"rcFrame left, top", 48, 0, false}, {"rcFrame right, bottom", 52, 0, false}});
            }
        }
        if (!m_roles[n].video || !s.hasStrf || !s.hasStrh) continue;
        // BITMAPINFOHEADER: "DIB " is RGB 5-6-5 in bit fields; "MJPG" 24 bits with the image
        // size of 640 x 480; every other FourCC 12 bits without an image size.
        const uint32_t handler = s.Handler();
        const bool dib = handler == Fcc("DIB "), mjpg = handler == Fcc("MJPG");
        const uint64_t at = s.strfPos + 8;
        const uint8_t* b = s.strf.data();
        check(which + " strf", at, b, s.strf.size(),
              {{"biSize", 0, 40, false},
               {"biPlanes", 12, 1, true},
               {"biBitCount", 14, dib ? 16u : (mjpg ? 24u : 12u), true},
               {"biCompression", 16, dib ? 3u : handler, false},
               {"biXPelsPerMeter", 24, 0, false},
               {"biYPelsPerMeter", 28, 0, false},
               {"biClrUsed", 32, 0, false},
               {"biClrImportant", 36, 0, false}});
        if (dib) {
            // Rows of 16-bit pixels padded to 4 bytes, times the height, in 32 bits.
            const uint64_t width =
                s.strf.size() >= 12 ? uint64_t(int64_t(int32_t(Le32(b + 4)))) : 0;
            const uint64_t height =
                s.strf.size() >= 12 ? uint64_t(int64_t(int32_t(Le32(b + 8)))) : 0;
            const uint64_t rowBytes = ((width * 16 + 31) >> 3) & ~uint64_t{3};
            check(which + " strf", at, b, s.strf.size(),
                  {{"biSizeImage", 20, uint32_t(rowBytes * height), false},
                   {"red mask", 40, 0xF800, false},
                   {"green mask", 44, 0x07E0, false},
                   {"blue mask", 48, 0x001F, false},
                   {"alpha mask", 52, 0, false}});
        } else {
            check(which + " strf", at, b, s.strf.size(),
                  {{"biSizeImage", 20, mjpg ? 921600u : 0u, false}});
        }
    }
}

// A movi list holds the segment's data chunks, then its standard indexes: one per stream that
// has chunks in the segment, in stream order, none for a stream without.
void CStrict::CheckMovi(size_t segment, size_t movi) {
    const std::string which = "LIST 'movi' of segment " + Num(segment + 1);
    std::vector<std::vector<size_t>> mine(m_roles.size());
    for (size_t i : m_data[segment]) mine[m_p.data[i].stream].push_back(m_p.data[i].chunk);
    std::vector<size_t> ixs;
    std::vector<std::string> stray;
    bool reportedOrder = false;
    for (size_t c : Children(movi)) {
        const ChunkRec& r = m_p.chunks[c];
        bool isData = false, isIx = false;
        for (const Role& role : m_roles) {
            isData = isData || (!r.isList && r.id == role.chunkId);
            isIx = isIx || (!r.isList && r.id == role.ixId);
        }
        if (isIx) {
            ixs.push_back(c);
        } else if (!isData) {
            stray.push_back(Name(r));
        } else if (!ixs.empty() && !reportedOrder) {
            reportedOrder = true;
            Add("layout", r.pos,
                which + ": data chunk " + Name(r) +
                    " behind a standard index: expected the standard indexes at the end");
        }
    }
    if (!stray.empty()) {
        Add("layout", m_p.chunks[movi].pos,
            which + " holds " + Names(stray) + ": expected only the data chunks of its streams " +
                "and their standard indexes");
    }
    std::vector<std::string> expected;
    for (uint32_t n = 0; n < m_roles.size(); ++n)
        if (!mine[n].empty()) expected.push_back("'" + FccText(m_roles[n].ixId) + "'");
    if (ChildNames(ixs) != expected) {
        Add("layout", m_p.chunks[movi].pos,
            which + " ends with the standard indexes " + Names(ChildNames(ixs)) + ": expected " +
                Names(expected) + " (one per stream with chunks in the segment, in stream order)");
    }
    std::vector<bool> seen(m_roles.size(), false);
    for (size_t c : ixs) {
        for (uint32_t n = 0; n < m_roles.size(); ++n) {
            if (m_p.chunks[c].id != m_roles[n].ixId || mine[n].empty() || seen[n]) continue;
            seen[n] = true;
            CheckStandardIndex(segment, c, n, mine[n]);
            uint64_t units = 0;
            for (size_t d : mine[n]) units += Units(n, m_p.chunks[d].size);
            m_ix[n].push_back(FoundIx{c, segment, units});
        }
    }
}

// ix##: size 24 + 8 n, qwBaseOffset the segment's movi list type, dwReserved 0, and one entry
// per data chunk of the stream in the segment, in file order; audio entries are key.
void CStrict::CheckStandardIndex(size_t segment, size_t ix, uint32_t stream,
                                 const std::vector<size_t>& data) {
    const ChunkRec& c = m_p.chunks[ix];
    const std::string kind = FccText(c.id);
    uint8_t h[24];
    if (c.size < 24 || !m_src.ReadAt(c.pos + 8, h, 24)) return;  // reported by the general check
    const uint32_t n = Le32(h + 4);
    const uint64_t base = Le64(h + 12), movi = m_p.segments[segment].moviPos;
    if (uint64_t(c.size) != 24 + 8 * uint64_t(n)) {
        Add(kind, c.pos,
            "size: expected " + Num(24 + 8 * uint64_t(n)) + " (24 + 8 x nEntriesInUse " + Num(n) +
                "), found " + Num(c.size));
    }
    if (base != movi) {
        Add(kind, c.pos + 8 + 12,
            "qwBaseOffset: expected " + Hex(movi) + " (the segment's 'movi' list type), found " +
                Hex(base));
    }
    if (Le32(h + 20) != 0)
        Add(kind, c.pos + 8 + 20, "dwReserved: expected 0, found " + Num(Le32(h + 20)));
    if (n != data.size()) {
        Add(kind, c.pos + 8 + 4,
            "nEntriesInUse: expected " + Num(data.size()) + " (chunks of stream " + Num(stream) +
                " in segment " + Num(segment + 1) + "), found " + Num(n));
    }
    const size_t count = std::min<size_t>(data.size(), std::min<uint64_t>(n, (c.size - 24) / 8));
    std::vector<uint8_t> e(8);
    for (size_t k = 0; k < count; ++k) {
        if (!m_src.ReadAt(c.pos + 32 + 8 * uint64_t(k), e.data(), 8)) return;
        const ChunkRec& t = m_p.chunks[data[k]];
        // From the base the index gives (a wrong base is named above).
        const uint64_t want = t.pos + 8 - std::min(base, t.pos + 8);
        const uint32_t off = Le32(e.data()), size = Le32(e.data() + 4);
        const uint64_t at = c.pos + 32 + 8 * uint64_t(k);
        if (off != want || (size & ~kIxNotKey) != t.size) {
            Add(kind, at,
                "entry " + Num(k) + ": expected " + Name(t) + " at " + Hex(t.pos) + " (dwOffset " +
                    Num(want) + ", dwSize " + Num(t.size) + "), found dwOffset " + Num(off) +
                    ", dwSize " + Num(size & ~kIxNotKey) + ": expected the chunks in file order");
            return;
        }
        if (!m_roles[stream].video && (size & kIxNotKey)) {
            Add("key flag", at,
                "entry " + Num(k) + " of audio: expected a key chunk (bit 31 clear)");
        }
    }
}

// indx: the stream's standard indexes from entry 0 on, in file order, nEntriesInUse their
// number, every entry behind them zero; dwDuration in the stream's units. (An empty entry inside
// nEntriesInUse the general check reports in any file; here the others must still follow.)
void CStrict::CheckSuperIndex(uint32_t stream) {
    const StreamHdr& s = m_p.streams[stream];
    if (!s.hasIndx || s.indxSize != kIndxSize) return;
    const std::string which = "stream " + Num(stream) + " indx";
    const std::vector<FoundIx>& ixs = m_ix[stream];
    if (s.indxEntriesInUse != ixs.size()) {
        Add("super index", s.indxPos + 12,
            which + " nEntriesInUse: expected " + Num(ixs.size()) +
                " (the stream's standard indexes), found " + Num(s.indxEntriesInUse));
    }
    std::vector<uint8_t> entries(16 * kSuperIndexEntries);
    if (!m_src.ReadAt(s.indxPos + 32, entries.data(), entries.size())) return;
    size_t j = 0;  // the standard index the next entry must name
    for (size_t k = 0; k < kSuperIndexEntries; ++k) {
        const uint8_t* e = entries.data() + 16 * k;
        const uint64_t at = s.indxPos + 32 + 16 * uint64_t(k);
        const uint64_t offset = Le64(e);
        const uint32_t size = Le32(e + 8), duration = Le32(e + 12);
        const std::string found =
            "qwOffset " + Hex(offset) + ", dwSize " + Num(size) + ", dwDuration " + Num(duration);
        const bool empty = offset == 0 && size == 0 && duration == 0;
        if (k >= s.indxEntriesInUse) {
            if (!empty) {
                Add("super index", at,
                    which + " entry " + Num(k) + " behind nEntriesInUse: expected zero, found " +
                        found);
            }
            continue;
        }
        if (empty) continue;            // the general check names it
        if (j >= ixs.size()) continue;  // nEntriesInUse is named above
        const FoundIx& ix = ixs[j++];
        // A wrong size or duration the general check names already.
        if (m_pr.HasAt(at + 8) || m_pr.HasAt(at + 12)) continue;
        const ChunkRec& c = m_p.chunks[ix.chunk];
        const uint32_t wantDuration = Saturated(ix.units);
        if (offset != c.pos || uint64_t(size) != uint64_t(c.size) + 8 || duration != wantDuration) {
            Add("super index", at,
                which + " entry " + Num(k) + ": expected '" + FccText(c.id) + "' of segment " +
                    Num(ix.segment + 1) + " (qwOffset " + Hex(c.pos) + ", dwSize " +
                    Num(uint64_t(c.size) + 8) + ", dwDuration " + Num(wantDuration) + "), found " +
                    found + ": expected the stream's standard indexes in file order from entry 0");
        }
    }
}

// idx1: the data chunks of the whole file in file order (the first idx1Limit of them when
// there are more), each offset from the movi list type of its own segment, flags 0x10 for key
// and audio chunks and 0 else.
void CStrict::CheckIdx1(size_t idx1) {
    const ChunkRec& c = m_p.chunks[idx1];
    std::vector<size_t> all;
    for (const std::vector<size_t>& seg : m_data) all.insert(all.end(), seg.begin(), seg.end());
    const uint64_t want = std::min<uint64_t>(all.size(), m_o.idx1Limit);
    const uint64_t n = c.size / 16;
    if (n != want) {
        Add("idx1", c.pos,
            "entries: expected " + Num(want) + " (every data chunk" +
                (want < all.size() ? ", up to the cap of " + Num(m_o.idx1Limit) : std::string()) +
                "), found " + Num(n));
    }
    const size_t count = size_t(std::min<uint64_t>(n, want));
    uint64_t wrong = 0, firstAt = 0;
    std::string first;
    std::vector<uint8_t> buf;
    constexpr size_t kBlock = 4096;
    for (size_t from = 0; from < count; from += kBlock) {
        const size_t m = std::min(kBlock, count - from);
        buf.resize(16 * m);
        if (!m_src.ReadAt(c.pos + 8 + 16 * uint64_t(from), buf.data(), buf.size())) return;
        for (size_t j = 0; j < m; ++j) {
            const uint8_t* e = buf.data() + 16 * j;
            const DataChunk& d = m_p.data[all[from + j]];
            const ChunkRec& t = m_p.chunks[d.chunk];
            const uint32_t wantFlags = (!m_roles[d.stream].video || IsKey(d)) ? kIdx1KeyFrame : 0;
            const uint64_t wantOffset = t.pos - m_p.segments[t.segment].moviPos;
            if (Le32(e) == t.id && Le32(e + 4) == wantFlags && Le32(e + 8) == wantOffset &&
                Le32(e + 12) == t.size)
                continue;
            if (wrong++) continue;
            firstAt = c.pos + 8 + 16 * uint64_t(from + j);
            first = "entry " + Num(from + j) + ": expected " + Name(t) + " at " + Hex(t.pos) +
                    " as ('" + FccText(t.id) + "', flags " + Hex(wantFlags) + ", offset " +
                    Num(wantOffset) + " from the 'movi' list type of segment " +
                    Num(t.segment + 1u) + ", size " + Num(t.size) + "), found ('" +
                    FccText(Le32(e)) + "', flags " + Hex(Le32(e + 4)) + ", offset " +
                    Num(Le32(e + 8)) + ", size " + Num(Le32(e + 12)) + ")";
        }
    }
    if (wrong) {
        Add("idx1", firstAt,
            first + (wrong > 1 ? "; " + Num(wrong - 1) + " more entries differ" : std::string()));
    }
}

// avih dwTotalFrames, every strh dwLength and dmlh dwTotalFrames count the whole file: video
// chunks, each audio stream its own length, avih in a file without video the length of its
// first audio stream (dmlh then 0); a count that 32 bits cannot hold is 0xFFFFFFFF.
void CStrict::CheckTotals() {
    long video = -1, audio = -1;
    for (size_t n = 0; n < m_roles.size(); ++n) {
        if (m_roles[n].video) video = long(n);
        if (!m_roles[n].video && audio < 0) audio = long(n);
    }
    const uint32_t frames = video >= 0 ? Saturated(m_units[size_t(video)]) : 0;
    const uint32_t length = audio >= 0 ? Saturated(m_units[size_t(audio)]) : 0;
    auto expect = [&](bool present, uint64_t at, const std::string& field, uint32_t found,
                      uint32_t want, const char* what) {
        if (!present || found == want || m_pr.HasAt(at)) return;
        Add("frame count", at,
            field + ": expected " + Num(want) + " (" + what + "), found " + Num(found));
    };
    const uint64_t avihAt = m_p.avihPos + 8 + 16;
    expect(m_p.hasAvih && m_p.avihSize >= 20, avihAt, "avih dwTotalFrames", Le32(m_p.avih + 16),
           video >= 0 ? frames : length,
           video >= 0 ? "video chunks in the whole file" : "the audio length of stream 0");
    expect(m_p.hasDmlh && m_p.dmlhSize >= 4, m_p.dmlhPos + 8, "dmlh dwTotalFrames", m_p.dmlhFrames,
           frames, video >= 0 ? "video chunks in the whole file" : "no video stream");
    for (size_t n = 0; n < m_roles.size(); ++n) {
        const StreamHdr& s = m_p.streams[n];
        if (!s.hasStrh || s.strhSize < 36) continue;
        const uint64_t at = s.strhPos + 8 + 32;
        const uint32_t want = Saturated(m_units[n]);
        if (s.Length() == want || m_pr.HasAt(at)) continue;
        Add("length", at,
            "stream " + Num(n) + " strh dwLength: expected " + Num(want) +
                (m_roles[n].video ? " (video chunks in the whole file)"
                                  : " (the stream's audio length in the whole file)") +
                ", found " + Num(s.Length()));
    }
}

// A new segment begins with the first packet call made while the current RIFF chunk is past
// the segment limit (counted from behind its size field). So every segment but the last ends
// its data past the limit, and a chunk that is the first of its call (video, PCM) starts within
// it.
void CStrict::CheckSegmentSizes() {
    const uint64_t limit = m_o.segmentLimit;
    for (size_t k = 0; k < m_p.segments.size(); ++k) {
        const uint64_t start = m_p.segments[k].riffPos + 8;
        const std::vector<size_t>& data = m_data[k];
        if (k + 1 < m_p.segments.size()) {
            // Where the next chunk would have gone: behind the last data chunk, or the first
            // position of the movi list.
            uint64_t end = m_p.segments[k].moviPos + 4;
            if (!data.empty()) {
                const ChunkRec& t = m_p.chunks[m_p.data[data.back()].chunk];
                end = t.pos + 8 + t.size + (t.size & 1);
            }
            if (end - start <= limit) {
                Add("segment size", m_p.segments[k + 1].riffPos,
                    "RIFF segment " + Num(k + 2) + " begins though segment " + Num(k + 1) +
                        " ends its data " + Num(end - start) +
                        " bytes past its start: expected a new segment only past " + Num(limit) +
                        " bytes");
            }
        }
        for (size_t i : data) {
            const DataChunk& d = m_p.data[i];
            const ChunkRec& t = m_p.chunks[d.chunk];
            const bool firstOfCall =
                m_roles[d.stream].video || m_p.streams[d.stream].FormatTag() == 1;
            if (!firstOfCall || t.pos - start <= limit) continue;
            Add("segment size", t.pos,
                Name(t) + " starts " + Num(t.pos - start) + " bytes past the start of segment " +
                    Num(k + 1) + ": expected a new segment to begin before it, past " + Num(limit) +
                    " bytes");
            break;
        }
    }
}

}  // namespace

void CheckStrict(CSource& src, const Parsed& p, const CheckOptions& options, CProblems& problems) {
    CStrict(src, p, options, problems).Run();
}

}  // namespace detail
}  // namespace vore_inspect
