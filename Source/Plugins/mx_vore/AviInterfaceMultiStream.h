// Multi-stream host interface: streams are declared one by one, folded into one EncodeParam and
// written through the single-stream slots. Only GetFileMultiStreamFormats is exported; the six
// operations are reached through the slots of the descriptors it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "AviInterface.h"
#include "AviWriter.h"

// The multi-stream catalogue (AviFormatArray); logs one line on every call.
extern "C" MX_VORE_EXPORT const FileFormatDesc* GetFileMultiStreamFormats();

// Internals of the adapter, visible to its unit tests and never exported.
namespace multistream {

// One declared stream.
struct StreamInfo {
    EncodeParam param;  // every byte of the host's record, copied at declaration
    AV_STREAM_TYPE streamType;
    int32_t programId;       // stored and logged only
    int32_t inStreamIndex;   // stored and logged only
    int32_t outStreamIndex;  // the routing key
    // Audio streams: its place among the file's audio streams (0 the first), given when the file
    // is opened; -1 while it has none, and for good when it gets none.
    int32_t fileAudioStream = -1;
};

// The writer's audio streams past the first, which no single-stream slot can address: the
// internal entries of the single-stream layer (AviInterface.h). Tests put recorders in their
// place, as they do with the descriptor.
struct AudioStreamEntries {
    void* (*create)(const wchar_t* path, const EncodeParam* param,
                    const AudioEncodeParam* const* audio, size_t audioCount);
    int (*write)(void* writer, uint32_t audioStream, const MEDIA_FRAME* frame, int* frameSizes);
};
extern const AudioStreamEntries kWriterAudioStreams;

// The object behind a multi-stream handle.
struct MultiStreamContext {
    std::vector<StreamInfo> streams;             // declaration order
    const FileFormatDesc* fileFormat = nullptr;  // into FormatArray, never AviFormatArray
    void* writer = nullptr;                      // single-stream handle, after a successful init
    const AudioStreamEntries* audioStreams = &kWriterAudioStreams;
};

// Gives the declared audio streams their streams of the file, in declaration order, and puts
// their records in `files` (stream order); returns how many. An audio stream gets none when an
// earlier video or audio stream has its output index (that one takes every frame of the index),
// when its own record says noAudio, or past kMaxAudioStreams; the first and the last case log
// one line each.
size_t AssignAudioStreams(std::vector<StreamInfo>& streams,
                          const AudioEncodeParam* (&files)[kMaxAudioStreams]);

// Fills `merged` from the last declared video, audio and external-subpicture stream (block and
// own flag each); a type without a stream leaves its block zero and its flag 1; fileFourCC is
// set; every other byte is zero.
void MergeStreams(const std::vector<StreamInfo>& streams, uint32_t fileFourCC, EncodeParam& merged);

// One parameter set inside an extra-data blob; null and 0 when absent.
struct ParamSet {
    const unsigned char* data = nullptr;
    int length = 0;
};

// Takes the blob (L1, first set, L2, second set; 32-bit little-endian lengths) apart without
// reading past `length` bytes. A set whose length is negative or runs past the blob is absent.
void SplitExtraData(const unsigned char* blob, int length, ParamSet& first, ParamSet& second);

}  // namespace multistream
