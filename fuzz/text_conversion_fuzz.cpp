// The text conversions on arbitrary input: UTF-8 to UTF-32 (both flags, any target size),
// wide to UTF-8 (the 2047-byte path limit), FourCC text; and the round trips where they are
// defined: well-formed UTF-8 without zero bytes comes back byte for byte through
// UTF-8 -> UTF-32 -> UTF-8, and wide text -> UTF-8 -> UTF-32 (lenient) gives back every unit,
// with U+FFFD for surrogate values and values past U+10FFFF.
//
// Input: byte 0 picks the UTF-32 target size (bit 7 set: room for every byte; else bits 0-6
// units); the rest is read as UTF-8, and again as little-endian 32-bit wide units.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "strconv.h"
#include "utf.h"

namespace {

using Units = std::vector<UTF32>;

// Where strict and lenient conversions of the same input may differ: only in a surrogate value,
// which strict refuses (result 3) and lenient stores as U+FFFD.
void CheckUtf8ToUtf32(const std::vector<uint8_t>& text, size_t targetUnits) {
    const UTF8* begin = text.data();
    const UTF8* end = text.data() + text.size();
    Units strict(targetUnits + 1, 0), lenient(targetUnits + 1, 0);  // +1: a guard unit
    const ConversionResult rs = ConvertUTF8toUTF32(begin, end, strict.data(),
                                                   strict.data() + targetUnits, strictConversion);
    const ConversionResult rl = ConvertUTF8toUTF32(begin, end, lenient.data(),
                                                   lenient.data() + targetUnits, lenientConversion);
    FUZZ_CHECK(strict.back() == 0 && lenient.back() == 0);
    FUZZ_CHECK(rs >= conversionOK && rs <= sourceIllegal);
    FUZZ_CHECK(rl >= conversionOK && rl <= sourceIllegal);
    for (size_t i = 0; i < targetUnits; ++i) {
        FUZZ_CHECK(strict[i] <= 0x10FFFF && !(strict[i] >= 0xD800 && strict[i] <= 0xDFFF));
        FUZZ_CHECK(lenient[i] <= 0x10FFFF && !(lenient[i] >= 0xD800 && lenient[i] <= 0xDFFF));
    }
    if (rs != sourceIllegal) {  // no surrogate stopped the strict pass: both stored the same
        FUZZ_CHECK(rl == rs && strict == lenient);
    }
    // Every unit the lenient pass stored decodes from bytes of the input: never more units than
    // bytes, and a zero unit only for a zero byte.
    const size_t zeros = size_t(std::count(text.begin(), text.end(), 0));
    if (zeros == 0) {
        for (size_t i = 0; i + 1 < lenient.size() && i < text.size(); ++i)
            if (lenient[i] == 0) {
                for (size_t j = i; j < lenient.size(); ++j) FUZZ_CHECK(lenient[j] == 0);
                break;
            }
    }

    // Round trip: well-formed UTF-8 without a zero byte, within the path limit, all converted.
    if (rs == conversionOK && zeros == 0 && text.size() <= kUtf8PathMaxBytes &&
        targetUnits >= text.size()) {
        std::vector<wchar_t> wide;
        for (UTF32 u : strict) {
            if (u == 0) break;
            wide.push_back(wchar_t(u));
        }
        wide.push_back(0);
        static char path[kUtf8PathBufferSize];
        bool truncated = true;
        ConvertWideToUTF8(wide.data(), path, &truncated);
        FUZZ_CHECK(!truncated);
        FUZZ_CHECK(std::strlen(path) == text.size());
        FUZZ_CHECK(text.empty() || std::memcmp(path, text.data(), text.size()) == 0);
    }
}

size_t Utf8Length(uint32_t c) {
    if (c < 0x80) return 1;
    if (c < 0x800) return 2;
    if (c < 0x10000) return 3;
    if (c < 0x110000) return 4;
    return 3;  // written as U+FFFD
}

void CheckWideToUtf8(const std::vector<uint8_t>& bytes) {
    std::vector<wchar_t> wide;
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        uint32_t u;
        std::memcpy(&u, &bytes[i], 4);
        wide.push_back(wchar_t(u));
    }
    wide.push_back(0);
    static char path[kUtf8PathBufferSize];
    std::memset(path, 'x', sizeof path);
    bool truncated = false;
    const char* result = ConvertWideToUTF8(wide.data(), path, &truncated);
    FUZZ_CHECK(result == path);
    const size_t length = strnlen(path, sizeof path);
    FUZZ_CHECK(length <= kUtf8PathMaxBytes);
    for (size_t i = length; i < sizeof path; ++i) FUZZ_CHECK(path[i] == 0);

    // The expected units: those before the first zero unit, as many as fit into 2047 bytes.
    Units expected;
    size_t bytesNeeded = 0;
    bool cut = false;
    for (wchar_t w : wide) {
        const uint32_t c = uint32_t(w);
        if (c == 0) break;
        if (bytesNeeded + Utf8Length(c) > kUtf8PathMaxBytes) {
            cut = true;
            break;
        }
        bytesNeeded += Utf8Length(c);
        const bool replaced = c >= 0x110000 || (c >= 0xD800 && c <= 0xDFFF);
        expected.push_back(replaced ? 0xFFFD : c);
    }
    FUZZ_CHECK(truncated == cut);
    FUZZ_CHECK(length == bytesNeeded);

    Units back(expected.size() + 1, 0);
    const UTF8* begin = reinterpret_cast<const UTF8*>(path);
    const ConversionResult r = ConvertUTF8toUTF32(begin, begin + length, back.data(),
                                                  back.data() + expected.size(), lenientConversion);
    FUZZ_CHECK(r == conversionOK);
    back.pop_back();
    FUZZ_CHECK(back == expected);

    static char empty[kUtf8PathBufferSize];
    FUZZ_CHECK(ConvertWideToUTF8(nullptr, empty)[0] == 0);
}

void CheckFourCCText(const std::vector<uint8_t>& bytes, size_t at) {
    uint8_t b[4] = {};
    for (size_t i = 0; i < 4 && at + i < bytes.size(); ++i) b[i] = bytes[at + i];
    const uint32_t fourcc =
        uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    static wchar_t text[kFourCCTextUnits];
    FourCCToText(fourcc, text);
    size_t n = 0;
    while (n < kFourCCTextUnits && text[n] != 0) ++n;
    size_t bytesBeforeZero = 0;
    while (bytesBeforeZero < 4 && b[bytesBeforeZero] != 0) ++bytesBeforeZero;
    FUZZ_CHECK(n <= bytesBeforeZero);
    for (size_t i = n; i < kFourCCTextUnits; ++i) FUZZ_CHECK(text[i] == 0);
    bool ascii = true;
    for (size_t i = 0; i < bytesBeforeZero; ++i) ascii = ascii && b[i] < 0x80;
    if (ascii) {  // plain characters come out one for one
        FUZZ_CHECK(n == bytesBeforeZero);
        for (size_t i = 0; i < n; ++i) FUZZ_CHECK(uint32_t(text[i]) == b[i]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const uint8_t mode = in.U8();
    const std::vector<uint8_t> rest = in.Rest();
    const size_t targetUnits = (mode & 0x80) ? rest.size() : size_t(mode & 0x7F);
    CheckUtf8ToUtf32(rest, targetUnits);
    CheckWideToUtf8(rest);
    CheckFourCCText(rest, 0);
    if (rest.size() > 4) CheckFourCCText(rest, rest.size() - 4);
    return 0;
}
