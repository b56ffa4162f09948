// Audio stream formats: the WAVEFORMATEX (with its codec extension) of the audio "strf" and the
// codec-dependent values of the audio "strh", derived from the host's audio parameters.
#include <cstring>

#include "AviWriter.h"

namespace {

constexpr uint32_t kFourCCMp3 = MakeFourCC("MP3 ");
constexpr uint32_t kFourCCPcm = MakeFourCC("PCM ");
constexpr uint32_t kFourCCRaw = MakeFourCC("raw ");
constexpr uint32_t kFourCCApcm = MakeFourCC("APCM");
constexpr uint32_t kFourCCAc3 = MakeFourCC("AC3 ");

constexpr uint16_t kWaveFormatPcm = 1;
constexpr uint16_t kWaveFormatImaAdpcm = 0x11;
constexpr uint16_t kWaveFormatMpegLayer3 = 0x55;
constexpr uint16_t kWaveFormatAc3 = 0x2000;

constexpr uint16_t kMpegLayer3IdMpeg = 1;          // MPEGLAYER3WAVEFORMAT wID
constexpr uint32_t kMpegLayer3FlagPaddingOff = 2;  // MPEGLAYER3WAVEFORMAT fdwFlags
constexpr int32_t kAc3SamplesPerFrame = 1536;

// ATSC A/52 sample rates by fscod.
const int32_t ff_ac3_sample_rate_tab[3] = {48000, 44100, 32000};

// ATSC A/52 nominal bit rates in kbit/s, by frmsizecod / 2.
const int32_t ff_ac3_bitrate_tab[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                        192, 224, 256, 320, 384, 448, 512, 576, 640};

// ATSC A/52 frame sizes in 16-bit words, by frmsizecod (rows) and fscod (columns: 48, 44.1,
// 32 kHz). Rows 2k and 2k + 1 share bit rate k and differ only at 44.1 kHz.
const int32_t ff_ac3_frame_size_tab[38][3] = {
    {64, 69, 96},       {64, 70, 96},       {80, 87, 120},      {80, 88, 120},
    {96, 104, 144},     {96, 105, 144},     {112, 121, 168},    {112, 122, 168},
    {128, 139, 192},    {128, 140, 192},    {160, 174, 240},    {160, 175, 240},
    {192, 208, 288},    {192, 209, 288},    {224, 243, 336},    {224, 244, 336},
    {256, 278, 384},    {256, 279, 384},    {320, 348, 480},    {320, 349, 480},
    {384, 417, 576},    {384, 418, 576},    {448, 487, 672},    {448, 488, 672},
    {512, 557, 768},    {512, 558, 768},    {640, 696, 960},    {640, 697, 960},
    {768, 835, 1152},   {768, 836, 1152},   {896, 975, 1344},   {896, 976, 1344},
    {1024, 1114, 1536}, {1024, 1115, 1536}, {1152, 1253, 1728}, {1152, 1254, 1728},
    {1280, 1393, 1920}, {1280, 1394, 1920},
};

// IMA ADPCM formats the host's encoder produces, one row per channel count and sample rate.
struct ImaAdpcmFormat {
    uint16_t channels;
    uint32_t sampleRate;
    uint32_t avgBytesPerSec;
    uint16_t blockAlign;
    uint16_t samplesPerBlock;
};
const ImaAdpcmFormat kImaAdpcmFormats[] = {
    {1, 8000, 4055, 256, 505},     {1, 11025, 5588, 256, 505},    {1, 22050, 11100, 512, 1017},
    {1, 44100, 22125, 1024, 2041}, {2, 8000, 8110, 512, 505},     {2, 11025, 11177, 512, 505},
    {2, 22050, 22201, 1024, 1017}, {2, 44100, 44251, 2048, 2041},
};

void StoreLe16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

void StoreLe32(uint8_t* at, uint32_t value) {
    StoreLe16(at, static_cast<uint16_t>(value));
    StoreLe16(at + 2, static_cast<uint16_t>(value >> 16));
}

// channels × bitsPerSample / 8, truncated toward zero, without 32-bit overflow.
int64_t BytesPerSampleFrame(const AudioEncodeParam& audio) {
    return static_cast<int64_t>(audio.channels) * audio.bitsPerSample / 8;
}

}  // namespace

