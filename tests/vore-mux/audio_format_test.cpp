// Audio whose format changes on the way: every decoded frame converted from its own rate,
// layout and sample format (CAudioEncode), the frame headers that tell a copy its format
// (ReadMpegAudioHeader, ReadAc3Header), and the empty packets some recorders write (CDecoder).
// The tone is one continuous 440 Hz sine across every change, so a sample lost or doubled at a
// change shows as a jump of its phase, and a part converted from the wrong rate as another
// pitch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AudioEncode.h"
#include "Decoder.h"
#include "PacketShaping.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

constexpr double kTone = 440;
constexpr double kPi = 3.14159265358979323846;
constexpr int kOutRate = 48000;

struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// One part of the source: rate, layout, sample format and length.
struct Part {
    int rate;
    AVChannelLayout layout;
    AVSampleFormat format;
    double seconds;
};
#pragma GCC diagnostic ignored \
    "-Wmissing-field-initializers"  // AV_CHANNEL_LAYOUT_* leave opaque out

// Sample `i` of channel `c` of `frame` set to `v` (-1..1), in the frame's own format.
void SetSample(AVFrame* frame, int i, int c, double v) {
    const AVSampleFormat f = AVSampleFormat(frame->format);
    const bool planar = av_sample_fmt_is_planar(f) != 0;
    const int channels = frame->ch_layout.nb_channels;
    uint8_t* base = frame->extended_data[planar ? c : 0];
    const int at = planar ? i : i * channels + c;
    switch (av_get_packed_sample_fmt(f)) {
        case AV_SAMPLE_FMT_U8:
            base[at] = uint8_t(std::lround(127.5 + v * 127));
            break;
        case AV_SAMPLE_FMT_S16:
            reinterpret_cast<int16_t*>(base)[at] = int16_t(std::lround(v * 32767));
            break;
        case AV_SAMPLE_FMT_S32:
            reinterpret_cast<int32_t*>(base)[at] = int32_t(std::lround(v * 2147483647.0));
            break;
        case AV_SAMPLE_FMT_FLT:
            reinterpret_cast<float*>(base)[at] = float(v);
            break;
        default:
            reinterpret_cast<double*>(base)[at] = v;
            break;
    }
}

// The track written: its left channel (16-bit at kOutRate) and the changes the encode met.
struct Output {
    std::vector<int16_t> left;
    int64_t changes = 0;
};

// Runs `parts` one after another through a CAudioEncode writing 16-bit stereo PCM at kOutRate,
// in frames of 1024 samples time-stamped in microseconds.
Output Convert(const std::vector<Part>& parts) {
    CTimeline timeline;
    AudioPlan plan;
    plan.encode = true;
    plan.kind = AudioKind::Pcm;
    plan.fourcc = MakeFourCC("PCM ");
    plan.sampleRate = kOutRate;
    plan.channels = 2;
    plan.bitsPerSample = 16;
    auto encode = std::make_unique<CAudioEncode>(timeline);
    std::string error;
    const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    EXPECT_TRUE(encode->Open(plan, stereo, error)) << error;
    Output out;
    const EmitAudioPacket emit = [&](uint8_t* data, int length, std::vector<int>&, int64_t) {
        for (int k = 0; k + 3 < length; k += 4) {
            int16_t v;
            std::memcpy(&v, data + k, 2);
            out.left.push_back(v);
        }
    };
    double start = 0;
    for (const Part& part : parts) {
        const int64_t total = std::llround(part.seconds * part.rate);
        for (int64_t done = 0; done < total;) {
            FramePtr frame(av_frame_alloc());
            frame->format = part.format;
            frame->sample_rate = part.rate;
            av_channel_layout_copy(&frame->ch_layout, &part.layout);
            frame->nb_samples = int(std::min<int64_t>(1024, total - done));
            EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
            const double t0 = start + double(done) / part.rate;
            for (int i = 0; i < frame->nb_samples; ++i) {
                const double t = t0 + double(i) / part.rate;
                for (int c = 0; c < part.layout.nb_channels; ++c)
                    SetSample(frame.get(), i, c, 0.5 * std::sin(2 * kPi * kTone * t));
            }
            frame->pts = frame->best_effort_timestamp = std::llround(t0 * 1e6);
            EXPECT_TRUE(encode->PushFrame(frame.get(), 1e-6, emit, error)) << error;
            done += frame->nb_samples;
        }
        start += double(total) / part.rate;
    }
    EXPECT_TRUE(encode->Flush(emit, error)) << error;
    out.changes = encode->FormatChanges();
    return out;
}

