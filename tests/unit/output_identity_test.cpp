// The writer's fast output path (a file it opens itself: its own output buffer handed over in
// whole blocks, large payloads straight from the caller's memory, chunk headers written final,
// positions counted by the writer, the index in blocks) writes, for every benchmark scenario at a
// small scale, the very bytes of two references:
//   - the same writer on a custom in-memory stream of the caller's (the kind repair and the tests
//     hand over), whose writes and seeks go through the stream's own calls;
//   - a naive model that lays the file out byte by byte from the AVI/OpenDML rules alone (the
//     header, the H.264 rewrite of its own, data chunks, pad bytes, segment roll-over,
//     ix00/ix01, super-index entries, idx1, the list sizes and the close-time counts).
// Whole files are compared; a mismatch names the first differing offset.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "../../bench/Scenarios.h"
#include "AviWriter.h"
#include "support/FaultStream.h"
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

// The writer on an in-memory stream of the caller's; `packets` false: an empty session.
Bytes WriteOnMemoryStream(const Scenario& s, bool packets = true) {
    EncodeParam param;
    vorebench::FillParam(s, param);
    auto file = std::make_shared<MemoryFile>();
    FILE* f = OpenMemoryStream(file);
    EXPECT_NE(f, nullptr);
    if (!f) return {};
    CAviWriter w;
    w.SetSegmentLimitForTesting(SegmentLimitOf(s));
    EXPECT_TRUE(w.CreateMediaFileOnStream(f, nullptr, &param));
    if (packets) {
        Feed(w, s);
    } else {
        w.CloseMediaFile();
    }
    EXPECT_TRUE(file->closed);
    return file->data;
}

uint32_t Get32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

// An H.264 packet as the "GAVI"/"havc" rules store it, worked out on a copy: 4-byte big-endian
// length prefixes become 00 00 00 01 for as long as they describe NAL units inside the packet,
// and the parameter sets, each behind 00 00 00 01 and the one handed over second first, go in
// front of every packet once the stream has shown a length prefix, in front of key frames only
// while it comes in start-code form.
class RepackModel {
  public:
    RepackModel(const Scenario& s, const Bytes& first, const Bytes& second)
        : m_enabled(s.container == vorebench::FourCC("GAVI") &&
                    s.videoFourCC == vorebench::FourCC("havc")) {
        for (const Bytes* set : {&second, &first}) {
            if (set->empty() || set->size() > 255) continue;
            m_prefix.insert(m_prefix.end(), {0, 0, 0, 1});
            m_prefix.insert(m_prefix.end(), set->begin(), set->end());
        }
    }

    Bytes Stored(const Packet& p) {
        Bytes packet(p.data, p.data + p.length);
        if (!m_enabled) return packet;
        const bool startCode =
            packet.size() >= 3 && packet[0] == 0 && packet[1] == 0 &&
            (packet[2] == 1 || (packet.size() >= 4 && packet[2] == 0 && packet[3] == 1));
        if (packet.size() >= 4 && !startCode) m_lengthPrefixed = true;
        if (!m_lengthPrefixed && !p.keyFrame) return packet;
        if (m_lengthPrefixed) {
            size_t at = 0;
            while (at + 4 <= packet.size()) {
                const uint64_t n = uint64_t(packet[at]) << 24 | uint64_t(packet[at + 1]) << 16 |
                                   uint64_t(packet[at + 2]) << 8 | packet[at + 3];
                if (at + 4 + n > packet.size()) break;
                packet[at] = packet[at + 1] = packet[at + 2] = 0;
                packet[at + 3] = 1;
                at += 4 + size_t(n);
            }
        }
        Bytes out = m_prefix;
        out.insert(out.end(), packet.begin(), packet.end());
        return out;
    }

  private:
    bool m_enabled;
    bool m_lengthPrefixed = false;
    Bytes m_prefix;
};

// The naive reference, from the AVI/OpenDML rules alone: a byte vector written at its end,
// header included, with 32-bit patches at the positions it noted while writing.
class Model {
  public:
    explicit Model(const Scenario& s) : m_s(s) {
        m_noVideo = s.videoFourCC == 0;
        m_noAudio = s.audioFourCC == 0;
        Header();
    }

