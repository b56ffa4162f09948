/*
 * Loads a container-writing plug-in with dlopen, reads its descriptor tables, and writes media
 * files through the function slots found in a descriptor. PluginHost finds descriptors and owns
 * the library handle; CPluginFile takes one descriptor, is created at once or on its first packet,
 * then takes frames until Close(). The frame calls use no result from the slots, so write errors
 * arrive by another path: TakeLog() installs RouteLogLine(), which parses the plug-in's log lines
 * and marks the watched file with the same path. The watch list and the log route are shared by
 * the whole process, each under its own mutex.
 */
#include "host/PluginHost.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <memory>
#include <mutex>

namespace hostabi {

// Copies through memcpy, so the field needs no alignment; the value comes out in the machine's own
// byte order.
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

// Stops at the first zero unit or after `units` units, so an array filled to its end without a
// terminator is returned whole.
std::wstring ReadText(const void* base, size_t offset, size_t units) {
    std::wstring text;
    for (size_t i = 0; i < units; ++i) {
        const uint32_t unit = Read32(base, offset + 4 * i);
        if (unit == 0) break;
        text.push_back(static_cast<wchar_t>(unit));
    }
    return text;
}

// Checks that nothing but zeros follows the text. With units = 4 and "ab" stored, i stops at 2 and
// the last 8 bytes, terminator included, must all be zero.
bool TextPaddingIsZero(const void* base, size_t offset, size_t units) {
    size_t i = 0;
    while (i < units && Read32(base, offset + 4 * i) != 0) ++i;
    if (i == units) return false;  // no terminating zero inside the array
    return BytesAreZero(base, offset + 4 * i, 4 * (units - i));
}

bool BytesAreZero(const void* base, size_t offset, size_t count) {
    const auto* p = static_cast<const unsigned char*>(base) + offset;
    return std::all_of(p, p + count, [](unsigned char b) { return b == 0; });
}

// A zero FourCC is the only stop, so the table must end with such a descriptor. The result points
// into the table itself and is valid only as long as the table is.
std::vector<const unsigned char*> WalkCatalogue(const void* first) {
    std::vector<const unsigned char*> descriptors;
    for (const auto* d = static_cast<const unsigned char*>(first); Read32(d, kDescFourCC) != 0;
         d += kDescriptorSize) {
        descriptors.push_back(d);
    }
    return descriptors;
}

// Collects the first two 32-bit values of each entry; a zero in the first ends the list, and the
// table must have such an entry.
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
    // RTLD_NOW makes unresolved functions fail here, where the error can be kept, and not later in
    // the middle of a write. RTLD_LOCAL keeps the plug-in's symbols from resolving those of
    // libraries loaded afterwards.
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) {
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

PluginHost::~PluginHost() {
    // Must come before dlclose: giving up the route may call the library's sink function, whose
    // code has to be still mapped.
    ReleaseLog(m_setSink);
    if (m_handle) dlclose(m_handle);
}

void* PluginHost::Symbol(const char* name) const {
    if (!m_handle) return nullptr;
    return dlsym(m_handle, name);
}

// True when the address lies in the same loaded image as the plug-in. An unknown base, a null
// address or one that dladdr cannot place gives false.
bool PluginHost::Contains(const void* address) const {
    if (!m_base || !address) return false;
    Dl_info info{};
    if (!dladdr(address, &info)) return false;
    return info.dli_fbase == m_base;
}

// The meaning of a slot depends on the interface: kDescSlot856 closes the file here but is the
// init call in MultiStreamSlots. A descriptor must therefore be read with the interface whose
// catalogue it came from.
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
// The same kind of bound for CodecList(): at most 256 codes are taken when no zero FourCC ends the
// list.
constexpr size_t kMaxCodecs = 256;

// Appends the lowest byte first whatever the machine's order: 0x00000102 becomes 02 01 00 00.
void PutLE32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

// Returns pointers into the plug-in's own table, not copies, so they must not be used after the
// library is unloaded. A missing export or a null table gives an empty list.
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

namespace {

// The files open through CPluginFile in this process, by the path the plug-in names them by: the
// log route marks the one a failure line names. One list for all the hosts of the process, as
// the log library is one.
std::mutex g_watchedMutex;
// Plain pointers, not owned. CPluginFile's destructor takes its entry out under the mutex, so the
// log route cannot reach a destroyed file.
std::vector<CPluginFile*> g_watched;

// The plug-in's line for a failed write or seek: "Write AVI file[PATH] failed with error[N]."
// with N the errno. False for every other line.
bool ParseWriteFailure(const wchar_t* line, std::wstring& path, int& error) {
    static const wchar_t kHead[] = L"Write AVI file[";
    static const wchar_t kTail[] = L"] failed with error[";
    const std::wstring text(line);
    // The array size counts the terminating zero, hence the -1: the head is 15 characters long.
    const size_t headLength = sizeof kHead / sizeof kHead[0] - 1;
    if (text.compare(0, headLength, kHead) != 0) return false;
    // For "Write AVI file[/a]b.avi] failed with error[28]." the tail is found at 23, so the path
    // is the 8 characters from 15, "/a]b.avi", and the digits start at 43.
    const size_t tail = text.rfind(kTail);  // the path may hold "]" itself
    if (tail == std::wstring::npos || tail < headLength) return false;
    const wchar_t* digits = text.c_str() + tail + sizeof kTail / sizeof kTail[0] - 1;
    wchar_t* end = nullptr;
    const long value = std::wcstol(digits, &end, 10);
    // Refuses a missing number, one not closed by "]", and values outside 1 to 1048576. Zero must
    // not pass, as m_writeError uses it for "no error"; a number too large for long comes back as
    // LONG_MAX and is refused too.
    if (end == digits || *end != L']' || value <= 0 || value > 1 << 20) return false;
    path = text.substr(headLength, tail - headLength);
    error = int(value);
    return true;
}

// Where the routed lines go on: one route for the process, as the log library is one, kept while
// a host holds it.
struct LogRoute {
    LogLineSink forward = nullptr;
    void* context = nullptr;
    // Hosts that have taken the log and are not yet released; each counts once however often it
    // calls TakeLog().
    int holders = 0;
};
std::mutex g_routeMutex;
LogRoute g_route;
// Held while a host installs or removes the route: the library's sink call takes the library's
// lock, under which the lines come, which take g_routeMutex; this one is never taken there.
std::mutex g_installMutex;

}  // namespace

// Gives up one host's hold. With two holders the first release leaves 1 and returns, so lines keep
// flowing to the current route; the second clears it and resets the library. A null setSink means
// this host never took the log and has no hold to give up.
void PluginHost::ReleaseLog(SetSinkFn setSink) {
    if (!setSink) return;
    std::lock_guard<std::mutex> install(g_installMutex);
    {
        std::lock_guard<std::mutex> lock(g_routeMutex);
        if (--g_route.holders > 0) return;
        g_route = LogRoute{};
    }
    setSink(nullptr, nullptr);  // the library's own output again
}

// Called by the library for each log line. The failure is recorded before the line is passed on,
// so write errors are noticed even when TakeLog() was given no forward function.
void PluginHost::RouteLogLine(const wchar_t* line, void* route) {
    std::wstring path;
    int error = 0;
    if (line && ParseWriteFailure(line, path, error)) {
        std::lock_guard<std::mutex> lock(g_watchedMutex);
        for (CPluginFile* file : g_watched) {
            int none = 0;
            // Swaps only when the value is still 0, so the first errno is kept and later failures
            // do not replace it.
            if (file->m_path == path) file->m_writeError.compare_exchange_strong(none, error);
        }
    }
    if (!line || !route) return;
    LogLineSink forward;
    void* context;
    {
        // The route is copied out and the lock dropped before the call, so the forward function
        // does not run under g_routeMutex.
        std::lock_guard<std::mutex> lock(g_routeMutex);
        forward = g_route.forward;
        context = g_route.context;
    }
    if (forward) forward(line, context);
}

// The route is shared: a later call from any host replaces the forward function for all of them.
// Returns false, leaving the route as it was, when the library has no RZLogSetSink.
bool PluginHost::TakeLog(LogLineSink forward, void* context) {
    const auto setSink = m_setSink ? m_setSink : Function<SetSinkFn>("RZLogSetSink");
    if (!setSink) return false;
    std::lock_guard<std::mutex> install(g_installMutex);
    {
        std::lock_guard<std::mutex> lock(g_routeMutex);
        g_route.forward = forward;
        g_route.context = context;
        // m_setSink is still null only on this host's first call, as it is set further down.
        // Counting every call would leave holds that the single release in the destructor never
        // gives back.
        if (!m_setSink) ++g_route.holders;
    }
    m_setSink = setSink;
    // Any non-null context will do: the route itself is read under its lock.
    setSink(&PluginHost::RouteLogLine, &g_route);
    return true;
}

// A null list gives an empty result.
std::vector<uint32_t> CodecList(const EncoderEntry* list) {
    std::vector<uint32_t> out;
    for (size_t i = 0; list && i < kMaxCodecs && list[i].fourcc != 0; ++i)
        out.push_back(list[i].fourcc);
    return out;
}

// Reads the lowest byte as the first character: 0x34363248 gives "H264". Bytes outside printable
// ASCII become '?', so the text always has four characters and can go into a message.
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
    // A copy would add the same stretch of time to the total twice.
    SlotTimer(const SlotTimer&) = delete;
    SlotTimer& operator=(const SlotTimer&) = delete;
    ~SlotTimer() {
        m_total +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    }

  private:
    // A reference, so the total must outlive the timer.
    double& m_total;
    std::chrono::steady_clock::time_point m_start;
};

}  // namespace

