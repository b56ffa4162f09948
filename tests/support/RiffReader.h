// A small RIFF reader for tests: little-endian fields at byte offsets, chunk walking, and byte
// comparisons that name the first differing offset. Reads a file lazily (files of several GiB
// work), a byte vector, or any source that hands out byte ranges.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class RiffReader {
  public:
    struct Chunk {
        std::string id;        // four characters
        uint64_t offset = 0;   // position of the identifier
        uint32_t size = 0;     // the size field
        std::string listType;  // for "RIFF" and "LIST", else empty
        uint64_t Payload() const { return offset + 8; }
        uint64_t End() const { return Payload() + size + (size & 1); }  // pad byte included
    };

    explicit RiffReader(std::vector<uint8_t> bytes);
    // Bytes of a `size`-byte file from `read(offset, count, out)`, false when it cannot.
    using ReadFn = std::function<bool(uint64_t, uint64_t, uint8_t*)>;
    RiffReader(uint64_t size, ReadFn read);
    static RiffReader FromFile(const std::string& path);
    RiffReader(RiffReader&& other) noexcept;
    RiffReader& operator=(RiffReader&&) = delete;
    ~RiffReader();

    bool Ok() const { return m_ok; }
    uint64_t Size() const { return m_size; }
    std::vector<uint8_t> Bytes(uint64_t offset, uint64_t count) const;  // empty past the end
    uint8_t U8(uint64_t offset) const;
    uint16_t U16(uint64_t offset) const;
    uint32_t U32(uint64_t offset) const;
    uint64_t U64(uint64_t offset) const;
    std::string Tag(uint64_t offset) const;

    Chunk ChunkAt(uint64_t offset) const;
    // Chunks at file level, then inside a RIFF/LIST chunk (behind its list type).
    std::vector<Chunk> TopLevel() const;
    std::vector<Chunk> Children(const Chunk& list) const;
    // First child with this id (and list type, when given); id empty when none.
    Chunk Child(const Chunk& list, const std::string& id, const std::string& listType = "") const;

    // Success when the bytes at `offset` equal `expected`; else names the first differing offset.
    ::testing::AssertionResult BytesAt(uint64_t offset, const std::vector<uint8_t>& expected) const;

  private:
    RiffReader() = default;
    std::vector<Chunk> Walk(uint64_t begin, uint64_t end) const;

    std::vector<uint8_t> m_bytes;
    ReadFn m_read;
    int m_fd = -1;
    uint64_t m_size = 0;
    bool m_ok = false;
};

// The bytes of a little-endian value, for building expected byte strings.
void AppendLe16(std::vector<uint8_t>& out, uint16_t value);
void AppendLe32(std::vector<uint8_t>& out, uint32_t value);
void AppendTag(std::vector<uint8_t>& out, const char* tag);
