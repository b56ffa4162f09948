#include "AudioCopy.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "PacketShaping.h"

namespace {

// At most this much silence (seconds) is put in front or into a gap: more is taken for broken
// time stamps.
constexpr double kMaxLead = 60;
// After the first packet, time stamps this far (seconds) beyond half a frame from the copy's
// place are taken as a gap or an overlap; closer ones as the jitter of their rounding.
constexpr double kJitter = 0.004;

// "48000 Hz 2 ch 192 kbit/s".
std::string HeaderText(int rate, int channels, int bitRate) {
    std::string s = std::to_string(rate) + " Hz " + std::to_string(channels) + " ch";
    return bitRate > 0 ? s + " " + std::to_string(bitRate / 1000) + " kbit/s" : s;
}

}  // namespace

bool CAudioCopy::Init(const AudioPlan& plan, const AVStream* stream, std::string&) {
    m_plan = plan;
    m_stream = stream;
    return true;
}

int64_t CAudioCopy::Samples(const AVPacket* p) const {
    if (m_plan.kind == AudioKind::Pcm) {
        const int frameBytes = m_plan.channels * m_plan.bitsPerSample / 8;
        return frameBytes > 0 ? p->size / frameBytes : 0;
    }
    if (m_plan.kind == AudioKind::ImaAdpcm && m_plan.blockAlign > 0) {
        const int ch = m_plan.channels;
        const int perBlock = (m_plan.blockAlign - 4 * ch) * 8 / (4 * ch) + 1;
        return int64_t(p->size / m_plan.blockAlign) * perBlock;
    }
    // Samples in a frame: AC-3's are 1536, MPEG audio Layer III's 1152 at 32 kHz and above and
    // 576 below (the copy holds frames of the header's rate only).
    int frame = m_stream->codecpar->frame_size;
    if (m_plan.kind == AudioKind::Ac3) frame = 1536;
    if (m_plan.kind == AudioKind::Mp3) frame = m_plan.sampleRate >= 32000 ? 1152 : 576;
    if (p->duration > 0) {
        const AVRational perSample{1, m_plan.sampleRate};
        const int64_t samples = av_rescale_q(p->duration, m_stream->time_base, perSample);
        // A container that stamps in coarse ticks rounds each frame's length to one (Matroska's
        // milliseconds: 26 ms for MP3's 1152 samples at 44.1 kHz, 34 ms for AC-3's 1536): whole
        // frames of the codec's size where the rounding covers the difference, or the count
        // falls behind the time stamps by up to 2.4 % of the time.
        if (frame > 0) {
            const int64_t frames = std::max<int64_t>(1, (samples + frame / 2) / frame);
            const int64_t tick = av_rescale_q_rnd(1, m_stream->time_base, perSample, AV_ROUND_UP);
            if (std::llabs(samples - frames * frame) <= std::max<int64_t>(tick, 1))
                return frames * frame;
        }
        return samples;
    }
    return frame > 0 ? frame : 1152;
}

void CAudioCopy::Emit(uint8_t* data, int length, int64_t samples, const EmitAudioPacket& emit) {
    std::vector<int> sizes;
    if (m_plan.kind == AudioKind::Mp3)
        sizes = Mp3FrameSizes(data, length);
    else if (m_plan.kind == AudioKind::ImaAdpcm)
        sizes = BlockFrameSizes(length, m_plan.blockAlign);
    else
        sizes = {1, length};
    emit(data, length, sizes, samples);
    m_position += samples;
}