bool MakeWfxOutputEx(tWAVEFORMATEX* output, const tWAVEFORMATEX* source) {
    for (const ImaAdpcmFormat& row : kImaAdpcmFormats) {
        if (row.channels != source->nChannels || row.sampleRate != source->nSamplesPerSec) {
            continue;
        }
        output->wFormatTag = kWaveFormatImaAdpcm;
        output->nChannels = source->nChannels;
        output->nSamplesPerSec = source->nSamplesPerSec;
        output->nAvgBytesPerSec = row.avgBytesPerSec;
        output->nBlockAlign = row.blockAlign;
        output->wBitsPerSample = 4;
        output->cbSize = 2;
        StoreLe16(output->extension, row.samplesPerBlock);  // wSamplesPerBlock
        return true;
    }
    return false;
}

int32_t CAviWriter::setAviAudioStreamFormat(tWAVEFORMATEX* wfx, AviStreamState& stream,
                                            AVISTREAMINFO& info) {
    using Setter = int32_t (CAviWriter::*)(tWAVEFORMATEX*, AviStreamState&, AVISTREAMINFO&);
    static const struct {
        uint32_t fourcc;
        Setter setter;
    } kSetters[] = {
        {kFourCCMp3, &CAviWriter::setMp3WaveFmt}, {kFourCCPcm, &CAviWriter::setPcmWaveFmt},
        {kFourCCRaw, &CAviWriter::setWarWaveFmt}, {kFourCCApcm, &CAviWriter::setApcmWaveFmt},
        {kFourCCAc3, &CAviWriter::setAc3WaveFmt},
    };
    for (const auto& entry : kSetters) {
        if (entry.fourcc == stream.audio.fourcc) return (this->*entry.setter)(wfx, stream, info);
    }
    wfx->wFormatTag = 0;  // unknown codec: header only, no data chunks
    return 0;
}

int32_t CAviWriter::setMp3WaveFmt(tWAVEFORMATEX* wfx, AviStreamState& stream, AVISTREAMINFO& info) {
    const AudioEncodeParam& audio = stream.audio;
    // Samples per MPEG audio frame: 576 for the low sample rates of MPEG-2, else 1152.
    const uint16_t frameSamples = audio.sampleRate < 30000 ? 576 : 1152;
    wfx->wFormatTag = kWaveFormatMpegLayer3;
    wfx->nAvgBytesPerSec = static_cast<uint32_t>(audio.bitRate / 8);
    wfx->nBlockAlign = frameSamples;
    wfx->wBitsPerSample = 0;
    wfx->cbSize = 12;
    StoreLe16(wfx->extension + 0, kMpegLayer3IdMpeg);          // wID
    StoreLe32(wfx->extension + 2, kMpegLayer3FlagPaddingOff);  // fdwFlags
    StoreLe16(wfx->extension + 6, frameSamples);               // nBlockSize
    StoreLe16(wfx->extension + 8, 1);                          // nFramesPerBlock
    StoreLe16(wfx->extension + 10, 0);                         // nCodecDelay
    info.fccHandler = kWaveFormatMpegLayer3;                   // the number 0x55, not a FourCC text
    info.dwScale = frameSamples;
    info.dwRate = static_cast<uint32_t>(audio.sampleRate);
    info.dwSuggestedBufferSize = 0;
    info.dwSampleSize = 0;
    stream.mp3BlockAlign = frameSamples;
    return 0;
}

int32_t CAviWriter::setPcmWaveFmt(tWAVEFORMATEX* wfx, AviStreamState& stream, AVISTREAMINFO& info) {
    // A negative sample frame size (negative channels or bits) counts as 0, like less than one
    // byte: readers then count chunks, as the packet writer does for such a stream.
    int64_t frameBytes = BytesPerSampleFrame(stream.audio);
    if (frameBytes < 0) frameBytes = 0;
    const uint32_t prefilledAvg = wfx->nAvgBytesPerSec;
    wfx->wFormatTag = kWaveFormatPcm;
    wfx->nBlockAlign = static_cast<uint16_t>(frameBytes);
    info.dwScale = 1;
    info.dwRate = static_cast<uint32_t>(stream.audio.sampleRate);
    info.dwSuggestedBufferSize = prefilledAvg >> 1;
    info.dwSampleSize = static_cast<uint32_t>(frameBytes);
    return 0;
}

int32_t CAviWriter::setWarWaveFmt(tWAVEFORMATEX* wfx, AviStreamState& stream, AVISTREAMINFO& info) {
    const AudioEncodeParam& audio = stream.audio;
    // Taken from the prefilled rate, which rests on the host's bitsPerSample, not on the 8 bits
    // written below.
    info.dwSuggestedBufferSize = wfx->nAvgBytesPerSec >> 1;
    wfx->wFormatTag = kWaveFormatPcm;
    wfx->nChannels = static_cast<uint16_t>(audio.channels);
    wfx->nAvgBytesPerSec = static_cast<uint32_t>(int64_t{wfx->nChannels} * audio.sampleRate);
    wfx->nBlockAlign = wfx->nChannels;
    wfx->wBitsPerSample = 8;
    info.dwScale = 1;
    info.dwRate = static_cast<uint32_t>(audio.sampleRate);
    info.dwSampleSize = static_cast<uint32_t>(audio.channels);
    return 0;
}

