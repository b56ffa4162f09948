#include "MediaSource.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "Interface/Type/MetaDataInfo.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace {

constexpr uint32_t kGAVI = MakeFourCC("GAVI");
constexpr uint32_t kAVI = MakeFourCC("AVI ");
constexpr uint32_t kDIVX = MakeFourCC("DIVX");

// A gap longer than this (in frames) is taken as broken timestamps, not as dropped frames.
constexpr int64_t kMaxGapFrames = 1000;

// Codecs vore-mux hands over, with the FourCCs that name them to the plug-in. The first FourCC
// of a row is the default outside the special cases in DefaultVideoFourCC.
struct VideoRow {
    AVCodecID id;
    AVPixelFormat pixelFormat;  // AV_PIX_FMT_NONE: any
    VideoKind kind;
    const char* fourccs[9];
};
const VideoRow kVideoRows[] = {
    {AV_CODEC_ID_H264,
     AV_PIX_FMT_NONE,
     VideoKind::H264,
     {"havc", "A264", "AAVC", "I264", "E264", "N264", "HAVC", "H264", nullptr}},
    {AV_CODEC_ID_MPEG4,
     AV_PIX_FMT_NONE,
     VideoKind::Mpeg4,
     {"Xvid", "XVID", "DIVX", "DX50", "FMP4", nullptr}},
    {AV_CODEC_ID_MSMPEG4V3, AV_PIX_FMT_NONE, VideoKind::MsMpeg4v3, {"mp43", "MP43", nullptr}},
    {AV_CODEC_ID_MJPEG, AV_PIX_FMT_NONE, VideoKind::Mjpeg, {"MJPG", nullptr}},
    {AV_CODEC_ID_MPEG2VIDEO, AV_PIX_FMT_NONE, VideoKind::Mpeg2, {"IMP2", "mpg2", nullptr}},
    {AV_CODEC_ID_RAWVIDEO, AV_PIX_FMT_RGB565LE, VideoKind::Rgb565, {"565 ", nullptr}},
};

struct AudioRow {
    AVCodecID id;
    AudioKind kind;
    int bitsPerSample;
    const char* fourcc;
};
const AudioRow kAudioRows[] = {
    {AV_CODEC_ID_MP3, AudioKind::Mp3, 0, "MP3 "},
    {AV_CODEC_ID_AC3, AudioKind::Ac3, 16, "AC3 "},
    {AV_CODEC_ID_PCM_U8, AudioKind::Pcm, 8, "PCM "},
    {AV_CODEC_ID_PCM_S16LE, AudioKind::Pcm, 16, "PCM "},
    {AV_CODEC_ID_PCM_S24LE, AudioKind::Pcm, 24, "PCM "},
    {AV_CODEC_ID_ADPCM_IMA_WAV, AudioKind::ImaAdpcm, 4, "APCM"},
};

