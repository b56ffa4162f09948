#include "Transcode.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>

#include "AudioCopy.h"
#include "AudioEncode.h"
#include "VideoCopy.h"
#include "VideoEncode.h"

namespace {

// Held items past this many, or this many bytes, in one stream are released even while the other
// stream has nothing to set against them (an audio track that ends early, a long gap).
constexpr size_t kMaxHeld = 4096;
constexpr size_t kMaxHeldBytes = size_t(64) << 20;

// Frames and packets from the stages, handed to the plug-in in the order of their output time,
// as players read an interleaved AVI: the encoders' delays (look-ahead, frame threads) would
// otherwise put seconds between a picture and its sound in the file.
class CInterleaver {
  public:
    // `both`: the file has a video and an audio stream (otherwise nothing is held).
    CInterleaver(CPluginFile& file, TranscodeResult& result, bool both)
        : m_file(file), m_result(result), m_both(both) {}
    void Video(double time, const uint8_t* data, int length, bool key) {
        m_video.push_back(Item{time, std::vector<uint8_t>(data, data + length), key, {}});
        m_heldBytes += size_t(length);
        Release(false);
    }
    void Audio(double time, const uint8_t* data, int length, const std::vector<int>& sizes) {
        m_audio.push_back(Item{time, std::vector<uint8_t>(data, data + length), false, sizes});
        m_heldBytes += size_t(length);
        Release(false);
    }
    void Finish() { Release(true); }
    double Written() const { return m_written; }

  private:
    struct Item {
        double time;
        std::vector<uint8_t> bytes;
        bool key;
        std::vector<int> sizes;
    };
    void Release(bool all) {
        for (;;) {
            const bool v = !m_video.empty(), a = !m_audio.empty();
            if (!v && !a) return;
            if (!all && !(v && a) && m_video.size() < kMaxHeld && m_audio.size() < kMaxHeld) return;
            const bool takeVideo = v && (!a || m_video.front().time <= m_audio.front().time);
            std::deque<Item>& q = takeVideo ? m_video : m_audio;
            Item& it = q.front();
            if (it.time > m_written) m_written = it.time;
            uint8_t none = 0;
            uint8_t* data = it.bytes.empty() ? &none : it.bytes.data();
            const int length = int(it.bytes.size());
            if (takeVideo) {
                m_file.WriteVideo(data, length, it.key);
                StreamTotals& t = m_result.video;
                ++t.packets;
                if (length == 0) ++t.frames;
                t.bytes += length;
            } else {
                m_file.WriteAudio(0, data, length, it.sizes);
                StreamTotals& t = m_result.audio;
                ++t.packets;
                t.frames += it.sizes.empty() ? 0 : it.sizes[0];
                t.bytes += length;
            }
            m_heldBytes -= size_t(length);
            q.pop_front();
        }
    }
    CPluginFile& m_file;
    TranscodeResult& m_result;
    const bool m_both;
    std::deque<Item> m_video, m_audio;
    size_t m_heldBytes = 0;
    double m_written = 0;
};

std::string Clock(double seconds) {
    if (!(seconds >= 0) || seconds > 359999) return "--:--";
    const int s = int(seconds + 0.5);
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%d:%02d:%02d", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%d:%02d", s / 60, s % 60);
    return buf;
}

// Time done, speed and time left on standard error, redrawn at most five times a second.
class CProgress {
  public:
    explicit CProgress(double duration) : m_enabled(isatty(STDERR_FILENO)), m_duration(duration) {}
    ~CProgress() { Clear(); }
    void Update(double position, double elapsed) {
        if (!m_enabled || elapsed - m_lastDraw < 0.2) return;
        m_lastDraw = elapsed;
        const double speed = elapsed > 0 ? position / elapsed : 0;
        if (m_duration > 0) {
            double f = position / m_duration;
            f = f < 0 ? 0 : f > 1 ? 1 : f;
            char bar[31];
            const int filled = int(f * 30);
            for (int i = 0; i < 30; ++i) bar[i] = i < filled ? '=' : ' ';
            bar[30] = 0;
            const double left = speed > 0 ? (m_duration - position) / speed : -1;
            std::fprintf(stderr, "\r[%s] %s / %s  %5.2fx  %s left \033[K", bar,
                         Clock(position).c_str(), Clock(m_duration).c_str(), speed,
                         Clock(left).c_str());
        } else {
            std::fprintf(stderr, "\r%s  %5.2fx\033[K", Clock(position).c_str(), speed);
        }
        std::fflush(stderr);
        m_drawn = true;
    }
    void Clear() {
        if (m_drawn) std::fprintf(stderr, "\r\033[K");
        m_drawn = false;
    }

  private:
    bool m_enabled;
    double m_duration;
    double m_lastDraw = -1;
    bool m_drawn = false;
};

}  // namespace

CTranscode::CTranscode(CMediaSource& source, const OutputPlan& plan)
    : m_source(source), m_plan(plan) {
    m_timeline.SetOrigin(plan.origin);
    if (plan.video.index >= 0) m_timeline.SetVideoRate(plan.video.rate);
}

CTranscode::~CTranscode() = default;

