// Repair: finishes a file that mx_vore's writer began and never closed (a crash, a kill, a full
// disk), in place or into a copy.
//
// The file is read back, chunk header by chunk header, into the writer's own state (CAviWriter's
// ResumeOnStream / ResumeSegment / ResumeChunk), and the writer's close runs on it exactly as on a
// healthy file. Its writes are captured in memory, compared with the file, and applied: first
// everything behind the last whole chunk, then the header's size and count fields. A repair
// that is cut short itself leaves a file that the next repair finishes, because nothing the
// close writes is read back for the open segment.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AviWriter.h"
#include "CaptureStream.h"
#include "InspectTree.h"
#include "Platform.h"
#include "VoreInspect.h"

namespace vore_inspect {

using detail::Fcc;
using detail::Le16;
using detail::Le32;
using detail::Le64;

namespace {

constexpr uint32_t kAvihSize = 56;
constexpr uint32_t kStrhSize = 56;
constexpr uint32_t kIndxSize = 24 + 256 * 16;  // the writer reserves 256 super-index entries
constexpr uint32_t kDmlhSize = 248;
constexpr uint32_t kMaxHeaderSize = 64 * 1024;  // the writer's hdrl is below 41 KiB
constexpr uint16_t kWaveFormatPcm = 0x0001;
constexpr uint16_t kWaveFormatMp3 = 0x0055;
constexpr size_t kKeyProbeBytes = 4096;  // enough for the headers in front of a picture
constexpr size_t kMaxKeyProbeBytes = size_t{1} << 20;  // no picture header that far: not key
constexpr size_t kCopyBlock = 1 << 20;                 // -o: the copy of the kept bytes

// Why a repair stops: the one line the user sees, and whether it is a failure (exit 2).
struct CStop {
    std::string message;
};

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

std::string ErrorText(int error) { return std::strerror(error); }

// A file descriptor closed on every path.
class CFd {
  public:
    CFd() = default;
    explicit CFd(int fd) : m_fd(fd) {}
    ~CFd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int Get() const { return m_fd; }
    // Closes and reports the error of the close (0 when none).
    int Close() {
        const int fd = m_fd;
        m_fd = -1;
        return fd >= 0 && ::close(fd) != 0 ? errno : 0;
    }

  private:
    int m_fd = -1;
};

bool ReadFully(int fd, uint64_t pos, void* out, size_t n) {
    auto* p = static_cast<uint8_t*>(out);
    while (n > 0) {
        const ssize_t got = ::pread(fd, p, n, off_t(pos));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got == 0) errno = EIO;  // the file shrank under us
            return false;
        }
        p += got;
        pos += uint64_t(got);
        n -= size_t(got);
    }
    return true;
}

bool WriteFully(int fd, uint64_t pos, const void* in, size_t n) {
    const auto* p = static_cast<const uint8_t*>(in);
    while (n > 0) {
        const ssize_t put = ::pwrite(fd, p, n, off_t(pos));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (put == 0) errno = EIO;
            return false;
        }
        p += put;
        pos += uint64_t(put);
        n -= size_t(put);
    }
    return true;
}

// The one line for a file that a live writer (or another repair) holds.
constexpr char kBeingWritten[] =
    ": not repaired: it is being written (a writer or another repair has it open); nothing was "
    "changed";

// The file's lock (see LockFile), exclusive for a repair in place, shared for one into a copy
// (which only reads it, beside other readers): refused when a writer holds it, whose file is
// still moving. Over NFS an exclusive lock needs a descriptor open for writing; a shared one still
// keeps out a writer. A file system without locks cannot tell; the repair then goes on as it
// always did.
void LockOrRefuse(const std::string& path, int fd, bool exclusive) {
    int error = LockFile(fd, exclusive, 0);
    if (error == EBADF && exclusive) error = LockFile(fd, false, 0);
    if (error == EWOULDBLOCK) throw CStop{path + kBeingWritten};
}

// The file behind `fd` as it stands, still the one at `path`: else a writer has replaced it since
// it was opened (and locks the new one).
struct stat LockedFile(const std::string& path, int fd) {
    struct stat st, named;
    if (::fstat(fd, &st) != 0) {
        throw CStop{"vore-inspect: cannot read " + Quoted(path) + ": " + ErrorText(errno)};
    }
    if (st.st_nlink == 0 || ::stat(path.c_str(), &named) != 0 || named.st_dev != st.st_dev ||
        named.st_ino != st.st_ino) {
        throw CStop{path + kBeingWritten};
    }
    return st;
}

// ---- The key flag of a video chunk from its payload ----------------------------------------

enum class KeyRule { kEveryFrame, kH264, kMpeg4, kMpeg2, kMsMpeg4, kUnknown };

// By the video strh fccHandler the writer puts in the header.
const struct {
    uint32_t handler;
    KeyRule rule;
} kKeyRules[] = {
    {Fcc("H264"), KeyRule::kH264},       {Fcc("h264"), KeyRule::kH264},
    {Fcc("avc1"), KeyRule::kH264},       {Fcc("XVID"), KeyRule::kMpeg4},
    {Fcc("xvid"), KeyRule::kMpeg4},      {Fcc("DX50"), KeyRule::kMpeg4},
    {Fcc("DIVX"), KeyRule::kMpeg4},      {Fcc("FMP4"), KeyRule::kMpeg4},
    {Fcc("MP4V"), KeyRule::kMpeg4},      {Fcc("mpg2"), KeyRule::kMpeg2},
    {Fcc("MPG2"), KeyRule::kMpeg2},      {Fcc("mp43"), KeyRule::kMsMpeg4},
    {Fcc("MP43"), KeyRule::kMsMpeg4},    {Fcc("MJPG"), KeyRule::kEveryFrame},
    {Fcc("DIB "), KeyRule::kEveryFrame},
};

