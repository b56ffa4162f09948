#include "VideoEncode.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace {

constexpr uint32_t kGAVI = MakeFourCC("GAVI");
// x264's speed preset: at CRF 21 it keeps 1080p sharp at a few Mbit/s and runs well above real
// time on a few cores.
constexpr const char* kX264Preset = "faster";
// The rate control's tolerance of an encoder of a piece: this part of a second at the rate. A
// sixteenth steered a piece of grain from the finest quantiser to the coarsest and back within
// it (a picture over the rate by more than the tolerance sends the quantiser to the coarsest);
// a quarter keeps the quantiser steady and the file within 3 % of the rate over pieces of up to 3 s.
constexpr int64_t kPieceToleranceParts = 4;

std::string Av(int rc) { return AvErrorText(rc); }

// libxvid sets up its process-wide tables and routines again each time an encoder is opened
// (xvid_global's init, in the wrapper's open), and an encoder coding a picture meanwhile reads
// them half set up: pieces encoded side by side came out different from one after another. So
// an Xvid encoder is opened and closed alone (Setup), while none codes a picture (Coding, which
// any number hold at once). An encoder waiting to open goes before pictures not yet begun, so
// that it opens between the pictures of the encoders running.
class CXvidTables {
  public:
    void LockSetup() {
        std::unique_lock<std::mutex> hold(m_mutex);
        ++m_setupsWaiting;
        m_changed.wait(hold, [&] { return !m_setup && m_coding == 0; });
        --m_setupsWaiting;
        m_setup = true;
    }
    void UnlockSetup() {
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            m_setup = false;
        }
        m_changed.notify_all();
    }
    void LockCoding() {
        std::unique_lock<std::mutex> hold(m_mutex);
        m_changed.wait(hold, [&] { return !m_setup && m_setupsWaiting == 0; });
        ++m_coding;
    }
    void UnlockCoding() {
        bool last;
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            last = --m_coding == 0;
        }
        if (last) m_changed.notify_all();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_coding = 0;
    int m_setupsWaiting = 0;
    bool m_setup = false;
};

CXvidTables g_xvidTables;

// Holds the tables for what an encoder does with them (`setup`: opens or closes), when it is an
// Xvid one.
class CXvidHold {
  public:
    CXvidHold(const std::string& encoder, bool setup)
        : m_xvid(encoder == "libxvid"), m_setup(setup) {
        if (!m_xvid) return;
        if (m_setup)
            g_xvidTables.LockSetup();
        else
            g_xvidTables.LockCoding();
    }
    ~CXvidHold() {
        if (!m_xvid) return;
        if (m_setup)
            g_xvidTables.UnlockSetup();
        else
            g_xvidTables.UnlockCoding();
    }
    CXvidHold(const CXvidHold&) = delete;
    CXvidHold& operator=(const CXvidHold&) = delete;

  private:
    bool m_xvid;
    bool m_setup;
};

// A null codec means no encoder was found; name and package then only feed the error message.
// After a fallback, name differs from the encoder in use, so Init takes m_encoderName from the
// codec itself.
struct EncoderChoice {
    const AVCodec* codec = nullptr;
    std::string name;     // what was looked for, first choice
    std::string package;  // Debian package that has it
    AVPixelFormat pixelFormat = AV_PIX_FMT_YUV420P;
};

