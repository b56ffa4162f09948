/*
 * Turns packets or decoded frames into encoder packets whose samples sit at the right place in the
 * output. Push decodes and hands each frame to Place, and PushFrame goes there directly; Place
 * converts the frame, compares its time stamp with the samples written so far, and adds silence or
 * drops samples to make the two agree. The samples wait in a FIFO that Encode empties in
 * encoder-sized frames, and Receive passes finished packets to the callback. Init or Open must
 * succeed first, and Flush comes last because it ends the encoder's stream. m_position ties time
 * stamps to output, so every FIFO write must advance it.
 */
#include "AudioEncode.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "PacketShaping.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace {

// Samples per packet for the PCM encoders, which take any number.
constexpr int kPcmFrame = 2048;
// After the first frame, time stamps this far (seconds) from the running sample count are
// taken as a gap or an overlap in the source; closer ones as the jitter of their rounding.
constexpr double kGapTolerance = 0.020;

// The most channels a frame may have: what libswresample converts (its SWR_CH_MAX, internal).
constexpr int kMaxChannels = 64;
// The format changes -v names one by one; the rest are counted.
constexpr size_t kChangeTexts = 4;

std::string Av(int rc) { return AvErrorText(rc); }

// "48000 Hz stereo fltp".
std::string FormatText(int rate, const AVChannelLayout& layout, int format) {
    char name[64] = "";
    if (av_channel_layout_describe(&layout, name, sizeof name) < 0)
        std::snprintf(name, sizeof name, "%d channels", layout.nb_channels);
    const char* f = av_get_sample_fmt_name(AVSampleFormat(format));
    return std::to_string(rate) + " Hz " + name + (f ? std::string(" ") + f : "");
}

// Keeps the source's layout when it has the wanted channel count and the encoder lists it or
// publishes no list. Otherwise the channel count alone decides. The caller owns the result and
// must uninit it.
AVChannelLayout TargetLayout(const AVCodec* codec, const AVChannelLayout& source, int channels) {
    AVChannelLayout out{};
    if (source.nb_channels == channels && source.order != AV_CHANNEL_ORDER_UNSPEC) {
        bool supported = !codec->ch_layouts;
        // The encoder's list ends with a zeroed entry, hence the stop at a channel count of 0.
        for (const AVChannelLayout* l = codec->ch_layouts; l && l->nb_channels; ++l)
            supported = supported || av_channel_layout_compare(l, &source) == 0;
        if (supported) {
            av_channel_layout_copy(&out, &source);
            return out;
        }
    }
    // This constant is 5.1 with side channels, while libavutil's default for six channels has back
    // channels.
    if (channels == 6) {
        out = AV_CHANNEL_LAYOUT_5POINT1;
    } else {
        av_channel_layout_default(&out, channels);
    }
    return out;
}

}  // namespace

// `name` is filled in before the lookup, so a caller can still name the encoder when the result is
// null. For AudioKind::None it is left as it was.
const AVCodec* FindAudioEncoder(const AudioPlan& plan, std::string& name, std::string& package) {
    package = "libavcodec59";
    switch (plan.kind) {
        case AudioKind::Mp3:
            name = "libmp3lame";
            package = "libavcodec-extra59 (or libavcodec59 built with libmp3lame)";
            break;
        case AudioKind::Ac3:
            name = "ac3";
            break;
        case AudioKind::Pcm:
            // WAV keeps 8-bit samples unsigned and wider ones signed little-endian. A depth other
            // than 8 or 24 gets 16 bits.
            name = plan.bitsPerSample == 8    ? "pcm_u8"
                   : plan.bitsPerSample == 24 ? "pcm_s24le"
                                              : "pcm_s16le";
            break;
        case AudioKind::ImaAdpcm:
            name = "adpcm_ima_wav";
            break;
        case AudioKind::None:
            return nullptr;
    }
    return avcodec_find_encoder_by_name(name.c_str());
}

CAudioEncode::~CAudioEncode() {
    avcodec_free_context(&m_enc);
    swr_free(&m_swr);
    av_channel_layout_uninit(&m_inLayout);
    if (m_fifo) av_audio_fifo_free(m_fifo);
    av_frame_free(&m_input);
    av_packet_free(&m_packet);
    // av_samples_alloc puts all planes in one block that starts at plane 0, so freeing the first
    // pointer frees them all.
    if (!m_convPlanes.empty()) av_freep(&m_convPlanes[0]);
}

