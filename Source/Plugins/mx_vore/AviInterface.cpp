// Single-stream catalogue and entry points. The entry points only check pointers, pick the fields
// of the host records and call one CAviWriter per file; the writer is the host's opaque handle.
#include "AviInterface.h"

#include <cstdint>
#include <memory>
#include <new>

#include "AviWriter.h"
#include "HostLog.h"
#include "utf.h"

// Codec lists: the host reads them to offer codecs per container; the plug-in never checks a
// codec against them. Each ends with an all-zero entry. `value` is 1 on "PCM " entries.
const EncoderEntry AudioEncs[4] = {
    {MakeFourCC("MP3 "), 0},
    {MakeFourCC("PCM "), 1},
    {MakeFourCC("APCM"), 0},
    {0, 0},
};
const EncoderEntry AviVideoEncs[8] = {
    {MakeFourCC("Xvid"), 0}, {MakeFourCC("mp43"), 0},
    {MakeFourCC("A264"), 0}, {MakeFourCC("AAVC"), 0},
    {MakeFourCC("I264"), 0}, {MakeFourCC("IMP2"), 0},
    {MakeFourCC("DIVX"), 0}, {0, 0},
};
const EncoderEntry DivxVideoEncs[2] = {
    {MakeFourCC("DIVX"), 0},
    {0, 0},
};
const EncoderEntry GAVIAudioEncs[2] = {
    {MakeFourCC("AC3 "), 0},
    {0, 0},
};
const EncoderEntry GAVIVideoEncs[5] = {
    {MakeFourCC("havc"), 0},
    {MakeFourCC("A264"), 0},
    {MakeFourCC("AAVC"), 0},
    {MakeFourCC("I264"), 0},
    {0, 0},
};

// The single-stream slot area, alike in every descriptor: 832 CreateMediaFile, 840
// WriteAudioPacket, 848 WriteVideoPacket, 856 CloseMediaFile, 864 empty (the multi-stream routing
// reads it as the audio extra-data function), 872 WritezXPSData, 880 empty, 888 zero. Written out
// as casts in the initialiser so the table is constant data with relocations, not run-time code.
#define MX_VORE_SINGLE_STREAM_SLOTS                                         \
    {                                                                       \
        reinterpret_cast<const void*>(&CreateMediaFile),                    \
            reinterpret_cast<const void*>(&WriteAudioPacket),               \
            reinterpret_cast<const void*>(&WriteVideoPacket),               \
            reinterpret_cast<const void*>(&CloseMediaFile), nullptr,        \
            reinterpret_cast<const void*>(&WritezXPSData), nullptr, nullptr \
    }

// Texts are zero-terminated inside their arrays, the rest of each array zero; offset 812 is zero.
const FileFormatDesc FormatArray[4] = {
    {MakeFourCC("AVI "), L".avi", L"AVI", L"Audio Video Interleaved", 0, AudioEncs, AviVideoEncs,
     MX_VORE_SINGLE_STREAM_SLOTS},
    {MakeFourCC("GAVI"), L".avi", L"AVI", L"High Definition Audio Video Interleaved", 0,
     GAVIAudioEncs, GAVIVideoEncs, MX_VORE_SINGLE_STREAM_SLOTS},
    {MakeFourCC("DIVX"), L".divx", L"Divx", L"Audio Video Interleaved", 0, AudioEncs, DivxVideoEncs,
     MX_VORE_SINGLE_STREAM_SLOTS},
    {},
};

#undef MX_VORE_SINGLE_STREAM_SLOTS

const FileFormatDesc* FindFileFormatDesc(const FileFormatDesc* table, uint32_t fourcc) {
    for (const FileFormatDesc* desc = table; desc->fourcc != 0; ++desc) {
        if (desc->fourcc == fourcc) return desc;
    }
    return nullptr;
}

extern "C" const FileFormatDesc* GetFileFormats() {
    HostLog(L"mx_avi.dll: Return file formats...");
    return FormatArray;
}

int FindFileFormat(unsigned int fourcc) { return FindFileFormatDesc(FormatArray, fourcc) ? 1 : 0; }

