/*
 * Reads the headers of compressed audio frames and reshapes audio, H.264 and picture bytes into
 * the layouts a consumer of packets expects. The audio readers take fields out of the first bytes
 * of a frame and look them up in shared constant tables, and the MP3 splitter walks a packet by
 * asking the length function for one frame after another. The H.264 functions search for start
 * codes or follow the counts and lengths of an avcC record. Nothing is kept between calls, so they
 * need no order, and results come back as new vectors or in the caller's struct.
 */
#include "PacketShaping.h"

#include <cstring>

namespace {

// Sample rates by sampling-frequency index, for MPEG-1, MPEG-2 and MPEG-2.5.
constexpr int kSampleRates[3][3] = {
    {44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};

// Bit rates in kbit/s by bit-rate index for Layers I, II and III of MPEG-1, and of MPEG-2/2.5
// (ISO/IEC 11172-3 2.4.2.3, 13818-3 2.4.2.3).
constexpr int kMpeg1Kbps[3][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}};
constexpr int kMpeg2Kbps[3][16] = {
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}};

// A/52 tables: sample rates by fscod, nominal bit rates (kbit/s) by frmsizecod / 2, full-band
// channels by acmod; E-AC-3's reduced rates by fscod2.
constexpr int kAc3Rates[3] = {48000, 44100, 32000};
constexpr int kAc3HalfRates[3] = {24000, 22050, 16000};
constexpr int kAc3Kbps[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                              192, 224, 256, 320, 384, 448, 512, 576, 640};
// Excludes the low-frequency channel, which ReadAc3Header adds from lfeon: acmod 7 with lfeon set
// gives 5 + 1 = 6.
constexpr int kAc3Channels[8] = {2, 1, 2, 3, 3, 4, 4, 5};

// Reads `count` bits from `p` at bit `pos` (the caller keeps within the bytes).
unsigned Bits(const uint8_t* p, size_t& pos, int count) {
    unsigned v = 0;
    // Most significant bit first: bit 0 of a byte is shifted down by 7, bit 7 by 0. The position
    // is the caller's own variable, so successive calls read successive fields.
    for (int i = 0; i < count; ++i, ++pos) v = v << 1 | ((p[pos / 8] >> (7 - pos % 8)) & 1u);
    return v;
}

}  // namespace

// Leaves the header untouched when it returns false. For example FF FB 90 00 reads as version 3,
// layer bits 1, bit-rate index 9 and rate index 0: Layer III, 128000 bit/s, 44100 Hz, two
// channels.
bool ReadMpegAudioHeader(const uint8_t* p, size_t available, AudioFrameHeader& header) {
    if (available < 4) return false;
    const uint32_t h = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    const int version = (h >> 19) & 3;  // 0 MPEG-2.5, 2 MPEG-2, 3 MPEG-1
    const int layer = (h >> 17) & 3;    // 3 Layer I, 2 Layer II, 1 Layer III
    const int bitrateIndex = (h >> 12) & 15;
    const int rateIndex = (h >> 10) & 3;
    // Index 0 (free format) passes here and yields a bit rate of 0, whereas Mp3FrameLength turns
    // it down because no length follows from it.
    if ((h & 0xFFE00000u) != 0xFFE00000u || version == 1 || layer == 0 || bitrateIndex == 15 ||
        rateIndex == 3)
        return false;
    header.codec = 4 - layer;
    header.sampleRate = kSampleRates[version == 3 ? 0 : version == 2 ? 1 : 2][rateIndex];
    header.channels = ((h >> 6) & 3) == 3 ? 1 : 2;  // mode 3 is single channel
    header.bitRate =
        1000 * (version == 3 ? kMpeg1Kbps : kMpeg2Kbps)[header.codec - 1][bitrateIndex];
    return true;
}