KeyRule KeyRuleOf(uint32_t handler) {
    for (const auto& r : kKeyRules) {
        if (r.handler == handler) return r.rule;
    }
    return KeyRule::kUnknown;
}

enum class Verdict { kKey, kNotKey, kUndecided };

// The start codes 00 00 01 xx of the bytes, in order; fn(position of xx) returns kUndecided to go
// on.
template <class Fn>
Verdict ForEachStartCode(const uint8_t* p, size_t n, Fn fn) {
    for (size_t i = 0; i + 3 < n; ++i) {
        if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
        const Verdict v = fn(i + 3);
        if (v != Verdict::kUndecided) return v;
        i += 2;
    }
    return Verdict::kUndecided;
}

// H.264: a coded picture is a key frame when its slices are IDR slices (NAL unit type 5; a
// non-IDR slice is type 1). In "GAVI" every frame carries the parameter sets in front, so an IDR
// picture is a point a decoder can start from. Start-code form, or 4-byte length prefixes.
Verdict H264Verdict(const uint8_t* p, size_t n) {
    auto nalType = [](uint8_t header) -> Verdict {
        const uint8_t type = header & 0x1F;
        if (type == 5) return Verdict::kKey;
        if (type >= 1 && type <= 4) return Verdict::kNotKey;
        return Verdict::kUndecided;
    };
    // Start-code form begins with 00 00 01 or 00 00 00 01 (the repacker's own test).
    const bool startCodes =
        n >= 3 && p[0] == 0 && p[1] == 0 && (p[2] == 1 || (n >= 4 && p[2] == 0 && p[3] == 1));
    if (startCodes) {
        return ForEachStartCode(
            p, n, [&](size_t at) { return at < n ? nalType(p[at]) : Verdict::kUndecided; });
    }
    for (uint64_t q = 0; q + 5 <= n;) {
        const uint64_t len =
            uint64_t(p[q]) << 24 | uint64_t(p[q + 1]) << 16 | uint64_t(p[q + 2]) << 8 | p[q + 3];
        const Verdict v = nalType(p[q + 4]);
        if (v != Verdict::kUndecided) return v;
        q += 4 + len;
    }
    return Verdict::kUndecided;
}

// MPEG-4 Part 2: the first VOP (start code 00 00 01 B6) is an I-VOP when its vop_coding_type (the
// top two bits behind the start code) is 0.
Verdict Mpeg4Verdict(const uint8_t* p, size_t n) {
    return ForEachStartCode(p, n, [&](size_t at) {
        if (at + 1 >= n || p[at] != 0xB6) return Verdict::kUndecided;
        return (p[at + 1] >> 6) == 0 ? Verdict::kKey : Verdict::kNotKey;
    });
}

// MPEG-1/2 video: the picture header (start code 00 00 01 00) carries the 3-bit
// picture_coding_type behind the 10-bit temporal reference; 1 is an I picture.
Verdict Mpeg2Verdict(const uint8_t* p, size_t n) {
    return ForEachStartCode(p, n, [&](size_t at) {
        if (at + 2 >= n || p[at] != 0x00) return Verdict::kUndecided;
        return ((p[at + 2] >> 3) & 7) == 1 ? Verdict::kKey : Verdict::kNotKey;
    });
}

// MS MPEG-4 v3: the frame begins with the 2-bit picture type, 0 for an intra frame.
Verdict MsMpeg4Verdict(const uint8_t* p, size_t n) {
    if (n == 0) return Verdict::kUndecided;
    return (p[0] >> 6) == 0 ? Verdict::kKey : Verdict::kNotKey;
}

Verdict VerdictOf(KeyRule rule, const uint8_t* p, size_t n) {
    switch (rule) {
        case KeyRule::kH264:
            return H264Verdict(p, n);
        case KeyRule::kMpeg4:
            return Mpeg4Verdict(p, n);
        case KeyRule::kMpeg2:
            return Mpeg2Verdict(p, n);
        case KeyRule::kMsMpeg4:
            return MsMpeg4Verdict(p, n);
        case KeyRule::kEveryFrame:
        case KeyRule::kUnknown:
            return Verdict::kKey;
    }
    return Verdict::kKey;
}

// ---- The file as this writer lays it out ------------------------------------------------------

struct Chunk {
    uint64_t pos;     // of the chunk identifier
    uint32_t length;  // payload bytes (the pad byte not counted)
    uint32_t stream;  // its stream's number
    bool video;
    bool key = false;
};

struct SuperEntry {
    uint64_t offset;  // of a standard index chunk
    uint32_t size;    // with its header
};

struct SegmentScan {
    uint64_t riffPos = 0;
    uint32_t riffSize = 0;
    uint64_t moviStart = 0;  // position of the list type "movi"
    uint32_t moviSize = 0;
    std::vector<Chunk> chunks;
    uint64_t dataEnd = 0;      // behind the last whole data chunk, pad byte included
    bool padMissing = false;   // the file ends right before the last chunk's pad byte
    bool fromIndexes = false;  // chunks and key flags read from its standard indexes
    // A finished segment: bit n set where stream n's super index lists a standard index in it.
    uint32_t listedIndexes = 0;
};