// `holdBuffer`: the plan caps the decoder's buffer (a DivX player's), which the rate control must
// keep.
EncoderChoice FindVideoEncoder(VideoKind kind, bool holdBuffer) {
    EncoderChoice c;
    c.package = "libavcodec59";
    // Keeps the first hit, so a later call is a fallback: for MPEG-4 without a buffer cap, "mpeg4"
    // is looked up only if "libxvid" is absent.
    auto find = [&](const char* name) {
        if (!c.codec) c.codec = avcodec_find_encoder_by_name(name);
    };
    switch (kind) {
        case VideoKind::H264:
            c.name = "libx264";
            c.package = "libavcodec-extra59 (or libavcodec59 built with libx264)";
            find("libx264");
            break;
        case VideoKind::Mpeg4:
            // Xvid is what DivX players were certified against; the native encoder writes the
            // same Advanced Simple bitstream. A capped buffer goes to the native one: libxvid's
            // single pass ignores rc_buffer_size (a noisy 720x576 key picture came out at
            // 418 KB, above a player's 384 KiB), the native rate control keeps it.
            c.name = holdBuffer ? "mpeg4" : "libxvid";
            if (!holdBuffer) find("libxvid");
            find("mpeg4");
            break;
        case VideoKind::MsMpeg4v3:
            c.name = "msmpeg4";
            find("msmpeg4");
            break;
        case VideoKind::Mjpeg:
            c.name = "mjpeg";
            // The full-range variant of 4:2:0, matching the JPEG color range Init sets for this
            // kind.
            c.pixelFormat = AV_PIX_FMT_YUVJ420P;
            find("mjpeg");
            break;
        case VideoKind::Mpeg2:
            c.name = "mpeg2video";
            find("mpeg2video");
            break;
        case VideoKind::Rgb565:
            c.name = "rawvideo";
            c.pixelFormat = AV_PIX_FMT_RGB565LE;
            find("rawvideo");
            break;
        // Leaves codec null, so Init stops with an error.
        case VideoKind::None:
            break;
    }
    return c;
}

// Turns the planes of an 8-bit planar picture clockwise by `degrees` (90, 180, 270) into `out`,
// whose size is the turned one.
void Turn(const AVFrame& in, AVFrame& out, int degrees) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(AVPixelFormat(in.format));
    for (int plane = 0; plane < 4 && in.data[plane]; ++plane) {
        // Planes 1 and 2 may be subsampled. The shift rounds up, so an odd size keeps its last
        // column or row: width 5 halved gives 3 chroma samples, not 2.
        const bool chroma = plane == 1 || plane == 2;
        const int w = chroma ? AV_CEIL_RSHIFT(in.width, d->log2_chroma_w) : in.width;
        const int h = chroma ? AV_CEIL_RSHIFT(in.height, d->log2_chroma_h) : in.height;
        const uint8_t* src = in.data[plane];
        uint8_t* dst = out.data[plane];
        const int ss = in.linesize[plane], ds = out.linesize[plane];
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const uint8_t v = src[y * ss + x];
                // For a plane 3 wide and 2 high turned by 90, the sample at x=0, y=0 goes to row
                // 0, column 1 (top right), and x=2, y=1 goes to row 2, column 0. At 270 the first
                // one lands in row 2, column 0 (bottom left). The output plane therefore needs w
                // rows of h samples for quarter turns.
                switch (degrees) {
                    case 90:  // top row becomes the right column
                        dst[x * ds + (h - 1 - y)] = v;
                        break;
                    case 180:
                        dst[(h - 1 - y) * ds + (w - 1 - x)] = v;
                        break;
                    default:  // 270: top row becomes the left column
                        dst[(w - 1 - x) * ds + y] = v;
                        break;
                }
            }
        }
    }
}

// hardware_concurrency may return 0 when the count is unknown, which becomes one thread; 32 cores
// give 16.
int Cores() {
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? int(std::min(n, 16u)) : 1;
}

}  // namespace

CPictureScaler::~CPictureScaler() {
    sws_freeContext(m_sws);
    av_frame_free(&m_upright);
    av_frame_free(&m_source);
}

bool CPictureScaler::Init(int width, int height, AVPixelFormat format, int rotation,
                          FieldRead field, std::string& error) {
    m_width = width;
    m_height = height;
    m_format = format;
    m_rotation = rotation;
    m_field = field;
    if (rotation == 0) return true;
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    if (!d || !(d->flags & AV_PIX_FMT_FLAG_PLANAR) || d->comp[0].depth != 8) {
        error = "cannot turn pictures of the encoder's pixel format upright";
        return false;
    }
    m_upright = av_frame_alloc();
    if (!m_upright) return error = "out of memory", false;
    const bool quarter = rotation == 90 || rotation == 270;
    m_upright->format = format;
    m_upright->width = quarter ? height : width;
    m_upright->height = quarter ? width : height;
    if (av_frame_get_buffer(m_upright, 0) < 0) return error = "out of memory", false;
    return true;
}

