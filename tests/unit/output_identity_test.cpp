// The buffered output path (a file the writer opens itself: large stream buffer, unlocked byte
// calls, chunk headers written final, chunk positions kept by the writer, the index in blocks)
// writes, for every benchmark scenario at a small scale, the very bytes of two references:
//   - the same writer on a caller's unbuffered stream, where every byte is its own write at the
//     position the file has at that moment;
//   - a naive model that lays the packets out byte by byte from the AVI/OpenDML rules alone
//     (data chunks, pad bytes, segment roll-over, ix00/ix01, super-index entries, idx1, the
//     list sizes and the close-time counts), on top of the header of an empty session.
// Whole files are compared; a mismatch names the first differing offset.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../../bench/Scenarios.h"
#include "AviWriter.h"
#include "H264Repack.h"
#include "support/PluginHost.h"

namespace {

using vorebench::Packet;
using vorebench::PacketStream;
using vorebench::Scenario;
using Bytes = std::vector<uint8_t>;

// Small enough for a unit test, large enough for thousands of chunks of each kind; the
// three-segment stream gets 1 MiB segments.
constexpr double kScaleBytes = 1.0 / 64;     // 4 MiB instead of 256 MiB
constexpr double kScalePackets = 1.0 / 250;  // 4000 tiny frames, 800 MP3 packets
constexpr double kScaleLarge = 1.0 / 600;    // 3.8 MiB instead of 2.3 GiB
constexpr int64_t kSmallSegment = int64_t{1} << 20;

double ScaleOf(const Scenario& s) {
    if (s.large) return kScaleLarge;
    return s.targetBytes ? kScaleBytes : kScalePackets;
}
int64_t SegmentLimitOf(const Scenario& s) { return s.large ? kSmallSegment : int64_t{1} << 30; }

// Drives a writer with the scenario's packets as the host does.
void Feed(CAviWriter& w, const Scenario& s) {
    PacketStream stream(s, ScaleOf(s));
    Bytes sps = stream.Sps(), pps = stream.Pps();
    if (!sps.empty()) w.WriteXPSData(sps.data(), int(sps.size()), pps.data(), int(pps.size()));
    Packet p;
    while (stream.Next(p)) {
        if (p.video) {
            w.WriteVideoPacket(p.data, p.length, p.keyFrame);
        } else {
            w.WriteAudioPacket(p.data, p.length, p.frameSizes);
        }
    }
    w.CloseMediaFile();
}

Bytes ReadAll(const std::string& path) {
    const std::vector<unsigned char> b = avifile::ReadFile(path);
    return Bytes(b.begin(), b.end());
}

// The fast path: the writer opens the file itself.
Bytes WriteBuffered(const Scenario& s, const std::string& path) {
    EncodeParam param;
    vorebench::FillParam(s, param);
    CAviWriter w;
    w.SetSegmentLimitForTesting(SegmentLimitOf(s));
    EXPECT_TRUE(w.CreateMediaFile(avifile::Wide(path).c_str(), &param));
    Feed(w, s);
    return ReadAll(path);
}

// The writer on an unbuffered stream of the caller's; `packets` false: an empty session.
Bytes WriteUnbuffered(const Scenario& s, const std::string& path, bool packets = true) {
    EncodeParam param;
    vorebench::FillParam(s, param);
    FILE* f = std::fopen(path.c_str(), "w+b");
    EXPECT_NE(f, nullptr);
    if (!f) return {};
    setvbuf(f, nullptr, _IONBF, 0);
    CAviWriter w;
    w.SetSegmentLimitForTesting(SegmentLimitOf(s));
    EXPECT_TRUE(w.CreateMediaFileOnStream(f, nullptr, &param));
    if (packets) {
        Feed(w, s);
    } else {
        w.CloseMediaFile();
    }
    return ReadAll(path);
}

uint32_t Get32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}
uint16_t Get16(const Bytes& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

// Where the header's close-time fields lie, found by walking the header's chunks.
struct HeaderLayout {
    size_t moviType = 0;  // position of the "movi" list type
    size_t avihFrames = 0, videoLength = 0, audioLength = 0, dmlhFrames = 0;
    size_t videoIndx = 0, audioIndx = 0, audioStrf = 0;  // chunk payload positions
};

bool ParseHeader(const Bytes& file, HeaderLayout& h) {
    using vorebench::FourCC;
    if (file.size() < 24 || Get32(file, 0) != FourCC("RIFF") || Get32(file, 12) != FourCC("LIST"))
        return false;
    const size_t hdrlEnd = 20 + Get32(file, 16);
    bool video = false;
    for (size_t at = 24; at + 8 <= hdrlEnd && at + 8 <= file.size();) {
        const uint32_t id = Get32(file, at), size = Get32(file, at + 4);
        const size_t body = at + 8;
        if (id == FourCC("avih")) h.avihFrames = body + 16;
        if (id == FourCC("LIST") && Get32(file, body) == FourCC("strl")) {
            for (size_t c = body + 4; c + 8 <= body + size;) {
                const uint32_t cid = Get32(file, c), csize = Get32(file, c + 4);
                if (cid == FourCC("strh")) video = Get32(file, c + 8) == FourCC("vids");
                if (cid == FourCC("strh")) (video ? h.videoLength : h.audioLength) = c + 8 + 32;
                if (cid == FourCC("strf") && !video) h.audioStrf = c + 8;
                if (cid == FourCC("indx")) (video ? h.videoIndx : h.audioIndx) = c + 8;
                c += 8 + csize + (csize & 1);
            }
        }
        if (id == FourCC("LIST") && Get32(file, body) == FourCC("odml")) h.dmlhFrames = body + 12;
        at = body + size + (size & 1);
    }
    if (hdrlEnd + 12 > file.size() || Get32(file, hdrlEnd) != FourCC("LIST") ||
        Get32(file, hdrlEnd + 8) != FourCC("movi"))
        return false;
    h.moviType = hdrlEnd + 8;
    return h.avihFrames && h.dmlhFrames;
}

// The naive reference: a byte vector written at its end, with 32-bit patches.
class Model {
  public:
    Model(const Scenario& s, const Bytes& header, const HeaderLayout& h)
        : m_s(s), m_h(h), m_out(header.begin(), header.begin() + h.moviType + 4) {
        m_riffStart = 8;
        m_moviStart = h.moviType;
        m_noVideo = s.videoFourCC == 0;
    }

    Bytes Run() {
        PacketStream stream(m_s, ScaleOf(m_s));
        CH264Repack repack(m_s.container, m_s.videoFourCC);
        Bytes sps = stream.Sps(), pps = stream.Pps();
        if (!sps.empty())
            repack.SetSPS_PPS(sps.data(), int(sps.size()), pps.data(), int(pps.size()));
        Packet p;
        while (stream.Next(p)) {
            if (p.video) {
                Bytes frame(p.data, p.data + p.length);
                uint32_t outLength = 0;
                const uint8_t* out =
                    repack.RepackH264(frame.data(), uint32_t(frame.size()), outLength, p.keyFrame);
                RollOver();
                Chunk(true, "00dc", out, outLength, p.keyFrame ? 0x10 : 0);
                ++m_videoFrames;
            } else {
                RollOver();
                Audio(p);
            }
        }
        return Close();
    }

  private:
    struct Entry {
        uint32_t ckid, flags, offset, length;
    };

    void Put8(uint8_t v) { m_out.push_back(v); }
    void Put32(uint32_t v) {
        for (int i = 0; i < 4; ++i) Put8(uint8_t(v >> (8 * i)));
    }
    void PutTag(const char* t) {
        for (int i = 0; i < 4; ++i) Put8(uint8_t(t[i]));
    }
    void Set32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) m_out[at + i] = uint8_t(v >> (8 * i));
    }
    const char* AudioId() const { return m_noVideo ? "00wb" : "01wb"; }

    void Chunk(bool video, const char* id, const uint8_t* data, uint32_t n, uint32_t flags) {
        const uint32_t ckid = uint32_t(uint8_t(id[0])) | uint32_t(uint8_t(id[1])) << 8 |
                              uint32_t(uint8_t(id[2])) << 16 | uint32_t(uint8_t(id[3])) << 24;
        const Entry e{ckid, flags, uint32_t(m_out.size() - m_moviStart), n};
        PutTag(id);
        Put32(n);
        m_out.insert(m_out.end(), data, data + n);
        if (n & 1) Put8(0);
        m_idx1.push_back(e);
        (video ? m_videoSegment : m_audioSegment).push_back(e);
    }

    void Audio(const Packet& p) {
        const uint32_t codec = m_s.audioFourCC;
        if (codec == vorebench::FourCC("MP3 ")) {
            // One chunk per listed frame; the first packet fixes the block alignment.
            if (!m_mp3Seen) {
                m_mp3Seen = true;
                m_mp3Average = p.length / p.frameSizes[0];
            }
            int32_t at = 0;
            for (int32_t i = 1; i <= p.frameSizes[0]; ++i) {
                Chunk(false, AudioId(), p.data + at, uint32_t(p.frameSizes[i]), 0x10);
                at += p.frameSizes[i];
                ++m_audioLength;
                ++m_audioSegmentLength;
            }
        } else if (codec == vorebench::FourCC("PCM ")) {
            const uint32_t frames =
                uint32_t(p.length) / uint32_t(m_s.channels * m_s.bitsPerSample / 8);
            Chunk(false, AudioId(), p.data, uint32_t(p.length), 0x10);
            m_audioLength += frames;
            m_audioSegmentLength += frames;
        } else {  // AC-3: these packets are one 1536-byte frame each
            Chunk(false, AudioId(), p.data, uint32_t(p.length), 0x10);
            ++m_audioLength;
            ++m_audioSegmentLength;
        }
    }

    void StandardIndex(const std::vector<Entry>& entries, const char* id, const char* ckid,
                       size_t indx, uint32_t duration) {
        if (entries.empty()) return;
        const size_t start = m_out.size();
        const uint32_t n = uint32_t(entries.size());
        PutTag(id);
        Put32(24 + 8 * n);
        Put8(2);  // wLongsPerEntry, 16 bits
        Put8(0);
        Put8(0);  // bIndexSubType
        Put8(1);  // bIndexType: index of chunks
        Put32(n);
        PutTag(ckid);
        Put32(uint32_t(m_moviStart));
        Put32(uint32_t(uint64_t(m_moviStart) >> 32));
        Put32(0);
        for (const Entry& e : entries) {
            Put32(e.offset + 8);
            Put32((e.length & 0x7FFFFFFF) | ((e.flags & 0x10) ? 0 : 0x80000000u));
        }
        // Super-index entry for this segment, and the count of entries in use.
        Set32(indx + 4, uint32_t(m_riffCount));
        const size_t entry = indx + 24 + 16 * size_t(m_riffCount - 1);
        Set32(entry, uint32_t(start));
        Set32(entry + 4, uint32_t(uint64_t(start) >> 32));
        Set32(entry + 8, uint32_t(m_out.size() - start));
        Set32(entry + 12, duration);
    }

    void EndSegmentIndexes() {
        StandardIndex(m_videoSegment, "ix00", "00dc", m_h.videoIndx,
                      uint32_t(m_videoSegment.size()));
        StandardIndex(m_audioSegment, m_noVideo ? "ix00" : "ix01", AudioId(), m_h.audioIndx,
                      m_audioSegmentLength);
        m_videoSegment.clear();
        m_audioSegment.clear();
        Set32(m_moviStart - 4, uint32_t(m_out.size() - m_moviStart));
    }

    void RollOver() {
        if (int64_t(m_out.size()) - int64_t(m_riffStart) <= SegmentLimitOf(m_s)) return;
        EndSegmentIndexes();
        Set32(m_riffStart - 4, uint32_t(m_out.size() - m_riffStart));
        PutTag("RIFF");
        Put32(0);
        m_riffStart = m_out.size();
        PutTag("AVIX");
        PutTag("LIST");
        Put32(0);
        m_moviStart = m_out.size();
        PutTag("movi");
        ++m_riffCount;
        m_audioSegmentLength = 0;
    }

    Bytes Close() {
        EndSegmentIndexes();
        PutTag("idx1");
        Put32(uint32_t(16 * m_idx1.size()));
        for (const Entry& e : m_idx1) {
            Put32(e.ckid);
            Put32(e.flags);
            Put32(e.offset);
            Put32(e.length);
        }
        Set32(m_riffStart - 4, uint32_t(m_out.size() - m_riffStart));
        Set32(m_h.avihFrames, m_noVideo ? m_audioLength : m_videoFrames);
        if (!m_noVideo) Set32(m_h.videoLength, m_videoFrames);
        Set32(m_h.dmlhFrames, m_videoFrames);
        if (m_h.audioLength) Set32(m_h.audioLength, m_audioLength);
        if (m_mp3Seen) {
            // nBlockAlign stays as the header has it unless the first packet's frames average
            // more than 1152 bytes; the 32-bit write clears the wBitsPerSample behind it.
            const uint32_t align =
                m_mp3Average > 1152 ? uint32_t(m_mp3Average) : Get16(m_out, m_h.audioStrf + 12);
            Set32(m_h.audioStrf + 12, align);
        }
        return m_out;
    }

    Scenario m_s;
    HeaderLayout m_h;
    Bytes m_out;
    size_t m_riffStart = 0, m_moviStart = 0;
    bool m_noVideo = false;
    int32_t m_riffCount = 1;
    uint32_t m_videoFrames = 0, m_audioLength = 0, m_audioSegmentLength = 0;
    bool m_mp3Seen = false;
    int32_t m_mp3Average = 0;
    std::vector<Entry> m_idx1, m_videoSegment, m_audioSegment;
};

