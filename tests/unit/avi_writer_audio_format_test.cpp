// Audio stream formats: the audio strf (WAVEFORMATEX and extension) and the codec values of the
// audio strh, per codec, with the A/52 and IMA ADPCM tables.
#include <gtest/gtest.h>

#include "avi_writer_test_util.h"
#include "support/LogCapture.h"

namespace {

// In an audio-only file the audio strl is the first one.
constexpr uint64_t kStrl = 88;
constexpr uint64_t kStrh = kStrl + 20;  // fccType
constexpr uint64_t kStrf = kStrl + 84;  // payload

std::vector<uint8_t> Wfx(uint16_t tag, uint16_t channels, uint32_t rate, uint32_t avg,
                         uint16_t align, uint16_t bits, std::vector<uint8_t> extension = {}) {
    std::vector<uint8_t> out;
    AppendLe16(out, tag);
    AppendLe16(out, channels);
    AppendLe32(out, rate);
    AppendLe32(out, avg);
    AppendLe16(out, align);
    AppendLe16(out, bits);
    AppendLe16(out, uint16_t(extension.size()));
    out.insert(out.end(), extension.begin(), extension.end());
    return out;
}

std::vector<uint8_t> Mp3Extension(uint16_t blockSize) {
    std::vector<uint8_t> out;
    AppendLe16(out, 1);  // wID MPEGLAYER3_ID_MPEG
    AppendLe32(out, 2);  // fdwFlags MPEGLAYER3_FLAG_PADDING_OFF
    AppendLe16(out, blockSize);
    AppendLe16(out, 1);  // nFramesPerBlock
    AppendLe16(out, 0);  // nCodecDelay
    return out;
}

struct FormatCase {
    const char* name;
    const char* fourcc;
    int rate, channels, bitRate, bits;
    std::vector<uint8_t> strf;
    uint32_t fccHandler, scale, dwRate, bufferSize, sampleSize;
    int32_t ac3FrameSize;  // after creation
};

class AudioFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(AudioFormats, StrfAndStrh) {
    const FormatCase& c = GetParam();
    auto p = AudioParam("MP3 ", c.rate, c.channels, c.bitRate, c.bits);
    p->audioParam.fourcc = FourCCOf(c.fourcc);
    int32_t frameSize = 0;
    TempDir dir;
    RiffReader r =
        WriteAvi(dir, *p, [&](CAviWriter& w) { frameSize = AviWriterTestAccess::Ac3FrameSize(w); });
    EXPECT_EQ(r.Tag(kStrh), "auds");
    EXPECT_EQ(r.U32(kStrh + 4), c.fccHandler);
    EXPECT_EQ(r.U32(kStrh + 20), c.scale);
    EXPECT_EQ(r.U32(kStrh + 24), c.dwRate);
    EXPECT_EQ(r.U32(kStrh + 36), c.bufferSize);
    EXPECT_EQ(r.U32(kStrh + 44), c.sampleSize);
    // Everything else of the strh is 0 (dwLength too: no packet was written).
    for (uint64_t at : {8, 12, 16, 28, 32, 40, 48, 52}) EXPECT_EQ(r.U32(kStrh + at), 0u) << at;
    EXPECT_EQ(r.Tag(kStrl + 76), "strf");
    EXPECT_EQ(r.U32(kStrl + 80), c.strf.size());
    EXPECT_TRUE(r.BytesAt(kStrf, c.strf));
    EXPECT_EQ(r.Tag(kStrf + c.strf.size()), "indx");
    EXPECT_EQ(frameSize, c.ac3FrameSize);
}

INSTANTIATE_TEST_SUITE_P(
    AviWriterAudio, AudioFormats,
    ::testing::Values(
        FormatCase{"Mp3At44100", "MP3 ", 44100, 2, 128000, 16,
                   Wfx(0x55, 2, 44100, 16000, 1152, 0, Mp3Extension(1152)), 0x55, 1152, 44100, 0, 0,
                   1536},
        FormatCase{"Mp3At24000", "MP3 ", 24000, 2, 128000, 16,
                   Wfx(0x55, 2, 24000, 16000, 576, 0, Mp3Extension(576)), 0x55, 576, 24000, 0, 0,
                   1536},
        FormatCase{"Mp3At30000", "MP3 ", 30000, 1, 64000, 16,
                   Wfx(0x55, 1, 30000, 8000, 1152, 0, Mp3Extension(1152)), 0x55, 1152, 30000, 0, 0,
                   1536},
        FormatCase{"Pcm", "PCM ", 48000, 2, 0, 16, Wfx(1, 2, 48000, 192000, 4, 16), 0, 1, 48000,
                   96000, 4, 1536},
        // raw: the suggested buffer rests on the host's 16 bits, the format on 8 bits.
        FormatCase{"Raw", "raw ", 48000, 2, 0, 16, Wfx(1, 2, 48000, 96000, 2, 8), 0, 1, 48000,
                   96000, 2, 1536},
        FormatCase{"ImaAdpcmStereo44100", "APCM", 44100, 2, 0, 16,
                   Wfx(0x11, 2, 44100, 44251, 2048, 4, {0xF9, 0x07}), 0, 2048, 44251, 2048, 2048,
                   1536},
        FormatCase{"Ac3At48000", "AC3 ", 48000, 6, 448000, 16,
                   Wfx(0x2000, 6, 48000, 56000, 1536, 16), 0, 4, 125, 0, 0, 1536},
        FormatCase{"Ac3At44100", "AC3 ", 44100, 2, 448000, 16,
                   Wfx(0x2000, 2, 44100, 56000, 1536, 16), 0, 128, 3675, 0, 0, 1536},
        FormatCase{"Ac3At32000And320k", "AC3 ", 32000, 2, 320000, 16,
                   Wfx(0x2000, 2, 32000, 40000, 1920, 16), 0, 6, 125, 0, 0, 1920},
        FormatCase{"Ac3At32000And384k", "AC3 ", 32000, 2, 384000, 16,
                   Wfx(0x2000, 2, 32000, 48000, 1536, 16), 0, 6, 125, 0, 0, 1536},
        // AC-3 at sample rate 0: g is 1536.
        FormatCase{"Ac3AtRate0", "AC3 ", 0, 2, 384000, 16, Wfx(0x2000, 2, 0, 48000, 1536, 16), 0, 1,
                   0, 0, 0, 1536},
        // Unknown codec: format tag 0, the prefill kept, the strh values 0.
        FormatCase{"Unknown", "wma ", 48000, 2, 128000, 16, Wfx(0, 2, 48000, 192000, 4, 16), 0, 0,
                   0, 0, 0, 1536}),
    [](const auto& info) { return std::string(info.param.name); });

// The eight IMA ADPCM layouts follow one rule: blocks of 256 bytes per channel, doubled at
// 22050 Hz and again at 44100 Hz, 4-bit samples after a 4-byte header per channel.
TEST(AviWriterAudio, ImaAdpcmTableFollowsItsRule) {
    for (int channels : {1, 2}) {
        for (int rate : {8000, 11025, 22050, 44100}) {
            const int factor = rate == 44100 ? 4 : rate == 22050 ? 2 : 1;
            const uint32_t align = 256 * channels * factor;
            const uint32_t perBlock = (align - 4 * channels) * 8 / (4 * channels) + 1;
            const uint32_t avg = uint32_t(uint64_t(rate) * align / perBlock);
            TempDir dir;
            RiffReader r = WriteAvi(dir, *AudioParam("APCM", rate, channels, 0, 16));
            std::vector<uint8_t> ext;
            AppendLe16(ext, uint16_t(perBlock));
            EXPECT_TRUE(r.BytesAt(kStrf, Wfx(0x11, uint16_t(channels), rate, avg, align, 4, ext)))
                << channels << " channels at " << rate;
            EXPECT_EQ(r.U32(kStrh + 20), align);
            EXPECT_EQ(r.U32(kStrh + 24), avg);
        }
    }
}

// Outside the eight layouts the block size of the host's data is unknown: the audio stream is
// left out (one log line), the rest of the file is written, and audio packets are dropped.
TEST(AviWriterAudio, UnsupportedImaAdpcmLayoutLeavesTheAudioStreamOut) {
    struct {
        int channels, rate;
    } cases[] = {{3, 44100}, {2, 48000}, {0, 8000}, {65538, 44100}, {1, -8000}};
    for (const auto& c : cases) {
        auto p = AudioParam("APCM", c.rate, c.channels, 0, 16);
        p->noVideo = 0;
        p->videoParam.fourcc = MakeFourCC("XVID");
        p->videoParam.frameRate = 25;
        LogCapture log;
        TempDir dir;
        RiffReader r = WriteAvi(dir, *p, [](CAviWriter& w) {
            uint8_t data[512] = {};
            const int32_t sizes[] = {1, 512};
            EXPECT_EQ(w.WriteAudioPacket(data, 512, sizes), 0);
            EXPECT_EQ(w.WriteVideoPacket(data, 100, 1), 0);
        });
        EXPECT_EQ(r.U32(32 + 12), 0x10u) << "video only";
        EXPECT_EQ(r.U32(32 + 24), 1u) << "dwStreams";
        EXPECT_EQ(r.Tag(4616), "movi");
        EXPECT_EQ(r.Tag(4620), "00dc");
        EXPECT_EQ(r.Tag(4620 + 8 + 100), "ix00") << "no audio chunk";
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_EQ(log.Lines()[0], L"AVI file[" + Wide(dir.File("out.avi")) + L"]: IMA ADPCM with " +
                                      std::to_wstring(c.channels) + L" channels at " +
                                      std::to_wstring(c.rate) +
                                      L" Hz is not supported; the file is written without audio.");
    }
}

// A/52 frame sizes in 16-bit words: 2 per kbit/s at 48 kHz, 3 at 32 kHz, and at 44.1 kHz the
// bit rate × 1536 / 44100 / 16 rounded down (the even rows; the odd ones add a padding word).
TEST(AviWriterAudio, Ac3FrameSizeLookupFollowsA52) {
    const int kbps[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                          192, 224, 256, 320, 384, 448, 512, 576, 640};
    const int rates[3] = {48000, 44100, 32000};
    for (int shift = 0; shift < 3; ++shift) {
        for (int i = 0; i < 3; ++i) {
            for (int k = 0; k < 19; ++k) {
                auto p = AudioParam("AC3 ", rates[i] >> shift, 2, (kbps[k] >> shift) * 1000, 16);
                const int64_t words = i == 0   ? 2 * kbps[k]
                                      : i == 2 ? 3 * kbps[k]
                                               : int64_t(kbps[k]) * 1000 * 1536 / 44100 / 16;
                EXPECT_EQ(AviWriterTestAccess::Ac3FrameSizeOf(p.get()), 2 * words)
                    << (rates[i] >> shift) << " Hz, " << ((kbps[k] >> shift) * 1000) << " bit/s";
            }
        }
    }
    // 24000 Hz (48000 halved) at 160000 bit/s (320 halved): row 26, column 0, 640 words.
    EXPECT_EQ(AviWriterTestAccess::Ac3FrameSizeOf(AudioParam("AC3 ", 24000, 2, 160000, 16).get()),
              1280);
    // No match leaves the value alone.
    EXPECT_EQ(AviWriterTestAccess::Ac3FrameSizeOf(AudioParam("AC3 ", 48000, 2, 123000, 16).get()),
              1536);
    EXPECT_EQ(AviWriterTestAccess::Ac3FrameSizeOf(AudioParam("AC3 ", 96000, 2, 320000, 16).get()),
              1536);
}

TEST(AviWriterAudio, GcdIsEuclid) {
    EXPECT_EQ(AviWriterTestAccess::Gcd(1536, 48000), 384);
    EXPECT_EQ(AviWriterTestAccess::Gcd(1536, 44100), 12);
    EXPECT_EQ(AviWriterTestAccess::Gcd(1536, 32000), 256);
    EXPECT_EQ(AviWriterTestAccess::Gcd(7, 0), 7);
    EXPECT_EQ(AviWriterTestAccess::Gcd(1536, -1), -1);
    EXPECT_EQ(AviWriterTestAccess::Gcd(INT32_MIN, -1), -1);  // no overflow on INT32_MIN % -1
}

// Host values at the edges of their types give a defined header (run under the sanitizers):
// products are taken in 64 bits and cut to the field widths.
TEST(AviWriterAudio, ExtremeParametersGiveTheLowBits) {
    auto p = AudioParam("PCM ", INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX);
    TempDir dir;
    RiffReader r = WriteAvi(dir, *p);
    const int64_t frame = int64_t(INT32_MAX) * INT32_MAX / 8;
    const uint16_t channels = uint16_t(INT32_MAX);
    const uint16_t align = uint16_t(int64_t(channels) * INT32_MAX / 8);
    EXPECT_EQ(r.U16(kStrf + 2), channels);
    EXPECT_EQ(r.U32(kStrf + 8), uint32_t(int64_t(align) * INT32_MAX));  // prefilled average
    EXPECT_EQ(r.U16(kStrf + 12), uint16_t(frame));                      // PCM block align: S
    EXPECT_EQ(r.U32(kStrh + 44), uint32_t(frame));                      // dwSampleSize: S
    for (const char* codec : {"AC3 ", "raw ", "MP3 "}) {
        auto q = AudioParam("PCM ", INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN);
        q->audioParam.fourcc = FourCCOf(codec);
        TempDir d;
        EXPECT_EQ(WriteAvi(d, *q).Tag(4594 + (codec[0] == 'M' ? 12 : 0)), "movi") << codec;
    }
}

}  // namespace
