// The interleaving stage: items of several streams come out in the order of their output time
// whatever order the stages hand them over in, a lone stream is never held, and a stream that
// stops (a track that ends early) holds the others only up to the limits.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Interleaver.h"

namespace {

using Out = std::vector<std::pair<size_t, double>>;  // (stream, time) as released

CInterleaver Recording(size_t streams, Out& out) {
    return CInterleaver(streams, [&out](size_t stream, CInterleaver::Item& it) {
        out.emplace_back(stream, it.time);
    });
}

void Push(CInterleaver& in, size_t stream, double time, int bytes = 4) {
    const std::vector<uint8_t> data(size_t(bytes), 0);
    in.Push(stream, time, data.data(), bytes, false, {1, bytes});
}

TEST(Interleaver, ReleasesEveryStreamInTimeOrderVideoFirstAtEqualTimes) {
    // Video (0) at 25 fps, three audio tracks with their own packet durations, one of them
    // arriving late in one burst (a copy stage's silence in front of a late track).
    Out out;
    CInterleaver in = Recording(4, out);
    for (int k = 0; k < 10; ++k) {
        Push(in, 0, k * 0.04);
        Push(in, 1, k * 0.032);
        Push(in, 2, k * 0.026);
    }
    for (int k = 0; k < 14; ++k) Push(in, 3, k * 0.024);
    in.Finish();
    ASSERT_EQ(out.size(), 44u);
    for (size_t i = 1; i < out.size(); ++i) {
        const auto& [s0, t0] = out[i - 1];
        const auto& [s1, t1] = out[i];
        EXPECT_TRUE(t0 < t1 || (t0 == t1 && s0 < s1))
            << "item " << i << ": stream " << s1 << " at " << t1 << " after stream " << s0 << " at "
            << t0;
    }
    // Nothing went before the late track brought its first item: that one is at time 0 too.
    EXPECT_EQ(out[0], std::make_pair(size_t(0), 0.0));
    EXPECT_EQ(out[3], std::make_pair(size_t(3), 0.0));
    EXPECT_DOUBLE_EQ(in.Written(), 0.36);
}

TEST(Interleaver, OneStreamIsHandedOnAtOnce) {
    Out out;
    CInterleaver in = Recording(1, out);
    Push(in, 0, 0.5);
    Push(in, 0, 0.1);  // out of order: passed on as it comes
    EXPECT_EQ(out, (Out{{0, 0.5}, {0, 0.1}}));
}

TEST(Interleaver, AStreamThatStopsHoldsTheOthersOnlyUpToTheLimits) {
    // Held in all at the end, by the limit that applies: each stream up to the item limit
    // (one of them just under), or the byte limit in all (the item that crosses it goes).
    struct Case {
        const char* what;
        int bytes;  // per item
        size_t heldLow, heldHigh;
    } cases[] = {
        {"items", 4, 2 * kMaxHeldItems - 2, 2 * kMaxHeldItems},
        {"bytes", 1 << 20, (kMaxHeldBytes >> 20) - 1, kMaxHeldBytes >> 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Out out;
        CInterleaver in = Recording(3, out);
        Push(in, 2, 0.0);  // a track with one packet, then nothing
        const size_t pushed = c.heldHigh + 50;
        for (size_t k = 0; k < pushed; ++k) {
            Push(in, 0, k * 0.04, c.bytes);
            Push(in, 1, k * 0.04, c.bytes);
        }
        const size_t held = 2 * pushed + 1 - out.size();
        EXPECT_GE(held, c.heldLow);
        EXPECT_LE(held, c.heldHigh);
        for (size_t i = 1; i < out.size(); ++i) EXPECT_LE(out[i - 1].second, out[i].second);
        in.Finish();
        EXPECT_EQ(out.size(), 2 * pushed + 1);
    }
}

}  // namespace