std::string Trimmed(uint32_t fourcc) {
    std::string s = FourCCText(fourcc);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

int32_t ClampToInt32(int64_t v) {
    if (v < 0) return 0;
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return int32_t(v);
}

const char* CodecName(AVCodecID id) {
    const char* n = avcodec_get_name(id);
    return n ? n : "unknown";
}

std::string CodecDescription(const AVCodecParameters* par) {
    std::string s = CodecName(par->codec_id);
    if (par->codec_type == AVMEDIA_TYPE_VIDEO && par->codec_id == AV_CODEC_ID_RAWVIDEO) {
        const char* pf = av_get_pix_fmt_name(AVPixelFormat(par->format));
        s += std::string(" ") + (pf ? pf : "unknown pixel format");
    }
    return s;
}

const VideoRow* FindVideoRow(const AVCodecParameters* par) {
    for (const VideoRow& r : kVideoRows)
        if (r.id == par->codec_id &&
            (r.pixelFormat == AV_PIX_FMT_NONE || r.pixelFormat == AVPixelFormat(par->format)))
            return &r;
    return nullptr;
}

const AudioRow* FindAudioRow(const AVCodecParameters* par) {
    for (const AudioRow& r : kAudioRows)
        if (r.id == par->codec_id) return &r;
    return nullptr;
}

uint32_t DefaultVideoFourCC(const VideoRow& row, uint32_t container) {
    if (row.kind == VideoKind::H264) return MakeFourCC(container == kGAVI ? "havc" : "A264");
    if (row.kind == VideoKind::Mpeg4) return MakeFourCC(container == kDIVX ? "DIVX" : "Xvid");
    return FourCCFromText(row.fourccs[0]);
}

std::string RowFourCCs(const char* const* list) {
    std::string s;
    for (; *list; ++list) s += (s.empty() ? "" : " ") + Trimmed(FourCCFromText(*list));
    return s;
}

// The video stream to write: the demuxer's best one that is not a cover picture.
int PickVideoStream(AVFormatContext* f) {
    int best = av_find_best_stream(f, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (best >= 0 && !(f->streams[best]->disposition & AV_DISPOSITION_ATTACHED_PIC)) return best;
    for (unsigned i = 0; i < f->nb_streams; ++i)
        if (f->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            !(f->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC))
            return int(i);
    return -1;
}

}  // namespace

std::string AvErrorText(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
    return buf;
}

std::string SupportedVideoFourCCs() {
    std::string s;
    for (const VideoRow& r : kVideoRows) s += (s.empty() ? "" : " ") + RowFourCCs(r.fourccs);
    return s;
}

std::string SupportedAudioFourCCs() { return "MP3 AC3 PCM APCM"; }

CMediaSource::~CMediaSource() {
    if (m_format) avformat_close_input(&m_format);
}

bool CMediaSource::Open(const std::string& path, std::string& error) {
    int rc = avformat_open_input(&m_format, path.c_str(), nullptr, nullptr);
    if (rc < 0) {
        error = "cannot read " + path + ": " + AvErrorText(rc);
        return false;
    }
    rc = avformat_find_stream_info(m_format, nullptr);
    if (rc < 0) {
        error = "cannot read " + path + ": " + AvErrorText(rc);
        return false;
    }
    return true;
}

bool CMediaSource::Plan(const MuxOptions& o, VideoPlan& video, AudioPlan& audio,
                        uint32_t& container, std::vector<std::string>& notes, std::string& error) {
    video = VideoPlan{};
    audio = AudioPlan{};
    const VideoRow* vrow = nullptr;
    const AudioRow* arow = nullptr;
    const std::string supported = "supported video FourCCs: " + SupportedVideoFourCCs() +
                                  "; audio: " + SupportedAudioFourCCs();

    if (!o.noVideo) {
        int vi = PickVideoStream(m_format);
        if (vi >= 0) {
            const AVCodecParameters* par = m_format->streams[vi]->codecpar;
            vrow = FindVideoRow(par);
            if (!vrow) {
                error = o.input + ": video codec " + CodecDescription(par) +
                        " cannot be written (" + supported + "); --no-video leaves it out";
                return false;
            }
            video.index = vi;
            video.kind = vrow->kind;
            video.codecName = CodecName(par->codec_id);
            video.width = par->width;
            video.height = par->height;
        } else if (o.videoFourCC) {
            error = o.input + " has no video stream for --vcodec";
            return false;
        }
    }
    if (!o.noAudio) {
        int ai = av_find_best_stream(m_format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (ai >= 0) {
            const AVCodecParameters* par = m_format->streams[ai]->codecpar;
            arow = FindAudioRow(par);
            if (!arow) {
                error = o.input + ": audio codec " + CodecDescription(par) +
                        " cannot be written (" + supported + "); --no-audio leaves it out";
                return false;
            }
            audio.index = ai;
            audio.kind = arow->kind;
            audio.codecName = CodecName(par->codec_id);
        } else if (o.audioFourCC) {
            error = o.input + " has no audio stream for --acodec";
            return false;
        }
    }
    if (video.index < 0 && audio.index < 0) {
        error = o.input + " has no video or audio stream to write";
        return false;
    }

    // Container: H.264 goes to "GAVI" (the one that repacks "havc"), AC-3 without video too
    // (the single-stream catalogue lists AC-3 for "GAVI" only); everything else to "AVI ".
    container = o.container;
    if (!container) {
        if (video.kind == VideoKind::H264 || (video.index < 0 && audio.kind == AudioKind::Ac3))
            container = kGAVI;
        else
            container = kAVI;
    }

    if (video.index >= 0) {
        const AVStream* st = m_format->streams[video.index];
        if (o.videoFourCC) {
            bool fits = false;
            for (const char* const* f = vrow->fourccs; *f; ++f)
                fits = fits || FourCCFromText(*f) == o.videoFourCC;
            if (!fits) {
                error = "--vcodec " + Trimmed(o.videoFourCC) + " does not name " + video.codecName +
                        " video (use " + RowFourCCs(vrow->fourccs) + ")";
                return false;
            }
            video.fourcc = o.videoFourCC;
        } else {
            video.fourcc = DefaultVideoFourCC(*vrow, container);
        }
        AVRational r = st->avg_frame_rate;
        if (r.num <= 0 || r.den <= 0) r = st->r_frame_rate;
        if (r.num <= 0 || r.den <= 0) {
            error = o.input + ": the frame rate of the video stream is unknown";
            return false;
        }
        // The stream header holds the rate as frames per 10^6 s in 32 bits.
        if (av_q2d(r) * 1e6 >= 4294967296.0) {
            error = o.input + ": a frame rate of " + std::to_string(av_q2d(r)) +
                    " per second cannot be stored";
            return false;
        }
        video.rate = r;
        if (video.width <= 0 || video.height <= 0 || video.width > 65535 || video.height > 65535) {
            error = o.input + ": the video picture size " + std::to_string(video.width) + "x" +
                    std::to_string(video.height) + " cannot be stored";
            return false;
        }
        int64_t br = st->codecpar->bit_rate > 0 ? st->codecpar->bit_rate : m_format->bit_rate;
        video.bitRate = ClampToInt32(br);
    }

    if (audio.index >= 0) {
        const AVStream* st = m_format->streams[audio.index];
        const AVCodecParameters* par = st->codecpar;
        if (o.audioFourCC && o.audioFourCC != FourCCFromText(arow->fourcc)) {
            error = "--acodec " + Trimmed(o.audioFourCC) + " does not name " + audio.codecName +
                    " audio (use " + Trimmed(FourCCFromText(arow->fourcc)) + ")";
            return false;
        }
        audio.fourcc = FourCCFromText(arow->fourcc);
        audio.sampleRate = par->sample_rate;
        audio.channels = par->ch_layout.nb_channels;
        audio.bitsPerSample = arow->bitsPerSample;
        audio.bitRate = ClampToInt32(par->bit_rate);
        audio.blockAlign = par->block_align;
        if (audio.sampleRate <= 0 || audio.channels <= 0 || audio.channels > 65535) {
            error = o.input + ": the audio stream has no usable sample rate or channel count";
            return false;
        }
        if (audio.kind == AudioKind::ImaAdpcm) {
            const int want = ImaAdpcmBlockAlign(audio.channels, audio.sampleRate);
            if (want == 0) {
                error = o.input + ": IMA ADPCM at " + std::to_string(audio.sampleRate) + " Hz " +
                        std::to_string(audio.channels) +
                        " ch cannot be stored (APCM: 1 or 2 channels at 8000, 11025, 22050 or "
                        "44100 Hz)";
                return false;
            }
            if (audio.blockAlign != want) {
                error = o.input + ": IMA ADPCM in " + std::to_string(audio.blockAlign) +
                        "-byte blocks cannot be stored: the APCM header describes " +
                        std::to_string(want) + "-byte blocks at this rate and channel count";
                return false;
            }
        }
        if (audio.kind == AudioKind::Mp3 && audio.bitRate == 0) {
            audio.bitRate = 128000;
            notes.push_back("the MP3 stream states no bit rate; the header says 128 kbit/s");
        }
        if (const AVDictionaryEntry* lang = av_dict_get(st->metadata, "language", nullptr, 0))
            audio.language = lang->value;
    }
    return true;
}

CVideoPath::~CVideoPath() {
    av_bsf_free(&m_filter);
    av_packet_free(&m_filtered);
}

std::string CVideoPath::ModeText() const {
    switch (m_mode) {
        case Mode::LengthPrefixed:
            return "length-prefixed H.264, parameter sets through the interface";
        case Mode::AnnexB:
            return "H.264 converted to start codes (h264_mp4toannexb)";
        case Mode::PrependConfig:
            return "codec configuration in front of key frames";
        case Mode::Dib:
            return "rows in bottom-up DIB order";
        case Mode::AsIs:
            break;
    }
    return "packets as demuxed";
}

bool CVideoPath::Init(const VideoPlan& plan, const AVStream* stream, uint32_t container,
                      std::string& error) {
    m_plan = plan;
    m_stream = stream;
    const AVCodecParameters* par = stream->codecpar;
    switch (plan.kind) {
        case VideoKind::H264: {
            const bool haveConfig =
                ParseH264Config(par->extradata, size_t(par->extradata_size), m_h264);
            const bool repacks = container == kGAVI && plan.fourcc == MakeFourCC("havc");
            const bool setsFit = m_h264.sps.size() >= 1 && m_h264.sps.size() <= 255 &&
                                 m_h264.pps.size() >= 1 && m_h264.pps.size() <= 255;
            if (haveConfig && m_h264.avcC) {
                // The repacker rewrites 4-byte length prefixes and holds sets of up to 255
                // bytes; anything else is converted here, as for the other containers.
                if (repacks && m_h264.nalLengthSize == 4 && setsFit) {
                    m_mode = Mode::LengthPrefixed;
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

bool CVideoPath::StartFilter(std::string& error) {
    const AVBitStreamFilter* f = av_bsf_get_by_name("h264_mp4toannexb");
    int rc = f ? av_bsf_alloc(f, &m_filter) : AVERROR_BSF_NOT_FOUND;
    if (rc >= 0) rc = avcodec_parameters_copy(m_filter->par_in, m_stream->codecpar);
    if (rc >= 0) {
        m_filter->time_base_in = m_stream->time_base;
        rc = av_bsf_init(m_filter);
    }
    if (rc >= 0 && !(m_filtered = av_packet_alloc())) rc = AVERROR(ENOMEM);
    if (rc < 0) {
        error = "cannot start h264_mp4toannexb: " + AvErrorText(rc);
        return false;
    }
    return true;
}

void CVideoPath::FillGap(const AVPacket* p, const EmitVideoFrame& emit) {
    if (!m_timingUsable) return;
    int64_t ts = p->dts;
    if (ts == AV_NOPTS_VALUE) ts = m_stream->codecpar->video_delay == 0 ? p->pts : ts;
    if (ts == AV_NOPTS_VALUE) {
        m_timingUsable = false;
        return;
    }
    if (!m_haveFirstTs) {
        m_haveFirstTs = true;
        m_firstTs = m_lastTs = ts;
        m_nextIndex = 1;
        return;
    }
    if (ts <= m_lastTs) {  // not in decode order: no gaps can be told
        m_timingUsable = false;
        return;
    }
    m_lastTs = ts;
    const double x = double(ts - m_firstTs) * av_q2d(m_stream->time_base) * av_q2d(m_plan.rate);
    if (!std::isfinite(x) || x > 1e12) {
        m_timingUsable = false;
        return;
    }
    const int64_t index = std::llround(x);
    const int64_t gap = index - m_nextIndex;
    if (gap > 0 && gap <= kMaxGapFrames) {
        for (int64_t k = 0; k < gap; ++k) emit(&m_none, 0, false);
        m_gapFrames += gap;
        m_nextIndex += gap;
    }
    ++m_nextIndex;
}

bool CVideoPath::Push(AVPacket* p, const EmitVideoFrame& emit, std::string& error) {
    FillGap(p, emit);
    const bool key = (p->flags & AV_PKT_FLAG_KEY) != 0;
    if (p->size == 0) {  // an empty packet is a dropped frame already
        emit(&m_none, 0, false);
        return true;
    }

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
            const bool hasConfig =
                size_t(p->size) >= 4 && std::memcmp(p->data, m_config.data(), 4) == 0;
            if (!key || hasConfig) break;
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
            if (size_t(p->size) % h != 0 || size_t(p->size) / h < rowBytes) {
                error = "a raw RGB 5-6-5 frame of " + std::to_string(p->size) +
                        " bytes does not hold " + std::to_string(m_plan.width) + "x" +
                        std::to_string(m_plan.height) + " pixels";
                return false;
            }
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
    emit(p->data, p->size, key);
    return true;
}

bool CVideoPath::Drain(const EmitVideoFrame& emit, std::string& error) {
    for (;;) {
        int rc = av_bsf_receive_packet(m_filter, m_filtered);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc < 0) {
            error = "h264_mp4toannexb: " + AvErrorText(rc);
            return false;
        }
        emit(m_filtered->data, m_filtered->size, (m_filtered->flags & AV_PKT_FLAG_KEY) != 0);
        av_packet_unref(m_filtered);
    }
}

bool CVideoPath::Flush(const EmitVideoFrame& emit, std::string& error) {
    if (!m_filter) return true;
    int rc = av_bsf_send_packet(m_filter, nullptr);
    if (rc < 0 && rc != AVERROR_EOF) {
        error = "h264_mp4toannexb: " + AvErrorText(rc);
        return false;
    }
    return Drain(emit, error);
}

std::vector<int> AudioFrameSizes(const AudioPlan& plan, const uint8_t* data, int size) {
    switch (plan.kind) {
        case AudioKind::Mp3:
            return Mp3FrameSizes(data, size);
        case AudioKind::ImaAdpcm:
            return BlockFrameSizes(size, plan.blockAlign);
        default:
            return {1, size};  // read only for MP3 and APCM; kept valid all the same
    }
}
