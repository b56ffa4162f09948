/*
 * Passes a video stream on without decoding it, in the form the output needs. Init chooses a mode
 * and may set up a filter that rewrites the stream's clock; Push holds a window of packets,
 * Release gives the oldest a frame number and fills gaps with empty frames, and Shape converts and
 * emits it. If a key frame shows another picture size or pixel format, TakeOver empties the copy
 * and a CVideoEncode receives everything from that frame on. m_emitted counts the frames handed on
 * and has to stay exact, since gaps, the final padding and the encoder's starting point are worked
 * out from it.
 */
#include "VideoCopy.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "Mpeg4Vol.h"
#include "VideoEncode.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace {

constexpr uint32_t kGAVI = MakeFourCC("GAVI");

// Packets held to find decode times: more than any B-frame reordering depth.
constexpr size_t kWindow = 18;

// Readies a filter whose allocation returned `rc` for packets of `par` in `timeBase`; libav's code.
int InitFilter(int rc, AVBSFContext* filter, const AVCodecParameters* par, AVRational timeBase) {
    if (rc >= 0) rc = avcodec_parameters_copy(filter->par_in, par);
    if (rc >= 0) {
        // av_bsf_init reads the input parameters and time base, so both are set before it; the
        // filter's par_out is valid only afterwards.
        filter->time_base_in = timeBase;
        rc = av_bsf_init(filter);
    }
    return rc;
}

}  // namespace

CVideoCopy::~CVideoCopy() {
    // The held packets are clones owned by this object; some are left when a run ends without a
    // complete Flush.
    for (AVPacket* p : m_held) av_packet_free(&p);
    av_bsf_free(&m_filter);
    av_bsf_free(&m_retime);
    av_packet_free(&m_filtered);
    av_parser_close(m_parser);
    avcodec_free_context(&m_parserContext);
}

// Follows the current mode, which Shape can still change at the first packet, so the text may
// differ before and after a run.
std::string CVideoCopy::ModeText() const {
    std::string s;
    switch (m_mode) {
        case Mode::LengthPrefixed:
            s = "length-prefixed H.264, parameter sets through the interface";
            break;
        case Mode::AnnexB:
            s = "H.264 converted to start codes (h264_mp4toannexb)";
            break;
        case Mode::PrependConfig:
            s = "codec configuration in front of key frames";
            break;
        case Mode::Dib:
            s = "rows in bottom-up DIB order";
            break;
        case Mode::AsIs:
            if (!m_retimeText.empty()) return "H.264 " + m_retimeText;
            s = "packets as demuxed";
            break;
    }
    return m_retimeText.empty() ? s : s + ", " + m_retimeText;
}

bool CVideoCopy::Init(const VideoPlan& plan, const AVStream* stream, uint32_t container,
                      std::string& error) {
    m_plan = plan;
    m_stream = stream;
    // Points at the source's parameters until StartRetime succeeds, then at those the retime
    // filter puts out; whatever is set up later must use m_par, not the stream's own.
    m_par = stream->codecpar;
    m_container = container;
    const AVCodecParameters* par = m_par;
    if (plan.kind == VideoKind::H264 || plan.kind == VideoKind::Mpeg2) {
        // Whole packets from the demuxer: the parser reads each as it is, holding nothing back.
        m_parser = av_parser_init(par->codec_id);
        // The parser needs a codec context to work with, but no decoder is opened on it.
        m_parserContext = avcodec_alloc_context3(nullptr);
        if (!m_parserContext || avcodec_parameters_to_context(m_parserContext, par) < 0) {
            error = "out of memory";
            return false;
        }
        if (m_parser) m_parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    }
    switch (plan.kind) {
        case VideoKind::H264: {
            bool haveConfig = ParseH264Config(par->extradata, size_t(par->extradata_size), m_h264);
            // Retimed streams come out of the filter in start-code form, sets in the stream.
            if (par->video_delay > 0) {
                if (!StartRetime(m_h264.avcC, error)) return false;
                // Null when the filter could not be started; the original parameters then stay in
                // force. Otherwise the configuration is parsed again, as the filter's output may
                // hold it in another form.
                if (m_retime) {
                    par = m_par;
                    m_h264 = H264Config{};
                    haveConfig =
                        ParseH264Config(par->extradata, size_t(par->extradata_size), m_h264);
                }
            }
            const bool repacks = container == kGAVI && plan.fourcc == MakeFourCC("havc");
            // Both sets must be present and at most 255 bytes long, or they cannot be handed to
            // the repacker.
            const bool setsFit = m_h264.sps.size() >= 1 && m_h264.sps.size() <= 255 &&
                                 m_h264.pps.size() >= 1 && m_h264.pps.size() <= 255;
            if (haveConfig && m_h264.avcC) {
                // The repacker rewrites 4-byte length prefixes and holds sets of up to 255
                // bytes; anything else is converted here, as for the other containers.
                if (repacks && m_h264.nalLengthSize == 4 && setsFit) {
                    m_mode = Mode::LengthPrefixed;
                    // Run asks for this through WantsParameterSets and gives the sets to the file
                    // before the first packet.
                    m_sendParameterSets = true;
                    return true;
                }
                m_mode = Mode::AnnexB;
                return StartFilter(error);
            }
            // Already in start-code form: parameter sets in the stream; "havc" in "GAVI" also
            // gets the configuration's sets in front of key frames.
            m_mode = Mode::AsIs;
            m_sendParameterSets = repacks && haveConfig && setsFit;
            return true;
        }
        case VideoKind::Mpeg4:
        case VideoKind::Mpeg2:
            // Shape compares the first four bytes of the configuration with each key frame, so a
            // shorter one is not used and the mode keeps its initial value.
            if (par->extradata && par->extradata_size >= 4) {
                m_config.assign(par->extradata, par->extradata + par->extradata_size);
                m_mode = Mode::PrependConfig;
            }
            return true;
        case VideoKind::Rgb565:
            m_mode = Mode::Dib;
            return true;
        default:
            m_mode = Mode::AsIs;
            return true;
    }
}

