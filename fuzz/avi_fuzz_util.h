// Helpers of the writer-level fuzz targets: the data chunks of a written file (after the
// inspector accepted its structure), and a scratch path on tmpfs for targets that must go
// through a path like the host does.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "RZ_Log.h"

namespace avifuzz {

struct DataChunk {
    uint32_t id;
    std::vector<uint8_t> payload;
};

inline uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

inline uint32_t Tag(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

// The chunks of every "movi" list of the top-level RIFF chunks, in file order, standard
// indexes ("ix..") left out. Every read is bounded by the buffer; a chunk running past its list
// ends that list.
inline std::vector<DataChunk> MoviChunks(const std::vector<uint8_t>& file) {
    std::vector<DataChunk> out;
    const uint64_t size = file.size();
    uint64_t riff = 0;
    while (riff + 12 <= size && Le32(file, riff) == Tag("RIFF")) {
        const uint64_t riffEnd = std::min<uint64_t>(size, riff + 8 + Le32(file, riff + 4));
        uint64_t at = riff + 12;
        while (at + 8 <= riffEnd) {
            const uint32_t id = Le32(file, at), n = Le32(file, at + 4);
            const uint64_t end = at + 8 + n;
            if (id == Tag("LIST") && n >= 4 && at + 12 <= riffEnd &&
                Le32(file, at + 8) == Tag("movi")) {
                const uint64_t moviEnd = std::min<uint64_t>(riffEnd, end);
                uint64_t c = at + 12;
                while (c + 8 <= moviEnd) {
                    const uint32_t cid = Le32(file, c), cn = Le32(file, c + 4);
                    if (c + 8 + cn > moviEnd) break;
                    if ((cid & 0xFFFF) != (uint32_t('i') | uint32_t('x') << 8)) {
                        out.push_back({cid, std::vector<uint8_t>(file.begin() + long(c + 8),
                                                                 file.begin() + long(c + 8 + cn))});
                    }
                    c += 8 + cn + (cn & 1);
                }
            }
            at = end + (n & 1);
        }
        riff = riff + 8 + Le32(file, riff + 4);
        riff += riff & 1;
    }
    return out;
}

// A file path of this process on tmpfs (else TMPDIR or /tmp), the same for every input.
inline const std::string& ScratchPath(const char* name) {
    static const std::string path = [name] {
        const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
        if (!dir || !*dir) dir = "/tmp";
        return std::string(dir) + "/mx_vore_fuzz_" + name + "_" + std::to_string(getpid()) + ".avi";
    }();
    return path;
}

inline std::vector<uint8_t> ReadWholeFile(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        uint8_t buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            bytes.insert(bytes.end(), buffer, buffer + n);
        std::fclose(f);
    }
    return bytes;
}

// Drops the plug-in's log lines (a run of millions of inputs would flood the output); FUZZ_LOG=1
// keeps them. Called at the top of every input; installs the sink once.
inline void QuietLog() {
    static const bool installed = [] {
        const char* keep = std::getenv("FUZZ_LOG");
        if (keep == nullptr || keep[0] != '1') {
            RZLogSetSink([](const wchar_t*, void*) {}, nullptr);
        }
        return true;
    }();
    (void)installed;
}

inline std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

}  // namespace avifuzz
