/*
 * Collects what is written through a FILE* as a map of byte runs, so that a writer can seek back
 * and patch without a file. Open passes the capture itself to the stream as its cookie: the write
 * callback stores at m_position and then advances it, and the seek callback moves it. Write joins
 * new bytes with the runs they overlap or touch, which keeps a gap between the runs in the map.
 * Reads through the stream fail.
 */
#include "CaptureStream.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "CustomStream.h"

namespace vore_inspect {

void CCapture::Write(uint64_t pos, const uint8_t* bytes, size_t n) {
    if (n == 0) return;
    const uint64_t end = pos + n;
    // Runs that overlap or touch [pos, end), from the last one starting at or before pos.
    auto first = m_extents.upper_bound(pos);
    if (first != m_extents.begin()) {
        auto before = std::prev(first);
        // Equality counts as touching: a run of 10 bytes at 0 and a write at 10 become one run.
        if (before->first + before->second.size() >= pos) first = before;
    }
    auto last = first;
    while (last != m_extents.end() && last->first <= end) ++last;
    if (first == last) {
        m_extents.emplace(pos, std::vector<uint8_t>(bytes, bytes + n));
        return;
    }
    // The common cases without a copy of the run: appending at its end, or writing inside it.
    std::vector<uint8_t>& run = first->second;
    const uint64_t runEnd = first->first + run.size();
    if (std::next(first) == last && first->first <= pos) {
        if (end > runEnd) run.resize(size_t(end - first->first));
        std::memcpy(run.data() + (pos - first->first), bytes, n);
        return;
    }
    const uint64_t lo = std::min(pos, first->first);
    uint64_t hi = end;
    for (auto it = first; it != last; ++it)
        hi = std::max<uint64_t>(hi, it->first + it->second.size());
    std::vector<uint8_t> merged(size_t(hi - lo));
    for (auto it = first; it != last; ++it) {
        std::memcpy(merged.data() + (it->first - lo), it->second.data(), it->second.size());
    }
    // The new bytes go in last, so they win wherever they overlap an older run.
    std::memcpy(merged.data() + (pos - lo), bytes, n);
    m_extents.erase(first, last);
    m_extents.emplace(lo, std::move(merged));
}

namespace {

CCapture& CaptureOf(void* cookie) { return *static_cast<CCapture*>(cookie); }

long CaptureRead(void*, char*, size_t) { return -1; }  // write-only

long CaptureWrite(void* cookie, const char* buffer, size_t size) {
    CCapture& c = CaptureOf(cookie);
    try {
        c.Write(c.m_position, reinterpret_cast<const uint8_t*>(buffer), size);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return 0;
    }
    // The position moves only after the bytes are stored; a failed allocation leaves it where it
    // was.
    c.m_position += size;
    return static_cast<long>(size);
}

int64_t CaptureSeek(void* cookie, int64_t offset, int whence) {
    CCapture& c = CaptureOf(cookie);
    int64_t base = 0;
    if (whence == SEEK_CUR) base = int64_t(c.m_position);
    if (whence == SEEK_END) {
        const auto& w = c.Written();
        base = w.empty() ? 0 : int64_t(w.rbegin()->first + w.rbegin()->second.size());
    }
    // An offset of exactly -base lands on position 0 and is allowed; only a negative result fails.
    if (offset < -base) {
        errno = EINVAL;
        return -1;
    }
    c.m_position = uint64_t(base + offset);
    return base + offset;
}

int CaptureClose(void*) { return 0; }

}  // namespace

FILE* CCapture::Open() {
    m_position = 0;
#if defined(MX_VORE_HAVE_CUSTOM_STREAM)
    return OpenCustomStream(
        this, CustomStreamCalls{CaptureRead, CaptureWrite, CaptureSeek, CaptureClose});
#else
    return nullptr;
#endif
}

}  // namespace vore_inspect
