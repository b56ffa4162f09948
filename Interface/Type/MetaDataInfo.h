// Records exchanged with the host transcoder. The host is a separate, closed program, so every
// field keeps the offset, width and signedness of the host's build (x86-64 LP64: little-endian,
// 8-byte pointers, 32-bit wchar_t holding UTF-32, IEEE 754 double). Bytes named `reserved*`
// belong to the host and are never interpreted by the plug-in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cwchar>

static_assert(sizeof(wchar_t) == 4, "host strings are UTF-32");
static_assert(sizeof(void*) == 8, "host ABI is LP64");
static_assert(sizeof(long) == 8, "the close callback takes two 64-bit longs");

// Stream types of the multi-stream interface. Other values are stored but take part in nothing.
enum AV_STREAM_TYPE : int32_t {
    AV_STREAM_TYPE_VIDEO = 2,
    AV_STREAM_TYPE_AUDIO = 3,
    AV_STREAM_TYPE_SUBPIC_INTERNAL = 4,
    AV_STREAM_TYPE_SUBPIC_EXTERNAL = 5,
};
static_assert(sizeof(AV_STREAM_TYPE) == 4, "AV_STREAM_TYPE is 32-bit");

struct VideoEncodeParam {
    uint32_t fourcc;  // video codec FourCC
    int32_t width;    // pixels
    int32_t height;   // pixels
    uint8_t reserved0[4];
    double frameRate;  // frames per second
    int32_t bitRate;   // bits per second (logged only)
    uint8_t reserved1[4];
    int32_t maxBitRate;  // peak bits per second
    uint8_t reserved2[6248 - 36];
};

struct AudioEncodeParam {
    uint32_t fourcc;     // audio codec FourCC
    int32_t sampleRate;  // samples per second
    int32_t channels;
    int32_t bitRate;  // bits per second
    uint8_t reserved0[8];
    int32_t bitsPerSample;
    wchar_t language[(6248 - 28) / 4];  // zero-terminated; empty when none
};

struct SubpicEncodeParam {
    uint32_t fourcc;
    uint8_t reserved0[12];
    wchar_t language[(2104 - 16) / 4];  // zero-terminated; empty when none
};

struct EncodeParam {
    VideoEncodeParam videoParam;
    AudioEncodeParam audioParam;
    SubpicEncodeParam subpicParam;
    int32_t noVideo;      // non-zero: no video stream
    int32_t noAudio;      // non-zero: no audio stream
    int32_t noSubpic;     // non-zero: no subpicture stream
    uint32_t fileFourCC;  // container FourCC
    uint8_t reserved[72656 - 14616];
};

// One compressed frame. Read in the video layout by WriteVideoPacket and in the audio layout by
// WriteAudioPacket; offset 24 belongs to both. The host's record may be longer than this.
struct MEDIA_FRAME {
    uint8_t reserved0[8];
    int32_t videoBufferSelect;  // non-zero: payload is videoDataAlt/videoLengthAlt
    uint8_t reserved1[4];
    uint8_t* videoDataAlt;
    union {
        int32_t videoLengthAlt;  // video layout
        uint8_t* audioData;      // audio layout
    };
    int32_t audioLength;  // audio layout
    int32_t videoLength;  // video layout
    uint8_t reserved2[16];
    uint8_t* videoData;
    uint8_t reserved3[16];
    int32_t keyFrame;  // non-zero: key frame
    uint8_t reserved4[4];
};

struct EncoderEntry {
    uint32_t fourcc;  // 0 ends a list
    uint32_t value;   // read by the host: 1 on "PCM " entries
};

// Function slots of a catalogue descriptor, by byte offset in FileFormatDesc.
enum FileFormatSlot : size_t {
    kSlot832 = 0,
    kSlot840,
    kSlot848,
    kSlot856,
    kSlot864,
    kSlot872,
    kSlot880,
    kSlot888,
    kSlotCount
};

struct FileFormatDesc {
    uint32_t fourcc;  // 0 ends a catalogue
    wchar_t extension[10];
    wchar_t shortName[64];
    wchar_t description[128];
    uint32_t reserved;
    const EncoderEntry* audioEncs;
    const EncoderEntry* videoEncs;
    const void* slots[kSlotCount];  // function addresses (or the integer 1 at 888, multi-stream)
};

// Never called by the plug-in; part of the CloseMediaFile signature.
typedef signed char (*CloseMediaFileCallback)(void*, unsigned int, long, long);

// Signatures of the single-stream slots (832, 840, 848, 856, 872).
typedef void* (*CreateMediaFileFn)(const wchar_t* path, const EncodeParam* param);
typedef int (*WriteAudioPacketFn)(void* handle, const MEDIA_FRAME* frame, int* frameSizes);
typedef int (*WriteVideoPacketFn)(void* handle, const MEDIA_FRAME* frame);
typedef void (*CloseMediaFileFn)(void* handle, CloseMediaFileCallback callback, void* argument);
typedef void (*WritezXPSDataFn)(void* handle, unsigned char* first, int firstLength,
                                unsigned char* second, int secondLength);