class CRepair {
  public:
    CRepair(const std::string& path, int fd, uint64_t size)
        : m_path(path), m_fd(fd), m_size(size) {}
    // Reads the file into the writer's state and runs the close into m_capture.
    void Run();
    // Nothing to write: the file is what the close would make of it.
    bool Complete() const;
    void ApplyInPlace(int fd);
    // The repaired file into `out`; a complete file is copied as it is.
    void WriteCopy(int out, bool complete) const;
    std::string Summary() const;

  private:
    [[noreturn]] void Refuse(const std::string& why) const {
        throw CStop{m_path + ": not repaired: " + why};
    }
    [[noreturn]] void Foreign(uint64_t pos, const std::string& what) const {
        Refuse("not a file laid out by mx_vore's writer (" + what + " at byte " +
               std::to_string(pos) + ")");
    }
    [[noreturn]] void ReadError() const {
        throw CStop{"vore-inspect: cannot read " + Quoted(m_path) + ": " + ErrorText(errno)};
    }
    void Read(uint64_t pos, void* out, size_t n) const {
        if (!ReadFully(m_fd, pos, out, n)) ReadError();
    }
    void ReadHeader();
    void ScanSegments();
    bool ScanSegmentHeader(uint64_t pos, SegmentScan& seg);
    void ScanData(SegmentScan& seg);
    bool ChunksFromStandardIndexes(SegmentScan& seg, std::vector<size_t>& nextEntry);
    // The stream number of a data chunk identifier of this file; false for any other.
    bool StreamOf(uint32_t id, uint32_t& stream) const;
    void CheckFinishedTail(const SegmentScan& seg, size_t index);
    bool KeysFromStandardIndex(SegmentScan& seg);
    void KeysFromPayload(SegmentScan& seg);
    void Resume();

    std::string m_path;
    int m_fd;
    uint64_t m_size;

    // Header, as CreateMediaFile laid it out.
    uint32_t m_hdrlEnd = 0;
    CAviWriter::ResumeLayout m_layout;
    uint32_t m_videoHandler = 0;
    KeyRule m_keyRule = KeyRule::kEveryFrame;
    // By stream number: its data chunk identifier and the super-index entries in use.
    std::vector<uint32_t> m_chunkIds;
    std::vector<std::vector<SuperEntry>> m_super;
    std::vector<uint64_t> m_blockAlignFieldPos;  // nBlockAlign of each MP3 strf: see Complete

    std::vector<SegmentScan> m_segments;      // the ones kept; the last is the open one
    uint64_t m_tailStart = 0;                 // behind the last whole chunk: the close writes here
    uint64_t m_droppedSegments = 0;           // begun without a whole chunk
    uint64_t m_droppedCutSegments = 0;        // finished, but cut before its first whole chunk
    std::vector<size_t> m_unindexedSegments;  // finished, yet their indexes miss their chunks
    uint64_t m_keysFromPayload = 0;           // video chunks no complete standard index lists, read
    uint64_t m_keysUnknown = 0;               // ... of a codec whose key frames cannot be told

    CCapture m_capture;
    uint64_t m_newEnd = 0;
};

bool CRepair::StreamOf(uint32_t id, uint32_t& stream) const {
    for (uint32_t n = 0; n < m_chunkIds.size(); ++n) {
        if (m_chunkIds[n] == id) {
            stream = n;
            return true;
        }
    }
    return false;
}

