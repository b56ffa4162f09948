#include "PluginHost.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace hostabi {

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

std::wstring ReadText(const void* base, size_t offset, size_t units) {
    std::wstring text;
    for (size_t i = 0; i < units; ++i) {
        const uint32_t unit = Read32(base, offset + 4 * i);
        if (unit == 0) break;
        text.push_back(static_cast<wchar_t>(unit));
    }
    return text;
}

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

std::vector<const unsigned char*> WalkCatalogue(const void* first) {
    std::vector<const unsigned char*> descriptors;
    for (const auto* d = static_cast<const unsigned char*>(first); Read32(d, kDescFourCC) != 0;
         d += kDescriptorSize) {
        descriptors.push_back(d);
    }
    return descriptors;
}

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
    if (m_handle) dlclose(m_handle);
}

void* PluginHost::Symbol(const char* name) const {
    if (!m_handle) return nullptr;
    return dlsym(m_handle, name);
}

bool PluginHost::Contains(const void* address) const {
    if (!m_base || !address) return false;
    Dl_info info{};
    if (!dladdr(address, &info)) return false;
    return info.dli_fbase == m_base;
}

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

namespace avifile {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/mx_vore_test.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (mkdtemp(buffer.data())) m_path = buffer.data();
}

TempDir::~TempDir() {
    if (m_path.empty()) return;
    if (DIR* dir = opendir(m_path.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") ::unlink((m_path + "/" + name).c_str());
        }
        closedir(dir);
    }
    ::rmdir(m_path.c_str());
}

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

void WriteFile(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::vector<unsigned char> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                      std::istreambuf_iterator<char>());
}

bool FileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

namespace {

constexpr uint32_t Tag(const char (&s)[5]) { return hostabi::FourCC(s); }

// Walks the chunks in [begin, end) and appends the data chunks of "movi" lists.
bool WalkChunks(const std::vector<unsigned char>& file, size_t begin, size_t end, bool inMovi,
                std::vector<Chunk>& out) {
    size_t pos = begin;
    while (pos + 8 <= end) {
        const uint32_t id = hostabi::Read32(file.data(), pos);
        const uint32_t size = hostabi::Read32(file.data(), pos + 4);
        const size_t body = pos + 8;
        if (size > end - body) return false;
        if (id == Tag("RIFF") || id == Tag("LIST")) {
            if (size < 4) return false;
            const uint32_t type = hostabi::Read32(file.data(), body);
            if (id == Tag("RIFF") || type == Tag("movi")) {
                if (!WalkChunks(file, body + 4, body + size, type == Tag("movi"), out)) {
                    return false;
                }
            }
        } else if (inMovi && (id & 0xFFFF) != (Tag("ix00") & 0xFFFF)) {
            out.push_back(Chunk{
                id, std::vector<unsigned char>(file.begin() + body, file.begin() + body + size)});
        }
        pos = body + size + (size & 1);
    }
    return true;
}

}  // namespace

std::vector<Chunk> MoviChunks(const std::vector<unsigned char>& file) {
    std::vector<Chunk> chunks;
    if (!WalkChunks(file, 0, file.size(), false, chunks)) chunks.clear();
    return chunks;
}

long FirstDifference(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return static_cast<long>(i);
    }
    return a.size() == b.size() ? -1 : static_cast<long>(n);
}

}  // namespace avifile