bool CTranscode::Init(std::string& error) {
    AVFormatContext* fmt = m_source.Format();
    const VideoPlan& v = m_plan.video;
    const AudioPlan& a = m_plan.audio;
    if (v.index >= 0) {
        if (v.encode) {
            m_videoEncode = std::make_unique<CVideoEncode>(m_timeline);
            if (!m_videoEncode->Init(v, fmt->streams[v.index], m_plan.container, error))
                return false;
        } else {
            m_videoCopy = std::make_unique<CVideoCopy>(m_timeline);
            if (!m_videoCopy->Init(v, fmt->streams[v.index], m_plan.container, error)) return false;
        }
    }
    if (a.index >= 0 && a.encode) {
        m_audioEncode = std::make_unique<CAudioEncode>(m_timeline);
        if (!m_audioEncode->Init(a, fmt->streams[a.index], error)) return false;
    } else if (a.index >= 0) {
        m_audioCopy = std::make_unique<CAudioCopy>(m_timeline);
        if (!m_audioCopy->Init(a, fmt->streams[a.index], error)) return false;
    }
    return true;
}

std::string CTranscode::VideoText() const {
    if (m_videoEncode) return m_videoEncode->ModeText();
    if (m_videoCopy) return "copied, " + m_videoCopy->ModeText();
    return "";
}

std::string CTranscode::AudioText() const {
    if (m_audioEncode) {
        std::string s = std::string("encoded with ") + m_audioEncode->EncoderName();
        if (m_audioEncode->Priming() > 0)
            s += ", " + std::to_string(m_audioEncode->Priming()) + " samples of priming taken off";
        return s;
    }
    return m_plan.audio.index >= 0 ? "copied" : "";
}

bool CTranscode::Run(CPluginFile& file, const volatile std::sig_atomic_t& stop,
                     TranscodeResult& result, std::string& error) {
    const VideoPlan& vp = m_plan.video;
    const AudioPlan& ap = m_plan.audio;
    if (m_videoCopy && m_videoCopy->WantsParameterSets())
        file.SetParameterSets(m_videoCopy->Config().sps, m_videoCopy->Config().pps);
    if (m_videoEncode && m_videoEncode->WantsParameterSets())
        file.SetParameterSets(m_videoEncode->Config().sps, m_videoEncode->Config().pps);

    CInterleaver out(file, result, vp.index >= 0 && ap.index >= 0);
    int64_t videoFrames = 0;
    EmitVideoFrame emitVideo = [&](uint8_t* data, int length, bool key) {
        out.Video(m_timeline.FrameTime(videoFrames++), data, length, key);
    };
    int64_t audioSamples = 0;
    EmitAudioPacket emitAudio = [&](uint8_t* data, int length, std::vector<int>& sizes,
                                    int64_t samples) {
        out.Audio(m_timeline.SampleTime(audioSamples, ap.sampleRate), data, length, sizes);
        audioSamples += samples;
    };

    AVFormatContext* fmt = m_source.Format();
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    double duration = fmt->duration > 0 ? double(fmt->duration) / AV_TIME_BASE : 0;
    if (fmt->start_time != AV_NOPTS_VALUE)
        duration -= m_plan.origin - double(fmt->start_time) / AV_TIME_BASE;
    CProgress progress(duration);

    std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(),
                                                          [](AVPacket* p) { av_packet_free(&p); });
    if (!packet) return error = "out of memory", false;
    bool ok = true;
    while (ok && !stop) {
        const int rc = m_source.ReadPacket(packet.get());
        if (rc == AVERROR_EOF) break;
        if (rc < 0) {
            result.readError = AvErrorText(rc);
            break;
        }
        AVPacket* p = packet.get();
        if (p->stream_index == vp.index) {
            ok = m_videoCopy ? m_videoCopy->Push(p, emitVideo, error)
                             : m_videoEncode->Push(p, emitVideo, error);
        } else if (p->stream_index == ap.index) {
            ok = m_audioEncode ? m_audioEncode->Push(p, emitAudio, error)
                               : m_audioCopy->Push(p, emitAudio, error);
        }
        av_packet_unref(p);
        progress.Update(out.Written(), elapsed());
    }
    result.interrupted = stop != 0;
    // Whatever happened, the stages hand over what they hold and the file is finished.
    std::string flushError;
    if (m_videoCopy && !m_videoCopy->Flush(emitVideo, flushError) && ok) ok = false;
    if (m_videoEncode && !m_videoEncode->Flush(emitVideo, flushError) && ok) ok = false;
    if (m_audioEncode && !m_audioEncode->Flush(emitAudio, flushError) && ok) ok = false;
    if (error.empty()) error = flushError;
    out.Finish();
    progress.Clear();
    result.audio.samples = audioSamples;
    if (m_audioCopy) {
        result.silentPackets = m_audioCopy->SilentPackets();
        result.silentSamples = m_audioCopy->SilentSamples();
        result.droppedPackets = m_audioCopy->DroppedPackets();
        result.droppedSamples = m_audioCopy->DroppedSamples() + m_audioCopy->TrimmedSamples();
    }
    result.written = out.Written();
    result.seconds = elapsed();
    return ok;
}
