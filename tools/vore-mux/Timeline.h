// The one clock of the output. AVI has no time stamps: video frame k plays at k / rate and audio
// sample n at n / sampleRate, both counted from the start of the file. The timeline fixes that
// start (the origin: the source time of the first picture) and the video rate, and maps every
// source time stamp to a frame number or a sample position. Every stage asks it; none keeps time
// of its own.
#pragma once

#include <algorithm>

#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

// A gap longer than this (in frames) is taken for broken time stamps, not for missing pictures:
// it gets no repeats.
constexpr int64_t kMaxRepeatFrames = 1000;

class CTimeline {
  public:
    // `origin`: the source time in seconds that becomes frame 0 and sample 0.
    void SetOrigin(double origin) { m_origin = origin; }
    double Origin() const { return m_origin; }
    void SetVideoRate(AVRational rate) { m_rate = rate; }
    AVRational VideoRate() const { return m_rate; }
    // Seconds every audio sample is placed behind its source time (see the plan's audioDelay).
    void SetAudioDelay(double seconds) { m_audioDelay = seconds; }

    // Frame number at which a picture shown at source time `t` belongs (may be negative).
    int64_t FrameAt(double t) const;
    // Position, in samples at `sampleRate`, of source time `t` (may be negative), the audio
    // delay included.
    int64_t SampleAt(double t, int sampleRate) const;
    // Output time in seconds of frame `frame` and of sample `sample`.
    double FrameTime(int64_t frame) const;
    double SampleTime(int64_t sample, int sampleRate) const;

  private:
    double m_origin = 0;
    AVRational m_rate{25, 1};
    double m_audioDelay = 0;
};

// Frame numbers for successive pictures: each at the frame its time stamp asks for, but never
// on or before the frame of the picture before it, so no picture is lost; the frames skipped in
// between are repeats of the previous picture.
class CFrameSequencer {
  public:
    explicit CFrameSequencer(const CTimeline& timeline) : m_timeline(timeline) {}
    // Frame number of the next picture, shown at source time `t`.
    int64_t Next(double t);
    // Frames handed out so far, repeats included (the number the next picture gets at least).
    int64_t Count() const { return m_next; }
    // The next picture gets frame `frame` at least (a stage that takes over part way).
    void StartAt(int64_t frame) { m_next = std::max(m_next, frame); }

  private:
    const CTimeline& m_timeline;
    int64_t m_next = 0;
};

// Pictures onto a rate below their own (a 60 fps source written at 30 fps): each frame shows the
// picture nearest its time, the others are left out, so motion stays even (every second picture
// of a constant 60 fps, the nearest one of an irregular source). A picture half way between two
// frames fills the one its neighbour leaves free (a source that misses a picture); a frame no
// picture is within half a frame of stays free, a repeat, as with CFrameSequencer. A picture is
// placed once the next one shows that no nearer one competes for its frame, so one picture is
// held at a time.
class CFrameDecimator {
  public:
    struct Step {
        bool place = false;  // the picture held before is placed, at `frame`
        int64_t frame = 0;
        bool hold = false;  // the offered picture is held in its place; else it is left out
    };
    explicit CFrameDecimator(const CTimeline& timeline) : m_timeline(timeline) {}
    // Offers the next picture, shown at source time `t` (pictures in presentation order).
    Step Offer(double t);
    // At the end of the stream, source time `end` (where the last picture stops): the held
    // picture placed, on a frame within the stream's length in whole frames; left out when
    // none of those is free.
    Step Finish(double end);
    // Frames handed out so far, the held picture's included.
    int64_t Count() const { return m_next + (m_holding ? 1 : 0); }
    // Pictures left out so far.
    int64_t Dropped() const { return m_dropped; }

  private:
    const CTimeline& m_timeline;
    bool m_holding = false;
    int64_t m_frame = 0;    // of the held picture
    double m_at = 0;        // the held picture's time, in frames
    double m_distance = 0;  // of the held picture from its frame's time, in frames
    int64_t m_next = 0;     // the first frame still free
    int64_t m_dropped = 0;
};

// A constant rate at which the pictures shown at `times` (seconds, any order) each get a frame
// of their own within a sixth of a frame of their time: the lowest such rate (the fewest repeated
// frames) among `candidates` (frames per second; 0/0 entries are passed over) and one picture
// per shortest interval (rounded to a common rate when that close). Falls back to the first
// usable candidate when none fits (irregular times); {0, 1} when nothing is known.
AVRational ChooseConstantRate(std::vector<double> times, const std::vector<AVRational>& candidates);

// The rate of `rate` divided by the smallest whole number that brings it to `limit` or below
// (60 -> 30, 59.94 -> 29.97, 50 -> 25, 120 -> 30 for a limit of 30): dropping all but every
// n-th picture keeps motion even. `divisor` receives n (1: `rate` is within the limit).
AVRational RateWithin(AVRational rate, AVRational limit, int& divisor);

// True when at `rate` some picture of `times` is more than one frame after the one before it.
bool HasGaps(std::vector<double> times, AVRational rate);