bool CPictureScaler::Allocate(AVFrame* frame, std::string& error) const {
    frame->format = m_format;
    frame->width = m_width;
    frame->height = m_height;
    if (av_frame_get_buffer(frame, 0) < 0) return error = "out of memory", false;
    return true;
}

bool CPictureScaler::Scale(const AVFrame* picture, AVFrame* out, std::string& error) {
    // Into the output, or into the upright frame that is turned into it.
    AVFrame* target = m_upright ? m_upright : out;
    if (!m_source && !(m_source = av_frame_alloc())) return error = "out of memory", false;
    av_frame_unref(m_source);
    if (av_frame_ref(m_source, picture) < 0) return error = "out of memory", false;
    // One field: every second line from the first (top) or the second, as a picture of half the
    // height (a palette is no plane of lines).
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(AVPixelFormat(picture->format));
    const int planes = d && (d->flags & AV_PIX_FMT_FLAG_PAL) ? 1 : AV_NUM_DATA_POINTERS;
    if (m_field != FieldRead::Both) {
        for (int i = 0; i < planes && m_source->data[i]; ++i) {
            if (m_field == FieldRead::Bottom) m_source->data[i] += m_source->linesize[i];
            m_source->linesize[i] *= 2;
        }
        m_source->height /= 2;
    }
    if (!m_sws || m_source->width != m_sourceWidth || m_source->height != m_sourceHeight ||
        m_source->format != m_sourceFormat) {
        sws_freeContext(m_sws);
        m_sws = sws_alloc_context();
        m_sourceWidth = m_source->width;
        m_sourceHeight = m_source->height;
        m_sourceFormat = m_source->format;
        const bool set = m_sws && av_opt_set_int(m_sws, "srcw", m_sourceWidth, 0) >= 0 &&
                         av_opt_set_int(m_sws, "srch", m_sourceHeight, 0) >= 0 &&
                         av_opt_set_int(m_sws, "src_format", m_sourceFormat, 0) >= 0 &&
                         av_opt_set_int(m_sws, "dstw", target->width, 0) >= 0 &&
                         av_opt_set_int(m_sws, "dsth", target->height, 0) >= 0 &&
                         av_opt_set_int(m_sws, "dst_format", m_format, 0) >= 0 &&
                         av_opt_set_int(m_sws, "sws_flags", SWS_BICUBIC, 0) >= 0 &&
                         av_opt_set_int(m_sws, "threads", m_threads, 0) >= 0 &&
                         sws_init_context(m_sws, nullptr, nullptr) >= 0;
        if (!set) {
            sws_freeContext(m_sws);
            m_sws = nullptr;
            const char* name = av_get_pix_fmt_name(AVPixelFormat(picture->format));
            error =
                std::string("cannot convert ") + (name ? name : "this pixel format") + " pictures";
            return false;
        }
    }
    const int rc = sws_scale_frame(m_sws, target, m_source);
    av_frame_unref(m_source);
    if (rc < 0) {
        error = "scaler: " + Av(rc);
        return false;
    }
    if (m_upright) Turn(*m_upright, *out, m_rotation);
    return true;
}

CVideoEncode::~CVideoEncode() {
    {
        CXvidHold hold(m_encoderName, /*setup=*/true);
        avcodec_free_context(&m_enc);
    }
    av_frame_free(&m_scaled);
    av_frame_free(&m_held);
    av_packet_free(&m_packet);
}

bool CVideoEncode::Init(const VideoPlan& plan, const AVStream* stream, uint32_t container,
                        std::string& error) {
    return m_decoder.Open(stream, error) && InitEncoder(plan, stream, container, error);
}