// Only lack of memory is a failure. If the filter cannot start for another reason, the method
// still returns true with m_retime null, and the copy goes on with the stream's own clock.
bool CVideoCopy::StartRetime(bool lengthPrefixed, std::string& error) {
    // The VUI tick is a field: two per frame. The filter writes start codes; a length-prefixed
    // stream is converted first, which puts the parameter sets in front of key frames.
    const AVRational tick = av_mul_q(m_timeline.VideoRate(), AVRational{2, 1});
    // At 30000/1001 frames per second the tick is 60000/1001, and the option reads
    // tick_rate=60000/1001. For a length-prefixed stream the two filters run as one list, so a
    // packet passes both in a single send and receive.
    const std::string chain = std::string(lengthPrefixed ? "h264_mp4toannexb," : "") +
                              "h264_metadata=tick_rate=" + std::to_string(tick.num) + "/" +
                              std::to_string(tick.den);
    int rc = av_bsf_list_parse_str(chain.c_str(), &m_retime);
    rc = InitFilter(rc, m_retime, m_stream->codecpar, m_stream->time_base);
    if (rc == AVERROR(ENOMEM)) {
        error = "out of memory";
        return false;
    }
    if (rc < 0) {
        // Copied with its own clock: only the last pictures' times suffer in such readers.
        av_bsf_free(&m_retime);
        m_retimeText = "its own stream clock kept (h264_metadata: " + AvErrorText(rc) + ")";
        return true;
    }
    // These parameters belong to the filter, so m_par is good only as long as m_retime lives.
    m_par = m_retime->par_out;
    char text[96];
    std::snprintf(text, sizeof text, "%sstream clock set to %.3f fps (h264_metadata)",
                  lengthPrefixed ? "converted to start codes, " : "",
                  av_q2d(m_timeline.VideoRate()));
    m_retimeText = text;
    return true;
}

// The packet is replaced in place: sending moves its data into the filter and receiving fills the
// same packet again. On a failure it is left with size 0, which Shape emits as an empty frame, so
// the frame count still holds.
bool CVideoCopy::Retime(AVPacket* p, std::string& error) {
    int rc = av_bsf_send_packet(m_retime, p);
    if (rc >= 0) rc = av_bsf_receive_packet(m_retime, p);
    if (rc == AVERROR(ENOMEM)) {
        error = "out of memory";
        return false;
    }
    // A packet the filter cannot read (a damaged one) is left out: its frame repeats the last.
    if (rc < 0) av_packet_unref(p);
    return true;
}

bool CVideoCopy::StartFilter(std::string& error) {
    const AVBitStreamFilter* f = av_bsf_get_by_name("h264_mp4toannexb");
    int rc = f ? av_bsf_alloc(f, &m_filter) : AVERROR_BSF_NOT_FOUND;
    rc = InitFilter(rc, m_filter, m_par, m_stream->time_base);
    // Drain receives into this one packet again and again, so it is allocated together with the
    // filter.
    if (rc >= 0 && !(m_filtered = av_packet_alloc())) rc = AVERROR(ENOMEM);
    if (rc < 0) {
        error = "cannot start h264_mp4toannexb: " + AvErrorText(rc);
        return false;
    }
    return true;
}