// Fills only the slot set of the chosen interface; later calls branch on m_interface to use the
// same one. The descriptor is kept by pointer and must outlive this object. Slots are called
// without a null test, so CheckSlots() belongs before the first creation.
CPluginFile::CPluginFile(const FileFormatDesc* descriptor, HostInterface which)
    : m_descriptor(descriptor), m_interface(which) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(descriptor);
    if (which == HostInterface::Single)
        m_single = SingleStreamSlots::From(bytes);
    else
        m_multi = MultiStreamSlots::From(bytes);
}

// What a deferred creation keeps until the first frame.
struct CPluginFile::Deferred {
    std::wstring path;
    std::unique_ptr<EncodeParam> param;
    int videoSourceIndex = -1;
    std::vector<AudioStreamRecord> audio;
    // Tells sets that were given, even empty ones, from sets that were never given.
    bool parameterSets = false;
    std::vector<uint8_t> sps, pps;
};

CPluginFile::~CPluginFile() {
    Close();
    Unwatch();
}

void CPluginFile::Watch(const std::wstring& path) {
    // Done before taking the lock, because Unwatch() takes the same non-recursive mutex.
    Unwatch();
    std::lock_guard<std::mutex> lock(g_watchedMutex);
    m_path = path;
    // Cleared before the file joins the list, so an error from an earlier path does not count
    // against the new one.
    m_writeError = 0;
    g_watched.push_back(this);
    m_watched = true;
}

