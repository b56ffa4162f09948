// Byte-level work a host does on packets before it hands them to the plug-in: the frame-size
// arrays of MP3 and IMA ADPCM packets, the H.264 parameter sets of an avcC record, and the
// bottom-up row order of an uncompressed DIB. No libav here: plain bytes in, plain bytes out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Length in bytes of the MPEG audio Layer III frame whose header starts at `p`, from its bit
// rate, sample rate and padding bit; 0 when the four bytes are not such a header (other layers,
// free format and reserved values included).
int Mp3FrameLength(const uint8_t* p, size_t available);

// What a frame's own header says of its stream: the values an AVI audio header fixes for the
// whole stream. `codec` tells the coding apart within a family (the MPEG audio layer: 3 for
// Layer III; the AC-3 bit-stream id: 10 or below for AC-3, above for E-AC-3); `bitRate` in
// bit/s.
struct AudioFrameHeader {
    int codec = 0;
    int sampleRate = 0;
    int channels = 0;
    int bitRate = 0;
};

// The header of an MPEG audio frame (any layer) at `p`; false when the bytes are none.
bool ReadMpegAudioHeader(const uint8_t* p, size_t available, AudioFrameHeader& header);
// The header of an AC-3 or E-AC-3 frame at `p` (ATSC A/52: syncinfo, the start of bsi); false
// when the bytes are none. E-AC-3 leaves `bitRate` 0 (its frames say their size, not a rate).
bool ReadAc3Header(const uint8_t* p, size_t available, AudioFrameHeader& header);

// Frame-size array of an MP3 packet: element 0 the number N of frames, then their sizes, the
// frames back to back from the start. Frames are found by their headers; bytes that do not
// start a whole frame (or a packet without a header) become one last frame of their own, so the
// sizes always add up to `size`.
std::vector<int> Mp3FrameSizes(const uint8_t* data, int size);

// Frame-size array of a packet of fixed-size blocks (IMA ADPCM): full blocks, then the rest.
std::vector<int> BlockFrameSizes(int size, int blockAlign);

// Block size of IMA ADPCM as the plug-in describes it in its audio header (256 bytes per channel
// at 8000 and 11025 Hz, twice that at 22050 Hz, four times at 44100 Hz), or 0 for a channel
// count and rate it has no values for.
int ImaAdpcmBlockAlign(int channels, int sampleRate);

// The repacker's test for start-code form: the packet begins with 00 00 01 or 00 00 00 01.
bool BeginsWithStartCode(const uint8_t* p, size_t size);

// H.264 codec configuration of a demuxer: an avcC record (ISO/IEC 14496-15), or parameter sets
// in start-code form.
struct H264Config {
    bool avcC = false;         // the configuration is an avcC record
    int nalLengthSize = 0;     // avcC: bytes of each NAL length prefix (1, 2 or 4)
    std::vector<uint8_t> sps;  // first sequence parameter set, without prefix
    std::vector<uint8_t> pps;  // first picture parameter set, without prefix
};

// Reads `extradata`; false when it is neither a well-formed avcC record nor start-code form.
bool ParseH264Config(const uint8_t* extradata, size_t size, H264Config& config);

// Rows of a top-down picture (`height` rows of `rowBytes` bytes, `srcStride` apart) in DIB
// order: bottom row first, each row padded with zeros to a multiple of four bytes.
std::vector<uint8_t> ToBottomUpDib(const uint8_t* src, size_t srcStride, size_t rowBytes,
                                   size_t height);

// NAL units of a start-code packet (00 00 01 or 00 00 00 01 before each) with a 4-byte
// big-endian length in front of each instead, the trailing zero bytes of a unit left out. Bytes
// before the first start code are dropped; no start code at all gives an empty result.
std::vector<uint8_t> AnnexBToLengthPrefixed(const uint8_t* data, size_t size);
