/*
 * Loads a plug-in library, reads the catalogue of file formats it exports, and drives one output
 * file through the function pointers stored in a chosen descriptor. PluginHost owns the library,
 * and the descriptors, slots and addresses it yields point into that library, so it must outlive
 * every CPluginFile built on them. CPluginFile hides two calling conventions, single-stream and
 * multi-stream, behind the same calls: Create, then parameter sets and packets, then Close. The
 * helpers in hostabi work on raw memory by byte offset, independently of the declared structures.
 */
#include "host/PluginHost.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace hostabi {

// Copying through memcpy allows an offset that is not aligned for the type; the value is taken in
// the machine's own byte order.
uint32_t Read32(const void* base, size_t offset) {
    uint32_t value;
    std::memcpy(&value, static_cast<const unsigned char*>(base) + offset, 4);
    return value;
}

uint64_t Read64(const void* base, size_t offset) {
    uint64_t value;
    std::memcpy(&value, static_cast<const unsigned char*>(base) + offset, 8);
    return value;
}

const void* ReadPointer(const void* base, size_t offset) {
    const void* value;
    std::memcpy(&value, static_cast<const unsigned char*>(base) + offset, sizeof value);
    return value;
}

// Each unit takes 4 bytes. Reading ends at the first zero unit or after the given number of units,
// so a full array without a terminator is still read within its bounds.
std::wstring ReadText(const void* base, size_t offset, size_t units) {
    std::wstring text;
    for (size_t i = 0; i < units; ++i) {
        const uint32_t unit = Read32(base, offset + 4 * i);
        if (unit == 0) break;
        text.push_back(static_cast<wchar_t>(unit));
    }
    return text;
}

// Checks the terminator and everything after it. For "ab" in an array of 4 units, i stops at 2 and
// the last 8 bytes must be zero.
bool TextPaddingIsZero(const void* base, size_t offset, size_t units) {
    size_t i = 0;
    while (i < units && Read32(base, offset + 4 * i) != 0) ++i;
    if (i == units) return false;  // no terminating zero inside the array
    return BytesAreZero(base, offset + 4 * i, 4 * (units - i));
}

// A count of 0 gives true.
bool BytesAreZero(const void* base, size_t offset, size_t count) {
    const auto* p = static_cast<const unsigned char*>(base) + offset;
    return std::all_of(p, p + count, [](unsigned char b) { return b == 0; });
}

// The zero FourCC of the last descriptor is the only stop, so the array must have one and the
// pointer must not be null. The results point into the caller's memory.
std::vector<const unsigned char*> WalkCatalogue(const void* first) {
    std::vector<const unsigned char*> descriptors;
    for (const auto* d = static_cast<const unsigned char*>(first); Read32(d, kDescFourCC) != 0;
         d += kDescriptorSize) {
        descriptors.push_back(d);
    }
    return descriptors;
}

// Copies the first two 32-bit words of each entry; an entry whose first word is zero ends the
// list.
std::vector<std::pair<uint32_t, uint32_t>> WalkEncoders(const void* first) {
    std::vector<std::pair<uint32_t, uint32_t>> entries;
    for (const auto* e = static_cast<const unsigned char*>(first); Read32(e, 0) != 0;
         e += kEncoderEntrySize) {
        entries.emplace_back(Read32(e, 0), Read32(e, 4));
    }
    return entries;
}

}  // namespace hostabi

PluginHost::PluginHost(const std::string& path) {
    // RTLD_NOW makes an unresolved function fail here instead of at its first call, and RTLD_LOCAL
    // keeps the plug-in's symbols from resolving references in libraries loaded later.
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) {
        // dlerror clears its state when read, so the text is fetched once and kept; it may also be
        // null.
        const char* error = dlerror();
        m_error = error ? error : "dlopen failed";
        return;
    }
    // The image base, from any symbol the library defines.
    if (void* any = Symbol("GetFileFormats")) {
        Dl_info info{};
        if (dladdr(any, &info)) m_base = info.dli_fbase;
    }
}

// Unloading invalidates every descriptor and slot taken from the library, so files must be closed
// before this runs.
PluginHost::~PluginHost() {
    if (m_handle) dlclose(m_handle);
}

