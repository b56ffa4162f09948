// Brings H.264 packets of the "GAVI"/"havc" pair into start-code form and puts the stream's
// parameter sets in front of them.
#pragma once

#include <cstdint>

class CH264Repack {
public:
    // Enabled only for container "GAVI" with video codec "havc"; any other pair passes packets
    // through untouched.
    CH264Repack(uint32_t fileFourCC, uint32_t videoFourCC);
    ~CH264Repack();
    CH264Repack(const CH264Repack&) = delete;
    CH264Repack& operator=(const CH264Repack&) = delete;

    // Replaces the parameter-set prefix: the second set first, then the first, each behind
    // 00 00 00 01. A set with a null pointer or a length outside 1..255 is skipped.
    void SetSPS_PPS(const uint8_t* first, int firstLength, const uint8_t* second,
                    int secondLength);

    // Returns the bytes to store for one packet and their count in `outLength`: the packet itself
    // (possibly rewritten in place) or the repacker's own buffer, valid until the next call.
    // Returns null (outLength 0) only when the prefixed copy could not be allocated.
    uint8_t* RepackH264(uint8_t* packet, uint32_t length, uint32_t& outLength, int keyFrame);

    bool CheckStandSource(const uint8_t* packet, uint32_t length) const;
    bool IsSourceStandard(const uint8_t* packet, uint32_t length) const;
    void RewritePacket2Stand(uint8_t* packet, uint32_t length) const;

    bool IsEnabled() const { return m_enabled; }
    bool IsLengthPrefixed() const { return m_lengthPrefixed; }
    const uint8_t* ParamSets() const { return m_paramSets; }
    uint64_t ParamSetsLength() const { return m_paramSetsLength; }

private:
    uint8_t* PrefixedCopy(const uint8_t* packet, uint32_t length, uint32_t& outLength);

    bool m_enabled;
    bool m_lengthPrefixed = false;
    uint8_t m_paramSets[1000] = {};
    uint8_t* m_outBuffer = nullptr;
    uint64_t m_outCapacity = 0;
    uint64_t m_paramSetsLength = 0;
};
