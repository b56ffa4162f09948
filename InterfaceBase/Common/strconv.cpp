/*
 * Encodes a wide string as UTF-8 into a fixed, zero-filled buffer, one whole character at a time.
 */
#include "strconv.h"

#include <cstring>

// Indexed by sequence length in bytes; the length bits are ORed into the lead byte.
const uint8_t firstByteMark[7] = {0x00, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

const char* ConvertWideToUTF8(const wchar_t* text, char (&buffer)[kUtf8PathBufferSize],
                              bool* truncated) {
    std::memset(buffer, 0, sizeof buffer);
    if (truncated) *truncated = false;
    if (!text) return buffer;
    size_t written = 0;
    // The terminating zero is already in the zero-filled buffer.
    for (const wchar_t* p = text; *p; ++p) {
        uint32_t c = static_cast<uint32_t>(*p);
        size_t length;
        if (c < 0x80) {
            length = 1;
        } else if (c < 0x800) {
            length = 2;
        } else if (c < 0x10000) {
            length = 3;  // surrogate values are encoded like any other
        } else if (c < 0x110000) {
            length = 4;
        } else {
            // Values past U+10FFFF, negative wchar_t included, become U+FFFD.
            c = 0xFFFD;
            length = 3;
        }
        // Checked before any byte is stored, so a character is never split: at 2046 bytes a
        // two-byte character ends the loop.
        if (written + length > kUtf8PathMaxBytes) {
            if (truncated) *truncated = true;
            break;
        }
        uint8_t* out = reinterpret_cast<uint8_t*>(buffer) + written;
        // Filled from the last byte back, six bits each: U+20AC gives AC, 82, then lead E2.
        for (size_t i = length - 1; i > 0; --i) {
            out[i] = static_cast<uint8_t>(0x80 | (c & 0x3F));
            c >>= 6;
        }
        out[0] = static_cast<uint8_t>(c | firstByteMark[length]);
        written += length;
    }
    return buffer;
}