int32_t CAviWriter::setApcmWaveFmt(tWAVEFORMATEX* wfx, AviStreamState& stream,
                                   AVISTREAMINFO& info) {
    tWAVEFORMATEX source = {};
    source.wFormatTag = kWaveFormatPcm;
    source.nChannels = static_cast<uint16_t>(stream.audio.channels);
    source.nSamplesPerSec = static_cast<uint32_t>(stream.audio.sampleRate);
    // Combinations outside the table never get here: the stream is refused before the header.
    MakeWfxOutputEx(wfx, &source);
    const uint32_t fccType = info.fccType;
    info = AVISTREAMINFO{};
    info.fccType = fccType;
    info.dwScale = wfx->nBlockAlign;
    info.dwRate = wfx->nAvgBytesPerSec;
    info.dwSuggestedBufferSize = 2048;
    info.dwSampleSize = wfx->nBlockAlign;
    return 0;
}

int32_t CAviWriter::setAc3WaveFmt(tWAVEFORMATEX* wfx, AviStreamState& stream, AVISTREAMINFO& info) {
    const AudioEncodeParam& audio = stream.audio;
    const bool rate32k320 = audio.sampleRate == 32000 && audio.bitRate == 320000;
    wfx->wFormatTag = kWaveFormatAc3;
    wfx->nSamplesPerSec = static_cast<uint32_t>(audio.sampleRate);
    wfx->nAvgBytesPerSec = static_cast<uint32_t>(audio.bitRate / 8);
    wfx->nBlockAlign = rate32k320 ? 1920 : 1536;
    wfx->wBitsPerSample = 16;
    wfx->cbSize = 0;
    // dwRate / dwScale is the number of 1536-sample frames per second, reduced by their gcd.
    int32_t g =
        audio.sampleRate == 0 ? kAc3SamplesPerFrame : ff_gcd(kAc3SamplesPerFrame, audio.sampleRate);
    if (g == 0) g = kAc3SamplesPerFrame;
    info.dwScale = static_cast<uint32_t>(kAc3SamplesPerFrame) / static_cast<uint32_t>(g);
    info.dwRate = static_cast<uint32_t>(audio.sampleRate) / static_cast<uint32_t>(g);
    if (rate32k320) getAc3FrameSize(stream);
    return 0;
}

int32_t CAviWriter::ff_gcd(int32_t a, int32_t b) {
    while (b != 0) {
        const int32_t r = b == -1 ? 0 : a % b;  // INT32_MIN % -1 would overflow
        a = b;
        b = r;
    }
    return a;
}

void CAviWriter::getAc3FrameSize(AviStreamState& stream) {
    const AudioEncodeParam& audio = stream.audio;
    for (int shift = 0; shift < 3; ++shift) {
        for (int rateCode = 0; rateCode < 3; ++rateCode) {
            if ((ff_ac3_sample_rate_tab[rateCode] >> shift) != audio.sampleRate) continue;
            for (int k = 0; k < 19; ++k) {
                if ((ff_ac3_bitrate_tab[k] >> shift) * 1000 == audio.bitRate) {
                    stream.ac3FrameSize = 2 * ff_ac3_frame_size_tab[2 * k][rateCode];
                    return;
                }
            }
            return;
        }
    }
}

int32_t CAviWriter::Ac3FrameSizeAt(const uint8_t* frame, int32_t remaining) {
    // A/52 syncinfo: syncword 0B 77, crc1 (2 bytes), then fscod (2 bits) and frmsizecod (6 bits).
    if (remaining < 5 || frame[0] != 0x0B || frame[1] != 0x77) return 0;
    const int fscod = frame[4] >> 6;
    const int frmsizecod = frame[4] & 0x3F;
    if (fscod > 2 || frmsizecod > 37) return 0;
    const int32_t size = 2 * ff_ac3_frame_size_tab[frmsizecod][fscod];
    if (size > remaining) return 0;
    // Trusted only when the frame ends the packet or the next frame starts right behind it.
    if (size == remaining) return size;
    if (size + 1 < remaining && frame[size] == 0x0B && frame[size + 1] == 0x77) return size;
    return 0;
}
