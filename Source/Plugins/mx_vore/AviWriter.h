// CAviWriter: writes one RIFF AVI file with the OpenDML extensions. One instance per output file;
// the instance is the opaque handle the host holds between the single-stream calls.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "Interface/Type/MetaDataInfo.h"

class CH264Repack;

// One 16-byte index entry: chunk identifier, flags (0x10 key frame), offset of the chunk's
// identifier from its segment's "movi" list type, payload length.
struct AVIIndex {
    uint32_t ckid;
    uint32_t flags;
    uint32_t offset;
    uint32_t length;
};
static_assert(sizeof(AVIIndex) == 16, "AVIIndex is 16 bytes on disk and in memory");

class CAviWriter {
public:
    CAviWriter();
    // Frees the repacker and the index arrays; does not finish the file (CloseMediaFile does).
    ~CAviWriter();
    CAviWriter(const CAviWriter&) = delete;
    CAviWriter& operator=(const CAviWriter&) = delete;

    // Opens the file and writes the whole header. False, with one log line and no file open,
    // when the file cannot be created.
    bool CreateMediaFile(const wchar_t* path, const EncodeParam* param);

    // Appends one video frame; the payload must be writable ("GAVI"/"havc" rewrites it in
    // place). Always 0.
    int32_t WriteVideoPacket(uint8_t* data, int32_t length, int32_t keyFrame);

    // Appends one audio packet, split by codec. `frameSizes` (element 0 the frame count N,
    // then N sizes) is read for "MP3 " and "APCM" only. Returns the bytes written for "AC3 ",
    // else 0.
    int32_t WriteAudioPacket(const uint8_t* data, int32_t length, const int32_t* frameSizes);

    // Hands the two parameter sets to the repacker (the second one ends up first).
    void WriteXPSData(const uint8_t* first, int32_t firstLength, const uint8_t* second,
                      int32_t secondLength);

    // Writes the last indexes, idx1 and the header patches, and closes the file.
    void CloseMediaFile();
};
