#include "H264Repack.h"

#include <cstring>
#include <new>

#include "Interface/Type/MetaDataInfo.h"

namespace {

constexpr uint8_t kStartCode[4] = {0x00, 0x00, 0x00, 0x01};
constexpr int kMaxParamSetLength = 255;
constexpr uint64_t kMaxParamSetsLength = 2 * (4 + kMaxParamSetLength);
static_assert(kMaxParamSetsLength <= 1000, "both parameter sets fit the prefix array");

bool UsableSet(const uint8_t* set, int length) {
    return set != nullptr && length >= 1 && length <= kMaxParamSetLength;
}

}  // namespace

CH264Repack::CH264Repack(uint32_t fileFourCC, uint32_t videoFourCC)
    : m_enabled(fileFourCC == MakeFourCC("GAVI") && videoFourCC == MakeFourCC("havc")) {}

CH264Repack::~CH264Repack() { delete[] m_outBuffer; }

void CH264Repack::SetSPS_PPS(const uint8_t* first, int firstLength, const uint8_t* second,
                             int secondLength) {
    // Built aside first: a caller may hand back bytes of the current prefix.
    uint8_t prefix[kMaxParamSetsLength];
    uint64_t n = 0;
    if (UsableSet(second, secondLength)) {
        std::memcpy(prefix, kStartCode, 4);
        std::memcpy(prefix + 4, second, size_t(secondLength));
        n = uint64_t(secondLength) + 4;
    }
    if (UsableSet(first, firstLength)) {
        std::memcpy(prefix + n, kStartCode, 4);
        std::memcpy(prefix + n + 4, first, size_t(firstLength));
        n += uint64_t(firstLength) + 4;
    }
    std::memcpy(m_paramSets, prefix, size_t(n));
    m_paramSetsLength = n;
}

bool CH264Repack::IsSourceStandard(const uint8_t* packet, uint32_t length) const {
    if (packet == nullptr || length < 3 || packet[0] != 0 || packet[1] != 0) return false;
    if (packet[2] == 1) return true;
    return length >= 4 && packet[2] == 0 && packet[3] == 1;
}

bool CH264Repack::CheckStandSource(const uint8_t* packet, uint32_t length) const {
    return m_enabled && IsSourceStandard(packet, length);
}

void CH264Repack::RewritePacket2Stand(uint8_t* packet, uint32_t length) const {
    if (packet == nullptr) return;
    // 64-bit positions: q + 4 + N cannot wrap, so the walk ends for every input.
    const uint64_t end = length;
    uint64_t q = 0;
    while (q + 4 <= end) {
        const uint64_t n = uint64_t(packet[q]) << 24 | uint64_t(packet[q + 1]) << 16 |
                           uint64_t(packet[q + 2]) << 8 | uint64_t(packet[q + 3]);
        if (q + 4 + n > end) break;  // not a NAL unit of this packet: leave the rest as it is
        std::memcpy(packet + q, kStartCode, 4);
        q += 4 + n;
    }
}

bool CH264Repack::Reserve(uint64_t need) {
    if (m_outBuffer != nullptr && m_outCapacity >= need) return true;
    // Exactly `need` bytes, no headroom; the old buffer goes only once the new one exists.
    uint8_t* buffer = new (std::nothrow) uint8_t[need == 0 ? 1 : need];
    if (buffer == nullptr) return false;
    delete[] m_outBuffer;
    m_outBuffer = buffer;
    m_outCapacity = need;
    return true;
}

uint8_t* CH264Repack::PrefixedCopy(const uint8_t* packet, uint32_t length, uint32_t& outLength) {
    const uint64_t need = m_paramSetsLength + length;
    std::memmove(m_outBuffer + m_paramSetsLength, packet, length);
    std::memcpy(m_outBuffer, m_paramSets, size_t(m_paramSetsLength));
    outLength = uint32_t(need);
    return m_outBuffer;
}

uint8_t* CH264Repack::RepackH264(uint8_t* packet, uint32_t length, uint32_t& outLength,
                                 int keyFrame) {
    outLength = length;
    if (!m_enabled) return packet;
    if (packet == nullptr) {
        outLength = 0;
        return nullptr;
    }
    // Fewer than 4 bytes hold no length prefix: such a packet tells nothing about the stream.
    if (length >= 4 && !IsSourceStandard(packet, length)) m_lengthPrefixed = true;
    if (!m_lengthPrefixed && keyFrame == 0) return packet;

    // The prefixed copy. Its room is secured before the packet is touched, so a packet that
    // cannot be stored is handed back to nobody and left as received.
    const uint64_t need = m_paramSetsLength + length;
    if (need > UINT32_MAX || !Reserve(need)) {
        outLength = 0;
        return nullptr;
    }
    if (m_lengthPrefixed) RewritePacket2Stand(packet, length);
    return PrefixedCopy(packet, length, outLength);
}
