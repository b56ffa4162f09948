// Wide (UTF-32) to UTF-8 conversion for paths handed to the C library.
#pragma once

#include <cstdint>

extern const uint8_t firstByteMark[7];

enum { kUtf8PathBufferSize = 8192, kUtf8PathMaxBytes = 2047 };

// Converts `text` into `buffer` (zero-filled first) and returns it. A null text gives the empty
// string. Conversion stops before the first character that would take the text past 2047 bytes;
// `truncated`, when given, tells whether that happened.
const char* ConvertWideToUTF8(const wchar_t* text, char (&buffer)[kUtf8PathBufferSize],
                              bool* truncated = nullptr);
