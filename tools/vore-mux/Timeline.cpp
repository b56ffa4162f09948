#include "Timeline.h"

#include <algorithm>
#include <cmath>

namespace {

// Above this the shortest interval is taken for a time stamp glitch, not for the frame rate.
constexpr double kMaxRate = 240.0;
// How far (in frames) an interval may be from a whole number of frames.
constexpr double kFitTolerance = 1.0 / 6;

bool Usable(AVRational r) { return r.num > 0 && r.den > 0 && av_q2d(r) <= kMaxRate; }

bool Fits(const std::vector<double>& intervals, double rate) {
    for (double d : intervals) {
        const double frames = d * rate;
        if (frames < 1 - kFitTolerance || std::fabs(frames - std::round(frames)) > kFitTolerance)
            return false;
    }
    return true;
}

}  // namespace

int64_t CTimeline::FrameAt(double t) const { return std::llround((t - m_origin) * av_q2d(m_rate)); }

int64_t CTimeline::SampleAt(double t, int sampleRate) const {
    return std::llround((t - m_origin) * sampleRate);
}

double CTimeline::FrameTime(int64_t frame) const { return double(frame) / av_q2d(m_rate); }

double CTimeline::SampleTime(int64_t sample, int sampleRate) const {
    return sampleRate > 0 ? double(sample) / sampleRate : 0;
}

int64_t CFrameSequencer::Next(double t) {
    const int64_t wanted = m_timeline.FrameAt(t);
    const int64_t frame = std::max(wanted, m_next);
    m_next = frame + 1;
    return frame;
}

AVRational ChooseConstantRate(std::vector<double> times,
                              const std::vector<AVRational>& candidates) {
    std::sort(times.begin(), times.end());
    std::vector<double> intervals;
    double shortest = 0;
    for (size_t i = 1; i < times.size(); ++i) {
        const double d = times[i] - times[i - 1];
        if (d <= 1e-4) continue;  // the same picture twice, or rounding of the time base
        intervals.push_back(d);
        if (shortest == 0 || d < shortest) shortest = d;
    }
    const AVRational* fallback = nullptr;
    for (const AVRational& r : candidates) {
        if (!Usable(r)) continue;
        if (!fallback) fallback = &r;
        if (Fits(intervals, av_q2d(r))) return r;
    }
    if (shortest > 0 && 1 / shortest <= kMaxRate) {
        const AVRational r = av_d2q(1 / shortest, 1001000);
        if (Usable(r) && Fits(intervals, av_q2d(r))) return r;
    }
    if (fallback) return *fallback;
    if (shortest > 0 && 1 / shortest <= kMaxRate) return av_d2q(1 / shortest, 1001000);
    return AVRational{0, 1};
}
