// Where an encode in pieces is cut: at the source's key pictures, long spans between them in
// pieces that fall in length by equal steps (encoded as their group decodes) or equal pieces but
// for a shorter last one (encoded whole), a source without key pictures near in pieces of the
// longest length, and every picture released once, in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Pieces.h"

namespace {

constexpr AVRational k25{25, 1};  // key pictures 50 frames apart at least, pieces of 75 at most

struct Source {
    std::vector<int64_t> frames;  // the pictures' frames, in order
    std::vector<int64_t> keys;    // those that are source key pictures
    int64_t end;                  // the frame the timeline ends on
};

Source Every(int64_t step, int64_t end, std::vector<int64_t> keys) {
    Source s{{}, std::move(keys), end};
    for (int64_t f = 0; f < end; f += step) s.frames.push_back(f);
    return s;
}

// The frames that start pieces; fails the test when a picture is released twice, out of order
// or not at all.
using Shape = CPieceCutter::Shape;
std::vector<int64_t> Starts(const Source& s, Shape shape, int64_t window = 300) {
    CPieceCutter cutter(k25, window, shape);
    std::vector<bool> released;
    std::vector<int64_t> starts;
    size_t next = 0;  // the next picture to come out
    auto take = [&] {
        for (const bool start : released) {
            EXPECT_LT(next, s.frames.size()) << "more pictures released than offered";
            if (next >= s.frames.size()) break;
            if (start) starts.push_back(s.frames[next]);
            ++next;
        }
        released.clear();
    };
    size_t k = 0;
    for (const int64_t f : s.frames) {
        while (k < s.keys.size() && s.keys[k] < f) ++k;
        cutter.Offer(f, k < s.keys.size() && s.keys[k] == f, released);
        take();
    }
    cutter.Finish(s.end, released);
    take();
    EXPECT_EQ(next, s.frames.size()) << "pictures held back at the end";
    return starts;
}

TEST(PieceCutter, CutsAtKeysAndFarKeysApartInPiecesOfTheirShape) {
    const struct {
        const char* what;
        Source source;
        std::vector<int64_t> falling;      // the starts of pieces encoded as their group decodes
        std::vector<int64_t> evenButLast;  // of pieces encoded whole
    } cases[] = {
        {"a key every second: every second key starts a piece",
         Every(1, 250, {0, 25, 50, 75, 100, 125, 150, 175, 200, 225}),
         {0, 50, 100, 150, 200},
         {0, 50, 100, 150, 200}},
        {"a key exactly the shortest length after the start counts",
         Every(1, 120, {0, 50, 70}),
         {0, 50},
         {0, 50}},
        {"keys 8.3 s apart (x264's default): five pieces falling, 2.8, 2.2, 1.6, 1.1 and 0.6 s, "
         "four even, 2.2, 2.2, 2.3 and (the last) 1.6 s",
         Every(1, 250, {0, 208}),
         {0, 69, 125, 166, 194, 208},
         {0, 56, 112, 169, 208}},
        {"a key too near the start starts nothing; the span to the next is cut in three",
         Every(1, 200, {0, 30, 150}),
         {0, 75, 125, 150},
         {0, 56, 111, 150}},
        {"the last span, from the last key to the end, so too",
         Every(1, 330, {0, 50}),
         {0, 50, 120, 180, 230, 270, 300, 320},
         {0, 50, 110, 169, 229, 288}},
        {"a boundary between two pictures' frames goes to the next picture",
         Every(7, 200, {0, 119}),
         {0, 63, 105, 119, 175},
         {0, 70, 119, 168}},
        {"no key picture near: pieces of the longest length, then the rest",
         Every(1, 750, {0}),
         {0, 75, 150, 225, 300, 375, 450, 525, 589, 643, 686, 718, 739},
         {0, 75, 150, 225, 300, 375, 450, 514, 578, 641, 705}},
        {"one picture", Every(1, 1, {0}), {0}, {0}},
        {"no key at all, even the first: it starts the first piece; just over the longest "
         "length, two pieces, the second half (falling) or seven tenths of the first",
         Every(1, 90, {}),
         {0, 60},
         {0, 53}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Starts(c.source, Shape::Falling), c.falling) << c.what << " (falling)";
        EXPECT_EQ(Starts(c.source, Shape::EvenButLast), c.evenButLast) << c.what << " (even)";
    }
}

TEST(PieceCutter, LooksAheadNoFurtherThanItsWindow) {
    // Key pictures 8.3 s apart beyond a window of 6 s: a piece of 3 s, then the 5.3 s to the
    // key in three.
    EXPECT_EQ(Starts(Every(1, 300, {0, 208}), Shape::Falling, 150),
              (std::vector<int64_t>{0, 75, 142, 186, 208, 269}));
    EXPECT_EQ(Starts(Every(1, 300, {0, 208}), Shape::EvenButLast, 150),
              (std::vector<int64_t>{0, 75, 124, 174, 208, 262}));
    // Three pieces' length for small pictures, less for large ones, never under one piece.
    EXPECT_EQ(CPieceCutter::Window(k25, 1000), 225);
    EXPECT_EQ(CPieceCutter::Window(k25, size_t(8) << 20), 128);
    EXPECT_EQ(CPieceCutter::Window(k25, size_t(100) << 20), 76);
}

}  // namespace