// Times (seconds) at which the left channel crosses zero upwards, between samples.
std::vector<double> RisingCrossings(const std::vector<int16_t>& s) {
    std::vector<double> t;
    for (size_t i = 1; i < s.size(); ++i)
        if (s[i - 1] < 0 && s[i] >= 0)
            t.push_back((double(i - 1) + double(-s[i - 1]) / double(s[i] - s[i - 1])) / kOutRate);
    return t;
}

TEST(AudioFormatChange, EveryPartKeepsItsPitchAndPlace) {
    // Rate, layout and sample format change at every part, up to 16 channels and back, and each
    // of them alone: the converter of one part fed the next one's planes would read past them
    // (or, stereo samples read from mono ones, play the part at twice its pitch).
    const std::vector<Part> parts = {
        {48000, AV_CHANNEL_LAYOUT_STEREO, AV_SAMPLE_FMT_FLTP, 0.5},
        {22050, AV_CHANNEL_LAYOUT_MONO, AV_SAMPLE_FMT_S16, 0.5},
        {44100, AV_CHANNEL_LAYOUT_5POINT1, AV_SAMPLE_FMT_S32P, 0.5},
        {32000, AV_CHANNEL_LAYOUT_HEXADECAGONAL, AV_SAMPLE_FMT_FLT, 0.5},
        {48000, AV_CHANNEL_LAYOUT_STEREO, AV_SAMPLE_FMT_FLTP, 0.25},
        {48000, AV_CHANNEL_LAYOUT_STEREO, AV_SAMPLE_FMT_U8, 0.25},
        {48000, AV_CHANNEL_LAYOUT_MONO, AV_SAMPLE_FMT_U8, 0.25},
        {96000, AV_CHANNEL_LAYOUT_MONO, AV_SAMPLE_FMT_U8, 0.25},
        {96000, AV_CHANNEL_LAYOUT_STEREO, AV_SAMPLE_FMT_DBL, 0.5},
    };
    const Output out = Convert(parts);
    double seconds = 0;
    for (const Part& p : parts) seconds += p.seconds;
    // Nothing lost or doubled: every part's length, to a few samples of the converters' rounding.
    EXPECT_NEAR(double(out.left.size()), seconds * kOutRate, 8);
    EXPECT_EQ(out.changes, int64_t(parts.size() - 1));

    // Every rising crossing where the one continuous sine has it: a sample lost or doubled at a
    // change moves all that follow by 1/48000 s (0.009 of a period), a converter's held-back
    // samples (tens of them) by far more; a part taken at the wrong rate drifts at once.
    const std::vector<double> crossings = RisingCrossings(out.left);
    ASSERT_GT(crossings.size(), size_t(kTone * seconds * 0.9));
    double worst = 0, worstAt = 0;
    for (double t : crossings) {
        const double cycles = t * kTone;
        const double off = std::fabs(cycles - std::round(cycles)) / kTone;
        if (off > worst) worst = off, worstAt = t;
    }
    EXPECT_LT(worst, 2.5 / kOutRate)
        << "a crossing " << worst * 1e6 << " us off at " << worstAt << " s";
    // And the pitch of every part, counted over its middle.
    double from = 0;
    for (const Part& p : parts) {
        const double a = from + 0.05, b = from + p.seconds - 0.05;
        int n = 0;
        for (double t : crossings) n += t >= a && t < b;
        EXPECT_NEAR(n / (b - a), kTone, kTone * 0.01) << p.rate << " Hz part at " << from << " s";
        from += p.seconds;
    }
}