bool CAudioCopy::Silence(int64_t samples, int64_t packetSamples, const EmitAudioPacket& emit,
                         std::string& error) {
    if (m_plan.kind == AudioKind::Pcm) {
        const int frameBytes = m_plan.channels * m_plan.bitsPerSample / 8;
        const uint8_t zero = m_plan.bitsPerSample == 8 ? 0x80 : 0;  // 8-bit PCM is unsigned
        // In packets no longer than the stream's own, which readers take as they are.
        const int64_t most = std::max<int64_t>(1, std::min<int64_t>(packetSamples, 4096));
        while (samples > 0) {
            const int64_t n = std::min<int64_t>(samples, most);
            std::vector<uint8_t> bytes(size_t(n * frameBytes), zero);
            Emit(bytes.data(), int(bytes.size()), n, emit);
            ++m_silentPackets;
            m_silentSamples += n;
            samples -= n;
        }
        return true;
    }
    // The codec's own silence, from its encoder with the stream's parameters.
    std::string name, package;
    const AVCodec* codec = FindAudioEncoder(m_plan, name, package);
    if (!codec) {
        error = "this libavcodec has no " + name + " encoder to make silence for the \"" +
                FourCCText(m_plan.fourcc) + "\" stream (Debian package: " + package + ")";
        return false;
    }
    AVCodecContext* enc = avcodec_alloc_context3(codec);
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    bool ok = enc && frame && packet;
    int rc = 0;
    if (ok) {
        enc->sample_rate = m_plan.sampleRate;
        enc->time_base = AVRational{1, m_plan.sampleRate};
        av_channel_layout_default(&enc->ch_layout, m_plan.channels);
        if (m_stream->codecpar->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_copy(&enc->ch_layout, &m_stream->codecpar->ch_layout);
        enc->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
        enc->bit_rate = m_plan.bitRate > 0 ? m_plan.bitRate : 128000;
        AVDictionary* options = nullptr;
        if (m_plan.kind == AudioKind::ImaAdpcm)
            av_dict_set_int(&options, "block_size", m_plan.blockAlign, 0);
        rc = avcodec_open2(enc, codec, &options);
        av_dict_free(&options);
        ok = rc >= 0;
    }
    const int frameSize = ok && enc->frame_size > 0 ? enc->frame_size : 1152;
    // Whole frames: as many as come nearest to the time asked for.
    const int64_t wanted = std::llround(double(samples) / frameSize);
    if (ok) {
        frame->nb_samples = frameSize;
        frame->format = enc->sample_fmt;
        frame->sample_rate = enc->sample_rate;
        av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
        ok = av_frame_get_buffer(frame, 0) >= 0;
    }
    int64_t got = 0;
    for (int64_t sent = 0; ok && got < wanted; ++sent) {
        if (sent < wanted + 8) {
            ok = av_frame_make_writable(frame) >= 0;
            if (!ok) break;
            av_samples_set_silence(frame->data, 0, frameSize, enc->ch_layout.nb_channels,
                                   enc->sample_fmt);
            frame->pts = sent * frameSize;
            rc = avcodec_send_frame(enc, frame);
        } else if (sent == wanted + 8) {
            rc = avcodec_send_frame(enc, nullptr);
        } else {
            break;
        }
        if (rc < 0 && rc != AVERROR_EOF) ok = false;
        while (ok && got < wanted && avcodec_receive_packet(enc, packet) >= 0) {
            Emit(packet->data, packet->size, frameSize, emit);
            ++got;
            ++m_silentPackets;
            m_silentSamples += frameSize;
            av_packet_unref(packet);
        }
    }
    if (!ok)
        error = "cannot make " + name + " silence to put in front of the audio: " +
                (rc < 0 ? AvErrorText(rc) : std::string("out of memory"));
    avcodec_free_context(&enc);
    av_frame_free(&frame);
    av_packet_free(&packet);
    return ok;
}

bool CAudioCopy::Outside(const AVPacket* p, std::string& what) const {
    AudioFrameHeader h;
    const size_t size = size_t(p->size);
    bool timedByBytes = false;  // readers time the stream by its header's byte rate
    const char* name = "";
    if (m_plan.kind == AudioKind::Mp3 && ReadMpegAudioHeader(p->data, size, h)) {
        name = "MPEG audio";
        if (h.codec != 3) {
            what = "Layer " + std::string(h.codec == 1 ? "I" : "II") + " frames";
            return true;
        }
    } else if (m_plan.kind == AudioKind::Ac3 && ReadAc3Header(p->data, size, h)) {
        name = "AC-3";
        if (h.codec > 10) {
            what = "E-AC-3 frames";
            return true;
        }
        timedByBytes = true;
    } else {
        return false;  // no header of its own (PCM, IMA ADPCM), or not one that can be read
    }
    const bool rateDiffers = timedByBytes && m_plan.bitRate > 0 && h.bitRate != m_plan.bitRate;
    if (h.sampleRate == m_plan.sampleRate && h.channels == m_plan.channels && !rateDiffers)
        return false;
    what = std::string(name) + " frames of " +
           HeaderText(h.sampleRate, h.channels, timedByBytes ? h.bitRate : 0);
    return true;
}

bool CAudioCopy::TakeOver(const AVPacket* p, const std::string& what, std::string& error) {
    if (!m_plan.copyOnly) {
        AudioPlan plan = m_plan;
        plan.encode = true;
        m_encode = std::make_unique<CAudioEncode>(m_timeline);
        if (!m_encode->Init(plan, m_stream, error)) return false;
        // Placed where the copy left off; before any packet was placed, by its own time.
        if (m_placed) m_encode->StartAt(m_position);
    }
    char at[64] = "";
    const int64_t ts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
    if (ts != AV_NOPTS_VALUE)
        std::snprintf(at, sizeof at, " at %.3f s",
                      double(ts) * av_q2d(m_stream->time_base) - m_timeline.Origin());
    const bool timedByBytes = m_plan.kind == AudioKind::Ac3;
    m_encodedFrom =
        what + at + ", which the AVI header (" +
        HeaderText(m_plan.sampleRate, m_plan.channels, timedByBytes ? m_plan.bitRate : 0) +
        ") cannot describe: " +
        (m_encode ? "encoded from there with " + std::string(m_encode->EncoderName())
                  : std::string("copied as it is, as --copy asks (players may play it wrong)"));
    return true;
}

bool CAudioCopy::Flush(const EmitAudioPacket& emit, std::string& error) {
    return m_encode ? m_encode->Flush(emit, error) : true;
}

bool CAudioCopy::Follow(const AVPacket* p, int64_t samples, const EmitAudioPacket& emit,
                        bool& leaveOut, std::string& error) {
    leaveOut = false;
    const int64_t ts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
    if ((m_plan.kind != AudioKind::Mp3 && m_plan.kind != AudioKind::Ac3) || ts == AV_NOPTS_VALUE ||
        samples <= 0)
        return true;
    const int rate = m_plan.sampleRate;
    const int64_t at =
        m_timeline.SampleAt(double(ts) * av_q2d(m_stream->time_base), rate) - m_offset;
    if (!m_haveOffset) {  // the first stamped packet sets where the copy stands to its stamps
        m_offset += at - m_position;
        m_haveOffset = true;
        return true;
    }
    const int64_t drift = at - m_position;
    const int64_t margin = samples / 2 + int64_t(kJitter * rate);
    if (drift < -margin) {  // overlaps the frames before by more than half of it
        leaveOut = true;
        ++m_overlapPackets;
        return true;
    }
    if (drift <= margin || drift > int64_t(kMaxLead * rate)) return true;
    const int64_t before = m_silentSamples, packetsBefore = m_silentPackets;
    if (!Silence(drift, samples, emit, error)) return false;
    m_gapSamples += m_silentSamples - before;
    m_silentSamples = before;
    m_silentPackets = packetsBefore;
    return true;
}

bool CAudioCopy::Push(const AVPacket* p, const EmitAudioPacket& emit, std::string& error) {
    if (p->size <= 0) {
        ++m_empty;
        return true;
    }
    if (!m_encode && m_encodedFrom.empty()) {
        std::string what;
        if (Outside(p, what) && !TakeOver(p, what, error)) return false;
    }
    if (m_encode) return m_encode->Push(p, emit, error);
    const int64_t samples = Samples(p);
    if (!m_placed) {
        const int64_t ts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
        if (ts == AV_NOPTS_VALUE) {
            m_placed = true;
        } else {
            const double t = double(ts) * av_q2d(m_stream->time_base);
            const int64_t at = m_timeline.SampleAt(t, m_plan.sampleRate);
            // Packets before the first picture are left out: PCM to the sample (it is cut
            // below), the frame codecs to the nearest whole frame, the first packet kept being
            // the one whose start lies nearest the picture. Keeping an earlier MP3 frame for
            // the bytes the next one may borrow (the bit reservoir) would put the sound a frame
            // late for the whole file; a decoder plays such a first frame without its borrowed
            // part.
            const bool pcm = m_plan.kind == AudioKind::Pcm;
            if (pcm ? at + samples <= 0 : 2 * at + samples <= 0) {
                ++m_dropped;
                m_droppedSamples += samples;
                return true;
            }
            m_placed = true;
            if (at > 0 && at <= int64_t(kMaxLead * m_plan.sampleRate) &&
                !Silence(at, samples, emit, error))
                return false;
            // The nearest whole frame is where the copy stands to its stamps from here on.
            m_offset = at - m_position;
            m_haveOffset = true;
            if (at < 0 && m_plan.kind == AudioKind::Pcm) {  // PCM is cut to the sample
                const int frameBytes = m_plan.channels * m_plan.bitsPerSample / 8;
                const int64_t skip = std::min<int64_t>(-at, samples);
                m_trimmed = skip;
                Emit(p->data + skip * frameBytes, int(p->size - skip * frameBytes), samples - skip,
                     emit);
                return true;
            }
        }
    } else {
        bool leaveOut = false;
        if (!Follow(p, samples, emit, leaveOut, error)) return false;
        if (leaveOut) return true;
    }
    Emit(p->data, p->size, samples, emit);
    return true;
}