void CRepair::ReadHeader() {
    const std::string cut = "nothing to recover: the file ends at byte " + std::to_string(m_size) +
                            ", inside its header, before the movi list";
    uint8_t h[24];
    if (m_size < 12) Refuse(cut);
    Read(0, h, 12);
    if (Le32(h) != Fcc("RIFF") || Le32(h + 8) != Fcc("AVI ")) {
        Refuse("not a RIFF AVI file");
    }
    if (m_size < 24) Refuse(cut);
    Read(12, h, 12);
    if (Le32(h) != Fcc("LIST") || Le32(h + 8) != Fcc("hdrl")) Foreign(12, "no hdrl list first");
    const uint32_t hdrlSize = Le32(h + 4);
    if (hdrlSize == 0) Refuse(cut + " (its hdrl list was never closed)");
    if (hdrlSize > kMaxHeaderSize)
        Foreign(12, "an hdrl list of " + std::to_string(hdrlSize) + " bytes");
    m_hdrlEnd = 20 + hdrlSize;
    if (m_size < uint64_t(m_hdrlEnd) + 12) Refuse(cut);
    std::vector<uint8_t> hdr(m_hdrlEnd + 12);
    Read(0, hdr.data(), hdr.size());
    const uint8_t* b = hdr.data();

    // avih, then one strl per stream (video first), then odml with dmlh: nothing else.
    uint32_t at = 24;
    if (at + 8 + kAvihSize > m_hdrlEnd || Le32(b + at) != Fcc("avih") ||
        Le32(b + at + 4) != kAvihSize) {
        Foreign(at, "no 56-byte avih");
    }
    const uint32_t avih = at + 8;
    m_layout.riffStart = 8;
    m_layout.avihFramesPos = avih + 16;  // dwTotalFrames
    const uint32_t declaredStreams = Le32(b + avih + 24);
    at = avih + kAvihSize;
    uint32_t streams = 0;
    bool named = false;  // a strl holds a strn
    auto chunkAt = [&](uint32_t pos, const char(&id)[5], uint32_t minSize) -> uint32_t {
        if (pos + 8 > m_hdrlEnd || Le32(b + pos) != Fcc(id)) Foreign(pos, std::string("no ") + id);
        const uint32_t size = Le32(b + pos + 4);
        if (size < minSize || pos + 8 + size > m_hdrlEnd) Foreign(pos, std::string("a bad ") + id);
        return size;
    };
    while (at + 12 <= m_hdrlEnd && Le32(b + at) == Fcc("LIST") && Le32(b + at + 8) == Fcc("strl")) {
        const uint32_t strlEnd = at + 8 + chunkAt(at, "LIST", 4);
        uint32_t p = at + 12;
        if (chunkAt(p, "strh", kStrhSize) != kStrhSize) Foreign(p, "a strh that is not 56 bytes");
        const uint32_t strh = p + 8;
        const uint32_t type = Le32(b + strh);
        p = strh + kStrhSize;
        const uint32_t strfSize = chunkAt(p, "strf", 0);
        const uint32_t strf = p + 8;
        p = strf + strfSize + (strfSize & 1);
        // An audio stream beside others may carry its name.
        if (type == Fcc("auds") && p + 8 <= strlEnd && Le32(b + p) == Fcc("strn")) {
            const uint32_t strnSize = chunkAt(p, "strn", 1);
            p += 8 + strnSize + (strnSize & 1);
            named = true;
        }
        if (chunkAt(p, "indx", kIndxSize) != kIndxSize)
            Foreign(p, "an indx that is not 4120 bytes");
        const uint32_t indx = p + 8;
        p = indx + kIndxSize;
        if (p != strlEnd) Foreign(at, "a strl list with more than strh, strf, strn and indx");
        const bool video = type == Fcc("vids");
        if (streams >= 1 + kMaxAudioStreams) {
            Foreign(at, "more than one video and " + std::to_string(kMaxAudioStreams) +
                            " audio streams");
        }
        if (video && streams == 0 && strfSize >= 40) {
            m_layout.video = true;
            CAviWriter::ResumeStream stream;
            stream.lengthPos = strh + 32;  // dwLength
            stream.indxStart = indx;
            m_layout.streams.push_back(stream);
            m_videoHandler = Le32(b + strh + 4);
            m_keyRule = KeyRuleOf(m_videoHandler);
        } else if (type == Fcc("auds") && strfSize >= 16) {
            CAviWriter::ResumeStream stream;
            stream.lengthPos = strh + 32;
            stream.indxStart = indx;
            stream.blockAlignPos = strf + 12;  // nBlockAlign
            const uint16_t tag = Le16(b + strf);
            stream.pcm = tag == kWaveFormatPcm;
            stream.pcmSampleSize = Le32(b + strh + 44);  // dwSampleSize
            if (tag == kWaveFormatMp3) {
                // CreateMediaFile writes the frame's sample count both as dwScale and as
                // nBlockAlign; a different nBlockAlign is the close's patch, from the real first
                // packet, and is kept where the chunks kept give it.
                stream.mp3 = true;
                stream.mp3BlockAlign = Le16(b + strf + 12);
                stream.mp3FrameSamples =
                    int32_t(std::min<uint32_t>(Le32(b + strh + 20), INT32_MAX));
                stream.mp3BlockAlignPatched = Le16(b + strf + 12) != Le32(b + strh + 20);
                m_blockAlignFieldPos.push_back(strf + 12);
            }
            m_layout.streams.push_back(stream);
        } else {
            Foreign(at, "a stream list other than a video stream followed by audio streams");
        }
        const uint32_t chunkId = Le32(b + indx + 8);
        if (Le16(b + indx) != 4 || b[indx + 3] != 0 || chunkId != StreamChunkId(streams, video)) {
            Foreign(indx - 8, "a super index of another kind");
        }
        m_chunkIds.push_back(chunkId);
        // The standard indexes of the segments ended before the crash, as the header lists them.
        m_super.emplace_back();
        std::vector<SuperEntry>& entries = m_super.back();
        const uint32_t inUse = std::min<uint32_t>(Le32(b + indx + 4), 256);
        m_layout.streams.back().superIndexListed = inUse;
        for (uint32_t e = 0; e < inUse; ++e) {
            const uint8_t* entry = b + indx + 24 + 16 * e;
            entries.push_back({Le64(entry), Le32(entry + 8)});
        }
        ++streams;
        at = strlEnd;
    }
    if (streams != declaredStreams) Foreign(avih, "an avih stream count that does not match");
    const uint32_t audioStreams = streams - (m_layout.video ? 1 : 0);
    if (audioStreams > kMaxAudioStreams) {
        Foreign(avih, "more than " + std::to_string(kMaxAudioStreams) + " audio streams");
    }
    if (named && audioStreams < 2) {
        Foreign(avih, "a stream name in a file with one audio stream");
    }
    const uint32_t odmlSize = chunkAt(at, "LIST", 4);
    if (Le32(b + at + 8) != Fcc("odml") || at + 8 + odmlSize != m_hdrlEnd) {
        Foreign(at, "no odml list closing the header");
    }
    if (chunkAt(at + 12, "dmlh", kDmlhSize) != kDmlhSize || at + 12 + 8 + kDmlhSize != m_hdrlEnd) {
        Foreign(at + 12, "a dmlh that is not 248 bytes");
    }
    m_layout.dmlhFramesPos = at + 20;
    if (Le32(b + m_hdrlEnd) != Fcc("LIST") || Le32(b + m_hdrlEnd + 8) != Fcc("movi")) {
        Foreign(m_hdrlEnd, "no movi list behind the header");
    }
    m_layout.moviStart = m_hdrlEnd + 8;
}