namespace {

// Gives for example "1280x720 yuv420p", or only "1280x720" when the format is unknown (negative or
// without a name).
std::string PictureText(int width, int height, int format) {
    const char* name = format >= 0 ? av_get_pix_fmt_name(AVPixelFormat(format)) : nullptr;
    return std::to_string(width) + "x" + std::to_string(height) +
           (name ? " " + std::string(name) : "");
}

}  // namespace

// Tells whether a key frame starts pictures that differ from those the copy began with. Other
// packets are passed over, because an encoder can take over only at a picture that decodes by
// itself.
bool CVideoCopy::Outside(const AVPacket* p, std::string& what) {
    if (p->size <= 0 || !(p->flags & AV_PKT_FLAG_KEY)) return false;
    int w = 0, h = 0, f = -1;
    if (m_plan.kind == VideoKind::Mpeg4) {  // the VOL in front of the key frame, if any
        const Mpeg4VolTools vol = ReadMpeg4Vol(p->data, size_t(p->size));
        w = vol.width;
        h = vol.height;
    } else if (m_parser) {
        uint8_t* out = nullptr;
        int outSize = 0;
        // Reset first, so that values left from an earlier packet are not taken for this one's; 0
        // and -1 then mean that the parser found nothing.
        m_parser->width = m_parser->height = 0;
        m_parser->format = -1;
        // Called only for the fields it sets in the parser; the output pointer and the number of
        // bytes consumed are ignored.
        av_parser_parse2(m_parser, m_parserContext, &out, &outSize, p->data, p->size, p->pts,
                         p->dts, p->pos);
        w = m_parser->width;
        h = m_parser->height;
        f = m_parser->format;
    } else {
        return false;
    }
    // The first key frame of the planned size whose format is known sets the format the later ones
    // are compared with.
    if (m_pixelFormat < 0 && f >= 0 && w == m_plan.width && h == m_plan.height) m_pixelFormat = f;
    // An unknown size or format does not count as a difference, so a key frame without readable
    // headers keeps the copy going.
    const bool sizeDiffers = w > 0 && h > 0 && (w != m_plan.width || h != m_plan.height);
    const bool formatDiffers = f >= 0 && m_pixelFormat >= 0 && f != m_pixelFormat;
    if (!sizeDiffers && !formatDiffers) return false;
    what = "pictures of " + PictureText(w > 0 ? w : m_plan.width, h > 0 ? h : m_plan.height, f) +
           " after " + PictureText(m_plan.width, m_plan.height, m_pixelFormat);
    return true;
}

bool CVideoCopy::TakeOver(const AVPacket* p, const std::string& what, const EmitVideoFrame& emit,
                          std::string& error) {
    char at[64] = "";
    const int64_t ts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
    // The time is given relative to the output's origin: a time stamp of 900000 at 1/90000 s is 10
    // s, and with an origin of 2 s the text says "at 8.000 s".
    if (ts != AV_NOPTS_VALUE)
        std::snprintf(at, sizeof at, " at %.3f s",
                      double(ts) * av_q2d(m_stream->time_base) - m_timeline.Origin());
    const std::string why = what + at +
                            ", which a copy cannot follow (the AVI header holds one picture "
                            "size, a player sets its decoder up once): ";
    if (m_plan.copyOnly) {
        // Filling this text also keeps Push from checking again, so the change is noted once and
        // the copy continues.
        m_encodedFrom = why + "copied as it is, as --copy asks (players may show it wrong)";
        return true;
    }
    // The packets before this key frame, and what the filters hold, are the copied part's.
    while (!m_held.empty())
        if (!Release(emit, error)) return false;
    // A null packet tells the filter that its input has ended, and Drain then collects what it
    // still holds. This comes after the window is emptied, because Release feeds the same filter.
    if (m_filter) {
        const int rc = av_bsf_send_packet(m_filter, nullptr);
        if ((rc < 0 && rc != AVERROR_EOF) || !Drain(emit, error)) {
            // Drain sets its own message; the error is still empty only when the send itself
            // failed.
            if (error.empty()) error = "h264_mp4toannexb: " + AvErrorText(rc);
            return false;
        }
    }
    VideoPlan plan = m_plan;
    plan.encode = true;
    m_encode = std::make_unique<CVideoEncode>(m_timeline);
    // Tells the encoder how many frames are already out, so its first one follows on, and whether
    // the copied part was length-prefixed. It must come after the releases above, which raise
    // m_emitted.
    m_encode->ContinueAt(m_emitted, m_mode == Mode::LengthPrefixed);
    if (!m_encode->Init(plan, m_stream, m_container, error)) return false;
    m_encodedFrom = why + m_encode->ModeText() + " from there";
    return true;
}

