// The host side of the plug-in boundary, one copy for the reference host (vore-mux), the tests
// and the benchmark: what a separately built host does with the plug-in. It loads the shared
// library, looks symbols up by name, reads the catalogue records by byte offset and calls the
// function slots; CPluginFile drives one output file through the slots of one descriptor, as the
// host transcoder does. Records the tests build are plain byte blocks filled at the offsets of
// the host ABI (hostabi::Record), so those helpers do not depend on the plug-in's own record
// definitions. Nothing here knows the plug-in's internals.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// The host compiles against the same record header; its slot typedefs give the exact function
// types to call the slots with.
#include "Interface/Type/MetaDataInfo.h"

namespace hostabi {

// FileFormatDesc
constexpr size_t kDescriptorSize = 896;
constexpr size_t kDescFourCC = 0;
constexpr size_t kDescExtension = 4;  // wchar_t[10]
constexpr size_t kDescExtensionUnits = 10;
constexpr size_t kDescShortName = 44;  // wchar_t[64]
constexpr size_t kDescShortNameUnits = 64;
constexpr size_t kDescDescription = 300;  // wchar_t[128]
constexpr size_t kDescDescriptionUnits = 128;
constexpr size_t kDescGap = 812;  // 4 zero bytes
constexpr size_t kDescAudioEncs = 816;
constexpr size_t kDescVideoEncs = 824;
constexpr size_t kDescSlot832 = 832;
constexpr size_t kDescSlot840 = 840;
constexpr size_t kDescSlot848 = 848;
constexpr size_t kDescSlot856 = 856;
constexpr size_t kDescSlot864 = 864;
constexpr size_t kDescSlot872 = 872;
constexpr size_t kDescSlot880 = 880;
constexpr size_t kDescSlot888 = 888;

// EncoderEntry
constexpr size_t kEncoderEntrySize = 8;

// EncodeParam
constexpr size_t kEncodeParamSize = 72656;
constexpr size_t kVideoBlock = 0;
constexpr size_t kVideoFourCC = 0;
constexpr size_t kVideoWidth = 4;
constexpr size_t kVideoHeight = 8;
constexpr size_t kVideoFrameRate = 16;
constexpr size_t kVideoBitRate = 24;
constexpr size_t kVideoMaxBitRate = 32;
constexpr size_t kAudioBlock = 6248;
constexpr size_t kAudioFourCC = kAudioBlock + 0;
constexpr size_t kAudioSampleRate = kAudioBlock + 4;
constexpr size_t kAudioChannels = kAudioBlock + 8;
constexpr size_t kAudioBitRate = kAudioBlock + 12;
constexpr size_t kAudioBitsPerSample = kAudioBlock + 24;
constexpr size_t kAudioLanguage = kAudioBlock + 28;
constexpr size_t kSubpicBlock = 12496;
constexpr size_t kSubpicFourCC = kSubpicBlock + 0;
constexpr size_t kSubpicLanguage = kSubpicBlock + 16;
constexpr size_t kBlockSize = 6248;  // video and audio blocks
constexpr size_t kSubpicBlockSize = 2104;
constexpr size_t kNoVideo = 14600;
constexpr size_t kNoAudio = 14604;
constexpr size_t kNoSubpic = 14608;
constexpr size_t kFileFourCC = 14612;

// MEDIA_FRAME (as far as the plug-in reads it; hosts may pass longer records)
constexpr size_t kFrameSize = 128;
constexpr size_t kFrameVideoBufferSelect = 8;
constexpr size_t kFrameVideoDataAlt = 16;
constexpr size_t kFrameVideoLengthAlt = 24;
constexpr size_t kFrameAudioData = 24;
constexpr size_t kFrameAudioLength = 32;
constexpr size_t kFrameVideoLength = 36;
constexpr size_t kFrameVideoData = 56;
constexpr size_t kFrameKeyFrame = 80;

// Stream types of the multi-stream interface
constexpr int kStreamVideo = 2;
constexpr int kStreamAudio = 3;
constexpr int kStreamSubpicInternal = 4;
constexpr int kStreamSubpicExternal = 5;

constexpr uint32_t FourCC(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

uint32_t Read32(const void* base, size_t offset);
uint64_t Read64(const void* base, size_t offset);
const void* ReadPointer(const void* base, size_t offset);
// The wide text at `offset`, up to its first zero unit (at most `units`).
std::wstring ReadText(const void* base, size_t offset, size_t units);
// True when a zero unit ends the text inside the array and every unit behind it is zero too.
bool TextPaddingIsZero(const void* base, size_t offset, size_t units);
bool BytesAreZero(const void* base, size_t offset, size_t count);

// The descriptors of a catalogue, 896 bytes apart, before the first one with fourcc 0.
std::vector<const unsigned char*> WalkCatalogue(const void* first);
// The (fourcc, value) entries of a codec list, 8 bytes apart, before the first with fourcc 0.
std::vector<std::pair<uint32_t, uint32_t>> WalkEncoders(const void* first);
// The address in a slot, as the function type the host calls it with.
template <class Fn>
Fn SlotAs(const unsigned char* descriptor, size_t offset) {
    return reinterpret_cast<Fn>(const_cast<void*>(ReadPointer(descriptor, offset)));
}

// A host record as the host builds it: a zeroed, 8-byte aligned byte block with setters by
// offset.
class Record {
  public:
    explicit Record(size_t size) : m_words((size + 7) / 8, 0), m_size(size) {}
    void Put32(size_t offset, uint32_t value) { std::memcpy(Bytes() + offset, &value, 4); }
    void PutDouble(size_t offset, double value) { std::memcpy(Bytes() + offset, &value, 8); }
    void PutPointer(size_t offset, const void* value) {
        std::memcpy(Bytes() + offset, &value, sizeof value);
    }
    void PutText(size_t offset, const wchar_t* text) {
        std::memcpy(Bytes() + offset, text, (std::wcslen(text) + 1) * sizeof(wchar_t));
    }
    void Fill(size_t offset, size_t count, unsigned char value) {
        std::memset(Bytes() + offset, value, count);
    }
    unsigned char* Bytes() { return reinterpret_cast<unsigned char*>(m_words.data()); }
    const void* Data() const { return m_words.data(); }
    size_t Size() const { return m_size; }
    const EncodeParam* AsEncodeParam() const {
        return reinterpret_cast<const EncodeParam*>(m_words.data());
    }
    const MEDIA_FRAME* AsFrame() const {
        return reinterpret_cast<const MEDIA_FRAME*>(m_words.data());
    }

  private:
    std::vector<uint64_t> m_words;
    size_t m_size;
};

// A MEDIA_FRAME with a video payload at its usual offsets (videoBufferSelect 0).
inline Record VideoFrame(const void* data, size_t length, int keyFrame) {
    Record frame(kFrameSize);
    frame.PutPointer(kFrameVideoData, data);
    frame.Put32(kFrameVideoLength, static_cast<uint32_t>(length));
    frame.Put32(kFrameKeyFrame, static_cast<uint32_t>(keyFrame));
    return frame;
}

// A MEDIA_FRAME with an audio payload.
inline Record AudioFrame(const void* data, size_t length) {
    Record frame(kFrameSize);
    frame.PutPointer(kFrameAudioData, data);
    frame.Put32(kFrameAudioLength, static_cast<uint32_t>(length));
    return frame;
}

}  // namespace hostabi

enum class HostInterface { Single, Multi };

// A line of the plug-in's log as the log library formatted it (line feed included where the
// format has one).
using LogLineSink = void (*)(const wchar_t* line, void* context);

// The plug-in, loaded with dlopen for the lifetime of the object. It must outlive every
// CPluginFile that uses its descriptors.
class PluginHost {
  public:
    explicit PluginHost(const std::string& path);
    ~PluginHost();
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    bool Loaded() const { return m_handle != nullptr; }
    const std::string& Error() const { return m_error; }

