// A seekable FILE* whose writes stay in memory, by file position, instead of reaching a file:
// the repair lets the writer's close write into one, then compares the result with the file on
// disk and applies it in an order of its own. The stream is the platform header's custom stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <vector>

namespace vore_inspect {

class CCapture {
  public:
    // Disjoint byte runs by start position; no two touch.
    using Extents = std::map<uint64_t, std::vector<uint8_t>>;

    // A write-only, seekable stream into this capture, positioned at 0; null when the C library
    // cannot make one. The caller closes it; the capture must outlive it.
    FILE* Open();
    const Extents& Written() const { return m_extents; }
    // Records `n` bytes at `pos`, over what was recorded there before.
    void Write(uint64_t pos, const uint8_t* bytes, size_t n);

    uint64_t m_position = 0;  // the stream's position

  private:
    Extents m_extents;
};

}  // namespace vore_inspect
