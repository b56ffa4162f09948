/*
 * Decodes UTF-8 with tables indexed by the lead byte: one gives the sequence length, the other
 * removes the marker bits from the summed bytes. Each sequence is checked for legality before it
 * is decoded, and the first failure ends the conversion. The FourCC helper runs its bytes through
 * the same decoder and keeps whatever came out before a failure.
 */
#include "utf.h"

#include <cstring>

// Continuation bytes 0x80 to 0xBF also map to 0, so they pass for single bytes here and are
// rejected by IsLegalUTF8.
const char trailingBytesForUTF8[256] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};

// Each entry is the sum of the marker bits after shifting; for two bytes, (0xC0 << 6) + 0x80 =
// 0x3080.
const UTF32 offsetsFromUTF8[6] = {0x00000000UL, 0x00003080UL, 0x000E2080UL,
                                  0x03C82080UL, 0xFA082080UL, 0x82082080UL};

namespace {

const UTF32 kReplacementChar = 0xFFFD;
const UTF32 kSurrogateHighStart = 0xD800;
const UTF32 kSurrogateLowEnd = 0xDFFF;

// Legality of one sequence of `length` bytes (1 to 4).
bool IsLegalUTF8(const UTF8* source, int length) {
    UTF8 a;
    const UTF8* srcptr = source + length;
    // Cases fall through from the last byte back to the lead, so each length also gets the checks
    // of the shorter ones.
    switch (length) {
        default:
            return false;
        case 4:
            if ((a = (*--srcptr)) < 0x80 || a > 0xBF) return false;
            [[fallthrough]];
        case 3:
            if ((a = (*--srcptr)) < 0x80 || a > 0xBF) return false;
            [[fallthrough]];
        case 2:
            if ((a = (*--srcptr)) < 0x80 || a > 0xBF) return false;
            // Here `a` is the second byte. These limits refuse overlong forms after E0 and F0, and
            // values past U+10FFFF after F4.
            switch (*source) {
                case 0xE0:
                    if (a < 0xA0) return false;
                    break;
                case 0xF0:
                    if (a < 0x90) return false;
                    break;
                case 0xF4:
                    if (a > 0x8F) return false;
                    break;
                default:
                    break;
            }
            [[fallthrough]];
        case 1:
            if (*source >= 0x80 && *source < 0xC2) return false;
    }
    return *source <= 0xF4;
}

}  // namespace

ConversionResult ConvertUTF8toUTF32(const UTF8* source, const UTF8* sourceEnd, UTF32* target,
                                    UTF32* targetEnd, ConversionFlags flags) {
    while (source < sourceEnd) {
        const int extraBytesToRead = trailingBytesForUTF8[*source];
        // Must come before IsLegalUTF8, which reads the whole sequence. A cut-off sequence
        // therefore reports sourceExhausted even if its bytes are illegal.
        if (extraBytesToRead >= sourceEnd - source) return sourceExhausted;
        if (extraBytesToRead > 3) return sourceIllegal;
        if (!IsLegalUTF8(source, extraBytesToRead + 1)) return sourceIllegal;
        UTF32 ch = 0;
        for (int i = 0; i <= extraBytesToRead; ++i) {
            if (i) ch <<= 6;
            ch += *source++;
        }
        // C3 A9 sums to 0x3169; less 0x3080 that is 0xE9.
        ch -= offsetsFromUTF8[extraBytesToRead];
        if (target >= targetEnd) return targetExhausted;
        // IsLegalUTF8 lets encoded surrogates through, so they are handled here.
        if (ch >= kSurrogateHighStart && ch <= kSurrogateLowEnd) {
            if (flags == strictConversion) return sourceIllegal;
            ch = kReplacementChar;
        }
        *target++ = ch;
    }
    return conversionOK;
}

void FourCCToText(uint32_t fourcc, wchar_t (&out)[kFourCCTextUnits]) {
    UTF8 bytes[5] = {UTF8(fourcc), UTF8(fourcc >> 8), UTF8(fourcc >> 16), UTF8(fourcc >> 24), 0};
    // The fifth byte bounds strlen; the zero is converted too, so the input is never empty.
    const size_t length = std::strlen(reinterpret_cast<const char*>(bytes)) + 1;
    UTF32 units[kFourCCTextUnits] = {};
    // The result is ignored: on an illegal byte the characters before it stay, and the zeros after
    // them end the text.
    ConvertUTF8toUTF32(bytes, bytes + length, units, units + kFourCCTextUnits - 1,
                       lenientConversion);
    for (int i = 0; i < kFourCCTextUnits; ++i) out[i] = static_cast<wchar_t>(units[i]);
}