    // dlsym of the exact symbol name; null when the library does not export it.
    void* Symbol(const char* name) const;
    template <class Fn>
    Fn Function(const char* name) const {
        return reinterpret_cast<Fn>(Symbol(name));
    }
    // True when `address` lies in the loaded plug-in's image.
    bool Contains(const void* address) const;

    // The descriptors of one catalogue in order, read at 896-byte strides up to the one whose
    // FourCC is 0 (at most 64). Each call asks the plug-in again, as the host does; empty when
    // the library does not export the catalogue function.
    std::vector<const FileFormatDesc*> Catalogue(HostInterface which) const;

    // Takes the plug-in's log lines, through the sink call of the log library the plug-in is
    // bound to (the stand-in's RZLogSetSink, looked up among the plug-in's own dependencies):
    // each line first tells the open CPluginFile it names of a failed write (WriteError), then
    // goes to `forward` (null: nowhere), on the thread that logged it. The library is one for
    // the process, so is the route: the last call's `forward` serves every host that took the
    // log, until the last of them is destroyed. False when the library has no sink call (a
    // host's own log library): its lines then go where it puts them, and a failed write shows
    // only in the finished file's size.
    bool TakeLog(LogLineSink forward, void* context);
    // What the route of TakeLog does with each line (`route` non-null: forward as TakeLog was
    // told). A host whose own log library hands it the plug-in's lines calls it with null.
    static void RouteLogLine(const wchar_t* line, void* route);

  private:
    using SetSinkFn = void (*)(LogLineSink sink, void* context);
    // Gives up this host's hold on the route; the last one hands the library its own output back.
    static void ReleaseLog(SetSinkFn setSink);

