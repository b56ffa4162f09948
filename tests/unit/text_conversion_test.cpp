// UTF-8 -> UTF-32 (FourCC log text) and UTF-32 -> UTF-8 (paths handed to the C library).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Interface/Type/MetaDataInfo.h"
#include "strconv.h"
#include "utf.h"

namespace {

// Runs the text conversions in both directions from tables of cases, each row an input with the
// result and output it must give. The UTF-8 cases convert into a bounded target and look at the
// unit behind its end; the wide cases fill the buffer with 'X' first, so bytes the conversion
// leaves alone show up. Between them FourCCText sends packed FourCC values through FourCCToText,
// where an illegal byte ends the text early. The wide inputs hold values above 0xFFFF in one unit,
// so they need a 32-bit wchar_t.
struct Utf8Case {
    const char* name;
    std::vector<uint8_t> input;
    ConversionFlags flags;
    size_t targetUnits;
    ConversionResult result;
    std::vector<uint32_t> stored;  // units before the first zero
};

class Utf8ToUtf32 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8ToUtf32, StoresAndReports) {
    const Utf8Case& c = GetParam();
    std::vector<uint32_t> target(c.targetUnits + 1, 0);  // +1: a guard unit that must stay 0
    const ConversionResult r =
        ConvertUTF8toUTF32(c.input.data(), c.input.data() + c.input.size(), target.data(),
                           target.data() + c.targetUnits, c.flags);
    EXPECT_EQ(r, c.result);
    std::vector<uint32_t> stored;
    // Reads up to the first zero, so a converted terminator does not show: fourcc_with_zero feeds
    // five bytes and expects four units. In a full target the guard unit ends the text.
    for (uint32_t u : target) {
        if (u == 0) break;
        stored.push_back(u);
    }
    // Compared after a failure too: what was decoded before the bad or cut sequence stays in the
    // target, as the 'a' of truncated_euro does.
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(target.back(), 0u) << "wrote past the target end";
}

// A sequence cut short by the end of the input is sourceExhausted, even for the lead byte FC; the
// complete five-byte form is sourceIllegal. The flags decide about ED A0 80, a surrogate: strict
// refuses it, lenient stores FFFD and goes on.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8ToUtf32,
    ::testing::Values(
        Utf8Case{"fourcc_with_zero",
                 {'A', 'V', 'I', ' ', 0},
                 strictConversion,
                 8,
                 conversionOK,
                 {'A', 'V', 'I', ' '}},
        Utf8Case{"overlong_two", {0xC0, 0x80}, strictConversion, 8, sourceIllegal, {}},
        Utf8Case{"overlong_three", {0xE0, 0x9F, 0xBF}, strictConversion, 8, sourceIllegal, {}},
        Utf8Case{"above_max", {0xF4, 0x90, 0x80, 0x80}, strictConversion, 8, sourceIllegal, {}},
        Utf8Case{"bad_trail", {0xF4, 0x41, 0x80, 0x80}, strictConversion, 8, sourceIllegal, {}},
        Utf8Case{"lone_continuation", {0x80}, strictConversion, 8, sourceIllegal, {}},
        Utf8Case{"lead_f5", {0xF5, 0x80, 0x80, 0x80}, strictConversion, 8, sourceIllegal, {}},
        Utf8Case{"truncated_euro", {'a', 0xE2, 0x82}, strictConversion, 8, sourceExhausted, {'a'}},
        Utf8Case{"lone_fc_at_end", {0xFC}, strictConversion, 8, sourceExhausted, {}},
        Utf8Case{"five_byte_form",
                 {0xF8, 0x88, 0x80, 0x80, 0x80},
                 strictConversion,
                 8,
                 sourceIllegal,
                 {}},
        Utf8Case{"surrogate_strict", {0xED, 0xA0, 0x80}, strictConversion, 8, sourceIllegal, {}},
        Utf8Case{"surrogate_lenient",
                 {0xED, 0xA0, 0x80, 'x'},
                 lenientConversion,
                 8,
                 conversionOK,
                 {0xFFFD, 'x'}},
        Utf8Case{"target_full", {'a', 'b', 'c'}, strictConversion, 2, targetExhausted, {'a', 'b'}},
        Utf8Case{
            "four_byte", {0xF0, 0x9F, 0x98, 0x80}, strictConversion, 8, conversionOK, {0x1F600}}),
    [](const ::testing::TestParamInfo<Utf8Case>& info) { return std::string(info.param.name); });