namespace {

// Low 32 bits of a pointer, as the "Invalid pointer" line prints them.
unsigned int Low32(const void* p) {
    return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(p));
}

// The creation of both ways in: `open` creates the file on a new writer.
template <class Open>
void* CreateWriter(const wchar_t* path, const EncodeParam* param, Open open) {
    if (!path || !param) {
        HostLog(L"mx_avi.dll: Invalid pointer - pFileName[%X] pEncParam[%X]", Low32(path),
                Low32(param));
        return nullptr;
    }
    // Every known container is written by the same writer, which reads fileFourCC itself; the
    // lookup only decides whether the container is known.
    if (!FindFileFormatDesc(FormatArray, param->fileFourCC)) {
        wchar_t text[kFourCCTextUnits];
        FourCCToText(param->fileFourCC, text);
        HostLog(L"mx_avi.dll: Can't find the file format[%s].", text);
        return nullptr;
    }
    // Running out of memory has no report of its own in the host interface: it ends like any
    // other failed creation, with the line and a null handle, and no exception reaches the host.
    try {
        std::unique_ptr<CAviWriter> writer(new CAviWriter());
        if (open(*writer)) return writer.release();
    } catch (...) {
    }
    HostLog(L"mx_avi.dll: Create media file[%s] failed", path);
    return nullptr;
}

}  // namespace

void* CreateMediaFile(const wchar_t* path, const EncodeParam* param) {
    return CreateWriter(path, param,
                        [&](CAviWriter& writer) { return writer.CreateMediaFile(path, param); });
}

void* CreateMediaFileWithAudio(const wchar_t* path, const EncodeParam* param,
                               const AudioEncodeParam* const* audio, size_t audioCount) {
    return CreateWriter(path, param, [&](CAviWriter& writer) {
        return writer.CreateMediaFileWithAudio(path, param, audio, audioCount);
    });
}

int WriteAudioPacket(void* handle, const MEDIA_FRAME* frame, int* frameSizes) {
    // The single-stream interface addresses the first audio stream.
    return WriteAudioPacketToStream(handle, 0, frame, frameSizes);
}

int WriteAudioPacketToStream(void* handle, uint32_t audioStream, const MEDIA_FRAME* frame,
                             int* frameSizes) {
    if (!handle || !frame) return 0;
    try {
        return static_cast<CAviWriter*>(handle)->WriteAudioPacketToStream(
            audioStream, frame->audioData, frame->audioLength, frameSizes);
    } catch (...) {
        HostLog(L"mx_avi.dll: Write audio packet failed, out of memory");
        return 0;
    }
}

int WriteVideoPacket(void* handle, const MEDIA_FRAME* frame) {
    if (!handle || !frame) return 0;
    uint8_t* data = frame->videoBufferSelect ? frame->videoDataAlt : frame->videoData;
    const int32_t length = frame->videoBufferSelect ? frame->videoLengthAlt : frame->videoLength;
    try {
        return static_cast<CAviWriter*>(handle)->WriteVideoPacket(data, length, frame->keyFrame);
    } catch (...) {
        HostLog(L"mx_avi.dll: Write video packet failed, out of memory");
        return 0;
    }
}

void CloseMediaFile(void* handle, CloseMediaFileCallback /*callback*/, void* /*argument*/) {
    // The callback and its argument are part of the host's signature only; they are never
    // called or kept.
    if (!handle) return;
    std::unique_ptr<CAviWriter> writer(static_cast<CAviWriter*>(handle));
    try {
        writer->CloseMediaFile();
    } catch (...) {
        HostLog(L"mx_avi.dll: Close media file failed, out of memory");
    }
}

void WritezXPSData(void* handle, unsigned char* first, int firstLength, unsigned char* second,
                   int secondLength) {
    if (!handle) return;
    try {
        static_cast<CAviWriter*>(handle)->WriteXPSData(first, firstLength, second, secondLength);
    } catch (...) {
        HostLog(L"mx_avi.dll: Write parameter sets failed, out of memory");
    }
}
