// Packet streams of the muxing benchmark: what a host hands the plug-in for each scenario, built
// deterministically from small pools of payloads. Shared by the benchmark and by the test that
// proves the fast output path writes the same bytes as the byte-by-byte one.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Interface/Type/MetaDataInfo.h"

namespace vorebench {

constexpr uint32_t FourCC(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

enum class Mix {
    H264Gop,    // 1080p30-like GOP of 30 (I 150 KB, P 20 KB, B 3 KB) with AC-3 at 31.25/s
    TinyVideo,  // video only, 100..300-byte frames
    Mp3Audio,   // audio only, 4 MP3 frames of 417/418 bytes per packet
    PcmAudio,   // audio only, 4096-byte PCM packets
};

struct Scenario {
    const char* name;
    Mix mix;
    uint32_t container;
    uint32_t videoFourCC;  // 0: no video stream
    uint32_t audioFourCC;  // 0: no audio stream
    int32_t sampleRate, channels, bitsPerSample, audioBitRate;
    bool lengthPrefixed;   // H.264 NAL units behind 4-byte big-endian lengths
    uint64_t targetBytes;  // payload bytes handed over, at full scale (0: packet count rules)
    uint64_t targetPackets;
    bool large;  // needs room for a file past 2 GiB
};

// Every benchmark scenario, in report order.
inline const std::vector<Scenario>& Scenarios() {
    static const std::vector<Scenario> list = {
        {"h264-lp-ac3", Mix::H264Gop, FourCC("GAVI"), FourCC("havc"), FourCC("AC3 "), 48000, 6, 16,
         384000, true, 256ull << 20, 0, false},
        {"h264-sc-ac3", Mix::H264Gop, FourCC("AVI "), FourCC("A264"), FourCC("AC3 "), 48000, 6, 16,
         384000, false, 256ull << 20, 0, false},
        {"tiny-video", Mix::TinyVideo, FourCC("AVI "), FourCC("XVID"), 0, 0, 0, 0, 0, false, 0,
         1000000, false},
        {"mp3-audio", Mix::Mp3Audio, FourCC("AVI "), 0, FourCC("MP3 "), 44100, 2, 16, 128000, false,
         0, 200000, false},
        {"pcm-audio", Mix::PcmAudio, FourCC("AVI "), 0, FourCC("PCM "), 48000, 2, 16, 1536000,
         false, 256ull << 20, 0, false},
        {"three-segments", Mix::H264Gop, FourCC("AVI "), FourCC("A264"), FourCC("AC3 "), 48000, 6,
         16, 384000, false, 2300ull << 20, 0, true},
    };
    return list;
}

inline const Scenario* FindScenario(const std::string& name) {
    for (const Scenario& s : Scenarios()) {
        if (name == s.name) return &s;
    }
    return nullptr;
}

// The host's encode parameters for a scenario, into a zeroed record.
inline void FillParam(const Scenario& s, EncodeParam& p) {
    std::memset(&p, 0, sizeof p);
    p.fileFourCC = s.container;
    p.noVideo = s.videoFourCC ? 0 : 1;
    p.noAudio = s.audioFourCC ? 0 : 1;
    p.noSubpic = 1;
    if (s.videoFourCC) {
        const bool small = s.mix == Mix::TinyVideo;
        p.videoParam.fourcc = s.videoFourCC;
        p.videoParam.width = small ? 320 : 1920;
        p.videoParam.height = small ? 240 : 1080;
        p.videoParam.frameRate = 30.0;
        p.videoParam.bitRate = 8000000;
        p.videoParam.maxBitRate = 20000000;
    }
    if (s.audioFourCC) {
        p.audioParam.fourcc = s.audioFourCC;
        p.audioParam.sampleRate = s.sampleRate;
        p.audioParam.channels = s.channels;
        p.audioParam.bitRate = s.audioBitRate;
        p.audioParam.bitsPerSample = s.bitsPerSample;
    }
}

// One packet as the host hands it. `data` points into the stream's pools and stays valid for the
// stream's lifetime; `frameSizes` (element 0 the count) is set for MP3 packets only.
struct Packet {
    bool video;
    uint8_t* data;
    int32_t length;
    int32_t keyFrame;
    int32_t* frameSizes;
};

// A scenario's packets in host order. `scale` shrinks the stream (1.0: full size); the stream's
// bytes depend only on the scenario and the number of packets taken.
class PacketStream {
  public:
    explicit PacketStream(const Scenario& s, double scale = 1.0) : m_s(s) {
        if (s.targetBytes) m_byteBudget = static_cast<uint64_t>(double(s.targetBytes) * scale);
        if (s.targetPackets) {
            m_packetBudget = static_cast<uint64_t>(double(s.targetPackets) * scale);
            if (m_packetBudget == 0) m_packetBudget = 1;
        }
        BuildPools();
    }

    // The parameter sets a host hands over before the first H.264 frame (empty otherwise).
    const std::vector<uint8_t>& Sps() const { return m_sps; }
    const std::vector<uint8_t>& Pps() const { return m_pps; }

    void Restart() {
        m_video = m_audio = m_packets = m_bytes = 0;
        m_mp3Frame = 0;
    }

    // The next packet, or false at the end of the stream. A length-prefixed video packet is
    // stamped again with its length prefix, since the plug-in turns prefixes into start codes in
    // the caller's buffer.
    bool Next(Packet& p) {
        if (m_byteBudget && m_bytes >= m_byteBudget) return false;
        if (m_packetBudget && m_packets >= m_packetBudget) return false;
        switch (m_s.mix) {
            case Mix::H264Gop:
                // Video frame v at v/30 s, AC-3 packet a at a × 32 ms: the earlier goes first.
                if (uint64_t{m_video} * 1000 <= uint64_t{m_audio} * 960) {
                    H264Frame(p);
                } else {
                    Ac3Packet(p);
                }
                break;
            case Mix::TinyVideo:
                TinyFrame(p);
                break;
            case Mix::Mp3Audio:
                Mp3Packet(p);
                break;
            case Mix::PcmAudio:
                PcmPacket(p);
                break;
        }
        ++m_packets;
        m_bytes += uint64_t(p.length);
        return true;
    }

  private:
    static void Fill(std::vector<uint8_t>& b, uint32_t seed) {
        uint32_t x = seed * 2654435761u + 1;
        for (uint8_t& byte : b) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            byte = uint8_t(x >> 24);
        }
    }

    std::vector<uint8_t>& NewBuffer(size_t size, uint32_t seed) {
        m_buffers.emplace_back(size);
        Fill(m_buffers.back(), seed);
        return m_buffers.back();
    }

    void BuildPools() {
        m_buffers.reserve(512);
        uint32_t seed = 1;
        switch (m_s.mix) {
            case Mix::H264Gop:
                for (int i = 0; i < 4; ++i)
                    m_iFrames.push_back(NewBuffer(150000 + 16, seed++).data());
                for (int i = 0; i < 8; ++i)
                    m_pFrames.push_back(NewBuffer(20000 + 16, seed++).data());
                for (int i = 0; i < 16; ++i)
                    m_bFrames.push_back(NewBuffer(3000 + 16, seed++).data());
                for (int i = 0; i < 8; ++i) {
                    std::vector<uint8_t>& f = NewBuffer(1536, seed++);
                    // A/52 sync frame header: syncword 0B 77, crc1, fscod 0 (48 kHz) with
                    // frmsizecod 28 (384 kbit/s, 768 words = 1536 bytes), bsid 8, bsmod 0,
                    // acmod 7 (3/2) with the LFE on.
                    f[0] = 0x0B;
                    f[1] = 0x77;
                    f[4] = 0x1C;
                    f[5] = 0x40;
                    f[6] = 0xE1;
                    m_ac3.push_back(f.data());
                }
                m_sps = {0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78, 0x02, 0x27, 0xE5, 0x84};
                m_pps = {0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0};
                break;
            case Mix::TinyVideo:
                for (int i = 0; i < 64; ++i) m_tiny.push_back(NewBuffer(300, seed++).data());
                break;
            case Mix::Mp3Audio:
                for (int i = 0; i < 32; ++i) m_mp3.push_back(NewBuffer(4 * 418, seed++).data());
                break;
            case Mix::PcmAudio:
                for (int i = 0; i < 16; ++i) m_pcm.push_back(NewBuffer(4096, seed++).data());
                break;
        }
    }

    void H264Frame(Packet& p) {
        const uint32_t v = m_video++;
        const uint32_t inGop = v % 30;
        // I at 0, P every third frame, B between (I B B P B B P ...); sizes vary a little, odd
        // ones included.
        uint8_t* data;
        int32_t length;
        if (inGop == 0) {
            data = m_iFrames[(v / 30) % m_iFrames.size()];
            length = 150000 + int32_t(v % 13);
        } else if (inGop % 3 == 0) {
            data = m_pFrames[v % m_pFrames.size()];
            length = 20000 + int32_t(v % 11);
        } else {
            data = m_bFrames[v % m_bFrames.size()];
            length = 3000 + int32_t(v % 7);
        }
        if (m_s.lengthPrefixed) {
            const uint32_t n = uint32_t(length) - 4;
            data[0] = uint8_t(n >> 24);
            data[1] = uint8_t(n >> 16);
            data[2] = uint8_t(n >> 8);
            data[3] = uint8_t(n);
        } else {
            data[0] = data[1] = data[2] = 0;
            data[3] = 1;
        }
        data[4] = inGop == 0 ? 0x65 : 0x41;  // IDR slice / non-IDR slice
        p = Packet{true, data, length, inGop == 0 ? 1 : 0, nullptr};
    }

    void Ac3Packet(Packet& p) {
        p = Packet{false, m_ac3[m_audio % m_ac3.size()], 1536, 0, nullptr};
        ++m_audio;
    }

    void TinyFrame(Packet& p) {
        const uint32_t v = m_video++;
        const int32_t length = 100 + int32_t((v * 7919u) % 201);
        p = Packet{true, m_tiny[v % m_tiny.size()], length, v % 30 == 0 ? 1 : 0, nullptr};
    }

    void Mp3Packet(Packet& p) {
        // 128 kbit/s at 44.1 kHz: 417.96 bytes per frame on average, padded frames of 418
        // spread evenly between frames of 417.
        int32_t total = 0;
        m_frameSizes[0] = 4;
        for (int i = 1; i <= 4; ++i) {
            const uint64_t k = m_mp3Frame++;
            const int32_t size = int32_t((k + 1) * 417959 / 1000 - k * 417959 / 1000);
            m_frameSizes[i] = size;
            total += size;
        }
        p = Packet{false, m_mp3[m_audio % m_mp3.size()], total, 0, m_frameSizes};
        ++m_audio;
    }

    void PcmPacket(Packet& p) {
        p = Packet{false, m_pcm[m_audio % m_pcm.size()], 4096, 0, nullptr};
        ++m_audio;
    }

    Scenario m_s;
    uint64_t m_byteBudget = 0, m_packetBudget = 0;
    uint32_t m_video = 0, m_audio = 0;
    uint64_t m_packets = 0, m_bytes = 0, m_mp3Frame = 0;
    std::vector<std::vector<uint8_t>> m_buffers;
    std::vector<uint8_t*> m_iFrames, m_pFrames, m_bFrames, m_ac3, m_tiny, m_mp3, m_pcm;
    std::vector<uint8_t> m_sps, m_pps;
    int32_t m_frameSizes[5] = {};
};

}  // namespace vorebench
