// The constant-rate timeline: AVI plays video frame k at k / rate, so the rate chosen for a
// source must give every picture a frame of its own near its time, and the frame numbers handed
// out must never lose a picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "Timeline.h"

namespace {

// Presentation times start + interval pattern, repeated until `count` pictures, each rounded to
// the millisecond as Matroska stores them.
std::vector<double> Times(double start, const std::vector<double>& pattern, int count,
                          bool milliseconds = true) {
    std::vector<double> t;
    double now = start;
    for (int i = 0; i < count; ++i) {
        t.push_back(milliseconds ? std::round(now * 1000) / 1000 : now);
        now += pattern[size_t(i) % pattern.size()];
    }
    return t;
}

struct RateCase {
    const char* name;
    std::vector<double> times;
    std::vector<AVRational> candidates;  // r_frame_rate, avg_frame_rate as a demuxer gives them
    AVRational want;
};

TEST(Timeline, ChoosesTheLowestRateThatGivesEveryPictureItsOwnFrame) {
    std::vector<double> dropped = Times(0, {0.04}, 50, false);
    dropped.erase(dropped.begin() + 12);  // one picture missing: its time stays free
    std::vector<double> bframes = Times(0.08, {0.04}, 24, false);
    std::swap(bframes[2], bframes[4]);  // decode order of a B-frame stream
    const RateCase cases[] = {
        {"25 fps", Times(0, {0.04}, 100), {{25, 1}, {25, 1}}, {25, 1}},
        // Two seconds at 30 fps fit 30000/1001 as well: the stream's own rate is kept.
        {"30 fps, short", Times(0, {1.0 / 30}, 60, false), {{30, 1}, {30, 1}}, {30, 1}},
        {"30 fps, short, 30000/1001 given beside it",
         Times(0, {1.0 / 30}, 60, false),
         {{30, 1}, {30000, 1001}},
         {30, 1}},
        {"30 fps, no rate given", Times(0, {1.0 / 30}, 60, false), {{0, 0}, {0, 0}}, {30, 1}},
        {"NTSC in milliseconds",
         Times(0, {1001.0 / 30000}, 300),
         {{30000, 1001}, {0, 0}},
         {30000, 1001}},
        // Frames 60 ms apart stored at a nominal 50 fps: one frame each at 50/3 fps, no repeats.
        {"60 ms apart, nominal 50", Times(0.005, {0.06}, 60), {{50, 1}, {50, 1}}, {50, 3}},
        // 40 and 80 ms alternately: 25 fps is the lowest at which no two share a frame.
        {"40/80 ms", Times(0.025, {0.04, 0.08}, 60), {{25, 1}, {50, 3}}, {25, 1}},
        // The average rate of a stream with a dropped frame is below the real one, and fails.
        {"one frame dropped", dropped, {{25, 1}, {1225, 50}}, {25, 1}},
        {"times out of order", bframes, {{25, 1}, {25, 1}}, {25, 1}},
        // Nothing fits irregular times: the first usable candidate.
        {"jitter", Times(0, {0.033, 0.041, 0.029, 0.037}, 80), {{0, 0}, {30, 1}}, {30, 1}},
        {"nothing known", {}, {{0, 0}, {0, 1}}, {0, 1}},
    };
    for (const RateCase& c : cases) {
        const AVRational got = ChooseConstantRate(c.times, c.candidates);
        EXPECT_EQ(av_cmp_q(got, c.want), 0) << c.name << ": " << got.num << "/" << got.den
                                            << ", not " << c.want.num << "/" << c.want.den;
    }
}

TEST(Timeline, GapsAreFramesWithoutAPictureOfTheirOwn) {
    std::vector<double> dropped = Times(0, {0.04}, 50, false);
    dropped.erase(dropped.begin() + 12);
    EXPECT_TRUE(HasGaps(dropped, {25, 1}));
    EXPECT_FALSE(HasGaps(Times(0, {0.04}, 50, false), {25, 1}));
    EXPECT_TRUE(HasGaps(Times(0.005, {0.06}, 60), {50, 1}));  // two repeats after each
    EXPECT_FALSE(HasGaps(Times(0.005, {0.06}, 60), {50, 3}));
}

TEST(Timeline, MapsSourceTimesToFramesAndSamplesFromTheFirstPicture) {
    CTimeline t;
    t.SetOrigin(0.5);
    t.SetVideoRate({25, 1});
    EXPECT_EQ(t.FrameAt(0.5), 0);
    EXPECT_EQ(t.FrameAt(0.5 + 0.04 * 7), 7);
    EXPECT_EQ(t.FrameAt(0.3), -5);
    EXPECT_EQ(t.SampleAt(1.5, 48000), 48000);
    EXPECT_EQ(t.SampleAt(0.0, 44100), -22050);
    EXPECT_DOUBLE_EQ(t.FrameTime(50), 2.0);
    EXPECT_DOUBLE_EQ(t.SampleTime(24000, 48000), 0.5);
    // The audio delay puts every sample later, the pictures where they were.
    t.SetAudioDelay(0.02);
    EXPECT_EQ(t.SampleAt(1.5, 48000), 48960);
    EXPECT_EQ(t.SampleAt(0.48, 48000), 0);
    EXPECT_EQ(t.FrameAt(0.5 + 0.04 * 7), 7);
}

TEST(Timeline, SequencerKeepsEveryPictureAndSkipsFramesForGaps) {
    CTimeline t;
    t.SetVideoRate({25, 1});
    CFrameSequencer s(t);
    // A gap of two frames, two pictures on one frame, a picture time a little early.
    const double times[] = {0.0, 0.04, 0.16, 0.16, 0.19, 0.24};
    const int64_t want[] = {0, 1, 4, 5, 6, 7};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(s.Next(times[i]), want[i]) << "picture " << i;
    EXPECT_EQ(s.Count(), 8);
}

// The frames a decimator gives the pictures at `times`, the last lasting until `end`: -1 for a
// picture left out.
std::vector<int64_t> Decimate(const CTimeline& t, const std::vector<double>& times, double end) {
    CFrameDecimator d(t);
    std::vector<int64_t> frames;
    size_t held = 0;
    auto apply = [&](const CFrameDecimator::Step& s, size_t picture) {
        if (s.place) frames[held] = s.frame;
        if (s.hold) held = picture;
    };
    for (size_t i = 0; i < times.size(); ++i) {
        frames.push_back(-1);
        apply(d.Offer(times[i]), i);
    }
    apply(d.Finish(end), times.size());
    return frames;
}

struct DecimateCase {
    const char* name;
    AVRational rate;  // the written rate
    std::vector<double> times;
    double end;
    std::vector<int64_t> want;
};

TEST(Timeline, DecimatorShowsThePictureNearestEachFrame) {
    const int64_t x = -1;
    const DecimateCase cases[] = {
        // Every second picture, from the first, each exactly on its frame; the last picture,
        // half a frame before the end, has no frame of its own.
        {"60 to 30 fps",
         {30, 1},
         Times(0, {1.0 / 60}, 8, false),
         8.0 / 60,
         {0, x, 1, x, 2, x, 3, x}},
        {"59.94 to 29.97 fps, in milliseconds",
         {30000, 1001},
         Times(0, {1001.0 / 60000}, 8),
         8 * 1001.0 / 60000,
         {0, x, 1, x, 2, x, 3, x}},
        // The stream lasts 2.25 frames, two when rounded: no third frame for the last picture.
        {"120 to 30 fps",
         {30, 1},
         Times(0, {1.0 / 120}, 9, false),
         9.0 / 120,
         {0, x, x, x, 1, x, x, x, x}},
        {"120 to 30 fps, to the end",
         {30, 1},
         Times(0, {1.0 / 120}, 9, false),
         12.0 / 120,
         {0, x, x, x, 1, x, x, x, 2}},
        // Times a few milliseconds off the grid: the nearer of two keeps the frame.
        {"jitter", {30, 1}, {0.0, 0.018, 0.031, 0.052, 0.066, 0.084}, 0.1, {0, x, 1, x, 2, x}},
        // A missing picture leaves its partner the frame; a longer gap leaves frames free, and
        // the last picture takes the last one that starts before the end.
        {"dropped pictures",
         {30, 1},
         {0.0, 1.0 / 60, 3.0 / 60, 4.0 / 60, 9.0 / 60},
         10.0 / 60,
         {0, 1, x, 2, 4}},
        // Half way between frames, a picture whose neighbour is missing fills the free frame,
        // whichever way its time rounds.
        {"60 to 30 fps, one in 7 missing",
         {30, 1},
         {0.0, 1.0 / 60, 2.0 / 60, 3.0 / 60, 5.0 / 60, 6.0 / 60, 7.0 / 60, 8.0 / 60},
         9.0 / 60,
         {0, x, 1, 2, x, 3, x, 4}},
        {"half way, rounding down", {30, 1}, {0.0, 2.5 / 30 - 1e-9, 3.0 / 30}, 4.0 / 30, {0, 2, 3}},
        {"half way, rounding up", {30, 1}, {0.0, 2.5 / 30 + 1e-9, 3.0 / 30}, 4.0 / 30, {0, 2, 3}},
        {"half way after a picture on its frame",
         {30, 1},
         {0.0, 2.0 / 30, 2.5 / 30 - 1e-9},
         4.0 / 30,
         {0, 2, 3}},
        {"same time twice", {30, 1}, {0.0, 0.0, 1.0 / 30}, 2.0 / 30, {0, x, 1}},
        {"one picture", {30, 1}, {0.5}, 0.51, {0}},
    };
    for (const DecimateCase& c : cases) {
        CTimeline t;
        t.SetOrigin(c.times.front());
        t.SetVideoRate(c.rate);
        EXPECT_EQ(Decimate(t, c.times, c.end), c.want) << c.name;
    }
}

// 59.94 fps sources with pictures missing here and there (each one in eight, and runs of up to
// four), times rounded to the millisecond or exact, written at 29.97 fps: every picture placed
// lies within half a frame of its frame (and the millisecond of its time stamp), frames rise
// with the pictures, and a frame that some picture lies clearly nearer than half a frame to
// shows a picture rather than a repeat. A fixed seed, so a failure repeats.
TEST(Timeline, DecimatorPlacesEveryPictureWithinHalfAFrameOfRandomSequences) {
    const AVRational source{60000, 1001}, written{30000, 1001};
    const double interval = 1 / av_q2d(source), rate = av_q2d(written);
    // Half a frame, and what a time stamp rounded to the millisecond may add.
    const double bound = 0.5 + 0.0005 * rate + 1e-6;
    std::mt19937 random(20250102);
    double worst = 0;
    for (int sequence = 0; sequence < 2000; ++sequence) {
        const bool milliseconds = sequence % 2 == 0;
        const int count = 20 + int(random() % 100);
        std::vector<double> times;
        for (int k = 0; k < count; ++k) {
            if (k > 0 && random() % 8 == 0) {
                k += int(random() % 4);  // a run of one to four pictures missing
                continue;
            }
            const double t = 0.5 + k * interval;
            times.push_back(milliseconds ? std::round(t * 1000) / 1000 : t);
        }
        const double end = 0.5 + count * interval;
        CTimeline t;
        t.SetOrigin(times.front());
        t.SetVideoRate(written);
        const std::vector<int64_t> frames = Decimate(t, times, end);
        const std::string which = "sequence " + std::to_string(sequence);
        int64_t last = -1;
        std::vector<bool> shown(size_t(t.FrameAt(end)), false);
        for (size_t i = 0; i < times.size(); ++i) {
            if (frames[i] < 0) continue;
            const double at = (times[i] - t.Origin()) * rate;
            ASSERT_GT(frames[i], last) << which << ", picture " << i;
            last = frames[i];
            ASSERT_LT(frames[i], t.FrameAt(end)) << which << ": past the stream's length";
            shown[size_t(frames[i])] = true;
            // A picture whose own frame lies past the stream's length in whole frames takes the
            // last frame within it.
            if (std::llround(at) >= t.FrameAt(end)) continue;
            const double distance = std::fabs(double(frames[i]) - at);
            worst = std::max(worst, distance);
            ASSERT_LE(distance, bound) << which << ", picture " << i << " at frame " << at
                                       << " placed on frame " << frames[i];
        }
        for (size_t i = 0; i < times.size(); ++i) {
            const double at = (times[i] - t.Origin()) * rate;
            const int64_t nearest = std::llround(at);
            if (std::fabs(at - double(nearest)) > 0.45) continue;
            if (nearest + 1 >= t.FrameAt(end)) continue;  // the end decides the last frames
            ASSERT_TRUE(shown[size_t(nearest)])
                << which << ": frame " << nearest << " repeats though picture " << i << " lies at "
                << at;
        }
    }
    EXPECT_LE(worst, bound);
}

TEST(Timeline, DecimatorCountsFramesAndPicturesLeftOut) {
    CTimeline t;
    t.SetVideoRate({25, 1});
    CFrameDecimator d(t);
    for (int i = 0; i < 10; ++i) d.Offer(i * 0.02);
    EXPECT_EQ(d.Count(), 6);  // the last picture held on frame 5
    EXPECT_EQ(d.Dropped(), 4);
    EXPECT_FALSE(d.Finish(0.2).place);  // frame 5 starts at the end
    EXPECT_EQ(d.Count(), 5);
    EXPECT_EQ(d.Dropped(), 5);
    EXPECT_FALSE(d.Finish(0.2).place);
}

TEST(Timeline, RateWithinALimitIsTheRateDividedByAWholeNumber) {
    struct {
        AVRational rate, limit, want;
        int divisor;
    } cases[] = {
        {{60, 1}, {30, 1}, {30, 1}, 2},  {{60000, 1001}, {30, 1}, {30000, 1001}, 2},
        {{50, 1}, {30, 1}, {25, 1}, 2},  {{120, 1}, {30, 1}, {30, 1}, 4},
        {{100, 1}, {30, 1}, {25, 1}, 4}, {{48, 1}, {30, 1}, {24, 1}, 2},
        {{30, 1}, {30, 1}, {30, 1}, 1},  {{30000, 1001}, {30, 1}, {30000, 1001}, 1},
        {{25, 1}, {30, 1}, {25, 1}, 1},  {{0, 1}, {30, 1}, {0, 1}, 1},
    };
    for (const auto& c : cases) {
        int divisor = 0;
        const AVRational got = RateWithin(c.rate, c.limit, divisor);
        EXPECT_EQ(av_cmp_q(got, c.want), 0)
            << c.rate.num << "/" << c.rate.den << ": " << got.num << "/" << got.den;
        EXPECT_EQ(divisor, c.divisor) << c.rate.num << "/" << c.rate.den;
    }
}

}  // namespace