std::string Mismatch(const Bytes& a, const Bytes& b) {
    const std::vector<unsigned char> x(a.begin(), a.end()), y(b.begin(), b.end());
    const long at = avifile::FirstDifference(x, y);
    if (at < 0) return "";
    char text[160];
    std::snprintf(text, sizeof text, "first difference at offset %ld (sizes %zu and %zu)", at,
                  a.size(), b.size());
    return text;
}

TEST(OutputIdentity, EveryBenchmarkScenarioMatchesTheByteByByteReferences) {
    avifile::TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    for (const Scenario& s : vorebench::Scenarios()) {
        SCOPED_TRACE(s.name);
        const Bytes fast = WriteBuffered(s, dir.File("fast.avi"));
        const Bytes unbuffered = WriteUnbuffered(s, dir.File("unbuffered.avi"));
        const Bytes empty = WriteUnbuffered(s, dir.File("empty.avi"), false);
        HeaderLayout layout;
        ASSERT_TRUE(ParseHeader(empty, layout));
        const Bytes model = Model(s, empty, layout).Run();

        ASSERT_GT(fast.size(), size_t{256} << 10);
        EXPECT_EQ(Mismatch(fast, unbuffered), "") << "against the unbuffered stream";
        EXPECT_EQ(Mismatch(fast, model), "") << "against the byte-by-byte model";
        if (s.large) {
            // The stream crossed segment boundaries: its RIFF "AVIX" segments are there.
            size_t segments = 0;
            for (size_t at = 0; at + 12 <= fast.size();) {
                if (Get32(fast, at) != vorebench::FourCC("RIFF")) break;
                ++segments;
                at += 8 + Get32(fast, at + 4);
            }
            EXPECT_GE(segments, 3u);
        }
    }
}

}  // namespace
