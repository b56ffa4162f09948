// Single-stream host interface: the container catalogue and the five entry points a host finds in
// its slots. Exported names are part of the host ABI: plain C for GetFileFormats, C++-mangled for
// the rest (the host looks them up by those names).
#pragma once

#include "Interface/Type/MetaDataInfo.h"

#define MX_VORE_EXPORT __attribute__((visibility("default")))

extern "C" MX_VORE_EXPORT const FileFormatDesc* GetFileFormats();

MX_VORE_EXPORT extern const FileFormatDesc FormatArray[4];
MX_VORE_EXPORT extern const EncoderEntry AudioEncs[4];
MX_VORE_EXPORT extern const EncoderEntry AviVideoEncs[8];
MX_VORE_EXPORT extern const EncoderEntry DivxVideoEncs[2];
MX_VORE_EXPORT extern const EncoderEntry GAVIAudioEncs[2];
MX_VORE_EXPORT extern const EncoderEntry GAVIVideoEncs[5];

// 1 when FormatArray holds a descriptor with this container FourCC, else 0.
MX_VORE_EXPORT int FindFileFormat(unsigned int fourcc);

MX_VORE_EXPORT void* CreateMediaFile(const wchar_t* path, const EncodeParam* param);
MX_VORE_EXPORT int WriteAudioPacket(void* handle, const MEDIA_FRAME* frame, int* frameSizes);
MX_VORE_EXPORT int WriteVideoPacket(void* handle, const MEDIA_FRAME* frame);
MX_VORE_EXPORT void CloseMediaFile(void* handle, CloseMediaFileCallback callback, void* argument);
MX_VORE_EXPORT void WritezXPSData(void* handle, unsigned char* first, int firstLength,
                                  unsigned char* second, int secondLength);