TEST(AudioFormatChange, UnusableFramesArePassedOver) {
    CTimeline timeline;
    AudioPlan plan;
    plan.encode = true;
    plan.kind = AudioKind::Pcm;
    plan.sampleRate = kOutRate;
    plan.channels = 2;
    plan.bitsPerSample = 16;
    CAudioEncode encode(timeline);
    std::string error;
    const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    ASSERT_TRUE(encode.Open(plan, stereo, error)) << error;
    int64_t samples = 0;
    const EmitAudioPacket emit = [&](uint8_t*, int, std::vector<int>&, int64_t n) { samples += n; };
    struct Case {
        const char* name;
        int rate;
        int channels;
        int format;
    };
    const Case cases[] = {
        {"no rate", 0, 2, AV_SAMPLE_FMT_S16},
        {"no channels", 48000, 0, AV_SAMPLE_FMT_S16},
        {"an unknown sample format", 48000, 2, AV_SAMPLE_FMT_NB},
    };
    for (const Case& c : cases) {
        FramePtr frame(av_frame_alloc());
        frame->format = AV_SAMPLE_FMT_S16;
        frame->sample_rate = 48000;
        av_channel_layout_default(&frame->ch_layout, 2);
        frame->nb_samples = 256;
        ASSERT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
        frame->sample_rate = c.rate;
        frame->ch_layout.nb_channels = c.channels;
        frame->format = c.format;
        EXPECT_TRUE(encode.PushFrame(frame.get(), 1e-6, emit, error)) << c.name << ": " << error;
        frame->ch_layout.nb_channels = 2;  // freed as it was made
    }
    EXPECT_TRUE(encode.Flush(emit, error)) << error;
    EXPECT_EQ(samples, 0);
}

// Frames made by libavcodec's own encoders carry what they were asked for.
std::vector<uint8_t> EncodedFrame(const char* encoder, int rate, const AVChannelLayout& layout,
                                  int64_t bitRate) {
    const AVCodec* codec = avcodec_find_encoder_by_name(encoder);
    if (!codec) return {};
    AVCodecContext* enc = avcodec_alloc_context3(codec);
    enc->sample_rate = rate;
    enc->bit_rate = bitRate;
    enc->time_base = AVRational{1, rate};
    av_channel_layout_copy(&enc->ch_layout, &layout);
    enc->sample_fmt = codec->sample_fmts[0];
    std::vector<uint8_t> bytes;
    if (avcodec_open2(enc, codec, nullptr) == 0) {
        FramePtr frame(av_frame_alloc());
        frame->format = enc->sample_fmt;
        frame->sample_rate = rate;
        av_channel_layout_copy(&frame->ch_layout, &layout);
        frame->nb_samples = enc->frame_size > 0 ? enc->frame_size : 1152;
        av_frame_get_buffer(frame.get(), 0);
        av_samples_set_silence(frame->extended_data, 0, frame->nb_samples, layout.nb_channels,
                               enc->sample_fmt);
        AVPacket* packet = av_packet_alloc();
        for (int k = 0; k < 8 && bytes.empty(); ++k) {
            frame->pts = int64_t(k) * frame->nb_samples;
            avcodec_send_frame(enc, frame.get());
            if (avcodec_receive_packet(enc, packet) == 0)
                bytes.assign(packet->data, packet->data + packet->size);
        }
        av_packet_free(&packet);
    }
    avcodec_free_context(&enc);
    return bytes;
}