// A RIFF "AVIX" segment's header at pos: RIFF, size, AVIX, LIST, size, movi. False when the file
// ends before it is whole or it is something else.
bool CRepair::ScanSegmentHeader(uint64_t pos, SegmentScan& seg) {
    uint8_t h[24];
    if (pos + 24 > m_size) return false;
    Read(pos, h, 24);
    if (Le32(h) != Fcc("RIFF") || Le32(h + 8) != Fcc("AVIX") || Le32(h + 12) != Fcc("LIST") ||
        Le32(h + 20) != Fcc("movi")) {
        return false;
    }
    seg.riffPos = pos;
    seg.riffSize = Le32(h + 4);
    seg.moviStart = pos + 20;
    seg.moviSize = Le32(h + 16);
    return true;
}

// The whole data chunks from the start of the movi list, header by header, seeking over the
// payloads. Stops at the first chunk that is no data chunk of this file (a standard index,
// idx1) or that the file does not hold whole.
void CRepair::ScanData(SegmentScan& seg) {
    uint64_t pos = seg.moviStart + 4;
    seg.dataEnd = pos;
    while (pos + 8 <= m_size) {
        uint8_t h[8];
        Read(pos, h, 8);
        const uint32_t id = Le32(h), length = Le32(h + 4);
        uint32_t stream = 0;
        if (!StreamOf(id, stream)) break;
        const uint64_t payloadEnd = pos + 8 + length;
        if (payloadEnd > m_size) break;
        seg.chunks.push_back(Chunk{pos, length, stream, m_layout.video && stream == 0});
        pos = payloadEnd + (length & 1);
        seg.dataEnd = pos;
        if (pos > m_size) {  // a whole payload whose pad byte did not reach the file
            seg.padMissing = true;
            break;
        }
    }
}

// A segment that a later one follows was ended by the writer: its movi list holds the data
// chunks, then its standard indexes, nothing else.
void CRepair::CheckFinishedTail(const SegmentScan& seg, size_t index) {
    const std::string where = "segment " + std::to_string(index + 1);
    const uint64_t moviEnd = seg.moviStart + seg.moviSize;
    if (seg.moviSize < 4 || seg.padMissing || moviEnd > m_size) {
        Foreign(seg.moviStart, where + " ended without a whole movi list");
    }
    uint64_t pos = seg.dataEnd;
    for (size_t n = 0; n < m_chunkIds.size(); ++n) {  // in stream order, each at most once
        if (pos + 8 > moviEnd) break;
        uint8_t h[8];
        Read(pos, h, 8);
        if (Le32(h) != StreamIndexId(n)) continue;
        pos += 8 + uint64_t(Le32(h + 4));
    }
    if (pos != moviEnd) Foreign(pos, where + ": movi data other than chunks and standard indexes");
    if (seg.moviStart + seg.moviSize != seg.riffPos + 8 + seg.riffSize) {
        Foreign(seg.riffPos, where + ": a RIFF chunk holding more than its movi list");
    }
}

// A segment that a later one follows was ended by the writer: its standard indexes, which the
// super indexes list, name every data chunk with its size and key flag, and the chunks must tile
// the movi list from its start to the first index exactly. Read so, a finished segment costs a
// few reads whatever its size. False when anything disagrees: the chunk headers are read then.
// Either way the segment's listedIndexes say which super-index entries lie in it.
bool CRepair::ChunksFromStandardIndexes(SegmentScan& seg, std::vector<size_t>& nextEntry) {
    const uint64_t riffEnd = seg.riffPos + 8 + seg.riffSize;
    struct Index {
        uint32_t stream;
        SuperEntry entry;
    };
    std::vector<Index> indexes;
    for (uint32_t n = 0; n < m_super.size(); ++n) {
        const std::vector<SuperEntry>& list = m_super[n];
        size_t& next = nextEntry[n];
        if (next < list.size() && list[next].offset > seg.moviStart &&
            list[next].offset < riffEnd) {
            indexes.push_back({n, list[next++]});
            seg.listedIndexes |= uint32_t{1} << n;
        }
    }
    if (indexes.empty()) return false;
    std::vector<Chunk> chunks;
    uint64_t indexEnd = indexes.front().entry.offset;
    for (const Index& ix : indexes) {
        const SuperEntry& e = ix.entry;
        if (e.offset != indexEnd || e.size < 32 || e.offset + e.size > riffEnd) return false;
        uint8_t h[32];
        Read(e.offset, h, 32);
        const uint32_t n = Le32(h + 12);
        const bool video = m_layout.video && ix.stream == 0;
        if (Le32(h) != StreamIndexId(ix.stream) || Le32(h + 4) != 24 + 8 * uint64_t(n) ||
            e.size != 32 + 8 * uint64_t(n) || Le16(h + 8) != 2 || h[10] != 0 || h[11] != 1 ||
            Le32(h + 16) != m_chunkIds[ix.stream] || Le64(h + 20) != seg.moviStart) {
            return false;
        }
        std::vector<uint8_t> entries(8 * size_t(n));
        Read(e.offset + 32, entries.data(), entries.size());
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t* p = entries.data() + 8 * size_t(i);
            const uint32_t size = Le32(p + 4);
            chunks.push_back(Chunk{seg.moviStart + Le32(p) - 8, size & 0x7FFFFFFFu, ix.stream,
                                   video, video ? (size & detail::kIxNotKey) == 0 : true});
        }
        indexEnd = e.offset + e.size;
    }
    if (indexEnd != seg.moviStart + seg.moviSize || indexEnd != riffEnd) return false;
    // In file order, back to back from the start of the list up to the first index.
    std::stable_sort(chunks.begin(), chunks.end(),
                     [](const Chunk& a, const Chunk& b) { return a.pos < b.pos; });
    uint64_t pos = seg.moviStart + 4;
    for (const Chunk& c : chunks) {
        if (c.pos != pos) return false;
        pos = c.pos + 8 + c.length + (c.length & 1);
    }
    if (pos != indexes.front().entry.offset) return false;
    seg.chunks = std::move(chunks);
    seg.dataEnd = pos;
    seg.fromIndexes = true;
    return true;
}

