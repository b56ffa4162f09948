// Single-stream host interface: the container catalogue and the five entry points a host finds in
// its slots. Exported names are part of the host ABI: plain C for GetFileFormats, C++-mangled for
// the rest (the host looks them up by those names).
#pragma once

#include <cstddef>
#include <cstdint>

#include "Interface/Type/MetaDataInfo.h"

#define MX_VORE_EXPORT __attribute__((visibility("default")))

// The single-stream catalogue (FormatArray); logs one line on every call.
extern "C" MX_VORE_EXPORT const FileFormatDesc* GetFileFormats();

MX_VORE_EXPORT extern const FileFormatDesc FormatArray[4];
MX_VORE_EXPORT extern const EncoderEntry AudioEncs[4];
MX_VORE_EXPORT extern const EncoderEntry AviVideoEncs[8];
MX_VORE_EXPORT extern const EncoderEntry DivxVideoEncs[2];
MX_VORE_EXPORT extern const EncoderEntry GAVIAudioEncs[2];
MX_VORE_EXPORT extern const EncoderEntry GAVIVideoEncs[5];

// 1 when FormatArray holds a descriptor with this container FourCC, else 0.
MX_VORE_EXPORT int FindFileFormat(unsigned int fourcc);

// A writer handle for a new file at `path`, or null (logged). Both pointers belong to the host.
MX_VORE_EXPORT void* CreateMediaFile(const wchar_t* path, const EncodeParam* param);
// Appends one audio packet; `frameSizes` is read for "MP3 " and "APCM" only. The writer's result
// (bytes stored for "AC3 ", else 0), or 0 for a null handle or frame.
MX_VORE_EXPORT int WriteAudioPacket(void* handle, const MEDIA_FRAME* frame, int* frameSizes);
// Appends one video frame (payload chosen by videoBufferSelect). 0.
MX_VORE_EXPORT int WriteVideoPacket(void* handle, const MEDIA_FRAME* frame);
// Finishes the file and destroys the writer. The callback is never called.
MX_VORE_EXPORT void CloseMediaFile(void* handle, CloseMediaFileCallback callback, void* argument);
// Hands the H.264 parameter sets to the writer's repacker (the second pair is stored first).
MX_VORE_EXPORT void WritezXPSData(void* handle, unsigned char* first, int firstLength,
                                  unsigned char* second, int secondLength);

// Internal entries, not exported: what the multi-stream adapter needs beyond the single-stream
// slots, since one EncodeParam describes at most one audio stream.
// As CreateMediaFile, with the file's audio streams given apart from `param` (whose audio block
// and noAudio are then not read): audio[0] to audio[audioCount - 1], in stream order, at most
// kMaxAudioStreams (AviWriter.h). The records belong to the caller and are read during the call.
void* CreateMediaFileWithAudio(const wchar_t* path, const EncodeParam* param,
                               const AudioEncodeParam* const* audio, size_t audioCount);
// As WriteAudioPacket, into audio stream `audioStream` (0 the first) of the file.
int WriteAudioPacketToStream(void* handle, uint32_t audioStream, const MEDIA_FRAME* frame,
                             int* frameSizes);

// Container lookup over a catalogue ended by a descriptor with fourcc 0: the first descriptor
// whose fourcc equals `fourcc` (whole 32-bit compare), or null. Not exported.
const FileFormatDesc* FindFileFormatDesc(const FileFormatDesc* table, uint32_t fourcc);
