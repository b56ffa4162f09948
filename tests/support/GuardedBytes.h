// A copy of some bytes placed at the very end of a readable mapping with an inaccessible page
// right behind it: reading even one byte past the end faults in every build, with or without a
// sanitizer (a heap block usually has slack behind it, and a packet inside a larger buffer has
// the next bytes behind it).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

class GuardedBytes {
  public:
    explicit GuardedBytes(const std::vector<uint8_t>& bytes) : m_size(bytes.size()) {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        const size_t dataPages = (m_size + page - 1) / page;
        m_mapped = (dataPages + 1) * page;
        void* base =
            mmap(nullptr, m_mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) std::abort();
        m_base = static_cast<uint8_t*>(base);
        uint8_t* guard = m_base + dataPages * page;
        if (mprotect(guard, page, PROT_NONE) != 0) std::abort();
        m_data = guard - m_size;
        if (m_size) std::memcpy(m_data, bytes.data(), m_size);
    }
    ~GuardedBytes() { munmap(m_base, m_mapped); }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    uint8_t* data() const { return m_data; }
    size_t size() const { return m_size; }

  private:
    size_t m_size;
    size_t m_mapped = 0;
    uint8_t* m_base = nullptr;
    uint8_t* m_data = nullptr;
};
