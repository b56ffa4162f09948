/*
 * Gives tests scratch folders, whole-file reading and writing, and access to the media data of AVI
 * files. MoviChunks runs the recursive WalkChunks over a file's bytes, which descends through RIFF
 * chunks and movi lists and collects the data chunks. FirstDifference locates a mismatch between
 * two byte strings. Reading and parsing report failure as an empty result.
 */
#include "support/PluginHost.h"

#include <sys/stat.h>

#include <ftw.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace avifile {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/mx_vore_test.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    // mkdtemp replaces the X's in place, hence the writable, zero-terminated buffer. On failure
    // the path stays empty, and the destructor then removes nothing.
    if (mkdtemp(buffer.data())) m_path = buffer.data();
}

TempDir::~TempDir() {
    if (m_path.empty()) return;
    // Depth first, without following links: tests leave folders and links in their scratch space.
    nftw(
        m_path.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

void WriteFile(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::vector<unsigned char> ReadFile(const std::string& path) {
    // In one block: byte by byte through stream iterators costs seconds under the sanitizers.
    std::vector<unsigned char> bytes;
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return bytes;
    const std::streamoff size = in.tellg();
    if (size <= 0) return bytes;
    bytes.resize(static_cast<size_t>(size));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) bytes.clear();
    return bytes;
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
        // The subtraction cannot wrap, since the loop condition ensures body <= end. A chunk
        // reaching past its parent makes the whole walk fail.
        if (size > end - body) return false;
        if (id == Tag("RIFF") || id == Tag("LIST")) {
            if (size < 4) return false;
            const uint32_t type = hostabi::Read32(file.data(), body);
            // Other lists, such as hdrl, are stepped over whole, also inside movi.
            if (id == Tag("RIFF") || type == Tag("movi")) {
                if (!WalkChunks(file, body + 4, body + size, type == Tag("movi"), out)) {
                    return false;
                }
            }
        } else if (inMovi && (id & 0xFFFF) != (Tag("ix00") & 0xFFFF)) {
            out.push_back(Chunk{
                id, std::vector<unsigned char>(file.begin() + body, file.begin() + body + size)});
        }
        // A pad byte follows an odd size and is not counted in it: a size of 5 moves on by 6
        // bytes.
        pos = body + size + (size & 1);
    }
    return true;
}

}  // namespace

std::vector<Chunk> MoviChunks(const std::vector<unsigned char>& file) {
    std::vector<Chunk> chunks;
    // Chunks collected before the malformed one are dropped too, so a broken file does not yield a
    // partial list.
    if (!WalkChunks(file, 0, file.size(), false, chunks)) chunks.clear();
    return chunks;
}

long FirstDifference(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return static_cast<long>(i);
    }
    // When one is a prefix of the other, the difference is at the shorter length: 3 bytes against
    // 5 give 3.
    return a.size() == b.size() ? -1 : static_cast<long>(n);
}

}  // namespace avifile