// The stream's layout is only a wish for the output's layout; the converter's input format is
// taken from each frame in Reconfigure.
bool CAudioEncode::Init(const AudioPlan& plan, const AVStream* stream, std::string& error) {
    if (!m_decoder.Open(stream, error)) return false;
    return Open(plan, stream->codecpar->ch_layout, error);
}

// A failure part way leaves what was already allocated in the members, and the destructor frees
// it.
bool CAudioEncode::Open(const AudioPlan& plan, const AVChannelLayout& sourceLayout,
                        std::string& error) {
    m_plan = plan;
    if (plan.sampleRate <= 0 || plan.channels <= 0)
        return error = "the audio stream has no usable sample rate or channel count", false;
    std::string package;
    const AVCodec* encoder = FindAudioEncoder(plan, m_encoderName, package);
    if (!encoder) {
        error = "this libavcodec has no " + m_encoderName + " encoder for \"" +
                FourCCText(plan.fourcc) + "\" (Debian package: " + package + ")";
        return false;
    }
    m_enc = avcodec_alloc_context3(encoder);
    if (!m_enc) return error = "out of memory", false;
    m_enc->sample_rate = plan.sampleRate;
    // One tick is one sample, so the sample count in m_encoded serves directly as a frame's pts.
    m_enc->time_base = AVRational{1, plan.sampleRate};
    AVChannelLayout layout = TargetLayout(encoder, sourceLayout, plan.channels);
    av_channel_layout_copy(&m_enc->ch_layout, &layout);
    av_channel_layout_uninit(&layout);
    // Place converts everything to this format, so the first one the encoder lists will do.
    m_enc->sample_fmt = encoder->sample_fmts ? encoder->sample_fmts[0] : AV_SAMPLE_FMT_S16;
    if (plan.kind == AudioKind::Mp3 || plan.kind == AudioKind::Ac3) m_enc->bit_rate = plan.bitRate;
    m_enc->thread_count = 0;
    AVDictionary* options = nullptr;
    // The block size settles how many samples go into a block, so it has to be set before the
    // encoder opens.
    if (plan.kind == AudioKind::ImaAdpcm)
        av_dict_set_int(&options, "block_size", plan.blockAlign, 0);
    int rc = avcodec_open2(m_enc, encoder, &options);
    av_dict_free(&options);
    if (rc < 0) {
        error = "cannot open the " + m_encoderName + " encoder at " +
                std::to_string(plan.sampleRate) + " Hz, " + std::to_string(plan.channels) +
                " channels: " + Av(rc);
        return false;
    }
    // avcodec_open2 leaves an option it does not know in the dictionary without failing, so a
    // block size that was not taken up shows only here.
    if (plan.kind == AudioKind::ImaAdpcm && m_enc->block_align != plan.blockAlign) {
        error = "the adpcm_ima_wav encoder made " + std::to_string(m_enc->block_align) +
                "-byte blocks, not the " + std::to_string(plan.blockAlign) +
                " the APCM header describes";
        return false;
    }
    // Encoders with fixed frames report their size, such as 1152 samples for MP3 at 48000 Hz or
    // 1536 for AC-3. The PCM encoders report 0.
    m_frameSize = m_enc->frame_size > 0 ? m_enc->frame_size : kPcmFrame;
    m_priming = std::max(0, m_enc->initial_padding);

    // Four frames are only the starting size: av_audio_fifo_write enlarges the FIFO when a write
    // does not fit.
    m_fifo = av_audio_fifo_alloc(m_enc->sample_fmt, m_enc->ch_layout.nb_channels, m_frameSize * 4);
    m_input = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (!m_fifo || !m_input || !m_packet) return error = "out of memory", false;
    m_input->nb_samples = m_frameSize;
    m_input->format = m_enc->sample_fmt;
    m_input->sample_rate = m_enc->sample_rate;
    av_channel_layout_copy(&m_input->ch_layout, &m_enc->ch_layout);
    rc = av_frame_get_buffer(m_input, 0);
    if (rc < 0) return error = "out of memory", false;
    return true;
}

