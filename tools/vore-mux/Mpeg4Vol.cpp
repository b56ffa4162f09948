#include "Mpeg4Vol.h"

namespace {

// Most significant bit first; past the end every read gives 0 and `overrun` is set.
class CBits {
  public:
    CBits(const uint8_t* data, size_t size) : m_data(data), m_bits(uint64_t(size) * 8) {}
    uint32_t Read(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            if (m_at >= m_bits) {
                overrun = true;
                return 0;
            }
            v = v << 1 | ((m_data[m_at >> 3] >> (7 - (m_at & 7))) & 1u);
            ++m_at;
        }
        return v;
    }
    void Skip(int n) { Read(n); }
    bool overrun = false;

  private:
    const uint8_t* m_data;
    uint64_t m_bits;
    uint64_t m_at = 0;
};

constexpr uint32_t kShapeRectangular = 0;
constexpr uint32_t kAspectExtended = 15;

// A quantiser matrix as the VOL loads it: up to 64 values, ended early by a 0.
void SkipQuantMatrix(CBits& b) {
    for (int i = 0; i < 64; ++i) {
        if (b.Read(8) == 0 || b.overrun) return;
    }
}

// The header behind its start code.
Mpeg4VolTools ReadVolBody(CBits& b) {
    Mpeg4VolTools tools;
    b.Skip(1);  // random_accessible_vol
    b.Skip(8);  // video_object_type_indication
    uint32_t verid = 1;
    if (b.Read(1)) {  // is_object_layer_identifier
        verid = b.Read(4);
        b.Skip(3);  // video_object_layer_priority
    }
    if (b.Read(4) == kAspectExtended) b.Skip(16);  // par_width, par_height
    if (b.Read(1)) {                               // vol_control_parameters
        b.Skip(3);                                 // chroma_format, low_delay
        if (b.Read(1)) b.Skip(15 + 1 + 15 + 1 + 15 + 1 + 3 + 11 + 1 + 15 + 1);  // vbv_parameters
    }
    // Only rectangular video is what players and this reader know.
    if (b.Read(2) != kShapeRectangular) return tools;
    b.Skip(1);  // marker
    const uint32_t resolution = b.Read(16);
    b.Skip(1);        // marker
    if (b.Read(1)) {  // fixed_vop_rate: the increment in as many bits as the resolution needs
        int bits = 1;
        while (bits < 16 && (1u << bits) < resolution) ++bits;
        b.Skip(bits);
    }
    b.Skip(1);  // marker
    const uint32_t width = b.Read(13);
    b.Skip(1);  // marker
    const uint32_t height = b.Read(13);
    b.Skip(1);  // marker
    if (!b.overrun) {
        tools.width = int(width);
        tools.height = int(height);
    }
    b.Skip(2);  // interlaced, obmc_disable
    const uint32_t sprite = b.Read(verid == 1 ? 1 : 2);
    if (b.overrun) return tools;
    if (sprite != 0) {
        tools.found = true;
        tools.sprites = true;
        return tools;
    }
    if (b.Read(1)) b.Skip(8);               // not_8_bit: quant_precision, bits_per_pixel
    if (b.Read(1)) {                        // quant_type
        if (b.Read(1)) SkipQuantMatrix(b);  // load_intra_quant_mat
        if (b.Read(1)) SkipQuantMatrix(b);  // load_nonintra_quant_mat
    }
    if (verid != 1) tools.quarterSample = b.Read(1) != 0;
    tools.found = !b.overrun;
    return tools;
}

}  // namespace

Mpeg4VolTools ReadMpeg4Vol(const uint8_t* data, size_t size) {
    if (!data) return {};
    for (size_t i = 0; i + 4 <= size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1 || (data[i + 3] & 0xF0) != 0x20)
            continue;
        CBits bits(data + i + 4, size - i - 4);
        return ReadVolBody(bits);
    }
    return {};
}
