// What differs between the platforms the plug-in and its tools build on (Linux with glibc, macOS),
// kept in this one header so that the rest of the code reads the same on both: weak imports, the
// shared-library suffix, the path of the running executable, stream locking, and the custom stdio
// streams of the tests (glibc's fopencookie, the BSD funopen of macOS).
#pragma once

#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

// Marks a declaration of a function that another shared library may or may not define: the
// loader binds it when it finds the name and leaves its address null otherwise (an ELF weak
// undefined symbol; on Mach-O a weak import, linked with -U for a name the linked library lacks).
#if defined(__APPLE__)
#define MX_VORE_WEAK_IMPORT __attribute__((weak_import, visibility("default")))
#else
#define MX_VORE_WEAK_IMPORT __attribute__((weak, visibility("default")))
#endif

// File name suffix of a shared library: "libmx_vore" + kSharedLibrarySuffix.
#if defined(__APPLE__)
constexpr const char kSharedLibrarySuffix[] = ".dylib";
#else
constexpr const char kSharedLibrarySuffix[] = ".so";
#endif

// The file of the running executable, symbolic links resolved; empty when it cannot be found.
inline std::string ExecutablePath() {
#if defined(__APPLE__)
    std::string path(1024, '\0');
    uint32_t size = static_cast<uint32_t>(path.size());
    if (_NSGetExecutablePath(&path[0], &size) != 0) {  // too small: `size` is what it needs
        path.assign(size, '\0');
        if (_NSGetExecutablePath(&path[0], &size) != 0) return std::string();
    }
    path.resize(path.find('\0') == std::string::npos ? path.size() : path.find('\0'));
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved) return path;
    std::string result(resolved);
    std::free(resolved);
    return result;
#else
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return std::string();
    return std::string(buffer, static_cast<size_t>(n));
#endif
}

// Holds a stdio stream's lock for one scope (POSIX flockfile). Inside it the unlocked byte call
// putc_unlocked is safe, and the locked calls (fwrite, fseeko) find the lock already held by
// this thread and take it recursively. A null stream is no stream: nothing is locked. The lock
// must be gone before the stream is closed.
class CStreamLock {
  public:
    explicit CStreamLock(FILE* stream) : m_stream(stream) {
        if (m_stream) flockfile(m_stream);
    }
    ~CStreamLock() {
        if (m_stream) funlockfile(m_stream);
    }
    CStreamLock(const CStreamLock&) = delete;
    CStreamLock& operator=(const CStreamLock&) = delete;

  private:
    FILE* m_stream;
};

// A stdio stream whose bytes go through the caller's functions instead of a file: the tests'
// in-memory and failing streams. Each function gets the cookie given to OpenCustomStream.
//   read:  copies up to `size` bytes into `buffer`; the count, 0 at the end, -1 on error.
//   write: takes up to `size` bytes; the count taken. A count short of `size` (0 included) is a
//          write error, with errno set; stdio then marks the stream failed.
//   seek:  moves to `offset` from SEEK_SET, SEEK_CUR or SEEK_END; the new position, or -1.
//   close: called once by fclose; 0, or EOF on error.
struct CustomStreamCalls {
    long (*read)(void* cookie, char* buffer, size_t size);
    long (*write)(void* cookie, const char* buffer, size_t size);
    int64_t (*seek)(void* cookie, int64_t offset, int whence);
    int (*close)(void* cookie);
};

// The C library's custom-stream call is an extension that strict POSIX mode hides (there this
// part is left out): funopen on macOS and FreeBSD, fopencookie on glibc.
#if (defined(__APPLE__) || defined(__FreeBSD__)) && \
    (!defined(_POSIX_C_SOURCE) || defined(_DARWIN_C_SOURCE) || defined(_BSD_SOURCE))
#define MX_VORE_CUSTOM_STREAM_FUNOPEN 1
#elif defined(__GLIBC__) && defined(_GNU_SOURCE)
#define MX_VORE_CUSTOM_STREAM_FOPENCOOKIE 1
#endif

#if defined(MX_VORE_CUSTOM_STREAM_FUNOPEN) || defined(MX_VORE_CUSTOM_STREAM_FOPENCOOKIE)
#define MX_VORE_HAVE_CUSTOM_STREAM 1

namespace platform_detail {

// The cookie the C library sees: the caller's calls and cookie, freed when the stream closes.
struct CustomStream {
    CustomStreamCalls calls;
    void* cookie;
};

#if defined(MX_VORE_CUSTOM_STREAM_FUNOPEN)
// funopen: int-sized counts, fpos_t positions, and short writes retried by stdio until one
// returns 0 or less.
inline int FunopenRead(void* c, char* buffer, int size) {
    auto* s = static_cast<CustomStream*>(c);
    return static_cast<int>(s->calls.read(s->cookie, buffer, static_cast<size_t>(size)));
}
inline int FunopenWrite(void* c, const char* buffer, int size) {
    auto* s = static_cast<CustomStream*>(c);
    const long n = s->calls.write(s->cookie, buffer, static_cast<size_t>(size));
    return n > 0 ? static_cast<int>(n) : -1;
}
inline fpos_t FunopenSeek(void* c, fpos_t offset, int whence) {
    auto* s = static_cast<CustomStream*>(c);
    return static_cast<fpos_t>(s->calls.seek(s->cookie, static_cast<int64_t>(offset), whence));
}
#else
// fopencookie: ssize_t counts, the position passed and returned through a pointer.
inline ssize_t CookieRead(void* c, char* buffer, size_t size) {
    auto* s = static_cast<CustomStream*>(c);
    return static_cast<ssize_t>(s->calls.read(s->cookie, buffer, size));
}
inline ssize_t CookieWrite(void* c, const char* buffer, size_t size) {
    auto* s = static_cast<CustomStream*>(c);
    return static_cast<ssize_t>(s->calls.write(s->cookie, buffer, size));
}
inline int CookieSeek(void* c, off64_t* offset, int whence) {
    auto* s = static_cast<CustomStream*>(c);
    const int64_t position = s->calls.seek(s->cookie, static_cast<int64_t>(*offset), whence);
    if (position < 0) return -1;
    *offset = static_cast<off64_t>(position);
    return 0;
}
#endif

inline int CustomClose(void* c) {
    auto* s = static_cast<CustomStream*>(c);
    const int result = s->calls.close(s->cookie);
    delete s;
    return result;
}

}  // namespace platform_detail

// A read-write stream on `calls` (mode "w+": empty, positioned at 0); null on failure, and then
// `calls.close` is not called. The stream owns the cookie from here until fclose.
inline FILE* OpenCustomStream(void* cookie, const CustomStreamCalls& calls) {
    using namespace platform_detail;
    auto* s = new CustomStream{calls, cookie};
#if defined(MX_VORE_CUSTOM_STREAM_FUNOPEN)
    FILE* stream = funopen(s, FunopenRead, FunopenWrite, FunopenSeek, CustomClose);
#else
    const cookie_io_functions_t io = {CookieRead, CookieWrite, CookieSeek, CustomClose};
    FILE* stream = fopencookie(s, "w+", io);
#endif
    if (!stream) delete s;
    return stream;
}
#endif