// A null packet drains the decoder. Null and empty packets clear m_followOn but leave
// m_expectedPts alone.
bool CAudioEncode::Push(const AVPacket* packet, const EmitAudioPacket& emit, std::string& error) {
    // A packet stamped with the end of the one before carries no time of its own: demuxers fill
    // in the stamps between those the container stores from the durations they expect, and
    // after a change of rate they expect the old one (MPEG-TS: the frames of a PES after its
    // first). Its frames follow the samples before them; the stored stamps place the audio.
    const bool stored = packet && packet->size > 0;
    // Must be worked out before m_expectedPts moves on to this packet's own end. After a packet
    // with pts 1000 and duration 90, one stamped 1090 follows on, while one stamped 1100 is placed
    // by its time.
    m_followOn = stored && packet->pts != AV_NOPTS_VALUE && packet->pts == m_expectedPts;
    // Without a stamp or a duration the end is unknown, and the next packet cannot count as
    // following on.
    if (stored)
        m_expectedPts = packet->pts != AV_NOPTS_VALUE && packet->duration > 0
                            ? packet->pts + packet->duration
                            : AV_NOPTS_VALUE;
    return m_decoder.Decode(
        packet, [&](AVFrame* frame) { return Place(frame, m_decoder.TimeBase(), emit, error); },
        error);
}

bool CAudioEncode::PushFrame(AVFrame* frame, double timeBase, const EmitAudioPacket& emit,
                             std::string& error) {
    // There is no packet to compare with here, so every frame that has a time stamp is placed by
    // it.
    m_followOn = false;
    return Place(frame, timeBase, emit, error);
}

// Writes in pieces of at most one encoder frame, borrowing m_input as the source. With frames of
// 1152, a gap of 5000 samples takes four full pieces and one of 392.
bool CAudioEncode::WriteSilence(int64_t samples, std::string& error) {
    m_silence += samples;
    while (samples > 0) {
        // The encoder may still hold a reference to this buffer from an earlier send; writing
        // without this call could change audio it has yet to read.
        if (av_frame_make_writable(m_input) < 0) return error = "out of memory", false;
        const int n = int(std::min<int64_t>(samples, m_frameSize));
        av_samples_set_silence(m_input->data, 0, n, m_enc->ch_layout.nb_channels,
                               m_enc->sample_fmt);
        if (av_audio_fifo_write(m_fifo, reinterpret_cast<void**>(m_input->data), n) < n)
            return error = "out of memory", false;
        samples -= n;
        m_position += n;
    }
    return true;
}

// A null input makes swr_convert give out what it holds back, at most m_convCapacity samples a
// call, hence the loop until it returns 0. Without a converter, as when no frame ever arrived,
// there is nothing to do.
bool CAudioEncode::Drain(std::string& error) {
    if (!m_swr) return true;
    for (;;) {
        const int n = swr_convert(m_swr, m_convPlanes.data(), m_convCapacity, nullptr, 0);
        if (n < 0) return error = "resampler: " + Av(n), false;
        if (n == 0) return true;
        if (av_audio_fifo_write(m_fifo, reinterpret_cast<void**>(m_convPlanes.data()), n) < n)
            return error = "out of memory", false;
        m_position += n;
    }
}

bool CAudioEncode::Reconfigure(const AVFrame* frame, double timeBase, std::string& error) {
    // The frame's own layout; one of no known order (or an inconsistent one) by its count.
    AVChannelLayout in{};
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC ||
        !av_channel_layout_check(&frame->ch_layout))
        av_channel_layout_default(&in, frame->ch_layout.nb_channels);
    else if (av_channel_layout_copy(&in, &frame->ch_layout) < 0)
        return error = "out of memory", false;
    // The first frame finds no converter, so it is never the same, yet it also skips the block
    // below and does not count as a change.
    const bool same = m_swr && m_inRate == frame->sample_rate && m_inFormat == frame->format &&
                      av_channel_layout_compare(&in, &m_inLayout) == 0;
    if (same) {
        av_channel_layout_uninit(&in);
        return true;
    }
    if (m_swr) {
        // What the old converter holds back belongs before this frame: nothing lost or doubled.
        if (!Drain(error)) {
            av_channel_layout_uninit(&in);
            return false;
        }
        swr_free(&m_swr);
        ++m_changes;
        if (m_changeTexts.size() < kChangeTexts) {
            char at[32] = "";
            const int64_t ts = frame->best_effort_timestamp;
            if (ts != AV_NOPTS_VALUE)
                std::snprintf(at, sizeof at, " at %.3f s",
                              double(ts) * timeBase - m_timeline.Origin());
            m_changeTexts.push_back(FormatText(m_inRate, m_inLayout, m_inFormat) + " to " +
                                    FormatText(frame->sample_rate, in, frame->format) + at);
        }
    }
    int rc =
        swr_alloc_set_opts2(&m_swr, &m_enc->ch_layout, m_enc->sample_fmt, m_enc->sample_rate, &in,
                            AVSampleFormat(frame->format), frame->sample_rate, 0, nullptr);
    if (rc >= 0) rc = swr_init(m_swr);
    // A layout can own a channel map, so the old one is released before the assignment takes over
    // `in`, which must not be uninited afterwards. The format is stored before rc is checked
    // because the error text is built from these members.
    av_channel_layout_uninit(&m_inLayout);
    m_inLayout = in;  // owned now
    m_inRate = frame->sample_rate;
    m_inFormat = frame->format;
    if (rc < 0) {
        swr_free(&m_swr);
        error = "cannot set up the resampler for " + FormatText(m_inRate, m_inLayout, m_inFormat) +
                ": " + Av(rc);
        return false;
    }
    return true;
}

