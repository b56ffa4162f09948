// Shared by the fuzz targets: a reader that turns the fuzzer's bytes into values, and a check
// that stops the run loudly (the fuzzer records the input as a crash).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Reads values from the front of the input. Past the end every read gives zeros, so a target
// never has to check before it reads.
class FuzzInput {
  public:
    FuzzInput(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    size_t Remaining() const { return m_size - m_pos; }
    bool Empty() const { return m_pos == m_size; }

    uint8_t U8() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    uint16_t U16() {  // little-endian
        const uint16_t lo = U8();
        return uint16_t(lo | uint16_t(U8()) << 8);
    }
    uint32_t U32() {  // little-endian
        const uint32_t lo = U16();
        return lo | uint32_t(U16()) << 16;
    }
    bool Bool() { return (U8() & 1) != 0; }

    // Up to `n` bytes, fewer when the input ends first.
    std::vector<uint8_t> Bytes(size_t n) {
        const size_t take = n < Remaining() ? n : Remaining();
        std::vector<uint8_t> out(m_data + m_pos, m_data + m_pos + take);
        m_pos += take;
        return out;
    }
    // The rest of the input.
    std::vector<uint8_t> Rest() { return Bytes(Remaining()); }

  private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// An exactly sized heap copy: a read one byte past its end is an AddressSanitizer report (a
// std::vector may hold spare capacity behind its last element).
class ExactBuffer {
  public:
    explicit ExactBuffer(const std::vector<uint8_t>& bytes)
        : m_size(bytes.size()), m_data(new uint8_t[bytes.empty() ? 1 : bytes.size()]) {
        if (!bytes.empty()) std::memcpy(m_data, bytes.data(), bytes.size());
    }
    ~ExactBuffer() { delete[] m_data; }
    ExactBuffer(const ExactBuffer&) = delete;
    ExactBuffer& operator=(const ExactBuffer&) = delete;

    uint8_t* data() { return m_data; }
    size_t size() const { return m_size; }
    std::vector<uint8_t> Copy() const { return std::vector<uint8_t>(m_data, m_data + m_size); }

  private:
    size_t m_size;
    uint8_t* m_data;
};

#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)
