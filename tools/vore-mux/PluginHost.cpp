/*
 * Loads a plug-in library and writes media files through its tables of function pointers, one
 * table per container. CPluginHost opens the library and lists the descriptors; a CPluginFile
 * takes one of them and drives either its single-stream or its multi-stream slots. The order is
 * Load, Catalogue, CheckSlots, Create, then SetParameterSets and the packet writes, then Close.
 * The flag m_open guards the calls after Create, which do nothing while no file is open. The two
 * interfaces give the same slot numbers different meanings, so the calling methods branch on
 * m_interface first.
 */
#include "PluginHost.h"

#include <dlfcn.h>

#include <cstring>
#include <memory>

namespace {

// A catalogue that never reaches its terminating descriptor is not trusted past this many.
constexpr size_t kMaxDescriptors = 64;
constexpr size_t kMaxCodecs = 256;

// Fn must be the type that belongs to this slot under the interface in use: kSlot840 is
// WriteAudioPacket in one and CreateMediaFileMultiStream in the other, and the compiler cannot
// catch a mix-up. A null slot is not noticed here; CheckSlots looks for those.
template <typename Fn>
Fn SlotAs(const FileFormatDesc* d, FileFormatSlot slot) {
    return reinterpret_cast<Fn>(const_cast<void*>(d->slots[slot]));
}

// The slots each interface calls, with the names used in messages.
struct SlotUse {
    FileFormatSlot slot;
    const char* name;
};
constexpr SlotUse kSingleSlots[] = {{kSlot832, "CreateMediaFile"},
                                    {kSlot840, "WriteAudioPacket"},
                                    {kSlot848, "WriteVideoPacket"},
                                    {kSlot856, "CloseMediaFile"},
                                    {kSlot872, "WritezXPSData"}};
// Keep both lists in step with the SlotAs calls below: a slot that is called but not listed
// escapes CheckSlots.
constexpr SlotUse kMultiSlots[] = {
    {kSlot840, "CreateMediaFileMultiStream"}, {kSlot848, "AddStreamInfoMultiStream"},
    {kSlot856, "InitMediaFileMultiStream"},   {kSlot864, "WriteEncodeFrameMultiStream"},
    {kSlot872, "CloseMediaFileMultiStream"},  {kSlot880, "WriteExtraDataMultiStream"}};

// Lowest byte first whatever the host's byte order: 25 is written as 19 00 00 00.
void PutLE32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

// The slot functions live in the library, so every CPluginFile must be closed before its host goes
// away. A library whose entry points were missing is released here too, since Load leaves it open.
CPluginHost::~CPluginHost() {
    if (m_library) dlclose(m_library);
}

bool CPluginHost::Load(const std::string& path, std::string& error) {
    // RTLD_NOW makes unresolved symbols fail here, with a message, instead of at a first call in
    // the middle of a file. RTLD_LOCAL keeps the plug-in's symbols from serving libraries loaded
    // later.
    m_library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_library) {
        // Reading dlerror also clears it, so it is called once and the result kept. It may be
        // null, which must not be appended to a string.
        const char* why = dlerror();
        error = "cannot load plug-in " + path + ": " + (why ? why : "unknown error");
        return false;
    }
    m_getFileFormats = reinterpret_cast<GetFileFormatsFn>(dlsym(m_library, "GetFileFormats"));
    m_getMultiStreamFormats =
        reinterpret_cast<GetFileFormatsFn>(dlsym(m_library, "GetFileMultiStreamFormats"));
    // Both entry points are required, whichever interface is used afterwards.
    if (!m_getFileFormats || !m_getMultiStreamFormats) {
        error = path +
                " is not an mx_vore plug-in (GetFileFormats or GetFileMultiStreamFormats "
                "is missing)";
        return false;
    }
    return true;
}