void CRepair::ScanSegments() {
    // The RIFF chain first: a segment whose RIFF size is set leads to the next one. The last
    // segment's own sizes (the close may have set them) are never relied on.
    SegmentScan first;
    first.riffPos = 0;
    uint8_t h[8];
    Read(0, h, 8);
    first.riffSize = Le32(h + 4);
    first.moviStart = m_layout.moviStart;
    Read(first.moviStart - 8, h, 8);
    first.moviSize = Le32(h + 4);
    m_segments.push_back(std::move(first));
    while (m_segments.size() < 256) {
        const SegmentScan& last = m_segments.back();
        if (last.riffSize == 0) break;
        SegmentScan seg;
        if (!ScanSegmentHeader(last.riffPos + 8 + last.riffSize + (last.riffSize & 1), seg)) break;
        m_segments.push_back(std::move(seg));
    }
    std::vector<size_t> nextEntry(m_super.size(), 0);
    for (size_t i = 0; i < m_segments.size(); ++i) {
        SegmentScan& seg = m_segments[i];
        const bool finished = i + 1 < m_segments.size();
        if (finished && ChunksFromStandardIndexes(seg, nextEntry)) continue;
        ScanData(seg);
        if (!finished) continue;
        CheckFinishedTail(seg, i);
        // Not a crash's doing (the writer ends a segment's indexes before its sizes), and not
        // the close's to mend: the chunks are kept all the same, the indexes left as they are.
        m_unindexedSegments.push_back(i + 1);
    }
    // A segment begun without a whole chunk: the roll-over happens when the next packet comes,
    // so the writer closed right behind the last whole chunk would not have begun it. The same
    // for a finished segment that a cut copy of the file holds no whole chunk of.
    while (m_segments.size() > 1 && m_segments.back().chunks.empty()) {
        const SegmentScan& last = m_segments.back();
        if (last.riffSize == 0) {
            ++m_droppedSegments;
        } else if (last.riffPos + 8 + last.riffSize > m_size) {
            ++m_droppedCutSegments;
        } else {
            break;  // whole on disk: the writer's own
        }
        m_segments.pop_back();
    }
    // The segment the file now ends in is the open one, which the next repair reads by its chunk
    // headers: read it so here as well, whatever its standard indexes listed, so that the file
    // closed behind it keeps exactly the chunks a second repair finds.
    SegmentScan& open = m_segments.back();
    if (open.fromIndexes) {
        open.chunks.clear();
        open.fromIndexes = false;
        ScanData(open);
    }
    m_tailStart = m_segments.back().dataEnd;
}

// Key flags from the segment's video standard index when it lists exactly the segment's video
// chunks: a finished segment's index (and a complete last one) says what the host said.
bool CRepair::KeysFromStandardIndex(SegmentScan& seg) {
    std::vector<Chunk*> video;
    for (Chunk& c : seg.chunks) {
        if (c.video) video.push_back(&c);
    }
    if (video.empty()) return true;
    const uint64_t pos = seg.dataEnd;
    if (seg.padMissing || pos + 32 > m_size) return false;
    uint8_t h[32];
    Read(pos, h, 32);
    const uint32_t n = uint32_t(video.size());
    if (Le32(h) != Fcc("ix00") || Le32(h + 4) != 24 + 8 * uint64_t(n) || Le16(h + 8) != 2 ||
        h[10] != 0 || h[11] != 1 || Le32(h + 12) != n || Le32(h + 16) != m_chunkIds[0] ||
        Le64(h + 20) != seg.moviStart || pos + 32 + 8 * uint64_t(n) > m_size) {
        return false;
    }
    std::vector<uint8_t> entries(8 * size_t(n));
    Read(pos + 32, entries.data(), entries.size());
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = entries.data() + 8 * size_t(i);
        if (Le32(e) != video[i]->pos + 8 - seg.moviStart ||
            (Le32(e + 4) & 0x7FFFFFFFu) != (video[i]->length & 0x7FFFFFFFu)) {
            return false;
        }
    }
    for (uint32_t i = 0; i < n; ++i) {
        video[i]->key = (Le32(entries.data() + 8 * size_t(i) + 4) & detail::kIxNotKey) == 0;
    }
    return true;
}

void CRepair::KeysFromPayload(SegmentScan& seg) {
    std::vector<uint8_t> probe;
    for (Chunk& c : seg.chunks) {
        if (!c.video) continue;
        if (m_keyRule == KeyRule::kEveryFrame || m_keyRule == KeyRule::kUnknown) {
            c.key = true;  // every frame of an intra codec is a key frame
            m_keysUnknown += m_keyRule == KeyRule::kUnknown ? 1 : 0;
            continue;
        }
        ++m_keysFromPayload;
        // A few bytes decide nearly always; headers in front of the picture may ask for more.
        size_t n = std::min<size_t>(c.length, kKeyProbeBytes);
        Verdict v = Verdict::kUndecided;
        while (true) {
            probe.resize(n);
            Read(c.pos + 8, probe.data(), n);
            v = VerdictOf(m_keyRule, probe.data(), n);
            if (v != Verdict::kUndecided || n == c.length || n >= kMaxKeyProbeBytes) break;
            n = size_t(std::min<uint64_t>({c.length, uint64_t(n) * 16, kMaxKeyProbeBytes}));
        }
        c.key = v == Verdict::kKey;
    }
}