// Converts one frame, settles from its time stamp how much silence goes before it or how much of
// it is dropped, then encodes what the FIFO can fill. Returning true for an unusable frame lets
// the run go on with the next.
bool CAudioEncode::Place(AVFrame* frame, double timeBase, const EmitAudioPacket& emit,
                         std::string& error) {
    // A frame the converter could not read is passed over, as a packet the decoder refuses.
    if (frame->sample_rate <= 0 || frame->ch_layout.nb_channels <= 0 ||
        frame->ch_layout.nb_channels > kMaxChannels || frame->format < 0 ||
        frame->format >= AV_SAMPLE_FMT_NB || frame->nb_samples < 0 || !frame->extended_data)
        return true;
    if (!Reconfigure(frame, timeBase, error)) return false;
    int rc = 0;
    // Room for the converted samples.
    const int room = swr_get_out_samples(m_swr, frame->nb_samples);
    // The buffer only grows. The old block is freed before assign() overwrites the pointer to it.
    // There is one entry per channel; a packed format fills just the first and the others stay
    // null.
    if (room > m_convCapacity) {
        if (!m_convPlanes.empty()) av_freep(&m_convPlanes[0]);
        m_convPlanes.assign(size_t(std::max(1, m_enc->ch_layout.nb_channels)), nullptr);
        rc = av_samples_alloc(m_convPlanes.data(), nullptr, m_enc->ch_layout.nb_channels, room,
                              m_enc->sample_fmt, 0);
        if (rc < 0) return error = "out of memory", false;
        m_convCapacity = room;
    }
    const int converted =
        swr_convert(m_swr, m_convPlanes.data(), m_convCapacity,
                    const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
    if (converted < 0) {
        error = "resampler: " + Av(converted);
        return false;
    }

    // Where these samples belong: the timeline's position of their time, less the priming.
    // An overlap longer than this frame goes on into the frames after it.
    int64_t overlap = m_overlap;
    const int64_t ts = frame->best_effort_timestamp;
    // A frame without a time stamp, or one that follows on, goes right behind the samples before
    // it and keeps the overlap still open from them. The first frame is placed by its stamp even
    // if it follows on.
    if (ts != AV_NOPTS_VALUE && !(m_placed && m_followOn)) {
        const double t = double(ts) * timeBase;
        // With m_start 0, priming 1105 and a time at timeline sample 96000, the target is 94895.
        // If m_position is 90000, delta is 4895, above the tolerance of 960 samples at 48000 Hz,
        // and that much silence is written.
        const int64_t want = m_timeline.SampleAt(t, m_enc->sample_rate) - m_start - m_priming;
        // The first frame gets no tolerance, since its position sets the alignment for all that
        // follow on. At timeline sample 0 with priming 1105, delta is -1105 and 1105 samples are
        // dropped.
        const int64_t tolerance = m_placed ? int64_t(kGapTolerance * m_enc->sample_rate) : 0;
        const int64_t delta = want - m_position;
        if (delta > tolerance && !WriteSilence(delta, error)) return false;
        overlap = delta < -tolerance ? -delta : 0;
    }
    // An overlap of 1105 drops a whole frame of 1024 and leaves 81 in m_overlap for a frame that
    // follows on.
    const int skip = int(std::min<int64_t>(overlap, converted));
    m_overlap = overlap - skip;
    m_placed = true;
    m_trimmed += skip;
    const int keep = converted - skip;
    if (keep > 0) {
        const bool planar = av_sample_fmt_is_planar(m_enc->sample_fmt) != 0;
        // The distance between neighbouring samples within one plane. Skipping 100 samples of
        // 16-bit stereo moves each pointer 200 bytes when planar, but the single packed pointer
        // 400.
        const int bytes = av_get_bytes_per_sample(m_enc->sample_fmt) *
                          (planar ? 1 : m_enc->ch_layout.nb_channels);
        std::vector<void*> planes(m_convPlanes.size());
        for (size_t c = 0; c < planes.size(); ++c)
            planes[c] = m_convPlanes[c] ? m_convPlanes[c] + size_t(skip) * bytes : nullptr;
        if (av_audio_fifo_write(m_fifo, planes.data(), keep) < keep)
            return error = "out of memory", false;
        m_position += keep;
    }
    // Called even when nothing of the frame was kept, because silence may have been written.
    return Encode(false, emit, error);
}

// Sends full encoder frames and leaves a shorter rest in the FIFO for the next call; with `last`
// set the rest goes out too.
bool CAudioEncode::Encode(bool last, const EmitAudioPacket& emit, std::string& error) {
    // Encoders that take any frame size get a short last frame as it is. With 500 samples left,
    // PCM is sent 500, while MP3 with frames of 1152 is sent those and 652 of silence.
    const bool variable = (m_enc->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) != 0;
    while (av_audio_fifo_size(m_fifo) >= m_frameSize || (last && av_audio_fifo_size(m_fifo) > 0)) {
        int rc = av_frame_make_writable(m_input);
        if (rc < 0) return error = "out of memory", false;
        const int n = av_audio_fifo_read(m_fifo, reinterpret_cast<void**>(m_input->data),
                                         std::min(m_frameSize, av_audio_fifo_size(m_fifo)));
        if (n < 0) return error = "audio FIFO: " + Av(n), false;
        int samples = n;
        if (n < m_frameSize && !variable) {  // the last frame, filled up with silence
            av_samples_set_silence(m_input->data, n, m_frameSize - n, m_enc->ch_layout.nb_channels,
                                   m_enc->sample_fmt);
            samples = m_frameSize;
        }
        m_input->nb_samples = samples;
        m_input->pts = m_encoded;
        m_encoded += samples;
        rc = avcodec_send_frame(m_enc, m_input);
        // Restored at once, because av_frame_make_writable sizes a new buffer by nb_samples; after
        // a short frame it would be too small for a full one.
        m_input->nb_samples = m_frameSize;
        if (rc < 0) {
            error = m_encoderName + " encoder: " + Av(rc);
            return false;
        }
        // Taking the output after each send keeps the encoder from refusing the next frame with
        // EAGAIN.
        if (!Receive(emit, error)) return false;
    }
    return true;
}

bool CAudioEncode::Receive(const EmitAudioPacket& emit, std::string& error) {
    for (;;) {
        const int rc = avcodec_receive_packet(m_enc, m_packet);
        // Both are normal ends: EAGAIN means the encoder wants more input, EOF that it has been
        // drained after Flush.
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc < 0) {
            error = m_encoderName + " encoder: " + Av(rc);
            return false;
        }
        std::vector<int> sizes;
        switch (m_plan.kind) {
            case AudioKind::Mp3:
                sizes = Mp3FrameSizes(m_packet->data, m_packet->size);
                break;
            case AudioKind::ImaAdpcm:
                sizes = BlockFrameSizes(m_packet->size, m_enc->block_align);
                break;
            default:
                // Element 0 is the count, so this describes the packet as a single frame.
                sizes = {1, m_packet->size};
                break;
        }
        int64_t samples = m_packet->duration > 0 ? m_packet->duration : m_frameSize;
        // PCM length follows from the bytes: 24-bit stereo has 2 * 24 / 8 = 6 bytes per sample
        // frame, so a packet of 12288 bytes plays 2048 samples.
        if (m_plan.kind == AudioKind::Pcm) {
            const int frameBytes = m_enc->ch_layout.nb_channels *
                                   (m_plan.bitsPerSample > 0 ? m_plan.bitsPerSample : 16) / 8;
            samples = frameBytes > 0 ? m_packet->size / frameBytes : samples;
        }
        emit(m_packet->data, m_packet->size, sizes, samples);
        // The bytes given to the callback may be gone after this, so it has to copy what it keeps.
        av_packet_unref(m_packet);
    }
}

// The stages are emptied in the order the audio passes through them: decoder, converter, FIFO,
// encoder. Each one feeds the next, so another order would leave samples behind.
bool CAudioEncode::Flush(const EmitAudioPacket& emit, std::string& error) {
    if (!Push(nullptr, emit, error)) return false;
    // What the resampler still holds.
    if (!Drain(error)) return false;
    if (!Encode(true, emit, error)) return false;
    // A null frame puts the encoder in draining mode; EOF here means it is already there.
    const int rc = avcodec_send_frame(m_enc, nullptr);
    if (rc < 0 && rc != AVERROR_EOF) return error = m_encoderName + " encoder: " + Av(rc), false;
    return Receive(emit, error);
}