bool CVideoEncode::InitEncoder(const VideoPlan& plan, const AVStream* stream, uint32_t container,
                               std::string& error) {
    m_plan = plan;
    const AVCodecParameters* par = stream->codecpar;
    const EncoderChoice choice = FindVideoEncoder(plan.kind, plan.capBuffer > 0);
    if (!choice.codec) {
        error = "this libavcodec has no " + choice.name + " encoder for \"" +
                FourCCText(plan.fourcc) + "\" (Debian package: " + choice.package + ")";
        return false;
    }
    m_encoderName = choice.codec->name;
    m_enc = avcodec_alloc_context3(choice.codec);
    if (!m_enc) return error = "out of memory", false;
    const AVRational rate = m_timeline.VideoRate();
    m_enc->width = plan.width;
    m_enc->height = plan.height;
    m_enc->pix_fmt = choice.pixelFormat;
    m_enc->time_base = av_inv_q(rate);
    m_enc->framerate = rate;
    m_enc->sample_aspect_ratio = AVRational{1, 1};
    m_enc->max_b_frames = 0;
    m_enc->thread_count = plan.pieces ? 1 : 0;
    m_enc->color_primaries = par->color_primaries;
    m_enc->color_trc = par->color_trc;
    m_enc->colorspace = par->color_space;
    m_enc->color_range = plan.kind == VideoKind::Mjpeg ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    if (plan.targetBitRate > 0) m_enc->bit_rate = plan.targetBitRate;
    // A piece lasts a few seconds: under the rate control's default tolerance (4 Mbit) a piece
    // ran a tenth to a fifth above the rate before it steered back (pieces of 2.8 s of 720x400
    // at 1728 kbit/s), so each piece keeps closer to it (kPieceToleranceParts).
    if (plan.pieces && plan.targetBitRate > 0)
        m_enc->bit_rate_tolerance = int(std::min<int64_t>(
            std::max<int64_t>(plan.targetBitRate / kPieceToleranceParts, 1), INT32_MAX));
    if (plan.capBitRate > 0) {
        m_enc->rc_max_rate = plan.capBitRate;
        m_enc->rc_buffer_size =
            int(std::min<int64_t>(plan.capBuffer, std::numeric_limits<int>::max()));
        if (plan.startBuffer > 0)
            m_enc->rc_initial_buffer_occupancy =
                int(std::min<int64_t>(plan.startBuffer, m_enc->rc_buffer_size));
    }
    const double fps = av_q2d(rate);
    AVDictionary* options = nullptr;
    char text[160];
    switch (plan.kind) {
        case VideoKind::H264:
            m_enc->gop_size = std::max(1, int(std::lround(fps * 5)));
            av_dict_set(&options, "preset", kX264Preset, 0);
            av_dict_set(&options, "profile", "high", 0);
            if (plan.targetBitRate <= 0) av_dict_set_int(&options, "crf", plan.crf, 0);
            // One reference direction only: no B-frames, hence no B-pyramid either. x264 codes
            // the field order it is told (not the pictures' own).
            av_dict_set(&options, "x264-params",
                        plan.firstField || plan.fields == AV_FIELD_PROGRESSIVE
                            ? "bframes=0:b-pyramid=none"
                        : plan.fields == AV_FIELD_BB ? "bframes=0:b-pyramid=none:bff=1"
                                                     : "bframes=0:b-pyramid=none:tff=1",
                        0);
            break;
        case VideoKind::Mpeg4:
        case VideoKind::MsMpeg4v3:
        case VideoKind::Mpeg2:
            m_enc->gop_size =
                std::max(1, int(std::lround(fps * (plan.kind == VideoKind::Mpeg2 ? 0.5 : 10))));
            if (plan.kind == VideoKind::Mpeg4) m_enc->gop_size = std::min(m_enc->gop_size, 300);
            if (m_encoderName == "libxvid" && !plan.pieces) m_enc->thread_count = Cores();
            // The native encoder: one slice a picture, and the rate-distortion choices that
            // bring it near Xvid's quality at the same rate.
            if (m_encoderName == "mpeg4") {
                m_enc->thread_count = 1;
                m_enc->flags |= AV_CODEC_FLAG_4MV | AV_CODEC_FLAG_AC_PRED;
                av_dict_set(&options, "trellis", "1", 0);
                av_dict_set(&options, "mbd", "rd", 0);
            }
            // Without B-frames the sequence says so (low_delay): decoders hold no frame back.
            if (plan.kind == VideoKind::Mpeg2) m_enc->flags |= AV_CODEC_FLAG_LOW_DELAY;
            if (plan.kind == VideoKind::Mpeg4) m_enc->codec_tag = MakeFourCC("XVID");
            break;
        case VideoKind::Mjpeg:
            if (plan.targetBitRate <= 0) {
                m_enc->flags |= AV_CODEC_FLAG_QSCALE;
                m_enc->global_quality = 3 * FF_QP2LAMBDA;
            }
            break;
        default:
            break;
    }
    m_lengthPrefixed = !m_takesOver && plan.kind == VideoKind::H264 && container == kGAVI &&
                       plan.fourcc == MakeFourCC("havc");
    if (m_lengthPrefixed) m_enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    m_interlaced = plan.fields != AV_FIELD_PROGRESSIVE && !plan.firstField;
    if (m_interlaced) {
        m_enc->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
        m_enc->field_order = plan.fields;
    }
    int rc;
    {
        CXvidHold hold(m_encoderName, /*setup=*/true);
        rc = avcodec_open2(m_enc, choice.codec, &options);
    }
    av_dict_free(&options);
    if (rc < 0) {
        error = "cannot open the " + m_encoderName + " encoder for " + std::to_string(plan.width) +
                "x" + std::to_string(plan.height) + ": " + Av(rc);
        return false;
    }
    if (m_lengthPrefixed) {
        ParseH264Config(m_enc->extradata, size_t(m_enc->extradata_size), m_h264);
        m_sendParameterSets = !m_h264.sps.empty() && !m_h264.pps.empty() &&
                              m_h264.sps.size() <= 255 && m_h264.pps.size() <= 255;
        if (!m_sendParameterSets) {  // no usable global header: sets in the stream instead
            error = "the " + m_encoderName + " encoder gave no parameter sets of at most 255 bytes";
            return false;
        }
    }
    m_dib = plan.kind == VideoKind::Rgb565;

    m_scaled = av_frame_alloc();
    m_packet = av_packet_alloc();
    m_held = av_frame_alloc();
    if (!m_scaled || !m_packet || !m_held) return error = "out of memory", false;
    const FieldRead field = !plan.firstField             ? FieldRead::Both
                            : plan.fields == AV_FIELD_BB ? FieldRead::Bottom
                                                         : FieldRead::Top;
    if (!m_scaler.Init(m_enc->width, m_enc->height, m_enc->pix_fmt, plan.rotation, field, error) ||
        !m_scaler.Allocate(m_scaled, error))
        return false;
    // An encode of the whole stream scales in the reading thread: in bands on a few threads, so
    // that a 4K source's scaling does not hold up the encoder's own threads. (A piece's encoder
    // is handed its pictures scaled.)
    if (!plan.pieces) m_scaler.SetThreads(std::min(4, Cores()));

    if (plan.targetBitRate > 0)
        std::snprintf(text, sizeof text, "%.0f kbit/s", double(plan.targetBitRate) / 1000);
    else if (plan.kind == VideoKind::H264)
        std::snprintf(text, sizeof text, "CRF %d, at most %.0f kbit/s", plan.crf,
                      double(plan.capBitRate) / 1000);
    else
        std::snprintf(text, sizeof text, "constant quality");
    m_modeText = "encoded with " + m_encoderName + " at " + std::to_string(plan.width) + "x" +
                 std::to_string(plan.height) + ", " + text + ", no B-frames";
    if (plan.rotation != 0)
        m_modeText += ", turned " + std::to_string(plan.rotation) + " degrees clockwise";
    if (plan.dropPictures) m_modeText += ", the picture nearest each frame kept";
    const char* first = plan.fields == AV_FIELD_BB ? "bottom" : "top";
    if (m_interlaced) m_modeText += std::string(", interlaced, ") + first + " field first";
    if (plan.firstField) m_modeText += std::string(", from the ") + first + " field alone";
    if (plan.kind == VideoKind::H264 && !m_takesOver)
        m_modeText += m_lengthPrefixed ? ", length-prefixed, parameter sets through the interface"
                                       : ", start codes, parameter sets in front of key frames";
    return true;
}

