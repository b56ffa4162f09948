/*
 * Reads little-endian fields and RIFF chunks by absolute offset from a byte vector, a callback or
 * an open file. The field readers, the chunk walk and BytesAt all get their data through Bytes,
 * which checks the range and picks the source. Nothing is cached between calls, and a range
 * outside the file gives an empty or zero value.
 */
#include "support/RiffReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

RiffReader::RiffReader(std::vector<uint8_t> bytes)
    : m_bytes(std::move(bytes)), m_size(m_bytes.size()), m_ok(true) {}

RiffReader::RiffReader(uint64_t size, ReadFn read)
    : m_read(std::move(read)), m_size(size), m_ok(true) {}

RiffReader RiffReader::FromFile(const std::string& path) {
    RiffReader reader;
    // When open or fstat fails, Ok() stays false and the size 0, so later reads come back empty;
    // the destructor still closes a descriptor that was opened.
    reader.m_fd = open(path.c_str(), O_RDONLY);
    struct stat info;
    if (reader.m_fd >= 0 && fstat(reader.m_fd, &info) == 0) {
        reader.m_size = static_cast<uint64_t>(info.st_size);
        reader.m_ok = true;
    }
    return reader;
}

RiffReader::RiffReader(RiffReader&& other) noexcept
    : m_bytes(std::move(other.m_bytes)),
      m_read(std::move(other.m_read)),
      m_fd(other.m_fd),
      m_size(other.m_size),
      m_ok(other.m_ok) {
    // The descriptor has one owner; otherwise the moved-from reader's destructor would close it
    // under the new one.
    other.m_fd = -1;
}

RiffReader::~RiffReader() {
    if (m_fd >= 0) close(m_fd);
}

std::vector<uint8_t> RiffReader::Bytes(uint64_t offset, uint64_t count) const {
    // Written as a subtraction because offset + count could wrap around in 64 bits.
    if (offset > m_size || count > m_size - offset) return {};
    std::vector<uint8_t> out(count);
    if (m_read) return m_read(offset, count, out.data()) ? out : std::vector<uint8_t>{};
    if (m_fd < 0) {
        std::copy(m_bytes.begin() + offset, m_bytes.begin() + offset + count, out.begin());
        return out;
    }
    uint64_t done = 0;
    while (done < count) {
        // pread may return fewer bytes than asked for, hence the loop. An error or an early end of
        // file discards what was read.
        const ssize_t n = pread(m_fd, out.data() + done, count - done, off_t(offset + done));
        if (n <= 0) return {};
        done += static_cast<uint64_t>(n);
    }
    return out;
}

// Like the wider readers below, gives 0 past the end, which looks the same as a stored 0.
uint8_t RiffReader::U8(uint64_t offset) const {
    const auto b = Bytes(offset, 1);
    return b.empty() ? 0 : b[0];
}

uint16_t RiffReader::U16(uint64_t offset) const {
    const auto b = Bytes(offset, 2);
    return b.empty() ? 0 : uint16_t(b[0] | b[1] << 8);
}

uint32_t RiffReader::U32(uint64_t offset) const {
    const auto b = Bytes(offset, 4);
    return b.empty()
               ? 0
               : uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

uint64_t RiffReader::U64(uint64_t offset) const {
    return uint64_t(U32(offset)) | uint64_t(U32(offset + 4)) << 32;
}

std::string RiffReader::Tag(uint64_t offset) const {
    const auto b = Bytes(offset, 4);
    return b.empty() ? std::string() : std::string(b.begin(), b.end());
}

RiffReader::Chunk RiffReader::ChunkAt(uint64_t offset) const {
    Chunk c;
    c.offset = offset;
    c.id = Tag(offset);
    c.size = U32(offset + 4);
    if (c.id == "RIFF" || c.id == "LIST") c.listType = Tag(offset + 8);
    return c;
}

std::vector<RiffReader::Chunk> RiffReader::Walk(uint64_t begin, uint64_t end) const {
    std::vector<Chunk> chunks;
    for (uint64_t at = begin; at + 8 <= end && at + 8 <= m_size;) {
        Chunk c = ChunkAt(at);
        // A chunk is listed even if its size runs past the end; the walk then stops. Each step
        // moves on by at least the 8 header bytes. A chunk at 12 with size 5 ends at 12 + 8 + 5 +
        // 1 = 26.
        chunks.push_back(c);
        at = c.End();
    }
    return chunks;
}

std::vector<RiffReader::Chunk> RiffReader::TopLevel() const { return Walk(0, m_size); }

std::vector<RiffReader::Chunk> RiffReader::Children(const Chunk& list) const {
    // The 4 bytes skipped are the list type. For the empty Chunk that Child returns on a miss,
    // this begins at 12 and ends at 8, so lookups can be chained and yield no children.
    return Walk(list.Payload() + 4, list.Payload() + list.size);
}

RiffReader::Chunk RiffReader::Child(const Chunk& list, const std::string& id,
                                    const std::string& listType) const {
    for (const Chunk& c : Children(list)) {
        if (c.id == id && (listType.empty() || c.listType == listType)) return c;
    }
    return Chunk{};
}

::testing::AssertionResult RiffReader::BytesAt(uint64_t offset,
                                               const std::vector<uint8_t>& expected) const {
    const auto actual = Bytes(offset, expected.size());
    if (actual.size() != expected.size()) {
        return ::testing::AssertionFailure() << "file of " << m_size << " bytes ends before offset "
                                             << offset << " + " << expected.size();
    }
    for (size_t i = 0; i < expected.size(); ++i) {
        if (actual[i] != expected[i]) {
            std::ostringstream s;
            s << "first difference at offset " << offset + i << ": got 0x" << std::hex
              << int(actual[i]) << ", expected 0x" << int(expected[i]);
            return ::testing::AssertionFailure() << s.str();
        }
    }
    return ::testing::AssertionSuccess();
}

void AppendLe16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(uint8_t(value));
    out.push_back(uint8_t(value >> 8));
}

void AppendLe32(std::vector<uint8_t>& out, uint32_t value) {
    // Low half first: 0x11223344 is appended as 44 33 22 11.
    AppendLe16(out, uint16_t(value));
    AppendLe16(out, uint16_t(value >> 16));
}

void AppendTag(std::vector<uint8_t>& out, const char* tag) {
    for (const char* p = tag; *p; ++p) out.push_back(uint8_t(*p));
}