    // The file of the scenario's packets, or of an empty session.
    Bytes Run(bool packets = true) {
        PacketStream stream(m_s, ScaleOf(m_s));
        RepackModel repack(m_s, stream.Sps(), stream.Pps());  // as handed to WriteXPSData
        Packet p;
        while (packets && stream.Next(p)) {
            RollOver();
            if (p.video) {
                const Bytes stored = repack.Stored(p);
                Chunk(true, "00dc", stored.data(), uint32_t(stored.size()), p.keyFrame ? 0x10 : 0);
                ++m_videoFrames;
            } else {
                Audio(p);
            }
        }
        return Close();
    }

  private:
    struct Entry {
        uint32_t ckid, flags, offset, length;
    };
    struct SuperIndex {
        size_t payload = 0;  // position behind the indx size field
        uint32_t used = 0;
    };

    void Put8(uint8_t v) { m_out.push_back(v); }
    void Put16(uint16_t v) {
        Put8(uint8_t(v));
        Put8(uint8_t(v >> 8));
    }
    void Put32(uint32_t v) {
        for (int i = 0; i < 4; ++i) Put8(uint8_t(v >> (8 * i)));
    }
    void Put64(uint64_t v) {
        Put32(uint32_t(v));
        Put32(uint32_t(v >> 32));
    }
    void PutTag(const char* t) {
        for (int i = 0; i < 4; ++i) Put8(uint8_t(t[i]));
    }
    void Zeros(size_t n) { m_out.insert(m_out.end(), n, 0); }
    void Set32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) m_out[at + i] = uint8_t(v >> (8 * i));
    }
    void Set64(size_t at, uint64_t v) {
        Set32(at, uint32_t(v));
        Set32(at + 4, uint32_t(v >> 32));
    }
    // A chunk or list header with its size to be set by End(); returns the payload position.
    size_t Begin(const char* id) {
        PutTag(id);
        Put32(0);
        return m_out.size();
    }
    void End(size_t payload) { Set32(payload - 4, uint32_t(m_out.size() - payload)); }
    const char* AudioId() const { return m_noVideo ? "00wb" : "01wb"; }

    // RIFF "AVI ", hdrl (avih, a strl per stream with strh, strf and an empty 256-entry indx,
    // odml with dmlh) and the opening of the first movi list.
    void Header() {
        using vorebench::FourCC;
        EncodeParam param;
        vorebench::FillParam(m_s, param);
        const VideoEncodeParam& v = param.videoParam;
        const AudioEncodeParam& a = param.audioParam;
        m_riffStart = Begin("RIFF");
        PutTag("AVI ");
        const size_t hdrl = Begin("LIST");
        PutTag("hdrl");
        PutTag("avih");
        Put32(56);
        const uint32_t streams = (m_noVideo ? 0 : 1) + (m_noAudio ? 0 : 1);
        if (!m_noVideo) {
            Put32(uint32_t(1000000.0 / v.frameRate));
            Put32(uint32_t(v.maxBitRate / 8));
            Put32(0);
            Put32(m_noAudio ? 0x10 : 0x110);  // has an index; interleaved when audio is there
        } else {
            Put32(0);
            Put32(0);
            Put32(0);
            Put32(m_noAudio ? 0 : 0x910);  // has an index, interleaved, trust chunk types
        }
        m_avihFrames = m_out.size();
        Put32(0);
        Put32(0);
        Put32(streams);
        Put32(m_noVideo ? (m_noAudio ? 0 : 1152) : 10485760);
        Put32(m_noVideo ? 0 : uint32_t(v.width));
        Put32(m_noVideo ? 0 : uint32_t(v.height));
        Zeros(16);

        if (!m_noVideo) {
            // Every video FourCC of the scenarios but "XVID" is an H.264 one, written "H264".
            const uint32_t fcc = v.fourcc == FourCC("XVID") ? v.fourcc : FourCC("H264");
            const size_t strl = Begin("LIST");
            PutTag("strl");
            PutTag("strh");
            Put32(56);
            PutTag("vids");
            Put32(fcc);
            Put32(0);
            Put32(0);  // wPriority, wLanguage
            Put32(0);
            Put32(1000000);
            Put32(uint32_t(v.frameRate * 1000000.0));
            Put32(0);
            m_videoLength = m_out.size();
            Put32(0);
            Put32(10485760);
            Put32(0);
            Put32(0);
            Put32(0);
            Put16(uint16_t(v.width));
            Put16(uint16_t(v.height));
            PutTag("strf");
            Put32(40);
            Put32(40);
            Put32(uint32_t(v.width));
            Put32(uint32_t(v.height));
            Put16(1);
            Put16(12);
            Put32(fcc);
            Zeros(20);  // biSizeImage 0 and the four fields behind it
            EmptySuperIndex(m_videoIndex, "00dc");
            End(strl);
        }
        if (!m_noAudio) {
            // (fccHandler, dwScale, dwRate, dwSuggestedBufferSize, dwSampleSize) and the
            // WAVEFORMATEX with its extension, per codec.
            uint32_t handler = 0, scale = 1, rate = uint32_t(a.sampleRate), buffer = 0, sample = 0;
            Bytes wfx;
            auto le = [&wfx](uint32_t x, int bytes) {
                for (int b = 0; b < bytes; ++b) wfx.push_back(uint8_t(x >> (8 * b)));
            };
            // wFormatTag, nChannels, nSamplesPerSec, nAvgBytesPerSec, nBlockAlign,
            // wBitsPerSample, then cbSize and the extension.
            auto wave = [&](uint16_t tag, uint32_t avg, uint16_t align, uint16_t bits,
                            const Bytes& extension) {
                le(tag, 2);
                le(uint16_t(a.channels), 2);
                le(uint32_t(a.sampleRate), 4);
                le(avg, 4);
                le(align, 2);
                le(bits, 2);
                le(uint32_t(extension.size()), 2);
                wfx.insert(wfx.end(), extension.begin(), extension.end());
            };
            if (a.fourcc == FourCC("AC3 ")) {
                const uint32_t g = uint32_t(std::gcd(1536, a.sampleRate));
                scale = 1536 / g;
                rate = uint32_t(a.sampleRate) / g;
                wave(0x2000, uint32_t(a.bitRate / 8), 1536, 16, {});
            } else if (a.fourcc == FourCC("MP3 ")) {
                const uint16_t f = a.sampleRate < 30000 ? 576 : 1152;
                handler = 0x55;
                scale = f;
                // MPEG layer-3 extension: wID 1, fdwFlags 2, nBlockSize F, nFramesPerBlock 1,
                // nCodecDelay 0.
                wave(0x55, uint32_t(a.bitRate / 8), f, 0,
                     {1, 0, 2, 0, 0, 0, uint8_t(f), uint8_t(f >> 8), 1, 0, 0, 0});
            } else {  // PCM
                const uint32_t frame = uint32_t(a.channels * a.bitsPerSample / 8);
                buffer = frame * uint32_t(a.sampleRate) / 2;
                sample = frame;
                wave(1, frame * uint32_t(a.sampleRate), uint16_t(frame), uint16_t(a.bitsPerSample),
                     {});
            }
            const size_t strl = Begin("LIST");
            PutTag("strl");
            PutTag("strh");
            Put32(56);
            PutTag("auds");
            Put32(handler);
            Put32(0);
            Put32(0);
            Put32(0);
            Put32(scale);
            Put32(rate);
            Put32(0);
            m_audioLength = m_out.size();
            Put32(0);
            Put32(buffer);
            Put32(0);
            Put32(sample);
            Zeros(8);
            PutTag("strf");
            Put32(uint32_t(wfx.size()));
            m_audioStrf = m_out.size();
            m_out.insert(m_out.end(), wfx.begin(), wfx.end());
            EmptySuperIndex(m_audioIndex, AudioId());
            End(strl);
        }
        const size_t odml = Begin("LIST");
        PutTag("odml");
        PutTag("dmlh");
        Put32(248);
        m_dmlhFrames = m_out.size();
        Zeros(248);
        End(odml);
        End(hdrl);
        m_moviStart = Begin("LIST");
        PutTag("movi");
    }

    void EmptySuperIndex(SuperIndex& indx, const char* chunkId) {
        indx.payload = Begin("indx");
        Put16(4);  // wLongsPerEntry
        Put8(0);   // bIndexSubType
        Put8(0);   // bIndexType: index of indexes
        Put32(0);  // nEntriesInUse
        PutTag(chunkId);
        Zeros(12 + 256 * 16);
        End(indx.payload);
    }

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
                ++m_audioLength64;
                ++m_audioSegmentLength;
            }
        } else if (codec == vorebench::FourCC("PCM ")) {
            const uint32_t frames =
                uint32_t(p.length) / uint32_t(m_s.channels * m_s.bitsPerSample / 8);
            Chunk(false, AudioId(), p.data, uint32_t(p.length), 0x10);
            m_audioLength64 += frames;
            m_audioSegmentLength += frames;
        } else {  // AC-3: these packets are one 1536-byte frame each
            Chunk(false, AudioId(), p.data, uint32_t(p.length), 0x10);
            ++m_audioLength64;
            ++m_audioSegmentLength;
        }
    }

    // The segment's standard index of one stream, listed as the next entry of its super index.
    void StandardIndex(const std::vector<Entry>& entries, const char* id, const char* ckid,
                       SuperIndex& indx, uint32_t duration) {
        if (entries.empty()) return;
        const size_t start = m_out.size();
        const uint32_t n = uint32_t(entries.size());
        PutTag(id);
        Put32(24 + 8 * n);
        Put16(2);  // wLongsPerEntry
        Put8(0);   // bIndexSubType
        Put8(1);   // bIndexType: index of chunks
        Put32(n);
        PutTag(ckid);
        Put64(m_moviStart);  // qwBaseOffset
        Put32(0);
        for (const Entry& e : entries) {
            Put32(e.offset + 8);
            Put32((e.length & 0x7FFFFFFF) | ((e.flags & 0x10) ? 0 : 0x80000000u));
        }
        const size_t entry = indx.payload + 24 + 16 * size_t(indx.used);
        Set32(indx.payload + 4, ++indx.used);
        Set64(entry, start);
        Set32(entry + 8, uint32_t(m_out.size() - start));
        Set32(entry + 12, duration);
    }

    void EndSegmentIndexes() {
        StandardIndex(m_videoSegment, "ix00", "00dc", m_videoIndex,
                      uint32_t(m_videoSegment.size()));
        StandardIndex(m_audioSegment, m_noVideo ? "ix00" : "ix01", AudioId(), m_audioIndex,
                      m_audioSegmentLength);
        m_videoSegment.clear();
        m_audioSegment.clear();
        End(m_moviStart);
    }

    void RollOver() {
        if (int64_t(m_out.size()) - int64_t(m_riffStart) <= SegmentLimitOf(m_s)) return;
        EndSegmentIndexes();
        End(m_riffStart);
        m_riffStart = Begin("RIFF");
        PutTag("AVIX");
        m_moviStart = Begin("LIST");
        PutTag("movi");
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
        End(m_riffStart);
        Set32(m_avihFrames, m_noVideo ? uint32_t(m_audioLength64) : m_videoFrames);
        if (!m_noVideo) Set32(m_videoLength, m_videoFrames);
        Set32(m_dmlhFrames, m_videoFrames);
        if (!m_noAudio) Set32(m_audioLength, uint32_t(m_audioLength64));
        if (m_mp3Seen && m_mp3Average > 1152) {
            // nBlockAlign and, by the 32-bit write, the wBitsPerSample (0) behind it.
            Set32(m_audioStrf + 12, uint32_t(m_mp3Average));
        }
        return m_out;
    }

    Scenario m_s;
    Bytes m_out;
    bool m_noVideo = false, m_noAudio = false;
    size_t m_riffStart = 0, m_moviStart = 0;
    size_t m_avihFrames = 0, m_videoLength = 0, m_audioLength = 0, m_dmlhFrames = 0;
    size_t m_audioStrf = 0;
    SuperIndex m_videoIndex, m_audioIndex;
    uint32_t m_videoFrames = 0, m_audioSegmentLength = 0;
    uint64_t m_audioLength64 = 0;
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

TEST(OutputIdentity, EveryBenchmarkScenarioMatchesTheReferences) {
    avifile::TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    for (const Scenario& s : vorebench::Scenarios()) {
        SCOPED_TRACE(s.name);
        const Bytes fast = WriteBuffered(s, dir.File("fast.avi"));
        const Bytes onStream = WriteOnMemoryStream(s);
        const Bytes empty = WriteOnMemoryStream(s, false);
        const Bytes model = Model(s).Run();

        ASSERT_GT(fast.size(), size_t{256} << 10);
        EXPECT_EQ(Mismatch(fast, onStream), "") << "against the in-memory stream";
        EXPECT_EQ(Mismatch(fast, model), "") << "against the byte-by-byte model";
        EXPECT_EQ(Mismatch(empty, Model(s).Run(false)), "") << "an empty session";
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
