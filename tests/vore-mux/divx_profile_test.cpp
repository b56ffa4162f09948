// The DivX Home Theater profile's video buffer: pictures one every 1/rate s through a 384 KiB
// buffer filled at 4854 kbit/s from full.
#include <gtest/gtest.h>

#include <vector>

#include "DivxProfile.h"

namespace {

// Expands (count, bytes) runs into one size per picture: {{1, 300000}, {49, 1000}, {1, 300000}}
// gives 51 entries. Counts must not be negative, as the cast to size_t would make them huge.
std::vector<int64_t> Pictures(std::initializer_list<std::pair<int, int64_t>> runs) {
    std::vector<int64_t> out;
    for (const auto& run : runs) out.insert(out.end(), size_t(run.first), run.second);
    return out;
}

TEST(DivxProfile, BufferHoldsPicturesWithinThePeak) {
    const int64_t buffer = kDivxBuffer / 8;                // 393216 bytes
    const int64_t perPicture = kDivxPeakBitRate / 8 / 25;  // 24270 bytes at 25 fps
    struct Case {
        const char* what;
        std::vector<int64_t> pictures;
        AVRational rate;
        bool holds;
    };
    const Case cases[] = {
        {"no pictures", {}, {25, 1}, true},
        {"4 Mbit/s steady for 10 s", Pictures({{250, 20000}}), {25, 1}, true},
        {"the peak rate itself for 10 s", Pictures({{250, perPicture}}), {25, 1}, true},
        {"5 Mbit/s steady: dry within 40 s", Pictures({{1000, 25000}}), {25, 1}, false},
        {"a first picture the size of the buffer",
         Pictures({{1, buffer}, {10, 1000}}),
         {25, 1},
         true},
        {"a first picture one byte larger", Pictures({{1, buffer + 1}}), {25, 1}, false},
        {"two 300 KB key pictures in a row", Pictures({{2, 300000}}), {25, 1}, false},
        {"two 300 KB key pictures 2 s apart",
         Pictures({{1, 300000}, {49, 1000}, {1, 300000}}),
         {25, 1},
         true},
        {"two 300 KB key pictures 0.2 s apart",
         Pictures({{1, 300000}, {4, 1000}, {1, 300000}}),
         {25, 1},
         false},
        // A quiet stretch refills the buffer up to its size and no further: a player's buffer
        // holds 384 KiB however long the pictures before were small.
        {"a picture the size of the buffer after 10 quiet seconds",
         Pictures({{250, 1000}, {1, buffer}}),
         {25, 1},
         true},
        {"one byte larger after 10 quiet seconds",
         Pictures({{250, 1000}, {1, buffer + 1}}),
         {25, 1},
         false},
        {"a 605 KB picture after 10 quiet seconds",
         Pictures({{250, 1000}, {1, 605000}}),
         {25, 1},
         false},
        {"pictures of the peak rate at 25 fps, at 50 fps",
         Pictures({{100, perPicture}}),
         {50, 1},
         false},
        {"no rate", Pictures({{1, 1000}}), {0, 1}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DivxBufferHolds(c.pictures, c.rate), c.holds) << c.what;
    }
}

// The profile's video at its edges: 720 x 576 up to 25 fps, 720 x 480 above it up to 30 fps,
// at most 4854 kbit/s. PAL (720 x 576 at 25 fps) and NTSC (720 x 480 at 30000/1001 and at
// 30 fps) DVD video lies within it, a line, a column or a frame rate more does not.
TEST(DivxProfile, VideoWithinTheProfilesSizeRateAndBitRate) {
    struct Case {
        int width, height;
        AVRational rate;
        int64_t bitRate;
        bool takes;
    };
    const Case cases[] = {
        {720, 576, {25, 1}, 4000000, true},
        {721, 576, {25, 1}, 4000000, false},
        {720, 577, {25, 1}, 4000000, false},
        {720, 576, {30000, 1001}, 4000000, false},
        {720, 480, {30000, 1001}, 4000000, true},
        {720, 480, {30, 1}, 4000000, true},
        {720, 481, {30, 1}, 4000000, false},
        {720, 480, {30001, 1000}, 4000000, false},
        {352, 288, {24000, 1001}, kDivxPeakBitRate, true},
        {352, 288, {24000, 1001}, kDivxPeakBitRate + 1, false},
        {352, 288, {24000, 1001}, 0, false},  // a bit rate not known
        {352, 288, {0, 1}, 4000000, false},   // nor a rate
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DivxTakesVideo(c.width, c.height, c.rate, c.bitRate), c.takes)
            << c.width << " x " << c.height << " at " << c.rate.num << "/" << c.rate.den << " fps, "
            << c.bitRate << " bit/s";
    }
}

}  // namespace
