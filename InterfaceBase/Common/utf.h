// UTF-8 to UTF-32 conversion, after the Unicode Consortium's reference conversion code.
#pragma once

#include <cstdint>

typedef uint32_t UTF32;
typedef uint8_t UTF8;

enum ConversionFlags { strictConversion = 0, lenientConversion = 1 };

enum ConversionResult {
    conversionOK = 0,     // the whole input was converted
    sourceExhausted = 1,  // a sequence runs past the end of the input
    targetExhausted = 2,  // no room for the next character
    sourceIllegal = 3     // an illegal sequence (or a surrogate value in strict mode)
};

// Number of bytes that follow each lead byte in its sequence.
extern const char trailingBytesForUTF8[256];
// Subtracted after the bytes of a sequence with n trailing bytes are summed.
extern const UTF32 offsetsFromUTF8[6];

// Converts [sourceStart, sourceEnd) into [targetStart, targetEnd). Stops at the first problem;
// what was stored so far stays. The caller learns neither how much was read nor written, so it
// zero-fills the target and reads it as a zero-terminated string.
ConversionResult ConvertUTF8toUTF32(const UTF8* sourceStart, const UTF8* sourceEnd,
                                    UTF32* targetStart, UTF32* targetEnd, ConversionFlags flags);

// Wide text of a FourCC for log lines: its bytes, lowest first, up to the first zero byte,
// decoded leniently from UTF-8. `out` receives at most 2047 units and a terminating zero.
enum { kFourCCTextUnits = 2048 };
void FourCCToText(uint32_t fourcc, wchar_t (&out)[kFourCCTextUnits]);