void* PluginHost::Symbol(const char* name) const {
    if (!m_handle) return nullptr;
    return dlsym(m_handle, name);
}

// dladdr finds the loaded image that holds the address; the address belongs to the plug-in when
// that image has the same base. Without a known base the answer is false.
bool PluginHost::Contains(const void* address) const {
    if (!m_base || !address) return false;
    Dl_info info{};
    if (!dladdr(address, &info)) return false;
    return info.dli_fbase == m_base;
}

// Slot offsets mean different functions in the two interfaces: 840 is the audio writer here but
// the create function in MultiStreamSlots. A descriptor must therefore be read with the type that
// matches the catalogue it came from.
SingleStreamSlots SingleStreamSlots::From(const unsigned char* d) {
    SingleStreamSlots s;
    s.create = hostabi::SlotAs<CreateMediaFileFn>(d, hostabi::kDescSlot832);
    s.writeAudio = hostabi::SlotAs<WriteAudioPacketFn>(d, hostabi::kDescSlot840);
    s.writeVideo = hostabi::SlotAs<WriteVideoPacketFn>(d, hostabi::kDescSlot848);
    s.close = hostabi::SlotAs<CloseMediaFileFn>(d, hostabi::kDescSlot856);
    s.writeXps = hostabi::SlotAs<WritezXPSDataFn>(d, hostabi::kDescSlot872);
    return s;
}

MultiStreamSlots MultiStreamSlots::From(const unsigned char* d) {
    MultiStreamSlots s;
    s.create = hostabi::SlotAs<CreateMediaFileMultiStreamFn>(d, hostabi::kDescSlot840);
    s.addStream = hostabi::SlotAs<AddStreamInfoMultiStreamFn>(d, hostabi::kDescSlot848);
    s.init = hostabi::SlotAs<InitMediaFileMultiStreamFn>(d, hostabi::kDescSlot856);
    s.writeFrame = hostabi::SlotAs<WriteEncodeFrameMultiStreamFn>(d, hostabi::kDescSlot864);
    s.close = hostabi::SlotAs<CloseMediaFileMultiStreamFn>(d, hostabi::kDescSlot872);
    s.writeExtra = hostabi::SlotAs<WriteExtraDataMultiStreamFn>(d, hostabi::kDescSlot880);
    return s;
}

namespace {

// A catalogue that never reaches its terminating descriptor is not trusted past this many.
constexpr size_t kMaxDescriptors = 64;
// CodecList stops after this many entries even when no zero FourCC has turned up.
constexpr size_t kMaxCodecs = 256;

// Least significant byte first on any machine: 0x01020304 is appended as 04 03 02 01.
void PutLE32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

// A missing export, a null catalogue and an empty one all give an empty list. The pointers stay
// valid only while the library is loaded.
std::vector<const FileFormatDesc*> PluginHost::Catalogue(HostInterface which) const {
    std::vector<const FileFormatDesc*> out;
    auto get = Function<GetFileFormatsFn>(
        which == HostInterface::Single ? "GetFileFormats" : "GetFileMultiStreamFormats");
    if (!get) return out;
    const unsigned char* base = reinterpret_cast<const unsigned char*>(get());
    if (!base) return out;
    for (size_t i = 0; i < kMaxDescriptors; ++i) {
        const auto* d = reinterpret_cast<const FileFormatDesc*>(base + i * sizeof(FileFormatDesc));
        if (d->fourcc == 0) break;
        out.push_back(d);
    }
    return out;
}

std::vector<uint32_t> CodecList(const EncoderEntry* list) {
    std::vector<uint32_t> out;
    for (size_t i = 0; list && i < kMaxCodecs && list[i].fourcc != 0; ++i)
        out.push_back(list[i].fourcc);
    return out;
}

// The lowest byte comes first, so 0x20495641 gives "AVI ". Bytes outside printable ASCII become
// '?', which keeps messages readable.
std::string FourCCText(uint32_t fourcc) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        char c = char((fourcc >> (8 * i)) & 0xFF);
        s.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    }
    return s;
}