// Returns pointers into the plug-in's own table, not copies, so they are good only while the
// library stays loaded. An empty result means no entry point, no table or a table without entries.
std::vector<const FileFormatDesc*> CPluginHost::Catalogue(HostInterface which) const {
    std::vector<const FileFormatDesc*> out;
    GetFileFormatsFn get =
        which == HostInterface::Single ? m_getFileFormats : m_getMultiStreamFormats;
    if (!get) return out;
    const unsigned char* base = reinterpret_cast<const unsigned char*>(get());
    if (!base) return out;
    for (size_t i = 0; i < kMaxDescriptors; ++i) {
        // Steps by this program's sizeof(FileFormatDesc), so the struct must match the plug-in's
        // layout exactly; otherwise every descriptor after the first is misread.
        const auto* d = reinterpret_cast<const FileFormatDesc*>(base + i * sizeof(FileFormatDesc));
        if (d->fourcc == 0) break;
        out.push_back(d);
    }
    return out;
}

// The list ends at a zero FourCC or after kMaxCodecs entries; a null list gives an empty result.
std::vector<uint32_t> CodecList(const EncoderEntry* list) {
    std::vector<uint32_t> out;
    for (size_t i = 0; list && i < kMaxCodecs && list[i].fourcc != 0; ++i)
        out.push_back(list[i].fourcc);
    return out;
}

// The lowest byte is the first character: 0x2033504D gives "MP3 ". Bytes outside printable ASCII
// become '?', so the text always has four characters and can go into messages.
std::string FourCCText(uint32_t fourcc) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        char c = char((fourcc >> (8 * i)) & 0xFF);
        s.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    }
    return s;
}

CPluginFile::CPluginFile(const FileFormatDesc* descriptor, HostInterface which)
    : m_descriptor(descriptor), m_interface(which) {}

CPluginFile::~CPluginFile() { Close(); }

// To be run before Create, as the other methods call their slots without testing them. The error
// names the first slot that is missing.
bool CPluginFile::CheckSlots(std::string& error) const {
    const bool single = m_interface == HostInterface::Single;
    const SlotUse* begin = single ? std::begin(kSingleSlots) : std::begin(kMultiSlots);
    const SlotUse* end = single ? std::end(kSingleSlots) : std::end(kMultiSlots);
    for (const SlotUse* s = begin; s != end; ++s) {
        if (!m_descriptor->slots[s->slot]) {
            error = "the plug-in's \"" + FourCCText(m_descriptor->fourcc) +
                    "\" descriptor has no " + s->name + " slot";
            return false;
        }
    }
    return true;
}

bool CPluginFile::Create(const std::wstring& path, const EncodeParam& param, int videoSourceIndex,
                         int audioSourceIndex) {
    if (m_interface == HostInterface::Single) {
        // The single-stream interface takes path and settings in one call, and a null handle is
        // its only sign of failure.
        m_handle = SlotAs<CreateMediaFileFn>(m_descriptor, kSlot832)(path.c_str(), &param);
        m_open = m_handle != nullptr;
        return m_open;
    }

    // The multi-stream interface needs three steps: make a context, add each stream, then create
    // the file. The streams have to be known before init.
    m_handle = SlotAs<CreateMediaFileMultiStreamFn>(m_descriptor, kSlot840)();
    if (!m_handle) return false;
    auto add = SlotAs<AddStreamInfoMultiStreamFn>(m_descriptor, kSlot848);
    // A record of the stream's own: its block, its flag, the container.
    auto streamRecord = [&param](bool video) {
        // make_unique value-initialises the record, so in a plain struct the block of the other
        // stream type stays zero.
        auto record = std::make_unique<EncodeParam>();
        if (video) {
            record->videoParam = param.videoParam;
        } else {
            record->audioParam = param.audioParam;
        }
        record->noVideo = video ? 0 : 1;
        record->noAudio = video ? 1 : 0;
        record->noSubpic = 1;
        record->fileFourCC = param.fileFourCC;
        return record;
    };
    // Output indexes are given in the order streams are added: video 0 and audio 1, or audio 0
    // when there is no video. The write methods pass these same indexes back.
    int nextOut = 0;
    if (!param.noVideo) {
        m_videoOut = nextOut++;
        add(m_handle, AV_STREAM_TYPE_VIDEO, 0, videoSourceIndex, m_videoOut, *streamRecord(true));
    }
    if (!param.noAudio) {
        m_audioOut = nextOut++;
        add(m_handle, AV_STREAM_TYPE_AUDIO, 0, audioSourceIndex, m_audioOut, *streamRecord(false));
    }
    auto init = SlotAs<InitMediaFileMultiStreamFn>(m_descriptor, kSlot856);
    m_open = true;  // the context exists and must be closed, created file or not
    // Zero means failure. Close then gives the context back and clears m_open, so the destructor
    // does not close it a second time.
    if (init(m_handle, param.fileFourCC, path.c_str(), 0) == 0) {
        Close();
        return false;
    }
    return true;
}