void CVideoEncode::ContinueAt(int64_t frame, bool lengthPrefixed) {
    m_takesOver = true;
    m_inBandLengthPrefixed = lengthPrefixed;
    m_firstPacket = false;  // the copy's first frame told the repacker the form
    m_sequencer.StartAt(frame);
    m_nextPts = frame;
}

bool CVideoEncode::Push(const AVPacket* packet, const EmitVideoFrame& emit, std::string& error) {
    // A null packet, as Flush passes, drains the decoder. The callback's result goes back to
    // Decode, and Picture writes its reason into the same error string.
    return m_decoder.Decode(
        packet, [&](AVFrame* picture) { return Picture(picture, emit, error); }, error);
}

bool CVideoEncode::Picture(AVFrame* picture, const EmitVideoFrame& emit, std::string& error) {
    const double tb = m_decoder.TimeBase();
    const double frameTime = 1 / av_q2d(m_timeline.VideoRate());
    const int64_t ts = picture->best_effort_timestamp;
    // Without a time stamp, the time is derived from the count of the class that places pictures
    // in this mode: at 25 fps, origin 0 and a count of 10, t is 0.4 s.
    const int64_t placed = m_plan.dropPictures ? m_decimator.Count() : m_sequencer.Count();
    const double t =
        ts != AV_NOPTS_VALUE ? double(ts) * tb : m_timeline.Origin() + double(placed) * frameTime;
#if LIBAVUTIL_VERSION_MAJOR < 58
    const int64_t d = picture->pkt_duration;
#else
    const int64_t d = picture->duration;
#endif
    // A missing or zero duration counts as one output frame. m_end keeps the largest end seen, and
    // Flush uses it to decide how long the last picture lasts.
    const double end = t + (d > 0 ? double(d) * tb : frameTime);
    if (end > m_end) m_end = end;
    if (m_plan.dropPictures) {
        const CFrameDecimator::Step step = m_decimator.Offer(t);
        // The held picture has to be placed before the new one replaces it in m_held just below.
        if (step.place && !Place(m_held, step.frame, emit, error)) return false;
        if (step.hold) {
            av_frame_unref(m_held);
            // Takes a reference to the decoder's buffers, not a copy of the pixels, so the picture
            // outlives this callback.
            if (av_frame_ref(m_held, picture) < 0) return error = "out of memory", false;
        }
        return true;
    }
    return Place(picture, m_sequencer.Next(t), emit, error);
}