namespace {

// Adds the time from its construction to its end to a total: one slot call of the plug-in.
class SlotTimer {
  public:
    explicit SlotTimer(double& total) : m_total(total), m_start(std::chrono::steady_clock::now()) {}
    // A copy would add the same interval to the total a second time.
    SlotTimer(const SlotTimer&) = delete;
    SlotTimer& operator=(const SlotTimer&) = delete;
    ~SlotTimer() {
        m_total +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    }

  private:
    double& m_total;
    std::chrono::steady_clock::time_point m_start;
};

}  // namespace

// Only the slot table of the chosen interface is filled, and every later call branches on
// m_interface to use that one.
CPluginFile::CPluginFile(const FileFormatDesc* descriptor, HostInterface which)
    : m_descriptor(descriptor), m_interface(which) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(descriptor);
    if (which == HostInterface::Single)
        m_single = SingleStreamSlots::From(bytes);
    else
        m_multi = MultiStreamSlots::From(bytes);
}

CPluginFile::~CPluginFile() { Close(); }

// The other methods call their slots without a null check, so this must succeed before Create.
// Only the first missing slot is reported.
bool CPluginFile::CheckSlots(std::string& error) const {
    // The slots each interface calls, with the names used in messages.
    struct Use {
        bool present;
        const char* name;
    };
    const bool single = m_interface == HostInterface::Single;
    const std::vector<Use> uses =
        single ? std::vector<Use>{{m_single.create != nullptr, "CreateMediaFile"},
                                  {m_single.writeAudio != nullptr, "WriteAudioPacket"},
                                  {m_single.writeVideo != nullptr, "WriteVideoPacket"},
                                  {m_single.close != nullptr, "CloseMediaFile"},
                                  {m_single.writeXps != nullptr, "WritezXPSData"}}
               : std::vector<Use>{{m_multi.create != nullptr, "CreateMediaFileMultiStream"},
                                  {m_multi.addStream != nullptr, "AddStreamInfoMultiStream"},
                                  {m_multi.init != nullptr, "InitMediaFileMultiStream"},
                                  {m_multi.writeFrame != nullptr, "WriteEncodeFrameMultiStream"},
                                  {m_multi.close != nullptr, "CloseMediaFileMultiStream"},
                                  {m_multi.writeExtra != nullptr, "WriteExtraDataMultiStream"}};
    for (const Use& u : uses) {
        if (!u.present) {
            error = "the plug-in's \"" + FourCCText(m_descriptor->fourcc) +
                    "\" descriptor has no " + u.name + " slot";
            return false;
        }
    }
    return true;
}

bool CPluginFile::Create(const std::wstring& path, const EncodeParam& param, int videoSourceIndex,
                         const std::vector<AudioStreamRecord>& audio) {
    SlotTimer timer(m_slotSeconds);
    if (m_interface == HostInterface::Single) {
        // The single-stream record has room for one audio block, so a longer list is refused
        // before anything is created.
        if (audio.size() > 1) return false;
        auto record = std::make_unique<EncodeParam>(param);
        // The audio list decides whether there is sound, overriding the flag in the caller's
        // record, which stays unchanged because this is a copy.
        record->noAudio = audio.empty() ? 1 : 0;
        record->audioParam = audio.empty() ? AudioEncodeParam{} : audio[0].param;
        m_handle = m_single.create(path.c_str(), record.get());
        m_open = m_handle != nullptr;
        // One entry per stream lets WriteAudio's range check accept stream 0; the value itself is
        // not used in this interface.
        if (m_open) m_audioOut.assign(audio.size(), 0);
        return m_open;
    }

    m_handle = m_multi.create();
    if (!m_handle) return false;
    // A record of the stream's own: its block, its flag, the container.
    auto streamRecord = [&param](const AudioStreamRecord* a) {
        auto record = std::make_unique<EncodeParam>();
        if (a)
            record->audioParam = a->param;
        else
            record->videoParam = param.videoParam;
        // Each record describes exactly one stream, so one of these two flags is always set.
        record->noVideo = a ? 1 : 0;
        record->noAudio = a ? 0 : 1;
        record->noSubpic = 1;
        record->fileFourCC = param.fileFourCC;
        return record;
    };
    // Output numbers run on without gaps, video first: video with two audio streams gives 0, 1 and
    // 2; without video the audio streams get 0 and 1.
    int nextOut = 0;
    if (!param.noVideo) {
        m_videoOut = nextOut++;
        m_multi.addStream(m_handle, AV_STREAM_TYPE_VIDEO, 0, videoSourceIndex, m_videoOut,
                          *streamRecord(nullptr));
    }
    for (const AudioStreamRecord& a : audio) {
        m_audioOut.push_back(nextOut++);
        m_multi.addStream(m_handle, AV_STREAM_TYPE_AUDIO, 0, a.sourceIndex, m_audioOut.back(),
                          *streamRecord(&a));
    }
    m_open = true;  // the context exists and must be closed, created file or not
    // Zero means failure. Close then hands the context back to the plug-in, which it does only
    // because m_open is already set.
    if (m_multi.init(m_handle, param.fileFourCC, path.c_str(), 0) == 0) {
        Close();
        return false;
    }
    return true;
}

