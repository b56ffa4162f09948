/*
 * Backs a FILE* with a MemoryFile: stdio reaches it through four callbacks that share one
 * position, so reads, writes and seeks move the same offset. Each stream owns a heap Cookie whose
 * shared pointer keeps the MemoryFile alive; Close deletes the cookie, and the test can still
 * inspect the file through its own pointer. Write also applies the failure limit and records what
 * it was handed.
 */
#include "support/FaultStream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "InterfaceBase/Common/CustomStream.h"

#if !defined(MX_VORE_HAVE_CUSTOM_STREAM)
#error "the fault tests need custom stdio streams (fopencookie or funopen)"
#endif

namespace {

struct Cookie {
    std::shared_ptr<MemoryFile> file;
};

long Read(void* cookie, char* buffer, size_t size) {
    MemoryFile& f = *static_cast<Cookie*>(cookie)->file;
    if (f.position >= static_cast<int64_t>(f.data.size())) return 0;
    const size_t n = std::min(size, static_cast<size_t>(f.data.size() - f.position));
    std::memcpy(buffer, f.data.data() + f.position, n);
    f.position += static_cast<int64_t>(n);
    return static_cast<long>(n);
}

long Write(void* cookie, const char* buffer, size_t size) {
    MemoryFile& f = *static_cast<Cookie*>(cookie)->file;
    f.calls.push_back({buffer, size});
    size_t n = size;
    if (f.failAfter >= 0) {
        // With failAfter 10 and 8 bytes accepted, a 5-byte write stores 2 and returns short; the
        // next one finds no room and adds its whole size to rejectedBytes.
        const int64_t room = f.failAfter - f.accepted;
        if (room <= 0) {
            f.rejectedBytes += static_cast<int64_t>(size);
            errno = ENOSPC;
            return 0;  // error
        }
        if (static_cast<int64_t>(n) > room) {
            n = static_cast<size_t>(room);
            errno = ENOSPC;  // the short write is the error
        }
    }
    // After a seek past the end, resize fills the gap with zeros.
    if (f.position + static_cast<int64_t>(n) > static_cast<int64_t>(f.data.size())) {
        f.data.resize(static_cast<size_t>(f.position) + n);
    }
    std::memcpy(f.data.data() + f.position, buffer, n);
    if (f.keepWrites) {
        f.writes.push_back({f.position, std::vector<uint8_t>(buffer, buffer + n)});
    }
    f.position += static_cast<int64_t>(n);
    f.accepted += static_cast<int64_t>(n);
    return static_cast<long>(n);
}

int64_t Seek(void* cookie, int64_t offset, int whence) {
    MemoryFile& f = *static_cast<Cookie*>(cookie)->file;
    int64_t base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? f.position
                                        : static_cast<int64_t>(f.data.size());
    const int64_t target = base + offset;
    if (target < 0) {
        errno = EINVAL;
        return -1;
    }
    f.position = target;
    return target;
}

int Close(void* cookie) {
    auto* c = static_cast<Cookie*>(cookie);
    c->file->closed = true;
    // Copied before the delete, which may drop the last reference to the file.
    const int error = c->file->closeError;
    delete c;
    if (error == 0) return 0;
    errno = error;
    return -1;
}

}  // namespace

FILE* OpenMemoryStream(const std::shared_ptr<MemoryFile>& file) {
    auto* cookie = new Cookie{file};
    FILE* stream = OpenCustomStream(cookie, CustomStreamCalls{Read, Write, Seek, Close});
    // Close deletes the cookie only once a stream exists; on failure it is freed here.
    if (!stream) delete cookie;
    return stream;
}