bool CVideoEncode::Place(AVFrame* picture, int64_t frame, const EmitVideoFrame& emit,
                         std::string& error) {
    if (m_placed && !EncodeRepeats(frame, emit, error)) return false;
    // Scaled into the encoder's frame (a fresh buffer when the encoder still holds the last).
    if (av_frame_make_writable(m_scaled) < 0) return error = "out of memory", false;
    return m_scaler.Scale(picture, m_scaled, error) && EncodePlaced(frame, emit, error);
}

bool CVideoEncode::PlaceScaled(AVFrame* scaled, int64_t frame, const EmitVideoFrame& emit,
                               std::string& error) {
    if (m_placed && !EncodeRepeats(frame, emit, error)) return false;
    av_frame_unref(m_scaled);
    if (av_frame_ref(m_scaled, scaled) < 0) return error = "out of memory", false;
    return EncodePlaced(frame, emit, error);
}

bool CVideoEncode::EncodePlaced(int64_t frame, const EmitVideoFrame& emit, std::string& error) {
    m_scaled->pict_type = AV_PICTURE_TYPE_NONE;
    if (m_interlaced) {  // the encoder takes the field order from each picture
        const bool top = m_plan.fields == AV_FIELD_TT;
#ifdef AV_FRAME_FLAG_INTERLACED
        m_scaled->flags |= AV_FRAME_FLAG_INTERLACED;
        if (top)
            m_scaled->flags |= AV_FRAME_FLAG_TOP_FIELD_FIRST;
        else
            m_scaled->flags &= ~AV_FRAME_FLAG_TOP_FIELD_FIRST;
#else
        m_scaled->interlaced_frame = 1;
        m_scaled->top_field_first = top;
#endif
    }
    // The first picture also shows on the frames before it.
    if (!m_placed && !EncodeRepeats(frame, emit, error)) return false;
    m_placed = true;
    m_scaled->pts = frame;
    m_nextPts = frame + 1;
    return Encode(m_scaled, emit, error);
}

