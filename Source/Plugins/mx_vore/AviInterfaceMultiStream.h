// Multi-stream host interface: streams are declared one by one, folded into one EncodeParam and
// written through the single-stream slots. Only GetFileMultiStreamFormats is exported; the six
// operations are reached through the slots of the descriptors it returns.
#pragma once

#include <cstdint>
#include <vector>

#include "AviInterface.h"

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
};

// The object behind a multi-stream handle.
struct MultiStreamContext {
    std::vector<StreamInfo> streams;             // declaration order
    const FileFormatDesc* fileFormat = nullptr;  // into FormatArray, never AviFormatArray
    void* writer = nullptr;                      // single-stream handle, after a successful init
};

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