bool CVideoCopy::Push(const AVPacket* packet, const EmitVideoFrame& emit, std::string& error) {
    // The check ends once an encoder has taken over or a change was noted under copyOnly. The key
    // frame that causes the takeover is not lost: it goes to the new encoder just below.
    if (!m_encode && m_encodedFrom.empty()) {
        std::string what;
        if (Outside(packet, what) && !TakeOver(packet, what, emit, error)) return false;
    }
    if (m_encode) return m_encode->Push(packet, emit, error);
    // The clone holds its own reference to the data, as the caller unreferences its packet after
    // each push while this one waits in the window.
    AVPacket* p = av_packet_clone(packet);
    if (!p) {
        error = "out of memory";
        return false;
    }
    const int64_t ts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
    const double tb = av_q2d(m_stream->time_base);
    double t;
    if (ts != AV_NOPTS_VALUE) {
        t = double(ts) * tb;
    } else {  // no time: the frame after the last one
        t = (m_haveTime ? m_lastTime : m_timeline.Origin()) + 1 / av_q2d(m_timeline.VideoRate());
    }
    m_lastTime = t;
    m_haveTime = true;
    const double end =
        t + (p->duration > 0 ? double(p->duration) * tb : 1 / av_q2d(m_timeline.VideoRate()));
    // The latest end is kept, not the last packet's: with B-frames, packets arrive in decoding
    // order and the last need not be the last shown. Flush pads the output up to this time.
    if (end > m_end) m_end = end;
    m_held.push_back(p);
    m_times.push(t);
    // With a window of 18, the 19th packet lets the first one go, and from then on each push
    // releases one.
    while (m_held.size() > kWindow)
        if (!Release(emit, error)) return false;
    return true;
}

// An empty frame makes the player keep the picture before. Each one fills a frame position, so
// m_emitted rises along with the count of repeats.
void CVideoCopy::Repeat(int64_t frames, const EmitVideoFrame& emit) {
    for (int64_t k = 0; k < frames; ++k) emit(&m_none, 0, false);
    m_repeats += frames;
    m_emitted += frames;
}

// Takes the oldest packet but a time from m_times, which need not be the packet's own: packets
// stand in decoding order, where display times jump back and forth.
bool CVideoCopy::Release(const EmitVideoFrame& emit, std::string& error) {
    AVPacket* p = m_held.front();
    m_held.pop_front();
    const double decodeTime = m_times.top();
    m_times.pop();
    const int64_t frame = m_sequencer.Next(decodeTime);
    // If 10 frames are out and this packet belongs at frame 12, the gap is 2: empty frames fill 10
    // and 11 and the packet becomes 12. Zero or a negative gap adds nothing.
    const int64_t gap = frame - m_emitted;
    // A longer gap is taken for broken time stamps: no repeats for it.
    if (gap > 0 && gap <= kMaxRepeatFrames) Repeat(gap, emit);
    const bool ok = Shape(p, emit, error);
    // Raised by one for each packet, so Shape has to emit one frame for each it accepts, an empty
    // one included. The packet is freed whether Shape succeeded or not.
    ++m_emitted;
    av_packet_free(&p);
    return ok;
}