    void* m_handle = nullptr;
    const void* m_base = nullptr;
    std::string m_error;
    SetSinkFn m_setSink = nullptr;  // the library's RZLogSetSink once this host took the log
};

// The single-stream slots of one descriptor, as the host calls them.
struct SingleStreamSlots {
    CreateMediaFileFn create = nullptr;
    WriteAudioPacketFn writeAudio = nullptr;
    WriteVideoPacketFn writeVideo = nullptr;
    CloseMediaFileFn close = nullptr;
    WritezXPSDataFn writeXps = nullptr;
    static SingleStreamSlots From(const unsigned char* descriptor);
};

// The multi-stream slots of one descriptor.
struct MultiStreamSlots {
    CreateMediaFileMultiStreamFn create = nullptr;
    AddStreamInfoMultiStreamFn addStream = nullptr;
    InitMediaFileMultiStreamFn init = nullptr;
    WriteEncodeFrameMultiStreamFn writeFrame = nullptr;
    CloseMediaFileMultiStreamFn close = nullptr;
    WriteExtraDataMultiStreamFn writeExtra = nullptr;
    static MultiStreamSlots From(const unsigned char* descriptor);
};

// FourCCs of one codec list (EncoderEntry array, 8-byte entries, ended by FourCC 0).
std::vector<uint32_t> CodecList(const EncoderEntry* list);

// Text of a FourCC for messages, four characters with non-printable bytes as '?'.
std::string FourCCText(uint32_t fourcc);

// One audio stream of a file as the host declares it: its block of the encode parameters
// (codec, rate, channels, bit rate, bits, language) and the source stream it comes from.
struct AudioStreamRecord {
    AudioEncodeParam param{};
    int sourceIndex = -1;
};

// One output file written through the slots of one descriptor.
class CPluginFile {
  public:
    CPluginFile(const FileFormatDesc* descriptor, HostInterface which);
    CPluginFile(const CPluginFile&) = delete;
    CPluginFile& operator=(const CPluginFile&) = delete;
    ~CPluginFile();  // closes the file if it is still open

    // Every slot this interface needs is filled; false with the missing slot in `error`.
    bool CheckSlots(std::string& error) const;

    // Opens the output now. `param` gives the video stream as the single-stream record does (video
    // block, noVideo, fileFourCC); its audio block and noAudio are ignored: the audio streams
    // are `audio`, in the order of the file. The single-stream interface takes at most one
    // (its record's audio block); through the multi-stream interface each stream is declared
    // with a record of its own and an output index of its own (0 for video, then the audio
    // streams in order), carrying the source stream indices given. False when the plug-in did
    // not create the file, or for more than one audio stream through the single-stream
    // interface.
    bool Create(const std::wstring& path, const EncodeParam& param, int videoSourceIndex,
                const std::vector<AudioStreamRecord>& audio);
    // Create, deferred to the first video or audio frame (parameter sets given before it are
    // kept and handed over just after the creation): the plug-in replaces whatever is at the
    // path when it creates the file, so a conversion that never gets a packet out leaves the
    // path as it was. The records are copied.
    void CreateOnFirstPacket(const std::wstring& path, const EncodeParam& param,
                             int videoSourceIndex, const std::vector<AudioStreamRecord>& audio);
    bool Created() const { return m_created; }
    // The plug-in did not create the file (Create returned false, or the deferred creation
    // failed).
    bool CreateFailed() const { return m_createFailed; }
    // errno of the first write or seek the plug-in reported failed on this file (its log line
    // "Write AVI file[PATH] failed with error[N]."), 0 while none did; read by the log route of
    // PluginHost::TakeLog. The slots cannot say it: they return 0 for every video packet and
    // every audio packet but AC-3, written or not, and the plug-in writes nothing more to the
    // file after the failure.
    int WriteError() const { return m_writeError.load(); }

    // H.264 parameter sets for the repacker, SPS and PPS in the order the stream needs them:
    // single-stream passes PPS as the first pair and SPS as the second (the set given second is
    // stored first); multi-stream sends the extra-data blob with SPS first (the adapter swaps).
    void SetParameterSets(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps);

    // One video frame; the plug-in may rewrite `data` in place. False when the file takes no
    // more: it could not be created, or a write failed (WriteError), with this frame or before.
    bool WriteVideo(uint8_t* data, int length, bool keyFrame);
    // One audio packet of audio stream `stream` (0 for the first one declared) with its
    // frame-size array (element 0 the count N, then N sizes). False as for WriteVideo.
    bool WriteAudio(size_t stream, uint8_t* data, int length, std::vector<int>& frameSizes);

    // Finishes the file through the close slot; further calls do nothing. False when a write
    // failed, at the close or before (WriteError).
    bool Close();

    // Wall time spent inside the plug-in's slots so far (creation, parameter sets, frames,
    // close), in seconds.
    double SlotSeconds() const { return m_slotSeconds; }

  private:
    friend class PluginHost;  // its log route sets m_writeError
    struct Deferred;
    bool CreatePending();
    bool Accepting();
    void Watch(const std::wstring& path);
    void Unwatch();

    const FileFormatDesc* m_descriptor;
    HostInterface m_interface;
    SingleStreamSlots m_single;
    MultiStreamSlots m_multi;
    void* m_handle = nullptr;  // writer handle (single) or multi-stream context
    bool m_open = false;
    int m_videoOut = -1;          // multi-stream output indices
    std::vector<int> m_audioOut;  // of each audio stream
    double m_slotSeconds = 0;
    std::unique_ptr<Deferred> m_deferred;  // the creation left to the first frame
    bool m_created = false;
    bool m_createFailed = false;
    std::wstring m_path;  // as the plug-in names the file in its log
    bool m_watched = false;
    std::atomic<int> m_writeError{0};
};