// Signatures of the multi-stream slots (840, 848, 856, 864, 872, 880).
typedef void* (*CreateMediaFileMultiStreamFn)();
typedef int (*AddStreamInfoMultiStreamFn)(void* handle, AV_STREAM_TYPE type, int programId,
                                          int inStreamIndex, int outStreamIndex,
                                          const EncodeParam& param);
typedef int (*InitMediaFileMultiStreamFn)(void* handle, unsigned int fileFourCC,
                                          const wchar_t* path, unsigned long long unused);
typedef int (*WriteEncodeFrameMultiStreamFn)(void* handle, int outStreamIndex,
                                             const MEDIA_FRAME* frame, int* frameSizes);
typedef void (*CloseMediaFileMultiStreamFn)(void* handle);
typedef void (*WriteExtraDataMultiStreamFn)(void* handle, int outStreamIndex,
                                            const unsigned char* blob, int length);

typedef const FileFormatDesc* (*GetFileFormatsFn)();

// A FourCC from its four characters, first character in the lowest byte.
constexpr uint32_t MakeFourCC(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

constexpr uint32_t MakeFourCCValue(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24;
}

// Layout pins: the host was built against exactly these offsets.
static_assert(sizeof(VideoEncodeParam) == 6248, "VideoEncodeParam size");
static_assert(offsetof(VideoEncodeParam, fourcc) == 0, "video fourcc");
static_assert(offsetof(VideoEncodeParam, width) == 4, "video width");
static_assert(offsetof(VideoEncodeParam, height) == 8, "video height");
static_assert(offsetof(VideoEncodeParam, frameRate) == 16, "video frameRate");
static_assert(offsetof(VideoEncodeParam, bitRate) == 24, "video bitRate");
static_assert(offsetof(VideoEncodeParam, maxBitRate) == 32, "video maxBitRate");

static_assert(sizeof(AudioEncodeParam) == 6248, "AudioEncodeParam size");
static_assert(offsetof(AudioEncodeParam, fourcc) == 0, "audio fourcc");
static_assert(offsetof(AudioEncodeParam, sampleRate) == 4, "audio sampleRate");
static_assert(offsetof(AudioEncodeParam, channels) == 8, "audio channels");
static_assert(offsetof(AudioEncodeParam, bitRate) == 12, "audio bitRate");
static_assert(offsetof(AudioEncodeParam, bitsPerSample) == 24, "audio bitsPerSample");
static_assert(offsetof(AudioEncodeParam, language) == 28, "audio language");

static_assert(sizeof(SubpicEncodeParam) == 2104, "SubpicEncodeParam size");
static_assert(offsetof(SubpicEncodeParam, fourcc) == 0, "subpic fourcc");
static_assert(offsetof(SubpicEncodeParam, language) == 16, "subpic language");

static_assert(sizeof(EncodeParam) == 72656, "EncodeParam size");
static_assert(alignof(EncodeParam) == 8, "EncodeParam alignment");
static_assert(offsetof(EncodeParam, videoParam) == 0, "videoParam");
static_assert(offsetof(EncodeParam, audioParam) == 6248, "audioParam");
static_assert(offsetof(EncodeParam, subpicParam) == 12496, "subpicParam");
static_assert(offsetof(EncodeParam, noVideo) == 14600, "noVideo");
static_assert(offsetof(EncodeParam, noAudio) == 14604, "noAudio");
static_assert(offsetof(EncodeParam, noSubpic) == 14608, "noSubpic");
static_assert(offsetof(EncodeParam, fileFourCC) == 14612, "fileFourCC");

static_assert(offsetof(MEDIA_FRAME, videoBufferSelect) == 8, "videoBufferSelect");
static_assert(offsetof(MEDIA_FRAME, videoDataAlt) == 16, "videoDataAlt");
static_assert(offsetof(MEDIA_FRAME, videoLengthAlt) == 24, "videoLengthAlt");
static_assert(offsetof(MEDIA_FRAME, audioData) == 24, "audioData");
static_assert(offsetof(MEDIA_FRAME, audioLength) == 32, "audioLength");
static_assert(offsetof(MEDIA_FRAME, videoLength) == 36, "videoLength");
static_assert(offsetof(MEDIA_FRAME, videoData) == 56, "videoData");
static_assert(offsetof(MEDIA_FRAME, keyFrame) == 80, "keyFrame");
static_assert(sizeof(MEDIA_FRAME) == 88, "MEDIA_FRAME as far as the plug-in reads it");

static_assert(sizeof(EncoderEntry) == 8, "EncoderEntry size");
static_assert(offsetof(EncoderEntry, value) == 4, "EncoderEntry value");

static_assert(sizeof(FileFormatDesc) == 896, "FileFormatDesc size");
static_assert(alignof(FileFormatDesc) == 8, "FileFormatDesc alignment");
static_assert(offsetof(FileFormatDesc, extension) == 4, "extension");
static_assert(offsetof(FileFormatDesc, shortName) == 44, "shortName");
static_assert(offsetof(FileFormatDesc, description) == 300, "description");
static_assert(offsetof(FileFormatDesc, reserved) == 812, "reserved");
static_assert(offsetof(FileFormatDesc, audioEncs) == 816, "audioEncs");
static_assert(offsetof(FileFormatDesc, videoEncs) == 824, "videoEncs");
static_assert(offsetof(FileFormatDesc, slots) == 832, "slots");
