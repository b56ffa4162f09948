// The pipeline of vore-mux, one job per stage: demux (CMediaSource) → for each stream copy
// (CVideoCopy, the audio packets as they are) or decode → filter → encode (CVideoEncode,
// CAudioEncode), one stage for the video and one for each audio track → interleave by output
// time (CInterleaver) → the plug-in's slots (CPluginFile). Time is the timeline's, one for all
// stages: video frame n plays at n / rate, sample n of every audio track at n / its sample rate.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MediaSource.h"
#include "OutputPlan.h"
#include "host/PluginHost.h"
#include "Timeline.h"

// A time as the progress lines show it: m:ss, or h:mm:ss from an hour on; "--:--" where it is
// unknown (negative, not a number or past 99 hours).
std::string ProgressClock(double seconds);

struct StreamTotals {
    int64_t packets = 0;  // calls handed over
    int64_t frames = 0;   // audio frames in the frame-size arrays; video: empty frames
    int64_t bytes = 0;
    int64_t samples = 0;  // audio samples written
};

struct AudioTotals : StreamTotals {
    int64_t silentPackets = 0;  // copied audio: packets of silence put in front
    int64_t silentSamples = 0;
    int64_t droppedPackets = 0;  // copied audio: packets before the first picture
    int64_t droppedSamples = 0;
};

struct TranscodeResult {
    StreamTotals video;
    std::vector<AudioTotals> audio;  // of each audio track, in the plan's order
    double seconds = 0;              // wall time
    double written = 0;              // output time handed over, seconds
    std::string readError;           // the source ended in a read error
    bool interrupted = false;
    // What happened to the streams on the way, for -v (format changes, empty packets).
    std::vector<std::string> notes;
    // The file took no more (its creation or a write failed: CPluginFile says which); the run
    // stopped at once, without reading or encoding the rest.
    bool fileFailed = false;
};

class CVideoCopy;
class CVideoEncode;
class CPieceEncode;
class CWorkerPool;
struct AudioStage;
class CSubtitles;

class CTranscode {
  public:
    // `pool`: the workers of the run, which encode video in pieces (the plan's video.pieces).
    CTranscode(CMediaSource& source, const OutputPlan& plan, CWorkerPool& pool);
    CTranscode(const CTranscode&) = delete;
    CTranscode& operator=(const CTranscode&) = delete;
    ~CTranscode();

    // Sets up the stages (decoders, encoders, filters) before anything is written. False with a
    // one-line reason.
    bool Init(std::string& error);
    // The subtitle tracks to feed with their packets (none: null). Not owned.
    void SetSubtitles(CSubtitles* subtitles) { m_subtitles = subtitles; }
    // Called with the output time written and the source's duration (0: unknown) as the run
    // goes, at most five times a second, in place of the progress line on a terminal.
    using ProgressHook = std::function<void(double position, double duration)>;
    void SetProgress(ProgressHook hook) { m_progressHook = std::move(hook); }
    // What each stream goes through, for -v.
    std::string VideoText() const;
    std::string AudioText(size_t track) const;

    // Runs the whole file through the stages into `file` (created, or to be created with the
    // first packet; nothing written yet). Stops reading when `stop` becomes non-zero and
    // finishes what it holds either way. Stops at once when the file takes a packet no more
    // (result.fileFailed, `error` empty). False with a one-line reason when a stage fails; what
    // was handed over stays in the file.
    bool Run(CPluginFile& file, const std::atomic<bool>& stop, TranscodeResult& result,
             std::string& error);

  private:
    // The notes on what the stages met (empty packets, format changes) after a run.
    void StreamNotes(std::vector<std::string>& notes) const;

    CMediaSource& m_source;
    const OutputPlan& m_plan;
    CTimeline m_timeline;
    std::unique_ptr<CVideoCopy> m_videoCopy;
    std::unique_ptr<CVideoEncode> m_videoEncode;
    std::unique_ptr<CPieceEncode> m_pieces;
    CWorkerPool& m_pool;
    std::vector<std::unique_ptr<AudioStage>> m_audio;  // of each track of the plan
    CSubtitles* m_subtitles = nullptr;
    ProgressHook m_progressHook;
};