void CRepair::Resume() {
    FILE* stream = m_capture.Open();
    if (!stream)
        throw CStop{"vore-inspect: cannot repair " + Quoted(m_path) + ": no memory stream"};
    CAviWriter writer;
    const std::wstring display(m_path.begin(), m_path.end());
    if (!writer.ResumeOnStream(stream, display.c_str(), m_layout)) {
        throw CStop{"vore-inspect: cannot repair " + Quoted(m_path) + ": out of memory"};
    }
    for (size_t s = 0; s < m_segments.size(); ++s) {
        const SegmentScan& seg = m_segments[s];
        if (s > 0) {
            writer.ResumeSegment(int64_t(seg.riffPos + 8), int64_t(seg.moviStart),
                                 m_segments[s - 1].listedIndexes);
        }
        for (const Chunk& c : seg.chunks) {
            if (!writer.ResumeChunk(c.stream, c.key, int64_t(c.pos), c.length)) {
                throw CStop{"vore-inspect: cannot repair " + Quoted(m_path) + ": out of memory"};
            }
        }
    }
    if (!writer.ResumeEnd()) {
        throw CStop{"vore-inspect: cannot repair " + Quoted(m_path) + ": out of memory"};
    }
    writer.CloseMediaFile();
    if (writer.WriteFailed()) {
        throw CStop{"vore-inspect: cannot repair " + Quoted(m_path) + ": out of memory"};
    }
    const CCapture::Extents& w = m_capture.Written();
    m_newEnd = w.empty() ? m_tailStart : w.rbegin()->first + w.rbegin()->second.size();
    // What the close writes in front of the last whole chunk: the header (super-index entries,
    // counts) and the open segment's RIFF and movi sizes. Anything else would touch the data.
    const SegmentScan& last = m_segments.back();
    for (const auto& e : w) {
        const uint64_t end = e.first + e.second.size();
        if (end <= m_tailStart || e.first < m_tailStart) {
            const bool header = end <= m_hdrlEnd;
            const bool riffSize = e.first == last.riffPos + 4 && end == last.riffPos + 8;
            const bool moviSize = e.first == last.moviStart - 4 && end == last.moviStart;
            if (!header && !riffSize && !moviSize) {
                throw CStop{"vore-inspect: cannot repair " + Quoted(m_path) +
                            ": the close would write at byte " + std::to_string(e.first) +
                            ", among the data"};
            }
        }
    }
}

void CRepair::Run() {
    ReadHeader();
    ScanSegments();
    for (SegmentScan& seg : m_segments) {
        if (!seg.fromIndexes && !KeysFromStandardIndex(seg)) KeysFromPayload(seg);
    }
    Resume();
}

bool CRepair::Complete() const {
    if (m_size != m_newEnd) return false;
    std::vector<uint8_t> disk;
    for (const auto& e : m_capture.Written()) {
        // The MP3 block alignment, the close's last patch, rests on how the first packet was
        // split, which the chunks do not tell: a file whole in every other byte keeps its own.
        if (e.second.size() == 4 &&
            std::find(m_blockAlignFieldPos.begin(), m_blockAlignFieldPos.end(), e.first) !=
                m_blockAlignFieldPos.end()) {
            continue;
        }
        disk.resize(e.second.size());
        Read(e.first, disk.data(), disk.size());
        if (disk != e.second) return false;
    }
    return true;
}

void CRepair::ApplyInPlace(int fd) {
    auto writeError = [&]() -> CStop {
        return CStop{"vore-inspect: cannot write " + Quoted(m_path) + ": " + ErrorText(errno)};
    };
    // Behind the last whole chunk first (a missing pad byte, the standard indexes, idx1), then
    // the end of the file; only once those are on the disk the sizes and counts that describe
    // them. Cut short anywhere, the file still reads back to the same chunks.
    const uint8_t zero = 0;
    if (m_segments.back().padMissing && !WriteFully(fd, m_tailStart - 1, &zero, 1)) {
        throw writeError();
    }
    for (const auto& e : m_capture.Written()) {
        if (e.first >= m_tailStart && !WriteFully(fd, e.first, e.second.data(), e.second.size())) {
            throw writeError();
        }
    }
    if (m_size > m_newEnd && ::ftruncate(fd, off_t(m_newEnd)) != 0) throw writeError();
    if (::fsync(fd) != 0) throw writeError();
    for (const auto& e : m_capture.Written()) {
        if (e.first < m_tailStart && !WriteFully(fd, e.first, e.second.data(), e.second.size())) {
            throw writeError();
        }
    }
    if (::fsync(fd) != 0) throw writeError();
}