bool ReadAc3Header(const uint8_t* p, size_t available, AudioFrameHeader& header) {
    // Eight bytes cover the deepest read below, bit 55 in byte 6, so Bits needs no checks of its
    // own.
    if (available < 8 || p[0] != 0x0B || p[1] != 0x77) return false;
    // AC-3 and E-AC-3 both keep bsid in the top five bits of byte 5, so it can be read before the
    // layout is known.
    const int bsid = p[5] >> 3;
    size_t pos = 16;
    // Set before the remaining checks, so the fields mean something only when the result is true.
    header.codec = bsid;
    if (bsid <= 10) {  // AC-3: crc1, fscod, frmsizecod, then bsid, bsmod, acmod
        pos += 16;
        const unsigned fscod = Bits(p, pos, 2), frmsizecod = Bits(p, pos, 6);
        // Codes come in pairs that share a nominal rate, so 37 / 2 = 18 is the last index of the
        // table; 38 would run past it.
        if (fscod == 3 || frmsizecod >= 38) return false;
        header.sampleRate = kAc3Rates[fscod];
        header.bitRate = 1000 * kAc3Kbps[frmsizecod / 2];
        pos += 5 + 3;
    } else if (bsid <= 16) {  // E-AC-3: strmtyp, substreamid, frmsiz, fscod (fscod2), numblkscod
        pos += 2 + 3 + 11;
        // The second pair of bits is fscod2 only when fscod is 3; otherwise it is the block count,
        // which is not used here.
        const unsigned fscod = Bits(p, pos, 2), fscod2 = Bits(p, pos, 2);
        if (fscod == 3 && fscod2 == 3) return false;
        header.sampleRate = fscod == 3 ? kAc3HalfRates[fscod2] : kAc3Rates[fscod];
        header.bitRate = 0;
    } else {
        return false;
    }
    const unsigned acmod = Bits(p, pos, 3);
    if (bsid <= 10) {
        // The mixing levels stand between acmod and lfeon where the channels use them.
        if ((acmod & 1) && acmod != 1) pos += 2;
        // With acmod 7 both this skip and the one above apply, so lfeon is read at bit 48 + 3 + 4
        // = 55.
        if (acmod & 4) pos += 2;
        if (acmod == 2) pos += 2;
    }
    const unsigned lfeon = Bits(p, pos, 1);
    header.channels = kAc3Channels[acmod] + int(lfeon);
    return true;
}

int Mp3FrameLength(const uint8_t* p, size_t available) {
    if (available < 4) return 0;
    const uint32_t h = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    if ((h & 0xFFE00000u) != 0xFFE00000u) return 0;  // frame sync, 11 bits
    const int version = (h >> 19) & 3;               // 0 MPEG-2.5, 2 MPEG-2, 3 MPEG-1
    const int layer = (h >> 17) & 3;                 // 1 is Layer III
    const int bitrateIndex = (h >> 12) & 15;
    const int rateIndex = (h >> 10) & 3;
    const int padding = (h >> 9) & 1;
    if (version == 1 || layer != 1 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3)
        return 0;
    // MPEG-1 at 128 kbit/s and 44100 Hz gives 144000 * 128 / 44100 = 417 after truncation, or 418
    // with the padding bit set.
    const bool mpeg1 = version == 3;
    const int kbps = (mpeg1 ? kMpeg1Kbps : kMpeg2Kbps)[2][bitrateIndex];
    const int rate = kSampleRates[version == 3 ? 0 : version == 2 ? 1 : 2][rateIndex];
    // 1152 samples per MPEG-1 frame, 576 per MPEG-2/2.5 frame; 8 bits per byte.
    return (mpeg1 ? 144000 : 72000) * kbps / rate + padding;
}

std::vector<int> Mp3FrameSizes(const uint8_t* data, int size) {
    // Element 0 is a placeholder until the number of frames is known.
    std::vector<int> sizes{0};
    int pos = 0;
    while (pos < size) {
        const int n = Mp3FrameLength(data + pos, size_t(size - pos));
        // A missing header or a frame longer than what is left takes the whole remainder, so each
        // pass advances and the loop ends. With 417-byte frames, 1000 bytes give {3, 417, 417,
        // 166}; an empty packet gives {0}.
        const int take = (n > 0 && n <= size - pos) ? n : size - pos;
        sizes.push_back(take);
        pos += take;
    }
    sizes[0] = int(sizes.size() - 1);
    return sizes;
}

std::vector<int> BlockFrameSizes(int size, int blockAlign) {
    std::vector<int> sizes{0};
    // Without a usable block size the whole packet is one block, which also keeps the loop from
    // standing still. A size of 2500 with blocks of 1024 gives {3, 1024, 1024, 452}.
    if (blockAlign <= 0) blockAlign = size;
    for (int pos = 0; pos < size; pos += blockAlign)
        sizes.push_back(size - pos < blockAlign ? size - pos : blockAlign);
    sizes[0] = int(sizes.size() - 1);
    return sizes;
}

int ImaAdpcmBlockAlign(int channels, int sampleRate) {
    if (channels != 1 && channels != 2) return 0;
    int factor = 0;
    switch (sampleRate) {
        case 8000:
        case 11025:
            factor = 1;
            break;
        case 22050:
            factor = 2;
            break;
        case 44100:
            factor = 4;
            break;
        default:
            return 0;
    }
    // Stereo at 44100 Hz gives 256 * 2 * 4 = 2048.
    return 256 * channels * factor;
}

