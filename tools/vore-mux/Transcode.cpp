/*
 * Drives a whole transcoding run: Init builds one stage for the video and one for each planned
 * audio track, and Run reads source packets and hands them to the stages. What a stage emits
 * passes through CInFileOrder, which puts it back in the order of the source packets, then gets
 * its output time and goes into the interleaver, whose callback writes to the file. The number in
 * `call` ties emitted items to their source packet or flush, so it has to be right before a stage
 * is pushed or flushed. Init must succeed before Run. Run also fills the totals and notes of the
 * result.
 */
#include "Transcode.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "AudioCopy.h"
#include "AudioEncode.h"
#include "AudioThreads.h"
#include "Interleaver.h"
#include "Pieces.h"
#include "Subtitles.h"
#include "VideoCopy.h"
#include "VideoEncode.h"

std::string ProgressClock(double seconds) {
    // The negated comparison also catches NaN, for which every comparison is false. The upper
    // limit of 359999 is 99:59:59, which keeps the hours to two digits and the conversion to int
    // in range.
    if (!(seconds >= 0) || seconds > 359999) return "--:--";
    // Rounds to the nearest second before choosing a form, so 3599.6 becomes 3600 and shows as
    // 1:00:00, not 60:00.
    const int s = int(seconds + 0.5);
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%d:%02d:%02d", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%d:%02d", s / 60, s % 60);
    return buf;
}

namespace {

// Time done, speed and time left on standard error, redrawn at most five times a second; or,
// given a hook, the same moments handed to it (a batch draws one line for all its files).
class CProgress {
  public:
    // The hook is kept by reference, so it has to outlive this object. Without a hook, nothing is
    // drawn unless standard error is a terminal, which keeps control codes out of logs.
    CProgress(double duration, const CTranscode::ProgressHook& hook)
        : m_enabled(hook || isatty(STDERR_FILENO)), m_duration(duration), m_hook(hook) {}
    ~CProgress() { Clear(); }
    void Update(double position, double elapsed) {
        // m_lastDraw starts at -1, so the first call passes even at 0 seconds elapsed; after that,
        // calls less than 0.2 seconds after the last drawn one are dropped.
        if (!m_enabled || elapsed - m_lastDraw < 0.2) return;
        m_lastDraw = elapsed;
        // Returns before m_drawn is set, so with a hook Clear writes nothing to the terminal.
        if (m_hook) return m_hook(position, m_duration);
        const double speed = elapsed > 0 ? position / elapsed : 0;
        if (m_duration > 0) {
            double f = position / m_duration;
            // The position can run past the stated duration or lie before zero; unclamped, the
            // count of filled cells would leave the 0 to 30 range. At half the duration, f is 0.5
            // and 15 cells are filled.
            f = f < 0 ? 0 : f > 1 ? 1 : f;
            char bar[31];
            const int filled = int(f * 30);
            for (int i = 0; i < 30; ++i) bar[i] = i < filled ? '=' : ' ';
            bar[30] = 0;
            // A speed of zero gives -1, and a position past the duration gives a negative time
            // too; ProgressClock shows both as "--:--".
            const double left = speed > 0 ? (m_duration - position) / speed : -1;
            std::fprintf(stderr, "\r[%s] %s / %s  %5.2fx  %s left \033[K", bar,
                         ProgressClock(position).c_str(), ProgressClock(m_duration).c_str(), speed,
                         ProgressClock(left).c_str());
        } else {
            std::fprintf(stderr, "\r%s  %5.2fx\033[K", ProgressClock(position).c_str(), speed);
        }
        std::fflush(stderr);
        m_drawn = true;
    }
    // Wipes the line only when one was drawn, and can be called again without effect, as happens
    // when Run clears it and the destructor follows.
    void Clear() {
        if (m_drawn) std::fprintf(stderr, "\r\033[K");
        m_drawn = false;
    }

  private:
    bool m_enabled;
    double m_duration;
    double m_lastDraw = -1;
    bool m_drawn = false;
    const CTranscode::ProgressHook& m_hook;
};

}  // namespace