void CPluginFile::SetParameterSets(const std::vector<uint8_t>& sps,
                                   const std::vector<uint8_t>& pps) {
    if (!m_open) return;
    // The records are the host's: the plug-in gets writable copies that live for the call.
    std::vector<uint8_t> first, second;
    if (m_interface == HostInterface::Single) {
        // This slot is handed the PPS before the SPS, the reverse of this method's arguments and
        // of the blob below. An empty set goes over as a null pointer with length 0.
        first = pps;
        second = sps;
        SlotAs<WritezXPSDataFn>(m_descriptor, kSlot872)(
            m_handle, first.empty() ? nullptr : first.data(), int(first.size()),
            second.empty() ? nullptr : second.data(), int(second.size()));
        return;
    }
    if (m_videoOut < 0) return;
    // Each set follows its 4-byte little-endian length, SPS first: sets of 25 and 4 bytes make a
    // blob of 4 + 25 + 4 + 4 = 37 bytes.
    std::vector<uint8_t> blob;
    PutLE32(blob, uint32_t(sps.size()));
    blob.insert(blob.end(), sps.begin(), sps.end());
    PutLE32(blob, uint32_t(pps.size()));
    blob.insert(blob.end(), pps.begin(), pps.end());
    SlotAs<WriteExtraDataMultiStreamFn>(m_descriptor, kSlot880)(m_handle, m_videoOut, blob.data(),
                                                                int(blob.size()));
}

void CPluginFile::WriteVideo(uint8_t* data, int length, bool keyFrame) {
    if (!m_open) return;
    MEDIA_FRAME frame;
    // Clears the audio fields as well, so the plug-in sees no audio in a video frame; WriteAudio
    // does the reverse.
    std::memset(&frame, 0, sizeof frame);
    frame.videoBufferSelect = 0;
    frame.videoData = data;
    frame.videoLength = length;
    frame.keyFrame = keyFrame ? 1 : 0;
    if (m_interface == HostInterface::Single)
        SlotAs<WriteVideoPacketFn>(m_descriptor, kSlot848)(m_handle, &frame);
    else
        SlotAs<WriteEncodeFrameMultiStreamFn>(m_descriptor, kSlot864)(m_handle, m_videoOut, &frame,
                                                                      nullptr);
}

// No element count is passed with frameSizes, so the array must carry its own in element 0, as
// those from Mp3FrameSizes and BlockFrameSizes do. For video the multi-stream call gets null in
// its place.
void CPluginFile::WriteAudio(uint8_t* data, int length, std::vector<int>& frameSizes) {
    if (!m_open) return;
    MEDIA_FRAME frame;
    std::memset(&frame, 0, sizeof frame);
    frame.audioData = data;
    frame.audioLength = length;
    if (m_interface == HostInterface::Single)
        SlotAs<WriteAudioPacketFn>(m_descriptor, kSlot840)(m_handle, &frame, frameSizes.data());
    else
        SlotAs<WriteEncodeFrameMultiStreamFn>(m_descriptor, kSlot864)(m_handle, m_audioOut, &frame,
                                                                      frameSizes.data());
}

// Can be called repeatedly, by the caller, by a failed Create and by the destructor: m_open is
// cleared first, so the handle reaches the plug-in's close function once.
void CPluginFile::Close() {
    if (!m_open) return;
    m_open = false;
    if (m_interface == HostInterface::Single)
        SlotAs<CloseMediaFileFn>(m_descriptor, kSlot856)(m_handle, nullptr, nullptr);
    else
        SlotAs<CloseMediaFileMultiStreamFn>(m_descriptor, kSlot872)(m_handle);
    m_handle = nullptr;
}