void CPluginFile::Unwatch() {
    if (!m_watched) return;
    std::lock_guard<std::mutex> lock(g_watchedMutex);
    g_watched.erase(std::remove(g_watched.begin(), g_watched.end(), this), g_watched.end());
    m_watched = false;
}

// Copies everything, so the caller's arguments may go away. A failed creation shows only when the
// first write returns false, and if no packet comes before Close(), no file is created.
void CPluginFile::CreateOnFirstPacket(const std::wstring& path, const EncodeParam& param,
                                      int videoSourceIndex,
                                      const std::vector<AudioStreamRecord>& audio) {
    auto d = std::make_unique<Deferred>();
    d->path = path;
    d->param = std::make_unique<EncodeParam>(param);
    d->videoSourceIndex = videoSourceIndex;
    d->audio = audio;
    m_deferred = std::move(d);
}

bool CPluginFile::CreatePending() {
    // Moved out first because Create() resets m_deferred, which would destroy the arguments it is
    // reading. It also makes SetParameterSets() below hand the sets to the plug-in instead of
    // storing them again.
    const std::unique_ptr<Deferred> d = std::move(m_deferred);
    if (!Create(d->path, *d->param, d->videoSourceIndex, d->audio)) return false;
    if (d->parameterSets) SetParameterSets(d->sps, d->pps);
    return true;
}

// A deferred creation is tried once: after a failure m_deferred is empty and m_open false, so
// later packets are refused without another attempt.
bool CPluginFile::Accepting() {
    if (m_deferred && !CreatePending()) return false;
    return m_open && m_writeError == 0;
}

// Reports the first missing slot of the chosen interface in `error`, which is left untouched when
// all are present.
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

// The single interface creates the file in one call; the multi-stream one makes a context, adds
// each stream, then opens the file with init. On success the object is ready for frames.
bool CPluginFile::Create(const std::wstring& path, const EncodeParam& param, int videoSourceIndex,
                         const std::vector<AudioStreamRecord>& audio) {
    m_deferred.reset();
    m_createFailed = true;  // until the plug-in says otherwise
    SlotTimer timer(m_slotSeconds);
    // Watched from before the creation: the header's first write may fail already.
    Watch(path);
    if (m_interface == HostInterface::Single) {
        // The single interface has room for one audio block in its record, so more streams are
        // refused before the plug-in is called.
        if (audio.size() > 1) return false;
        auto record = std::make_unique<EncodeParam>(param);
        record->noAudio = audio.empty() ? 1 : 0;
        record->audioParam = audio.empty() ? AudioEncodeParam{} : audio[0].param;
        m_handle = m_single.create(path.c_str(), record.get());
        m_open = m_handle != nullptr;
        // Only the size matters here: WriteAudio() uses it to tell whether the stream exists, and
        // the single interface is passed no stream number.
        if (m_open) m_audioOut.assign(audio.size(), 0);
        m_created = m_open;
        m_createFailed = !m_open;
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
        record->noVideo = a ? 1 : 0;
        record->noAudio = a ? 0 : 1;
        record->noSubpic = 1;
        record->fileFourCC = param.fileFourCC;
        return record;
    };
    // Output numbers run on from video to audio: video with two audio streams gives 0, 1 and 2,
    // while without video the audio starts at 0.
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
    // Zero means failure. Close() then frees the context and ends the watch, while m_createFailed
    // keeps its true from the start.
    if (m_multi.init(m_handle, param.fileFourCC, path.c_str(), 0) == 0) {
        Close();
        return false;
    }
    m_created = true;
    m_createFailed = false;
    return true;
}