TEST(AudioFrameHeaders, SayWhatTheEncoderWasAskedFor) {
    struct Case {
        const char* encoder;
        int rate;
        AVChannelLayout layout;
        int bitRate;
        bool ac3;
        int codec;  // MPEG layer; AC-3 bsid: 8 (A/52), 16 (E-AC-3)
    };
    const Case cases[] = {
        {"libmp3lame", 44100, AV_CHANNEL_LAYOUT_STEREO, 128000, false, 3},
        {"libmp3lame", 22050, AV_CHANNEL_LAYOUT_MONO, 64000, false, 3},
        {"mp2", 48000, AV_CHANNEL_LAYOUT_STEREO, 192000, false, 2},
        {"ac3", 48000, AV_CHANNEL_LAYOUT_5POINT1, 384000, true, 8},
        {"ac3", 44100, AV_CHANNEL_LAYOUT_MONO, 96000, true, 8},
        {"ac3", 32000, AV_CHANNEL_LAYOUT_STEREO, 192000, true, 8},
        {"ac3", 48000, AV_CHANNEL_LAYOUT_SURROUND, 320000, true, 8},  // 3/0: the centre mix level
        {"ac3", 48000, AV_CHANNEL_LAYOUT_2_2, 256000, true, 8},       // 2/2: the surround mix level
        {"eac3", 48000, AV_CHANNEL_LAYOUT_5POINT1, 384000, true, 16},
    };
    for (const Case& c : cases) {
        char name[64];
        av_channel_layout_describe(&c.layout, name, sizeof name);
        const std::vector<uint8_t> frame = EncodedFrame(c.encoder, c.rate, c.layout, c.bitRate);
        if (frame.empty()) {
            if (std::getenv("CI") && std::string(std::getenv("CI")) == "true")
                ADD_FAILURE() << "no " << c.encoder << " encoder in CI";
            continue;
        }
        AudioFrameHeader h;
        const bool read = c.ac3 ? ReadAc3Header(frame.data(), frame.size(), h)
                                : ReadMpegAudioHeader(frame.data(), frame.size(), h);
        ASSERT_TRUE(read) << c.encoder << " " << name;
        EXPECT_EQ(h.codec, c.codec) << c.encoder << " " << name;
        EXPECT_EQ(h.sampleRate, c.rate) << c.encoder << " " << name;
        EXPECT_EQ(h.channels, c.layout.nb_channels) << c.encoder << " " << name;
        if (c.codec != 16) {
            EXPECT_EQ(h.bitRate, c.bitRate) << c.encoder << " " << name;
        }
        // Cut short, the header is not read past its bytes.
        EXPECT_FALSE(c.ac3 ? ReadAc3Header(frame.data(), 7, h)
                           : ReadMpegAudioHeader(frame.data(), 3, h));
    }
}

TEST(Decoder, EmptyPacketsArePassedOver) {
    // A stream of 16-bit mono PCM, as a demuxer describes it.
    AVFormatContext* format = avformat_alloc_context();
    AVStream* stream = avformat_new_stream(format, nullptr);
    stream->time_base = AVRational{1, 8000};
    stream->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    stream->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
    stream->codecpar->sample_rate = 8000;
    av_channel_layout_default(&stream->codecpar->ch_layout, 1);
    CDecoder decoder;
    std::string error;
    ASSERT_TRUE(decoder.Open(stream, error)) << error;
    int samples = 0;
    const auto use = [&](AVFrame* f) {
        samples += f->nb_samples;
        return true;
    };
    AVPacket* packet = av_packet_alloc();
    for (int size : {160, 0, 0, 160}) {
        ASSERT_EQ(av_new_packet(packet, size), 0);  // an empty sample still has a buffer
        if (size) std::memset(packet->data, 0, size_t(size));
        packet->pts = samples;
        EXPECT_TRUE(decoder.Decode(packet, use, error)) << error;
        av_packet_unref(packet);
    }
    EXPECT_TRUE(decoder.Decode(nullptr, use, error)) << error;
    EXPECT_EQ(decoder.EmptyPackets(), 2);
    EXPECT_EQ(samples, 160);  // the packets after the empty ones decoded too
    av_packet_free(&packet);
    avformat_free_context(format);
}

}  // namespace
