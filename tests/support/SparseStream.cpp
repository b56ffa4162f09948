#include "support/SparseStream.h"

#include <cerrno>
#include <cstring>

namespace {

const uint8_t kZeros[SparseFile::kPage] = {};

SparseFile& FileOf(void* cookie) { return **static_cast<std::shared_ptr<SparseFile>*>(cookie); }

long ReadSome(void* cookie, char* buffer, size_t size) {
    SparseFile& f = FileOf(cookie);
    if (f.position >= f.size) return 0;
    const uint64_t n = std::min<uint64_t>(size, f.size - f.position);
    f.Read(f.position, n, reinterpret_cast<uint8_t*>(buffer));
    f.position += n;
    return static_cast<long>(n);
}

long WriteSome(void* cookie, const char* buffer, size_t size) {
    SparseFile& f = FileOf(cookie);
    f.Write(f.position, reinterpret_cast<const uint8_t*>(buffer), size);
    f.position += size;
    f.written += size;
    return static_cast<long>(size);
}

bool SeekTo(void* cookie, int64_t& offset, int whence) {
    SparseFile& f = FileOf(cookie);
    const int64_t base = whence == SEEK_SET   ? 0
                         : whence == SEEK_CUR ? int64_t(f.position)
                                              : int64_t(f.size);
    if (base + offset < 0) {
        errno = EINVAL;
        return false;
    }
    offset += base;
    f.position = uint64_t(offset);
    return true;
}

int CloseFile(void* cookie) {
    auto* file = static_cast<std::shared_ptr<SparseFile>*>(cookie);
    (*file)->closed = true;
    delete file;
    return 0;
}

}  // namespace

void SparseFile::Write(uint64_t at, const uint8_t* bytes, uint64_t count) {
    while (count > 0) {
        const uint64_t page = at / kPage, inPage = at % kPage;
        const uint64_t n = std::min(count, kPage - inPage);
        auto it = pages.find(page);
        if (it != pages.end()) {
            std::memcpy(it->second.data() + inPage, bytes, n);
        } else if (std::memcmp(bytes, kZeros, n) != 0) {
            std::vector<uint8_t>& stored = pages[page];
            stored.assign(kPage, 0);
            std::memcpy(stored.data() + inPage, bytes, n);
        }
        at += n;
        bytes += n;
        count -= n;
    }
    size = std::max(size, at);
}

bool SparseFile::Read(uint64_t at, uint64_t count, uint8_t* out) const {
    if (at > size || count > size - at) return false;
    while (count > 0) {
        const uint64_t page = at / kPage, inPage = at % kPage;
        const uint64_t n = std::min(count, kPage - inPage);
        auto it = pages.find(page);
        std::memcpy(out, it == pages.end() ? kZeros : it->second.data() + inPage, n);
        at += n;
        out += n;
        count -= n;
    }
    return true;
}

#if defined(__GLIBC__)
FILE* OpenSparseStream(const std::shared_ptr<SparseFile>& file) {
    cookie_io_functions_t io = {
        [](void* c, char* b, size_t n) -> ssize_t { return ReadSome(c, b, n); },
        [](void* c, const char* b, size_t n) -> ssize_t { return WriteSome(c, b, n); },
        [](void* c, off64_t* offset, int whence) -> int {
            int64_t at = *offset;
            if (!SeekTo(c, at, whence)) return -1;
            *offset = at;
            return 0;
        },
        CloseFile};
    auto* cookie = new std::shared_ptr<SparseFile>(file);
    FILE* stream = fopencookie(cookie, "w+", io);
    if (!stream) delete cookie;
    return stream;
}
#else  // the BSD twin (macOS)
FILE* OpenSparseStream(const std::shared_ptr<SparseFile>& file) {
    auto* cookie = new std::shared_ptr<SparseFile>(file);
    FILE* stream = funopen(
        cookie, [](void* c, char* b, int n) -> int { return int(ReadSome(c, b, size_t(n))); },
        [](void* c, const char* b, int n) -> int { return int(WriteSome(c, b, size_t(n))); },
        [](void* c, fpos_t offset, int whence) -> fpos_t {
            int64_t at = offset;
            return SeekTo(c, at, whence) ? fpos_t(at) : fpos_t(-1);
        },
        CloseFile);
    if (!stream) delete cookie;
    return stream;
}
#endif

RiffReader ReadSparse(const std::shared_ptr<SparseFile>& file) {
    return RiffReader(file->size, [file](uint64_t at, uint64_t count, uint8_t* out) {
        return file->Read(at, count, out);
    });
}
