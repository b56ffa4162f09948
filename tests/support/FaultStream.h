// In-memory FILE* streams for tests (OpenCustomStream of CustomStream.h: fopencookie on glibc,
// funopen on macOS): a readable, writable, seekable sink whose bytes the test inspects after the
// writer closed it, optionally failing every write once a number of bytes has been accepted (a
// full disk without a full disk).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

struct MemoryFile {
    struct WriteCall {
        const char* from;  // the bytes the write was handed
        size_t size;
    };
    std::vector<uint8_t> data;
    std::vector<WriteCall> calls;  // every write call, in order
    int64_t position = 0;
    int64_t failAfter = -1;  // bytes accepted before writes fail with ENOSPC; -1: never
    int64_t accepted = 0;
    int64_t rejectedBytes = 0;  // bytes offered by write calls that failed outright
    bool closed = false;
    // The error the stream's close fails with (a file system that reports a failed write there,
    // as NFS does when over quota); 0: the close succeeds.
    int closeError = 0;
    // Every accepted write, in order, when keepWrites is set: where it went and its bytes. Replayed
    // up to a byte position, they give the file a writer killed there leaves (on an unbuffered
    // stream).
    struct Write {
        int64_t position;
        std::vector<uint8_t> bytes;
    };
    bool keepWrites = false;
    std::vector<Write> writes;
};

// A stream on `file` (kept alive by the stream until fclose).
FILE* OpenMemoryStream(const std::shared_ptr<MemoryFile>& file);
