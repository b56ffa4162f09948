// Custom stdio streams for the tests and tools (in-memory, failing and capturing streams): the C
// library's call for them differs by platform, glibc's fopencookie and the BSD funopen of macOS.
// The plug-in itself writes to ordinary files and does not include this header.
#pragma once

#include <stdio.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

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
// The position type is the one cookie_io_functions_t names, taken from it by deduction.
template <class Position>
int CookieSeek(void* c, Position* offset, int whence) {
    auto* s = static_cast<CustomStream*>(c);
    const int64_t position = s->calls.seek(s->cookie, static_cast<int64_t>(*offset), whence);
    if (position < 0) return -1;
    *offset = static_cast<Position>(position);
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