bool CVideoCopy::Shape(AVPacket* p, const EmitVideoFrame& emit, std::string& error) {
    // Retiming comes before the size test and the conversion, as it can empty the packet and
    // changes its bytes.
    if (p->size > 0 && m_retime && !Retime(p, error)) return false;
    // An empty packet is a dropped frame already (or one the retime filter left out).
    if (p->size == 0) {
        emit(&m_none, 0, false);
        return true;
    }
    const bool key = (p->flags & AV_PKT_FLAG_KEY) != 0;

    // A 4-byte length of 300 is 00 00 01 2C, which opens with the three bytes of a start code. The
    // test is made on the first packet with data only, since the form cannot change once frames
    // are out.
    if (m_mode == Mode::LengthPrefixed && m_firstPacket &&
        BeginsWithStartCode(p->data, size_t(p->size))) {
        // A first NAL unit of 1 or 256-511 bytes reads as a start code, so the repacker would
        // take the stream for start-code form; such a stream is converted here instead.
        m_mode = Mode::AnnexB;
        if (!StartFilter(error)) return false;
    }
    m_firstPacket = false;

    switch (m_mode) {
        case Mode::LengthPrefixed: {
            // The clone shares its buffer with other references to the packet; this copies the
            // data when it is shared, so that rewriting it does not reach them.
            int rc = av_packet_make_writable(p);  // rewritten in place by the plug-in
            if (rc < 0) {
                error = "out of memory: " + AvErrorText(rc);
                return false;
            }
            emit(p->data, p->size, key);
            return true;
        }
        case Mode::AnnexB: {
            int rc = av_bsf_send_packet(m_filter, p);
            if (rc < 0) {
                error = "h264_mp4toannexb: " + AvErrorText(rc);
                return false;
            }
            return Drain(emit, error);
        }
        case Mode::PrependConfig: {
            // A key frame that already begins like the configuration is passed on unchanged, so
            // the configuration does not appear twice.
            const bool hasConfig =
                size_t(p->size) >= 4 && std::memcmp(p->data, m_config.data(), 4) == 0;
            if (!key || hasConfig) break;
            // The sum of both sizes has to fit the int length that emit takes; subtracting from
            // the maximum avoids overflowing in the test itself.
            if (p->size > std::numeric_limits<int>::max() - int(m_config.size())) {
                error = "a video frame of " + std::to_string(p->size) + " bytes is too large";
                return false;
            }
            m_buffer.assign(m_config.begin(), m_config.end());
            m_buffer.insert(m_buffer.end(), p->data, p->data + p->size);
            emit(m_buffer.data(), int(m_buffer.size()), key);
            return true;
        }
        case Mode::Dib: {
            const size_t rowBytes = size_t(m_plan.width) * 2;
            const size_t h = size_t(m_plan.height);
            // The source's row length is worked out as size divided by height, so rows with
            // padding are accepted. The size must divide evenly and each row must hold two bytes
            // per pixel.
            if (size_t(p->size) % h != 0 || size_t(p->size) / h < rowBytes) {
                error = "a raw RGB 5-6-5 frame of " + std::to_string(p->size) +
                        " bytes does not hold " + std::to_string(m_plan.width) + "x" +
                        std::to_string(m_plan.height) + " pixels";
                return false;
            }
            // DIB rows are padded to a multiple of 4 bytes: at 321 pixels a row of 642 bytes takes
            // 644. The padded size is what must fit an int, and it can exceed the input's.
            if (((rowBytes + 3) & ~size_t(3)) * h > size_t(std::numeric_limits<int>::max())) {
                error = "a DIB frame of " + std::to_string(m_plan.width) + "x" +
                        std::to_string(m_plan.height) + " pixels is too large";
                return false;
            }
            m_buffer = ToBottomUpDib(p->data, size_t(p->size) / h, rowBytes, h);
            emit(m_buffer.data(), int(m_buffer.size()), key);
            return true;
        }
        case Mode::AsIs:
            break;
    }
    // Reached by packets that need no change: those of AsIs, and in PrependConfig the ones that
    // are no key frame or carry the configuration already.
    emit(p->data, p->size, key);
    return true;
}

bool CVideoCopy::Drain(const EmitVideoFrame& emit, std::string& error) {
    for (;;) {
        int rc = av_bsf_receive_packet(m_filter, m_filtered);
        // EAGAIN means the filter wants more input and EOF that it has been flushed; both end the
        // loop normally.
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc < 0) {
            error = "h264_mp4toannexb: " + AvErrorText(rc);
            return false;
        }
        emit(m_filtered->data, m_filtered->size, (m_filtered->flags & AV_PKT_FLAG_KEY) != 0);
        av_packet_unref(m_filtered);
    }
}

// After a takeover the encoder does all the finishing, as TakeOver has already emptied the window
// and the filter. Otherwise the window goes first, then the filter, then the padding, which needs
// the final m_emitted.
bool CVideoCopy::Flush(const EmitVideoFrame& emit, std::string& error) {
    if (m_encode) return m_encode->Flush(emit, error);
    while (!m_held.empty())
        if (!Release(emit, error)) return false;
    if (m_filter) {
        int rc = av_bsf_send_packet(m_filter, nullptr);
        if (rc < 0 && rc != AVERROR_EOF) {
            error = "h264_mp4toannexb: " + AvErrorText(rc);
            return false;
        }
        if (!Drain(emit, error)) return false;
    }
    // The last picture lasts to the end of its duration.
    const int64_t end = m_timeline.FrameAt(m_end);
    if (end > m_emitted && end - m_emitted <= kMaxRepeatFrames) Repeat(end - m_emitted, emit);
    return true;
}
