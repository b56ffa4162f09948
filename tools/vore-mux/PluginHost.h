// The host side of the plug-in boundary: loads the library with dlopen, reads its two catalogues
// and drives one output file through the descriptor slots only, exactly as the host transcoder
// does. Nothing here knows the plug-in's internals; every record crosses the boundary filled
// field by field.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Interface/Type/MetaDataInfo.h"

enum class HostInterface { Single, Multi };

// The loaded plug-in library and its catalogue functions. Unloads the library when destroyed, so
// it must outlive every CPluginFile that uses its descriptors.
class CPluginHost {
  public:
    CPluginHost() = default;
    CPluginHost(const CPluginHost&) = delete;
    CPluginHost& operator=(const CPluginHost&) = delete;
    ~CPluginHost();

    // dlopen the library at `path` and look up GetFileFormats and GetFileMultiStreamFormats.
    // False with a one-line reason in `error`.
    bool Load(const std::string& path, std::string& error);

    // The descriptors of one catalogue in order, read at 896-byte strides up to the one whose
    // FourCC is 0. Each call asks the plug-in again, as the host does.
    std::vector<const FileFormatDesc*> Catalogue(HostInterface which) const;

  private:
    void* m_library = nullptr;
    GetFileFormatsFn m_getFileFormats = nullptr;
    GetFileFormatsFn m_getMultiStreamFormats = nullptr;
};

// FourCCs of one codec list (EncoderEntry array, 8-byte entries, ended by FourCC 0).
std::vector<uint32_t> CodecList(const EncoderEntry* list);

// Text of a FourCC for messages, four characters with non-printable bytes as '?'.
std::string FourCCText(uint32_t fourcc);

// One output file written through the slots of one descriptor.
class CPluginFile {
  public:
    CPluginFile(const FileFormatDesc* descriptor, HostInterface which);
    CPluginFile(const CPluginFile&) = delete;
    CPluginFile& operator=(const CPluginFile&) = delete;
    ~CPluginFile();  // closes the file if it is still open

    // Every slot this interface needs is filled; false with the missing slot in `error`.
    bool CheckSlots(std::string& error) const;

    // Opens the output. `param` describes both streams as the single-stream record does (both
    // blocks, noVideo/noAudio, fileFourCC). Through the multi-stream interface each present
    // stream is declared with a record of its own (output index 0 for video, then audio),
    // carrying the source stream indices given. False when the plug-in did not create the file.
    bool Create(const std::wstring& path, const EncodeParam& param, int videoSourceIndex,
                int audioSourceIndex);

    // H.264 parameter sets for the repacker, SPS and PPS in the order the stream needs them:
    // single-stream passes PPS as the first pair and SPS as the second (the set given second is
    // stored first); multi-stream sends the extra-data blob with SPS first (the adapter swaps).
    void SetParameterSets(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps);

    // One video frame; the plug-in may rewrite `data` in place.
    void WriteVideo(uint8_t* data, int length, bool keyFrame);
    // One audio packet with its frame-size array (element 0 the count N, then N sizes).
    void WriteAudio(uint8_t* data, int length, std::vector<int>& frameSizes);

    // Finishes the file through the close slot; further calls do nothing.
    void Close();

  private:
    const FileFormatDesc* m_descriptor;
    HostInterface m_interface;
    void* m_handle = nullptr;  // writer handle (single) or multi-stream context
    bool m_open = false;
    int m_videoOut = -1;  // multi-stream output indices
    int m_audioOut = -1;
};