bool CVideoEncode::Encode(AVFrame* frame, const EmitVideoFrame& emit, std::string& error) {
    int rc;
    {
        CXvidHold hold(m_encoderName, /*setup=*/false);
        rc = avcodec_send_frame(m_enc, frame);
    }
    if (rc < 0 && rc != AVERROR_EOF) {
        error = m_encoderName + " encoder: " + Av(rc);
        return false;
    }
    for (;;) {
        {
            CXvidHold hold(m_encoderName, /*setup=*/false);
            rc = avcodec_receive_packet(m_enc, m_packet);
        }
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc < 0) {
            error = m_encoderName + " encoder: " + Av(rc);
            return false;
        }
        const bool ok = Hand(m_packet, emit, error);
        av_packet_unref(m_packet);
        if (!ok) return false;
    }
}

bool CVideoEncode::EncodeRepeats(int64_t until, const EmitVideoFrame& emit, std::string& error) {
    if (until - m_nextPts > kMaxRepeatFrames) {
        m_nextPts = std::max(m_nextPts, until);
        return true;
    }
    while (m_nextPts < until) {
        // The picture again (still in m_scaled; a copy when the encoder holds it).
        if (av_frame_make_writable(m_scaled) < 0) return error = "out of memory", false;
        m_scaled->pts = m_nextPts++;
        if (!Encode(m_scaled, emit, error)) return false;
    }
    return true;
}

bool CVideoEncode::Hand(AVPacket* p, const EmitVideoFrame& emit, std::string& error) {
    // Without B-frames packets leave in presentation order, one for every frame.
    const bool key = (p->flags & AV_PKT_FLAG_KEY) != 0;
    if (m_inBandLengthPrefixed) {
        m_buffer = AnnexBToLengthPrefixed(p->data, size_t(p->size));
        emit(m_buffer.data(), int(m_buffer.size()), key);
        return true;
    }
    if (m_lengthPrefixed) {
        m_buffer = AnnexBToLengthPrefixed(p->data, size_t(p->size));
        // A first NAL unit of 1 or 256-511 bytes would read as a start code to the repacker,
        // which would take the stream for start-code form: such a stream stays in that form
        // (the repacker then puts the parameter sets in front of key frames).
        if (m_firstPacket && BeginsWithStartCode(m_buffer.data(), m_buffer.size()))
            m_lengthPrefixed = false;
        m_firstPacket = false;
        if (m_lengthPrefixed) {
            emit(m_buffer.data(), int(m_buffer.size()), key);
            return true;
        }
    }
    m_firstPacket = false;
    if (m_dib) {
        const size_t rowBytes = size_t(m_plan.width) * 2;
        const size_t h = size_t(m_plan.height);
        if (h == 0 || size_t(p->size) < rowBytes * h) {
            error = "the rawvideo encoder gave a frame of " + std::to_string(p->size) + " bytes";
            return false;
        }
        m_buffer = ToBottomUpDib(p->data, size_t(p->size) / h, rowBytes, h);
        emit(m_buffer.data(), int(m_buffer.size()), key);
        return true;
    }
    m_buffer.assign(p->data, p->data + p->size);
    emit(m_buffer.data(), int(m_buffer.size()), key);
    return true;
}

bool CVideoEncode::Flush(const EmitVideoFrame& emit, std::string& error) {
    if (!Push(nullptr, emit, error)) return false;
    if (m_plan.dropPictures) {
        const CFrameDecimator::Step step = m_decimator.Finish(m_end);
        if (step.place && !Place(m_held, step.frame, emit, error)) return false;
        av_frame_unref(m_held);
    }
    return FinishAt(m_timeline.FrameAt(m_end), emit, error);
}

bool CVideoEncode::FinishAt(int64_t end, const EmitVideoFrame& emit, std::string& error) {
    if (m_placed && !EncodeRepeats(end, emit, error)) return false;
    return Encode(nullptr, emit, error);
}
