// What differs between the platforms the plug-in and its tools build on (Linux with glibc, macOS),
// kept in this one header so that the rest of the code reads the same on both: weak imports, the
// shared-library suffix, the path of the running executable, how a stream takes whole blocks, the
// processors a process may use and the advisory lock that marks a file as being written.
// The custom stdio streams of the tests and tools are in CustomStream.h, which the plug-in does not
// include.
#pragma once

#include <stdio.h>
#include <sys/file.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#else
#include <sched.h>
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

// Readies a stream to which a writer hands its bytes in blocks of at most `blockSize` with
// fwrite, each followed by fflush, so that nothing stays in stdio and each block reaches the file
// in as few write calls as the C library makes. glibc writes each fwrite of an unbuffered stream
// in one call, straight from the caller's bytes. macOS's libc writes an unbuffered stream in
// pieces of BUFSIZ (1 KiB); there the stream gets a buffer of the block size, which a whole block
// passes without a copy. Must come before any other operation on the stream.
inline void SetBlockOutput(FILE* stream, size_t blockSize) {
#if defined(__APPLE__)
    setvbuf(stream, nullptr, _IOFBF, blockSize);
#else
    (void)blockSize;
    setvbuf(stream, nullptr, _IONBF, 0);
#endif
}

// The processors this process may run on: its affinity mask on Linux (taskset, cgroup cpusets),
// the processors online elsewhere (macOS has no affinity masks, and a strict POSIX build of glibc
// declares none). At least 1.
inline int UsableProcessors() {
#if defined(__linux__) && defined(CPU_COUNT)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
#endif
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

// The advisory lock by which a file being written says so: the writer holds it exclusively for as
// long as the file is open, a repair exclusively (in place) or shared (into a copy) for as long as
// it reads and writes. It is flock's lock on the whole file, the same call on Linux and macOS,
// chosen over fcntl's record locks for how it is held:
//   - by the open file (description), not by the process: a second open of the file conflicts
//     with it also within the process, so a host that loads the plug-in and runs a repair sees
//     its own writer's lock; and a host that opens and closes the file the plug-in is writing
//     (to read its size, say) leaves it held, where closing any descriptor of a file drops every
//     fcntl lock the process holds on it;
//   - until the last descriptor of that open file closes, which the kernel does when the process
//     dies: a crashed writer's file can be repaired at once.
// Over NFS, Linux passes flock locks to the server as fcntl locks on the whole file, so they hold
// between machines too; an exclusive one then needs a descriptor open for writing.
// Takes the lock on `fd` (exclusive or shared), trying again for up to `waitMilliseconds` while
// another open file holds one that conflicts: 0, or the errno of the refusal (EWOULDBLOCK: still
// held; ENOLCK, EOPNOTSUPP and the like: the file system keeps no such locks).
inline int LockFile(int fd, bool exclusive, int waitMilliseconds) {
    const int operation = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    long waited = 0, step = 1;  // milliseconds
    for (;;) {
        if (flock(fd, operation) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK && errno != EAGAIN) return errno;
        if (waited >= waitMilliseconds) return EWOULDBLOCK;
        step = std::min<long>(step, waitMilliseconds - waited);
        const timespec pause = {0, step * 1000000};
        nanosleep(&pause, nullptr);
        waited += step;
        step = std::min<long>(step * 2, 32);
    }
}