// Before a deferred creation the sets are only stored, and CreatePending() passes them on ahead of
// the first frame. With no open file the call does nothing.
void CPluginFile::SetParameterSets(const std::vector<uint8_t>& sps,
                                   const std::vector<uint8_t>& pps) {
    if (m_deferred) {
        m_deferred->parameterSets = true;
        m_deferred->sps = sps;
        m_deferred->pps = pps;
        return;
    }
    if (!m_open) return;
    SlotTimer timer(m_slotSeconds);
    // The records are the host's: the plug-in gets writable copies that live for the call.
    std::vector<uint8_t> first, second;
    if (m_interface == HostInterface::Single) {
        // The single interface takes two separate buffers, with pps in the first place and sps in
        // the second; an empty set goes as null with length 0.
        first = pps;
        second = sps;
        m_single.writeXps(m_handle, first.empty() ? nullptr : first.data(), int(first.size()),
                          second.empty() ? nullptr : second.data(), int(second.size()));
        return;
    }
    if (m_videoOut < 0) return;
    std::vector<uint8_t> blob;
    // The multi-stream interface takes one block, each set preceded by its 32-bit length. An sps
    // of 3 bytes and a pps of 2 give 4 + 3 + 4 + 2 = 13 bytes.
    PutLE32(blob, uint32_t(sps.size()));
    blob.insert(blob.end(), sps.begin(), sps.end());
    PutLE32(blob, uint32_t(pps.size()));
    blob.insert(blob.end(), pps.begin(), pps.end());
    m_multi.writeExtra(m_handle, m_videoOut, blob.data(), int(blob.size()));
}

bool CPluginFile::WriteVideo(uint8_t* data, int length, bool keyFrame) {
    if (!Accepting()) return false;
    MEDIA_FRAME frame;
    // Zeroed so that the audio fields, left unset here, reach the plug-in as zeros and not as
    // leftover stack contents.
    std::memset(&frame, 0, sizeof frame);
    frame.videoBufferSelect = 0;
    frame.videoData = data;
    frame.videoLength = length;
    frame.keyFrame = keyFrame ? 1 : 0;
    // Started after Accepting(), as a deferred creation adds its own time to the same total.
    SlotTimer timer(m_slotSeconds);
    if (m_interface == HostInterface::Single)
        m_single.writeVideo(m_handle, &frame);
    else
        m_multi.writeFrame(m_handle, m_videoOut, &frame, nullptr);
    // The slot's own result is not used: a failure shows here once RouteLogLine() has marked this
    // file.
    return m_writeError == 0;
}

bool CPluginFile::WriteAudio(size_t stream, uint8_t* data, int length,
                             std::vector<int>& frameSizes) {
    if (!Accepting()) return false;
    // The packet is dropped but counts as success, so the caller can go on with the other streams.
    if (stream >= m_audioOut.size()) return true;  // a stream the file does not have
    MEDIA_FRAME frame;
    std::memset(&frame, 0, sizeof frame);
    frame.audioData = data;
    frame.audioLength = length;
    SlotTimer timer(m_slotSeconds);
    if (m_interface == HostInterface::Single)
        m_single.writeAudio(m_handle, &frame, frameSizes.data());
    else
        m_multi.writeFrame(m_handle, m_audioOut[stream], &frame, frameSizes.data());
    return m_writeError == 0;
}

// Can be called repeatedly: m_open is cleared before the slot call, so the plug-in closes a handle
// once. m_writeError stays until the next Watch(), so a repeated call still reports an earlier
// failure.
bool CPluginFile::Close() {
    m_deferred.reset();  // never created: nothing to close
    if (m_open) {
        m_open = false;
        SlotTimer timer(m_slotSeconds);
        if (m_interface == HostInterface::Single)
            m_single.close(m_handle, nullptr, nullptr);
        else
            m_multi.close(m_handle);
        m_handle = nullptr;
    }
    // Only after the close slot, so that a write failing while the plug-in finishes the file is
    // still matched to it and turns the result false.
    Unwatch();
    return m_writeError == 0;
}
