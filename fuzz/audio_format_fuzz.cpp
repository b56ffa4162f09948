// vore-mux's audio encode stage (CAudioEncode) fed decoded frames whose format changes from one
// frame to the next: sample rate, channel layout (1 to 24 channels, with or without a known
// order), sample format, frame length and time stamps, into every codec it writes. Each frame's
// samples are the fuzzer's bytes. The stage must take every frame without reading past its
// planes (a converter set up for another layout would), and hand on whole packets: PCM in whole
// sample frames, IMA ADPCM in whole blocks, no more samples than the frames' time span holds.
//
// Input: a configuration byte, then frames until the input ends (at most 64).
//   byte 0      the track: codec = b % 5 (PCM 16, PCM 8/24 by bit 3, AC-3, IMA ADPCM, MP3),
//               its rate = (b >> 4) % 4 from the codec's rates, its channels from byte 1
//   each frame  rate code (u8: % 10 from kRates, 0xFF: 1000 + a u16 that follows), channels (u8:
//               % 24 + 1; bit 7 no known order), sample format (u8 % 10), samples (u16 % 4097),
//               time step (int8, in 10 ms, from where the last frame ends; -128: no time stamp);
//               then the samples' bytes, as many as the frame holds (zeros past the input)
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "AudioEncode.h"
#include "PacketShaping.h"
#include "fuzz_support.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

const int kRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 192000};
const AVSampleFormat kFormats[] = {AV_SAMPLE_FMT_U8,  AV_SAMPLE_FMT_S16,  AV_SAMPLE_FMT_S32,
                                   AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_DBL,  AV_SAMPLE_FMT_U8P,
                                   AV_SAMPLE_FMT_S16P, AV_SAMPLE_FMT_S32P, AV_SAMPLE_FMT_FLTP,
                                   AV_SAMPLE_FMT_DBLP};
constexpr int kMaxFrames = 64;

struct Track {
    AudioKind kind;
    int bits;
    int rates[4];
    int maxChannels;
};
const Track kTracks[] = {
    {AudioKind::Pcm, 16, {8000, 22050, 44100, 48000}, 8},
    {AudioKind::Pcm, 8, {11025, 22050, 44100, 96000}, 8},
    {AudioKind::Ac3, 16, {32000, 44100, 48000, 48000}, 6},
    {AudioKind::ImaAdpcm, 4, {8000, 11025, 22050, 44100}, 2},
    {AudioKind::Mp3, 0, {16000, 22050, 44100, 48000}, 2},
};

AudioPlan PlanFrom(uint8_t config, uint8_t channelByte) {
    const Track& t = kTracks[config % 5];
    AudioPlan plan;
    plan.encode = true;
    plan.kind = t.kind;
    plan.sampleRate = t.rates[(config >> 4) % 4];
    plan.channels = channelByte % t.maxChannels + 1;
    plan.bitsPerSample = t.bits;
    if (t.kind == AudioKind::Pcm && (config & 8)) plan.bitsPerSample = 24;
    plan.bitRate = t.kind == AudioKind::Ac3 ? 192000 : 128000;
    if (t.kind == AudioKind::ImaAdpcm)
        plan.blockAlign = ImaAdpcmBlockAlign(plan.channels, plan.sampleRate);
    plan.fourcc = MakeFourCC(t.kind == AudioKind::Pcm   ? "PCM "
                             : t.kind == AudioKind::Ac3 ? "AC3 "
                             : t.kind == AudioKind::Mp3 ? "MP3 "
                                                        : "APCM");
    return plan;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    av_log_set_level(AV_LOG_QUIET);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const uint8_t config = in.U8();
    const AudioPlan plan = PlanFrom(config, in.U8());
    CTimeline timeline;
    CAudioEncode encode(timeline);
    std::string error;
    AVChannelLayout source{};
    av_channel_layout_default(&source, plan.channels);
    const bool opened = encode.Open(plan, source, error);
    av_channel_layout_uninit(&source);
    if (!opened) return 0;  // an encoder this libavcodec lacks

    const int frameBytes = plan.channels * (plan.bitsPerSample > 0 ? plan.bitsPerSample : 16) / 8;
    int64_t emitted = 0;
    const EmitAudioPacket emit = [&](uint8_t* bytes, int length, std::vector<int>& sizes,
                                     int64_t samples) {
        FUZZ_CHECK(length > 0 && bytes != nullptr);
        FUZZ_CHECK(!sizes.empty() && sizes[0] >= 1);
        if (plan.kind == AudioKind::Pcm) FUZZ_CHECK(length % frameBytes == 0);
        if (plan.kind == AudioKind::ImaAdpcm) FUZZ_CHECK(length % plan.blockAlign == 0);
        std::memset(bytes, 0xA5, size_t(length));  // writable while the call lasts
        emitted += samples;
    };

    double end = 0;      // where the last frame ends, seconds
    double latest = 0;   // the latest end of any frame
    bool ok = true;
    for (int n = 0; ok && n < kMaxFrames && !in.Empty(); ++n) {
        const uint8_t rateCode = in.U8();
        const int rate = rateCode == 0xFF ? 1000 + in.U16() : kRates[rateCode % 10];
        const uint8_t channelCode = in.U8();
        const int channels = channelCode % 24 + 1;
        const AVSampleFormat format = kFormats[in.U8() % 10];
        const int samples = in.U16() % 4097;
        const int8_t step = int8_t(in.U8());

        AVFrame* frame = av_frame_alloc();
        FUZZ_CHECK(frame != nullptr);
        frame->format = format;
        frame->sample_rate = rate;
        av_channel_layout_default(&frame->ch_layout, channels);
        frame->nb_samples = samples;
        if (samples > 0 && av_frame_get_buffer(frame, 0) == 0) {
            // The samples: the fuzzer's bytes, plane by plane.
            const int planes = av_sample_fmt_is_planar(format) ? channels : 1;
            const int planeBytes = av_get_bytes_per_sample(format) * samples *
                                   (av_sample_fmt_is_planar(format) ? 1 : channels);
            for (int p = 0; p < planes; ++p) {
                const std::vector<uint8_t> bytes = in.Bytes(size_t(planeBytes));
                std::memset(frame->extended_data[p], 0, size_t(planeBytes));
                if (!bytes.empty()) std::memcpy(frame->extended_data[p], bytes.data(), bytes.size());
            }
            if (channelCode & 0x80) {  // a layout of no known order
                const int count = frame->ch_layout.nb_channels;
                av_channel_layout_uninit(&frame->ch_layout);
                frame->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
                frame->ch_layout.nb_channels = count;
            }
            if (step != -128) {
                const double t = end + step * 0.010;
                frame->pts = frame->best_effort_timestamp = int64_t(t * 1e6);
                end = t;
            } else {
                frame->pts = frame->best_effort_timestamp = AV_NOPTS_VALUE;
            }
            end += rate > 0 ? double(samples) / rate : 0;
            if (end > latest) latest = end;
            ok = encode.PushFrame(frame, 1e-6, emit, error);
        }
        av_frame_free(&frame);
    }
    if (ok) encode.Flush(emit, error);
    // Never more sound than the frames span, silence before the first included, with the
    // encoder's last frame filled up and what a converter adds at each change.
    const double bound = (latest + 1.28 + 0.01 * kMaxFrames) * plan.sampleRate + 4096;
    FUZZ_CHECK(double(emitted) <= bound);
    return 0;
}