bool BeginsWithStartCode(const uint8_t* p, size_t size) {
    if (size >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return true;
    return size >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1;
}

namespace {

// Start-code form: split at 00 00 01 and keep the first SPS (type 7) and PPS (type 8).
bool ParseAnnexBConfig(const uint8_t* d, size_t size, H264Config& c) {
    size_t i = 0;
    auto nextStart = [&](size_t from) {
        for (size_t k = from; k + 2 < size; ++k)
            if (d[k] == 0 && d[k + 1] == 0 && d[k + 2] == 1) return k;
        return size;
    };
    i = nextStart(0);
    if (i == size) return false;
    while (i < size) {
        const size_t begin = i + 3;
        size_t end = nextStart(begin);
        // The search goes on from the untrimmed position; the trimmed end may lie before the start
        // code, and adding 3 to it would miss the unit's first byte.
        const size_t next = end;
        while (end > begin && d[end - 1] == 0) --end;  // zero byte of a 4-byte start code
        if (end > begin) {
            // The low five bits hold the type: 0x67 gives 7, 0x68 gives 8.
            const int type = d[begin] & 0x1F;
            if (type == 7 && c.sps.empty()) c.sps.assign(d + begin, d + end);
            if (type == 8 && c.pps.empty()) c.pps.assign(d + begin, d + end);
        }
        i = next;
    }
    // True means a start code was found; either parameter set may still be empty.
    return true;
}

}  // namespace

bool ParseH264Config(const uint8_t* d, size_t size, H264Config& c) {
    // Cleared first so that nothing from an earlier call survives, as the parsers fill only empty
    // sets.
    c = H264Config{};
    if (!d || size == 0) return false;
    // An avcC record starts with version 1, while start-code form starts with a zero byte.
    if (d[0] != 1) return ParseAnnexBConfig(d, size, c);
    // avcC: version, profile, compatibility, level, 6 bits + lengthSizeMinusOne, 3 bits + numSPS
    if (size < 7) return false;
    c.avcC = true;
    c.nalLengthSize = (d[4] & 3) + 1;
    size_t pos = 5;
    for (int list = 0; list < 2; ++list) {
        if (pos >= size) return false;
        // The SPS count shares its byte with three other bits, so 0xE1 means one set; the PPS
        // count is a full byte.
        const int count = list == 0 ? (d[pos] & 0x1F) : d[pos];
        ++pos;
        for (int k = 0; k < count; ++k) {
            if (pos + 2 > size) return false;
            const size_t len = size_t(d[pos]) << 8 | d[pos + 1];
            pos += 2;
            if (pos + len > size) return false;
            std::vector<uint8_t>& dst = list == 0 ? c.sps : c.pps;
            if (dst.empty()) dst.assign(d + pos, d + pos + len);
            // Later sets are stepped over even when not kept, since the PPS list begins right
            // after the last SPS.
            pos += len;
        }
    }
    // Length prefixes of three bytes are refused, but only here, after the config has been filled.
    return c.nalLengthSize != 3;
}

std::vector<uint8_t> ToBottomUpDib(const uint8_t* src, size_t srcStride, size_t rowBytes,
                                   size_t height) {
    // Rounds up to a multiple of four: 10 becomes 12, 8 stays 8. The zero fill below supplies the
    // padding, as only rowBytes are copied from each row.
    const size_t dibStride = (rowBytes + 3) & ~size_t(3);
    std::vector<uint8_t> out(dibStride * height, 0);
    for (size_t y = 0; y < height; ++y)
        std::memcpy(out.data() + (height - 1 - y) * dibStride, src + y * srcStride, rowBytes);
    return out;
}

std::vector<uint8_t> AnnexBToLengthPrefixed(const uint8_t* d, size_t size) {
    std::vector<uint8_t> out;
    // A three-byte start code becomes a four-byte length, so the output can outgrow the input by a
    // byte per unit; the 16 spare bytes absorb that for small counts, and the vector grows beyond
    // them.
    out.reserve(size + 16);
    auto nextStart = [&](size_t from) {
        for (size_t k = from; k + 2 < size; ++k)
            if (d[k] == 0 && d[k + 1] == 0 && d[k + 2] == 1) return k;
        return size;
    };
    size_t i = nextStart(0);
    while (i < size) {
        const size_t begin = i + 3;
        const size_t next = nextStart(begin);
        size_t end = next;
        while (end > begin && d[end - 1] == 0) --end;  // zero byte of a 4-byte start code
        if (end > begin) {
            const size_t n = end - begin;
            // High byte first: 00 00 01 65 AA becomes 00 00 00 02 65 AA.
            for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(n >> s));
            out.insert(out.end(), d + begin, d + end);
        }
        i = next;
    }
    return out;
}
