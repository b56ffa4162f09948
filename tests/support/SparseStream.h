// A FILE* stream over a sparse in-memory file, for files of several GiB that cost neither disk
// nor memory: a page holding only zero bytes is never stored and reads back as zeros, so zero
// payloads vanish while the headers, chunk headers and indexes stay readable.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "support/RiffReader.h"

struct SparseFile {
    static constexpr uint64_t kPage = uint64_t{1} << 16;
    std::map<uint64_t, std::vector<uint8_t>> pages;  // by page number; absent pages are zero
    uint64_t size = 0;
    uint64_t position = 0;
    bool closed = false;

    void Write(uint64_t at, const uint8_t* bytes, uint64_t count);
    // Copies [at, at + count) into `out`; false when that runs past the end.
    bool Read(uint64_t at, uint64_t count, uint8_t* out) const;
};

// A readable, writable, seekable stream on `file` (kept alive by the stream until fclose).
FILE* OpenSparseStream(const std::shared_ptr<SparseFile>& file);

// A reader of the file's bytes as they stand.
RiffReader ReadSparse(const std::shared_ptr<SparseFile>& file);
