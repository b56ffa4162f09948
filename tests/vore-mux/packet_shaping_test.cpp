// Start-code H.264 (ITU-T H.264 Annex B: 00 00 01 or 00 00 00 01 before each NAL unit) turned
// into 4-byte big-endian length prefixes (ISO/IEC 14496-15), as "havc" hands frames over.
#include <gtest/gtest.h>

#include <vector>

#include "PacketShaping.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes LengthPrefixed(const Bytes& annexB) {
    return AnnexBToLengthPrefixed(annexB.data(), annexB.size());
}

TEST(AnnexBToLengthPrefixed, EachUnitGetsItsLength) {
    struct Case {
        const char* name;
        Bytes in;
        Bytes want;
    };
    const Case cases[] = {
        {"4-byte start code", {0, 0, 0, 1, 0x65, 0xAA, 0xBB}, {0, 0, 0, 3, 0x65, 0xAA, 0xBB}},
        {"3-byte start codes, two units",
         {0, 0, 1, 0x06, 0x05, 0, 0, 1, 0x41, 0x9A},
         {0, 0, 0, 2, 0x06, 0x05, 0, 0, 0, 2, 0x41, 0x9A}},
        // The zero byte in front of a 4-byte start code belongs to it, not to the unit before.
        {"mixed start codes",
         {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x65, 0x88},
         {0, 0, 0, 2, 0x09, 0xF0, 0, 0, 0, 2, 0x65, 0x88}},
        {"bytes before the first start code",
         {0xFF, 0x12, 0, 0, 1, 0x65, 1},
         {0, 0, 0, 2, 0x65, 1}},
        {"no start code", {0x65, 0x88, 0x84}, {}},
        {"empty units are dropped", {0, 0, 1, 0, 0, 1, 0x65, 7}, {0, 0, 0, 2, 0x65, 7}},
    };
    for (const Case& c : cases) EXPECT_EQ(LengthPrefixed(c.in), c.want) << c.name;
}

TEST(AnnexBToLengthPrefixed, LongUnitsGetAllFourLengthBytes) {
    Bytes in = {0, 0, 0, 1, 0x65};
    in.insert(in.end(), 70000, 0x5A);  // 70001-byte unit: 0x00011171
    const Bytes out = LengthPrefixed(in);
    ASSERT_EQ(out.size(), 4u + 70001u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), (Bytes{0x00, 0x01, 0x11, 0x71, 0x65}));
}

}  // namespace
