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
    void SetSPS_PPS(const uint8_t* first, int firstLength, const uint8_t* second, int secondLength);

    // Returns the bytes to store for one packet and their count in `outLength`: the packet itself
    // (possibly rewritten in place) or the repacker's own buffer, valid until the next call.
    // Returns null (outLength 0), leaving the packet's bytes as they were, only when the
    // prefixed copy cannot be made: out of memory, or prefix plus packet would not fit in 32
    // bits. An enabled repacker given a null packet reads nothing and returns null, outLength 0.
    //
    // A packet shorter than 4 bytes cannot hold a length prefix and does not mark the stream as
    // length-prefixed; it is handled in whatever form the stream is in.
    uint8_t* RepackH264(uint8_t* packet, uint32_t length, uint32_t& outLength, int keyFrame);

    // True when enabled and the packet begins with 00 00 01 or 00 00 00 01 (never reads past
    // `length` bytes).
    bool CheckStandSource(const uint8_t* packet, uint32_t length) const;
    bool IsSourceStandard(const uint8_t* packet, uint32_t length) const;
    // Replaces each 4-byte big-endian length prefix by 00 00 00 01, walking from the start. The
    // walk stops at the first prefix that does not fit in the packet or whose NAL unit would
    // run past the packet's end; that prefix and every byte behind it stay as received.
    void RewritePacket2Stand(uint8_t* packet, uint32_t length) const;

    bool IsEnabled() const { return m_enabled; }
    bool IsLengthPrefixed() const { return m_lengthPrefixed; }
    const uint8_t* ParamSets() const { return m_paramSets; }
    uint64_t ParamSetsLength() const { return m_paramSetsLength; }

  private:
    // Makes m_outBuffer hold at least `need` bytes; false (buffer unchanged) when out of memory.
    bool Reserve(uint64_t need);
    uint8_t* PrefixedCopy(const uint8_t* packet, uint32_t length, uint32_t& outLength);

    bool m_enabled;
    bool m_lengthPrefixed = false;
    uint8_t m_paramSets[1000] = {};
    uint8_t* m_outBuffer = nullptr;
    uint64_t m_outCapacity = 0;
    uint64_t m_paramSetsLength = 0;
};
