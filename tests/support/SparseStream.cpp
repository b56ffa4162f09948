/*
 * Presents an in-memory file as a stdio stream while storing only the pages that received a
 * non-zero byte; the rest read back as zeros. The stream callbacks keep the position in the shared
 * SparseFile and pass the bytes to its Write and Read, which split them at page borders.
 * ReadSparse offers the same content to a RiffReader.
 */
#include "support/SparseStream.h"

#include <cerrno>
#include <cstring>

#include "InterfaceBase/Common/CustomStream.h"

#if !defined(MX_VORE_HAVE_CUSTOM_STREAM)
#error "the sparse stream needs custom stdio streams (fopencookie or funopen)"
#endif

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
    return static_cast<long>(size);
}

int64_t SeekTo(void* cookie, int64_t offset, int whence) {
    SparseFile& f = FileOf(cookie);
    const int64_t base = whence == SEEK_SET   ? 0
                         : whence == SEEK_CUR ? int64_t(f.position)
                                              : int64_t(f.size);
    if (base + offset < 0) {
        errno = EINVAL;
        return -1;
    }
    f.position = uint64_t(base + offset);
    return base + offset;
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
        // At most up to the page border: a longer write starting 10 bytes before it puts 10 bytes
        // in this page and goes on at inPage 0 of the next.
        const uint64_t n = std::min(count, kPage - inPage);
        // Zeros for a page that is not stored need no memory, but an existing page must be
        // overwritten with them, as it may hold older data.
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
    // By now at has reached the end of the write, so the size grows even when only zeros came and
    // no page was stored.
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

FILE* OpenSparseStream(const std::shared_ptr<SparseFile>& file) {
    auto* cookie = new std::shared_ptr<SparseFile>(file);
    FILE* stream =
        OpenCustomStream(cookie, CustomStreamCalls{ReadSome, WriteSome, SeekTo, CloseFile});
    if (!stream) delete cookie;
    return stream;
}

// The size is taken now while the pages are read later, so call this once the writer has flushed
// or closed its stream.
RiffReader ReadSparse(const std::shared_ptr<SparseFile>& file) {
    return RiffReader(file->size, [file](uint64_t at, uint64_t count, uint8_t* out) {
        return file->Read(at, count, out);
    });
}
