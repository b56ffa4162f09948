#include "CaptureStream.h"

#include <cerrno>
#include <cstring>
#include <new>

namespace vore_inspect {

void CCapture::Write(uint64_t pos, const uint8_t* bytes, size_t n) {
    if (n == 0) return;
    const uint64_t end = pos + n;
    // Runs that overlap or touch [pos, end), from the last one starting at or before pos.
    auto first = m_extents.upper_bound(pos);
    if (first != m_extents.begin()) {
        auto before = std::prev(first);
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
    std::memcpy(merged.data() + (pos - lo), bytes, n);
    m_extents.erase(first, last);
    m_extents.emplace(lo, std::move(merged));
}

namespace {

bool CaptureWrite(CCapture& c, const char* buffer, size_t size) {
    try {
        c.Write(c.m_position, reinterpret_cast<const uint8_t*>(buffer), size);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
    c.m_position += size;
    return true;
}

bool CaptureSeek(CCapture& c, int64_t offset, int whence, int64_t& result) {
    int64_t base = 0;
    if (whence == SEEK_CUR) base = int64_t(c.m_position);
    if (whence == SEEK_END) {
        const auto& w = c.Written();
        base = w.empty() ? 0 : int64_t(w.rbegin()->first + w.rbegin()->second.size());
    }
    if (offset < -base) {
        errno = EINVAL;
        return false;
    }
    c.m_position = uint64_t(base + offset);
    result = base + offset;
    return true;
}

#if defined(__GLIBC__)
ssize_t CookieWrite(void* cookie, const char* buffer, size_t size) {
    return CaptureWrite(*static_cast<CCapture*>(cookie), buffer, size) ? ssize_t(size) : -1;
}
int CookieSeek(void* cookie, off64_t* offset, int whence) {
    int64_t result = 0;
    if (!CaptureSeek(*static_cast<CCapture*>(cookie), *offset, whence, result)) return -1;
    *offset = result;
    return 0;
}
#else
int CookieWrite(void* cookie, const char* buffer, int size) {
    if (size < 0) return -1;
    return CaptureWrite(*static_cast<CCapture*>(cookie), buffer, size_t(size)) ? size : -1;
}
fpos_t CookieSeek(void* cookie, fpos_t offset, int whence) {
    int64_t result = 0;
    if (!CaptureSeek(*static_cast<CCapture*>(cookie), int64_t(offset), whence, result)) return -1;
    return fpos_t(result);
}
#endif

}  // namespace

FILE* CCapture::Open() {
    m_position = 0;
#if defined(__GLIBC__)
    cookie_io_functions_t io = {nullptr, CookieWrite, CookieSeek, nullptr};
    return fopencookie(this, "w", io);
#else
    return funopen(this, nullptr, CookieWrite, CookieSeek, nullptr);
#endif
}

}  // namespace vore_inspect