void CRepair::WriteCopy(int out, bool complete) const {
    auto writeError = [&]() -> CStop {
        return CStop{"vore-inspect: cannot write the copy: " + ErrorText(errno)};
    };
    std::vector<uint8_t> block(kCopyBlock);
    // A complete file keeps what Complete lets it keep (its own MP3 block alignment), as in place.
    const uint64_t keep = complete ? m_size : std::min(m_size, m_tailStart);
    for (uint64_t pos = 0; pos < keep;) {
        const size_t n = size_t(std::min<uint64_t>(block.size(), keep - pos));
        Read(pos, block.data(), n);
        if (!WriteFully(out, pos, block.data(), n)) throw writeError();
        pos += n;
    }
    if (complete) {
        if (::fsync(out) != 0) throw writeError();
        return;
    }
    const uint8_t zero = 0;
    if (m_segments.back().padMissing && !WriteFully(out, m_tailStart - 1, &zero, 1)) {
        throw writeError();
    }
    for (const auto& e : m_capture.Written()) {
        if (!WriteFully(out, e.first, e.second.data(), e.second.size())) throw writeError();
    }
    if (::ftruncate(out, off_t(m_newEnd)) != 0 || ::fsync(out) != 0) throw writeError();
}

std::string CRepair::Summary() const {
    uint64_t video = 0, audio = 0;
    for (const SegmentScan& s : m_segments) {
        for (const Chunk& c : s.chunks) ++(c.video ? video : audio);
    }
    std::string s = std::to_string(m_segments.size()) + " segment" +
                    (m_segments.size() == 1 ? "" : "s") + ", " + std::to_string(video) +
                    " video and " + std::to_string(audio) + " audio chunks kept";
    if (m_size > m_tailStart) {
        s += ", " + std::to_string(m_size - m_tailStart) +
             " bytes behind the last whole chunk rewritten";
    }
    if (m_droppedSegments) s += ", an empty segment begun at the crash dropped";
    if (m_droppedCutSegments) s += ", a segment cut before its first whole chunk dropped";
    for (const size_t segment : m_unindexedSegments) {
        s += ", segment " + std::to_string(segment) +
             "'s standard indexes do not list its chunks (left as they are)";
    }
    if (m_keysFromPayload) {
        s += ", key flags of " + std::to_string(m_keysFromPayload) +
             " video chunks read from their payload";
    }
    if (m_keysUnknown) {
        s += ", " + std::to_string(m_keysUnknown) + " video chunks of the unknown codec '" +
             detail::FccText(m_videoHandler) + "' taken as key frames";
    }
    return s;
}

}  // namespace

RepairResult RepairFile(const std::string& path, const std::string& copyPath) {
    RepairResult result;
    try {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) {
            throw CStop{"vore-inspect: cannot read " + Quoted(path) + ": " + ErrorText(errno)};
        }
        if (!S_ISREG(st.st_mode)) throw CStop{path + ": not repaired: not a regular file"};
        CFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (in.Get() < 0) {
            throw CStop{"vore-inspect: cannot read " + Quoted(path) + ": " + ErrorText(errno)};
        }
        // Held through `in` from the first read to the last write.
        LockOrRefuse(path, in.Get(), copyPath.empty());
        st = LockedFile(path, in.Get());
        CRepair repair(path, in.Get(), uint64_t(st.st_size));
        repair.Run();
        const bool complete = repair.Complete();
        if (!copyPath.empty()) {
            struct stat cst;
            if (::stat(copyPath.c_str(), &cst) == 0 && cst.st_dev == st.st_dev &&
                cst.st_ino == st.st_ino) {
                throw CStop{"vore-inspect: the copy " + Quoted(copyPath) + " is the file itself"};
            }
            // A copy made over a file a writer holds would cut that file: a regular file is
            // emptied only once its lock is had.
            CFd out(::open(copyPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
            if (out.Get() < 0) {
                throw CStop{"vore-inspect: cannot write " + Quoted(copyPath) + ": " +
                            ErrorText(errno)};
            }
            const bool regular = ::fstat(out.Get(), &cst) == 0 && S_ISREG(cst.st_mode);
            if (regular && LockFile(out.Get(), true, 0) == EWOULDBLOCK) {
                throw CStop{"vore-inspect: cannot write the copy " + Quoted(copyPath) +
                            ": a writer or a repair has it open"};
            }
            if (regular && ::ftruncate(out.Get(), 0) != 0) {
                throw CStop{"vore-inspect: cannot write " + Quoted(copyPath) + ": " +
                            ErrorText(errno)};
            }
            repair.WriteCopy(out.Get(), complete);
            if (const int error = out.Close()) {
                throw CStop{"vore-inspect: cannot write " + Quoted(copyPath) + ": " +
                            ErrorText(error)};
            }
            result.exitCode = 0;
            result.message = complete
                                 ? path + ": nothing to repair; copied unchanged to " + copyPath
                                 : path + ": repaired into " + copyPath + ": " + repair.Summary();
            return result;
        }
        if (complete) {
            result.exitCode = 0;
            result.message = path + ": nothing to repair";
            return result;
        }
        CFd rw(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        if (rw.Get() < 0) {
            throw CStop{"vore-inspect: cannot write " + Quoted(path) + ": " + ErrorText(errno)};
        }
        const struct stat written = LockedFile(path, rw.Get());
        if (written.st_dev != st.st_dev || written.st_ino != st.st_ino) {
            throw CStop{path + kBeingWritten};
        }
        repair.ApplyInPlace(rw.Get());
        if (const int error = rw.Close()) {
            throw CStop{"vore-inspect: cannot write " + Quoted(path) + ": " + ErrorText(error)};
        }
        result.exitCode = 0;
        result.message = path + ": repaired: " + repair.Summary();
    } catch (const CStop& stop) {
        result.exitCode = 2;
        result.message = stop.message;
    } catch (const std::bad_alloc&) {
        result.exitCode = 2;
        result.message = "vore-inspect: cannot repair " + Quoted(path) + ": out of memory";
    }
    return result;
}

}  // namespace vore_inspect