TEST(FourCCText, StopsAtFirstZeroAndDecodesLeniently) {
    struct {
        uint32_t fourcc;
        std::wstring text;
    } cases[] = {
        {MakeFourCCValue('A', 'V', 'I', 'X'), L"AVIX"},
        {0, L""},
        {MakeFourCCValue(0, 'A', 'B', 'C'), L""},
        {MakeFourCCValue('G', 0xFF, 'V', 'I'), L"G"},  // FF is illegal UTF-8: conversion stops
        {MakeFourCCValue('a', 'b', 0, 'c'), L"ab"},
        {MakeFourCCValue(0xC3, 0xA9, 'x', 0), L"\u00e9x"},
    };
    for (const auto& c : cases) {
        wchar_t text[kFourCCTextUnits];
        FourCCToText(c.fourcc, text);
        EXPECT_EQ(std::wstring(text), c.text) << std::hex << c.fourcc;
        // The last unit must be zero even behind four characters, so the text is terminated for
        // each value.
        EXPECT_EQ(text[kFourCCTextUnits - 1], 0);
    }
}

struct WideCase {
    const char* name;
    std::wstring input;
    std::string output;
    bool truncated;
};

class WideToUtf8 : public ::testing::TestWithParam<WideCase> {};

TEST_P(WideToUtf8, Encodes) {
    const WideCase& c = GetParam();
    char buffer[kUtf8PathBufferSize];
    std::memset(buffer, 'X', sizeof buffer);  // the conversion must zero-fill
    // Starts as the opposite of the expected value, so the case fails unless the conversion writes
    // the flag.
    bool truncated = !c.truncated;
    const char* out = ConvertWideToUTF8(c.input.c_str(), buffer, &truncated);
    EXPECT_EQ(out, buffer);
    EXPECT_EQ(std::string(out), c.output);
    EXPECT_EQ(truncated, c.truncated);
    // Covers the terminator and the whole rest of the buffer, not just the first zero.
    for (size_t i = c.output.size(); i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 0) << i;
}

// The length cases sit at the edge: 2047 bytes and the NUL fit, a 2048th byte is cut. Behind 2046
// letters the two bytes of U+00E9 would need 2048, so the character is dropped whole instead of
// leaving half a sequence.
INSTANTIATE_TEST_SUITE_P(
    Cases, WideToUtf8,
    ::testing::Values(
        WideCase{"e_acute", L"\u00e9", "\xC3\xA9", false},
        WideCase{"euro", L"\u20ac", "\xE2\x82\xAC", false},
        WideCase{"emoji", L"\U0001F600", "\xF0\x9F\x98\x80", false},
        WideCase{"above_unicode", std::wstring(1, wchar_t(0x110000)), "\xEF\xBF\xBD", false},
        WideCase{"surrogate", std::wstring(1, wchar_t(0xD800)), "\xED\xA0\x80", false},
        WideCase{"ascii_2047", std::wstring(2047, L'a'), std::string(2047, 'a'), false},
        WideCase{"ascii_2046_then_e_acute", std::wstring(2046, L'a') + L"\u00e9",
                 std::string(2046, 'a'), true},
        WideCase{"ascii_2048", std::wstring(2048, L'a'), std::string(2047, 'a'), true}),
    [](const ::testing::TestParamInfo<WideCase>& info) { return std::string(info.param.name); });

TEST(WideToUtf8Null, GivesEmptyString) {
    char buffer[kUtf8PathBufferSize];
    std::memset(buffer, 'X', sizeof buffer);
    // Starts true, so the null path has to clear it.
    bool truncated = true;
    EXPECT_STREQ(ConvertWideToUTF8(nullptr, buffer, &truncated), "");
    EXPECT_FALSE(truncated);
    EXPECT_EQ(buffer[1], 0);
}

}  // namespace
