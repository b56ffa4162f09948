#include "Timeline.h"

#include <algorithm>
#include <cmath>

namespace {

// Above this the shortest interval is taken for a time stamp glitch, not for the frame rate.
constexpr double kMaxRate = 240.0;
// How far (in frames) an interval may be from a whole number of frames.
constexpr double kFitTolerance = 1.0 / 6;

bool Usable(AVRational r) { return r.num > 0 && r.den > 0 && av_q2d(r) <= kMaxRate; }

// Every picture within a fraction of a frame of a whole frame number counted from the first,
// and no two on the same frame.
bool Fits(const std::vector<double>& sorted, double rate) {
    int64_t last = -1;
    for (double t : sorted) {
        const double frames = (t - sorted.front()) * rate;
        const int64_t frame = std::llround(frames);
        if (std::fabs(frames - double(frame)) > kFitTolerance || frame <= last) return false;
        last = frame;
    }
    return true;
}

// The common rates a rate read off one interval is rounded to when it is that close.
AVRational Snap(double rate) {
    static const AVRational common[] = {{24000, 1001}, {24, 1},  {25, 1}, {30000, 1001},
                                        {30, 1},       {48, 1},  {50, 1}, {60000, 1001},
                                        {60, 1},       {100, 1}, {120, 1}};
    const AVRational* nearest = nullptr;
    for (const AVRational& r : common)
        if (!nearest || std::fabs(av_q2d(r) - rate) < std::fabs(av_q2d(*nearest) - rate))
            nearest = &r;
    if (std::fabs(av_q2d(*nearest) / rate - 1) < 0.0005) return *nearest;
    return av_d2q(rate, 1001000);
}

// Pictures (sorted) without time stamps repeated or too close to tell apart.
std::vector<double> Distinct(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    std::vector<double> out;
    for (double t : times)
        if (out.empty() || t - out.back() > 1e-4) out.push_back(t);
    return out;
}

}  // namespace

int64_t CTimeline::FrameAt(double t) const { return std::llround((t - m_origin) * av_q2d(m_rate)); }

int64_t CTimeline::SampleAt(double t, int sampleRate) const {
    return std::llround((t - m_origin + m_audioDelay) * sampleRate);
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

namespace {

// A picture half a frame from two frames may take either (times are never exact to the bit).
constexpr double kHalfFrame = 0.5 + 1e-6;

}  // namespace

CFrameDecimator::Step CFrameDecimator::Offer(double t) {
    const double at = (t - m_timeline.Origin()) * av_q2d(m_timeline.VideoRate());
    int64_t frame = std::max<int64_t>(std::llround(at), m_next);
    Step step;
    step.hold = true;
    if (m_holding && frame <= m_frame) {
        // Both want the held picture's frame: the nearer one keeps it (the earlier on a tie),
        // the other takes the frame beside it where it lies half way and that frame is free.
        const double distance = std::fabs(at - double(m_frame));
        if (distance < m_distance) {
            if (m_frame - 1 >= m_next && std::fabs(m_at - double(m_frame - 1)) <= kHalfFrame) {
                step.place = true;
                step.frame = m_frame - 1;
                m_next = m_frame;
            } else {
                ++m_dropped;
            }
            m_at = at;
            m_distance = distance;
            return step;
        }
        if (std::fabs(at - double(m_frame + 1)) > kHalfFrame) {
            ++m_dropped;
            step.hold = false;
            return step;
        }
        frame = m_frame + 1;
    }
    if (m_holding) {
        step.place = true;
        step.frame = m_frame;
        m_next = m_frame + 1;
        frame = std::max(frame, m_next);
    }
    m_holding = true;
    m_frame = frame;
    m_at = at;
    m_distance = std::fabs(at - double(frame));
    return step;
}

CFrameDecimator::Step CFrameDecimator::Finish(double end) {
    Step step;
    if (!m_holding) return step;
    m_holding = false;
    // The last frame that starts before the end, if the held picture's own frame does not.
    const int64_t last = m_timeline.FrameAt(end) - 1;
    if (m_frame > last && m_next > last && m_next > 0) {
        ++m_dropped;
        return step;
    }
    step.place = true;
    step.frame = std::max(m_next, std::min(m_frame, last));
    m_next = step.frame + 1;
    return step;
}

AVRational RateWithin(AVRational rate, AVRational limit, int& divisor) {
    divisor = 1;
    if (rate.num <= 0 || rate.den <= 0 || limit.num <= 0 || limit.den <= 0) return rate;
    while (av_cmp_q(av_div_q(rate, AVRational{divisor, 1}), limit) > 0) ++divisor;
    return av_div_q(rate, AVRational{divisor, 1});
}

AVRational ChooseConstantRate(std::vector<double> times,
                              const std::vector<AVRational>& candidates) {
    const std::vector<double> sorted = Distinct(std::move(times));
    double shortest = 0;
    for (size_t i = 1; i < sorted.size(); ++i)
        if (shortest == 0 || sorted[i] - sorted[i - 1] < shortest)
            shortest = sorted[i] - sorted[i - 1];
    std::vector<AVRational> all = candidates;
    if (shortest > 0 && 1 / shortest <= kMaxRate) all.push_back(Snap(1 / shortest));
    // The lowest rate that fits: the fewest repeated frames. Rates within 0.2 % of each other
    // (30 and 30000/1001 over a short clip) count as one, the stream's own coming first.
    const AVRational* best = nullptr;
    const AVRational* fallback = nullptr;
    for (const AVRational& r : all) {
        if (!Usable(r)) continue;
        if (!fallback) fallback = &r;
        if (Fits(sorted, av_q2d(r)) && (!best || av_q2d(r) < av_q2d(*best) * (1 - 0.002)))
            best = &r;
    }
    if (best) return *best;
    if (fallback) return *fallback;
    return AVRational{0, 1};
}

bool HasGaps(std::vector<double> times, AVRational rate) {
    const std::vector<double> sorted = Distinct(std::move(times));
    const double r = av_q2d(rate);
    for (size_t i = 1; i < sorted.size(); ++i)
        if (std::llround((sorted[i] - sorted.front()) * r) -
                std::llround((sorted[i - 1] - sorted.front()) * r) >
            1)
            return true;
    return false;
}