// The copy or the encode stage of one audio track, and the samples it has handed on.
struct AudioStage {
    // Both stages are constructed, but CTranscode::Init sets up only the one that `encoding`
    // selects. The type stands outside the unnamed namespace because the header declares it for
    // m_audio.
    explicit AudioStage(const CTimeline& timeline) : copy(timeline), encode(timeline) {}
    bool Push(const AVPacket* packet, const EmitAudioPacket& emit, std::string& error) {
        return encoding ? encode.Push(packet, emit, error) : copy.Push(packet, emit, error);
    }
    bool Flush(const EmitAudioPacket& emit, std::string& error) {
        return encoding ? encode.Flush(emit, error) : copy.Flush(emit, error);
    }
    // Chosen by the plan and left as it is for the whole run. A copy that has to start encoding
    // midway does so inside CAudioCopy and still counts as a copy here; its encoder is then found
    // through copy.Encode().
    bool encoding = false;
    CAudioCopy copy;
    CAudioEncode encode;
    // Counted when an item leaves CInFileOrder, not when the stage emits it; the time of the
    // track's next item is worked out from it.
    int64_t samples = 0;
};

namespace {

// The source file, where it can be read again at any point (not a pipe) and its packets carry
// the times that find a picture again; empty otherwise.
std::string RereadablePath(const CMediaSource& source) {
    const AVFormatContext* fmt = source.Format();
    const std::string& path = source.Path();
    if (IsStandardInput(path) || path.rfind("pipe:", 0) == 0) return "";
    if (!fmt->pb || !(fmt->pb->seekable & AVIO_SEEKABLE_NORMAL)) return "";
    if (fmt->iformat->flags & AVFMT_NOTIMESTAMPS) return "";
    return path;
}

}  // namespace

// The source, the plan and the pool are kept by reference and must outlive this object. The
// timeline is filled in here, before Init hands it to the stages.
CTranscode::CTranscode(CMediaSource& source, const OutputPlan& plan, CWorkerPool& pool)
    : m_source(source), m_plan(plan), m_pool(pool) {
    m_timeline.SetOrigin(plan.origin);
    m_timeline.SetAudioDelay(plan.audioDelay);
    if (plan.video.index >= 0) m_timeline.SetVideoRate(plan.video.rate);
}

// Defined here, where the stage types are complete: the header only declares them, and unique_ptr
// needs the full type to delete one.
CTranscode::~CTranscode() = default;

// At most one of the three video stages is created, with encoding in pieces taking precedence over
// a plain encode; Run and the text methods tell the kind of video by which pointer is set.
bool CTranscode::Init(std::string& error) {
    AVFormatContext* fmt = m_source.Format();
    const VideoPlan& v = m_plan.video;
    if (v.index >= 0) {
        if (v.pieces) {
            m_pieces = std::make_unique<CPieceEncode>(m_timeline, m_pool);
            if (!m_pieces->Init(v, fmt->streams[v.index], m_plan.container,
                                RereadablePath(m_source), error))
                return false;
        } else if (v.encode) {
            m_videoEncode = std::make_unique<CVideoEncode>(m_timeline);
            if (!m_videoEncode->Init(v, fmt->streams[v.index], m_plan.container, error))
                return false;
        } else {
            m_videoCopy = std::make_unique<CVideoCopy>(m_timeline);
            if (!m_videoCopy->Init(v, fmt->streams[v.index], m_plan.container, error)) return false;
        }
    }
    // m_audio is filled in the plan's order, so m_audio[k] and m_plan.audio[k] describe the same
    // track; the rest of the class relies on that shared index.
    for (const AudioPlan& a : m_plan.audio) {
        auto stage = std::make_unique<AudioStage>(m_timeline);
        stage->encoding = a.encode;
        const AVStream* st = fmt->streams[a.index];
        if (a.encode ? !stage->encode.Init(a, st, error) : !stage->copy.Init(a, st, error))
            return false;
        m_audio.push_back(std::move(stage));
    }
    return true;
}