void CPluginFile::SetParameterSets(const std::vector<uint8_t>& sps,
                                   const std::vector<uint8_t>& pps) {
    if (!m_open) return;
    SlotTimer timer(m_slotSeconds);
    // The records are the host's: the plug-in gets writable copies that live for the call.
    std::vector<uint8_t> first, second;
    if (m_interface == HostInterface::Single) {
        // This slot takes the PPS first, the reverse of this method's parameters and of the blob
        // below. An empty set goes over as null with length 0.
        first = pps;
        second = sps;
        m_single.writeXps(m_handle, first.empty() ? nullptr : first.data(), int(first.size()),
                          second.empty() ? nullptr : second.data(), int(second.size()));
        return;
    }
    // A negative number means no video stream was added, so there is nothing to attach the sets
    // to.
    if (m_videoOut < 0) return;
    std::vector<uint8_t> blob;
    // Each set follows its own 32-bit length, SPS first. Sets of 3 and 2 bytes give 4 + 3 + 4 + 2
    // = 13 bytes.
    PutLE32(blob, uint32_t(sps.size()));
    blob.insert(blob.end(), sps.begin(), sps.end());
    PutLE32(blob, uint32_t(pps.size()));
    blob.insert(blob.end(), pps.begin(), pps.end());
    m_multi.writeExtra(m_handle, m_videoOut, blob.data(), int(blob.size()));
}

void CPluginFile::WriteVideo(uint8_t* data, int length, bool keyFrame) {
    if (!m_open) return;
    MEDIA_FRAME frame;
    // Clears the audio fields and the alternative video buffer, which this call does not use;
    // select 0 goes with videoData and videoLength.
    std::memset(&frame, 0, sizeof frame);
    frame.videoBufferSelect = 0;
    frame.videoData = data;
    frame.videoLength = length;
    frame.keyFrame = keyFrame ? 1 : 0;
    SlotTimer timer(m_slotSeconds);
    if (m_interface == HostInterface::Single)
        m_single.writeVideo(m_handle, &frame);
    else
        m_multi.writeFrame(m_handle, m_videoOut, &frame, nullptr);
}

void CPluginFile::WriteAudio(size_t stream, uint8_t* data, int length,
                             std::vector<int>& frameSizes) {
    // The stream number counts positions in Create's audio list, not output numbers: beside a
    // video stream, stream 0 is written to output 1.
    if (!m_open || stream >= m_audioOut.size()) return;
    MEDIA_FRAME frame;
    std::memset(&frame, 0, sizeof frame);
    frame.audioData = data;
    frame.audioLength = length;
    SlotTimer timer(m_slotSeconds);
    if (m_interface == HostInterface::Single)
        m_single.writeAudio(m_handle, &frame, frameSizes.data());
    else
        m_multi.writeFrame(m_handle, m_audioOut[stream], &frame, frameSizes.data());
}

void CPluginFile::Close() {
    if (!m_open) return;
    // Cleared before the slot call, so a repeated Close, such as the destructor's after an
    // explicit one, does nothing and the handle is released once.
    m_open = false;
    SlotTimer timer(m_slotSeconds);
    if (m_interface == HostInterface::Single)
        m_single.close(m_handle, nullptr, nullptr);
    else
        m_multi.close(m_handle);
    m_handle = nullptr;
}