namespace {

std::string Count(int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// Reads the stages' counters, so Run calls it last, after the flushes, when the counts no longer
// change.
void CTranscode::StreamNotes(std::vector<std::string>& notes) const {
    const VideoPlan& v = m_plan.video;
    const int64_t emptyVideo = m_videoEncode ? m_videoEncode->EmptyPackets()
                               : m_pieces    ? m_pieces->EmptyPackets()
                                             : 0;
    if (emptyVideo > 0)
        notes.push_back("video #" + std::to_string(v.index) + ": " +
                        Count(emptyVideo, "empty packet", "empty packets") +
                        " passed over, as players do (the picture before stays)");
    if (m_videoCopy && !m_videoCopy->EncodedFromText().empty())
        notes.push_back("video #" + std::to_string(v.index) + ": " +
                        m_videoCopy->EncodedFromText());
    if (m_pieces && m_pieces->PicturesNotFound() > 0)
        notes.push_back("video #" + std::to_string(v.index) + ": " +
                        Count(m_pieces->PicturesNotFound(), "picture", "pictures") +
                        " not found again in the file, the picture before repeated instead");
    if (m_pieces && m_pieces->PiecesEncodedAgain() > 0)
        notes.push_back("video: " + Count(m_pieces->PiecesEncodedAgain(), "piece", "pieces") +
                        " encoded again from the buffer level the piece before left");
    for (size_t k = 0; k < m_audio.size(); ++k) {
        const AudioStage& stage = *m_audio[k];
        const std::string track = "audio #" + std::to_string(m_plan.audio[k].index) + ": ";
        // The encoder that worked on this track: the stage's own, or the one a copy switched to
        // midway. It is null for a track copied to the end.
        const CAudioEncode* encode = stage.encoding ? &stage.encode : stage.copy.Encode();
        int64_t empty = stage.encoding ? stage.encode.EmptyPackets() : stage.copy.EmptyPackets();
        // A copy that switched to encoding met empty packets in both parts, so the two counts are
        // added.
        if (!stage.encoding && encode) empty += encode->EmptyPackets();
        if (empty > 0)
            notes.push_back(track + Count(empty, "empty packet", "empty packets") +
                            " passed over, as players do");
        if (stage.copy.OverlapPackets() > 0 || stage.copy.GapSamples() > 0) {
            char gap[48];
            // Samples become milliseconds at the track's rate: 4410 samples of silence at 44100 Hz
            // read "100 ms".
            std::snprintf(gap, sizeof gap, "%.0f ms",
                          1000.0 * double(stage.copy.GapSamples()) / m_plan.audio[k].sampleRate);
            notes.push_back(track + "the copy follows the source's time stamps across joins: " +
                            Count(stage.copy.OverlapPackets(), "frame", "frames") +
                            " overlapping those before left out, " + gap +
                            " of silence put into gaps");
        }
        if (!stage.copy.EncodedFromText().empty())
            notes.push_back(track + stage.copy.EncodedFromText());
        if (encode && encode->FormatChanges() > 0) {
            std::string s = track + "the source changes format " +
                            Count(encode->FormatChanges(), "time", "times") + " (";
            for (size_t i = 0; i < encode->ChangeTexts().size(); ++i)
                s += (i ? "; " : "") + encode->ChangeTexts()[i];
            // Fewer texts may be kept than changes counted; the dots then say that the list is cut
            // short.
            if (encode->FormatChanges() > int64_t(encode->ChangeTexts().size())) s += "; ...";
            notes.push_back(s + "), each part converted to the track's " +
                            std::to_string(m_plan.audio[k].sampleRate) + " Hz " +
                            std::to_string(m_plan.audio[k].channels) + " ch");
        }
    }
}

std::string CTranscode::VideoText() const {
    if (m_videoEncode) return m_videoEncode->ModeText();
    if (m_pieces) return m_pieces->ModeText();
    if (m_videoCopy) return "copied, " + m_videoCopy->ModeText();
    return "";
}

// A track that started as a copy reads "copied" even if it encoded later; the text from
// EncodedFromText in the notes tells the rest. An index past the last track gives an empty string.
std::string CTranscode::AudioText(size_t track) const {
    if (track >= m_audio.size()) return "";
    const AudioStage& stage = *m_audio[track];
    if (!stage.encoding) return "copied";
    std::string s = std::string("encoded with ") + stage.encode.EncoderName();
    if (stage.encode.Priming() > 0)
        s += ", " + std::to_string(stage.encode.Priming()) + " samples of priming taken off";
    return s;
}

bool CTranscode::Run(CPluginFile& file, const std::atomic<bool>& stop, TranscodeResult& result,
                     std::string& error) {
    const VideoPlan& vp = m_plan.video;
    // The file gets the parameter sets before any packet is written, because in this mode they
    // travel outside the packets.
    if (m_videoCopy && m_videoCopy->WantsParameterSets())
        file.SetParameterSets(m_videoCopy->Config().sps, m_videoCopy->Config().pps);
    if (m_videoEncode && m_videoEncode->WantsParameterSets())
        file.SetParameterSets(m_videoEncode->Config().sps, m_videoEncode->Config().pps);

    // Interleaver streams: the video first (it goes first at equal times), then the audio
    // tracks in the plan's order.
    const size_t firstAudio = vp.index >= 0 ? 1 : 0;
    // Sized before the interleaver exists, since its callback indexes this vector by track.
    result.audio.assign(m_audio.size(), AudioTotals{});
    double lastTaken = 0;  // the output time of the latest packet the file took
    // The callback is the one place that writes packets to the file. Streams below firstAudio are
    // video; without video firstAudio is 0 and stream 0 is already the first audio track.
    CInterleaver out(firstAudio + m_audio.size(), [&](size_t stream, CInterleaver::Item& it) {
        // After one refused packet the rest are discarded here, so nothing is written behind a
        // hole.
        if (result.fileFailed) return;
        uint8_t none = 0;
        // An empty vector may return a null data pointer; an empty frame is passed as a valid
        // address with length 0 instead.
        uint8_t* data = it.bytes.empty() ? &none : it.bytes.data();
        const int length = int(it.bytes.size());
        StreamTotals* t = &result.video;
        bool taken;
        if (stream < firstAudio) {
            taken = file.WriteVideo(data, length, it.key);
            if (taken && length == 0) ++t->frames;
        } else {
            taken = file.WriteAudio(stream - firstAudio, data, length, it.sizes);
            t = &result.audio[stream - firstAudio];
            if (taken) t->frames += it.sizes.empty() ? 0 : it.sizes[0];
        }
        // Tested before the totals are raised, so packets, bytes and lastTaken cover only what the
        // file accepted.
        if (!taken) {
            result.fileFailed = true;
            return;
        }
        if (it.time > lastTaken) lastTaken = it.time;
        ++t->packets;
        t->bytes += length;
    });
    AVFormatContext* fmt = m_source.Format();
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    double duration = fmt->duration > 0 ? double(fmt->duration) / AV_TIME_BASE : 0;
    // The output begins at the plan's origin, not at the start of the source, so the part before
    // it is taken off: with a source of 90 s starting at 1 s and an origin of 3 s, 88 s remain.
    if (fmt->start_time != AV_NOPTS_VALUE)
        duration -= m_plan.origin - double(fmt->start_time) / AV_TIME_BASE;
    CProgress progress(duration, m_progressHook);

    // Every stage's items reach the interleaver in file order (see AudioThreads.h); the times
    // are given there, in that order, so each stream's come out as its stage handed them on.
    int64_t videoFrames = 0;
    // Items without data advance videoFrames too, so an empty frame takes up its place in time.
    // For audio the time is that of the item's first sample, hence the count is raised afterwards:
    // at 48000 Hz, after 1024 samples, the next item starts at about 0.0213 s.
    CInFileOrder order(m_audio.size(), [&](StageItem& item) {
        double time;
        if (item.stream < firstAudio) {
            time = m_timeline.FrameTime(videoFrames++);
        } else {
            const size_t k = item.stream - firstAudio;
            AudioStage& stage = *m_audio[k];
            time = m_timeline.SampleTime(stage.samples, m_plan.audio[k].sampleRate);
            stage.samples += item.samples;
        }
        out.Push(item.stream,
                 CInterleaver::Item{time, std::move(item.bytes), item.key, std::move(item.sizes)});
    });
    int64_t call = 0;  // the source packet being handed on, then the flushes after them
    // The progress moves with the pictures too: encoded in pieces, most of them come after the
    // last packet is read, as the pieces are joined.
    EmitVideoFrame emitVideo = [&](uint8_t* data, int length, bool key) {
        StageItem item;
        item.call = call;
        // The bytes are copied because the pointer is only good during the call: CVideoCopy, for
        // one, reuses its buffer for the next frame, while the item may wait in the queues.
        if (length > 0) item.bytes.assign(data, data + length);
        item.key = key;
        order.Add(std::move(item));
        order.Release();
        progress.Update(out.Written(), elapsed());
    };
    std::vector<EmitAudioPacket> emitAudio;
    for (size_t k = 0; k < m_audio.size(); ++k) {
        // The stream number is captured by value, as k changes with the loop; `call` is captured
        // by reference, so each item gets the number current when it is emitted. These callbacks
        // serve the tracks that run on this thread.
        emitAudio.push_back([&order, &call, stream = firstAudio + k](uint8_t* data, int length,
                                                                     std::vector<int>& sizes,
                                                                     int64_t samples) {
            StageItem item;
            item.call = call;
            item.stream = stream;
            if (length > 0) item.bytes.assign(data, data + length);
            item.sizes = sizes;
            item.samples = samples;
            order.Add(std::move(item));
            order.Release();
        });
    }
    // With more than one worker, a track that encodes runs on a thread of its own; a copy on
    // this one (a few microseconds a packet) until the source makes it encode. With one, every
    // stage runs here, one after another.
    const bool audioThreads = m_pool.Workers() > 1;
    // Capturing `stage` by reference binds to the AudioStage itself, which stays in place on the
    // heap, so the callbacks remain valid after this lambda returns. From here on the track's
    // packets must go through order.Submit, not stage.Push.
    auto moveToThread = [&](size_t k) {
        AudioStage& stage = *m_audio[k];
        order.Start(
            k, firstAudio + k,
            [&stage](const AVPacket* p, const EmitAudioPacket& emit, std::string& e) {
                return stage.Push(p, emit, e);
            },
            [&stage](const EmitAudioPacket& emit, std::string& e) { return stage.Flush(emit, e); });
    };
    if (audioThreads)
        for (size_t k = 0; k < m_audio.size(); ++k)
            if (m_audio[k]->encoding) moveToThread(k);
    // A stage here failed on packet `call`: a track's earlier failure, met when its work is
    // collected, is the run's error instead.
    auto failedHere = [&] {
        order.Through(call);
        if (order.FailedCall() >= 0) error = order.Error();
    };

    PacketPtr packet(av_packet_alloc());
    if (!packet) return error = "out of memory", false;
    bool ok = true;
    // A stage's failure, a stop request or a refused write ends the reading; the end of the source
    // and a read error leave through the breaks below.
    while (ok && !stop && !result.fileFailed) {
        const int rc = m_source.ReadPacket(packet.get());
        if (rc == AVERROR_EOF) break;
        // A read error does not fail the run: ok stays true, the text goes into the result, and
        // what was read so far is still flushed and written.
        if (rc < 0) {
            result.readError = AvErrorText(rc);
            break;
        }
        AVPacket* p = packet.get();
        if (m_subtitles) m_subtitles->Push(p);  // takes the packets of its own streams only
        // Without video the plan's index is negative and matches no packet, so the stage pointers
        // below are not touched.
        if (p->stream_index == vp.index) {
            ok = m_videoCopy ? m_videoCopy->Push(p, emitVideo, error)
                 : m_pieces  ? m_pieces->Push(p, emitVideo, error)
                             : m_videoEncode->Push(p, emitVideo, error);
            if (!ok) failedHere();
        } else {
            for (size_t k = 0; k < m_audio.size(); ++k) {
                if (p->stream_index != m_plan.audio[k].index) continue;
                AudioStage& stage = *m_audio[k];
                if (order.Threaded(k)) {
                    ok = order.Submit(k, call, p, error);
                } else {
                    ok = stage.Push(p, emitAudio[k], error);
                    if (!ok)
                        failedHere();
                    else if (audioThreads && !stage.encoding && stage.copy.Encode())
                        moveToThread(k);  // the copy gave way to an encode
                }
                break;
            }
        }
        // The same packet is filled by the next read, so its data is let go here. A stage that
        // needs the data for longer holds its own reference, as CVideoCopy::Push does with a
        // clone.
        av_packet_unref(p);
        order.Release();
        // Picks up failures of tracks on threads, which may belong to a packet submitted some
        // rounds ago.
        if (ok && order.FailedCall() >= 0) {
            ok = false;
            error = order.Error();
        }
        progress.Update(out.Written(), elapsed());
        ++call;
    }
    result.interrupted = stop != 0;
    // Whatever happened, the stages hand over what they hold and the file is finished; past a
    // failed write there is nowhere to hand it. The tracks on threads flush beside the video's.
    std::string flushError;
    if (!result.fileFailed) {
        // The flushes take the numbers after the last packet, video first: with packets 0 to 99
        // read, the video flushes as 100 and the audio tracks as 101, 102 and so on. `call`
        // already equals `end` when the video stage flushes.
        const int64_t end = call;
        for (size_t k = 0; k < m_audio.size(); ++k)
            if (order.Threaded(k)) order.SubmitFlush(k, end + 1 + int64_t(k));
        // The last pieces go to the workers before the wait for the tracks on threads.
        if (m_pieces && !m_pieces->EndOfInput(flushError) && ok) ok = false;
        // The tracks' work on real packets is collected before the video flush, so that a failure
        // in it becomes the run's error ahead of any flush error.
        order.Through(end - 1);
        if (ok && order.FailedCall() >= 0) {
            ok = false;
            error = order.Error();
        }
        // `ok` is tested after the call, so the flush runs even when the run has already failed;
        // the same goes for the flushes below.
        if (m_videoCopy && !m_videoCopy->Flush(emitVideo, flushError) && ok) ok = false;
        if (m_videoEncode && !m_videoEncode->Flush(emitVideo, flushError) && ok) ok = false;
        if (m_pieces && !m_pieces->Flush(emitVideo, flushError) && ok) ok = false;
        for (size_t k = 0; k < m_audio.size(); ++k) {
            AudioStage& stage = *m_audio[k];
            // Set before the flush, because the callback in emitAudio[k] stamps its items with the
            // current value.
            call = end + 1 + int64_t(k);
            bool flushed;
            if (order.Threaded(k)) {
                order.Through(call);
                flushed = order.Flushed(k, flushError);
            } else {
                flushed = stage.Flush(emitAudio[k], flushError);
            }
            if (!flushed && ok) ok = false;
        }
        // An error from the reading loop is kept; a flush error is reported only when there was
        // none.
        if (error.empty()) error = flushError;
        out.Finish();
    }
    // Comes before the stages' counters are read below, since after a failed write no flush has
    // waited for the tracks on threads.
    order.Stop();
    progress.Clear();
    for (size_t k = 0; k < m_audio.size(); ++k) {
        const AudioStage& stage = *m_audio[k];
        AudioTotals& t = result.audio[k];
        t.samples = stage.samples;
        // The remaining totals describe a copy's own work, so for an encoded track they stay zero.
        if (stage.encoding) continue;
        t.silentPackets = stage.copy.SilentPackets();
        t.silentSamples = stage.copy.SilentSamples();
        t.droppedPackets = stage.copy.DroppedPackets();
        // Samples trimmed from packets join the dropped samples, though no dropped packet is
        // counted for them.
        t.droppedSamples = stage.copy.DroppedSamples() + stage.copy.TrimmedSamples();
    }
    StreamNotes(result.notes);
    // Past a failed write the interleaver still lets items go, to nowhere.
    result.written = result.fileFailed ? lastTaken : out.Written();
    result.seconds = elapsed();
    // A refused write alone leaves this true, so the caller has to look at result.fileFailed as
    // well.
    return ok;
}
