// CH264Repack over arbitrary sequences of parameter-set calls and packets, for the enabled
// "GAVI"/"havc" pair and the pairs that must pass packets through untouched. Every result is
// checked against a small model of the format rules: which pointer comes back, the out-length
// (prefix + packet), the prefix bytes, the rewritten packet, the sticky length-prefixed state.
//
// Input: one configuration byte, then operations until the input ends:
//   op & 0x80 == 0   a packet: key frame = op & 1, a 16-bit little-endian length, that many bytes
//   op & 0x80 != 0   SetSPS_PPS: first null = op & 1, second null = op & 2, two signed 16-bit
//                    lengths (first, second), then the bytes of each set whose length is 1..255
#include <cstdint>
#include <cstring>
#include <vector>

#include "H264Repack.h"
#include "Interface/Type/MetaDataInfo.h"
#include "fuzz_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kStartCode[4] = {0, 0, 0, 1};

bool Holds(const uint8_t* p, const Bytes& bytes) {
    return bytes.empty() || std::memcmp(p, bytes.data(), bytes.size()) == 0;
}

bool BeginsWithStartCode(const Bytes& p) {
    if (p.size() >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return true;
    return p.size() >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1;
}

// The length-prefix walk: each prefix whose NAL unit lies inside the packet becomes a start
// code; the first one that does not fit ends the walk.
Bytes Rewritten(Bytes p) {
    uint64_t q = 0;
    while (q + 4 <= p.size()) {
        const uint64_t n =
            uint64_t(p[q]) << 24 | uint64_t(p[q + 1]) << 16 | uint64_t(p[q + 2]) << 8 | p[q + 3];
        if (q + 4 + n > p.size()) break;
        std::memcpy(&p[q], kStartCode, 4);
        q += 4 + n;
    }
    return p;
}

struct Model {
    bool enabled;
    bool marked = false;
    Bytes prefix;
};

void AppendSet(Bytes& prefix, const uint8_t* set, int length) {
    if (set == nullptr || length < 1 || length > 255) return;
    prefix.insert(prefix.end(), kStartCode, kStartCode + 4);
    prefix.insert(prefix.end(), set, set + length);
}

// A parameter set as the host would hand it: `length` readable bytes when the length is one the
// repacker takes, else a 1-byte buffer that it must not read past.
ExactBuffer* MakeSet(FuzzInput& in, int length) {
    const size_t n = (length >= 1 && length <= 255) ? size_t(length) : 1;
    Bytes bytes = in.Bytes(n);
    bytes.resize(n, 0);
    return new ExactBuffer(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const uint8_t config = in.U8();
    static const uint32_t kDisabled[4][2] = {{MakeFourCC("AVI "), MakeFourCC("havc")},
                                             {MakeFourCC("DIVX"), MakeFourCC("havc")},
                                             {MakeFourCC("GAVI"), MakeFourCC("H264")},
                                             {MakeFourCC("GAVI"), 0}};
    uint32_t file = MakeFourCC("GAVI"), video = MakeFourCC("havc");
    if ((config & 3) == 3) {
        file = kDisabled[(config >> 2) & 3][0];
        video = kDisabled[(config >> 2) & 3][1];
    }
    CH264Repack repack(file, video);
    Model model{(config & 3) != 3, false, {}};
    FUZZ_CHECK(repack.IsEnabled() == model.enabled);

    while (!in.Empty()) {
        const uint8_t op = in.U8();
        if (op & 0x80) {
            const int firstLength = int16_t(in.U16());
            const int secondLength = int16_t(in.U16());
            ExactBuffer* first = MakeSet(in, firstLength);
            ExactBuffer* second = MakeSet(in, secondLength);
            const uint8_t* firstPtr = (op & 1) ? nullptr : first->data();
            const uint8_t* secondPtr = (op & 2) ? nullptr : second->data();
            repack.SetSPS_PPS(firstPtr, firstLength, secondPtr, secondLength);
            model.prefix.clear();
            AppendSet(model.prefix, secondPtr, secondLength);
            AppendSet(model.prefix, firstPtr, firstLength);
            delete first;
            delete second;
            FUZZ_CHECK(repack.ParamSetsLength() == model.prefix.size());
            FUZZ_CHECK(repack.ParamSetsLength() <= 518);
            FUZZ_CHECK(Holds(repack.ParamSets(), model.prefix));
            continue;
        }

        const int keyFrame = (op & 1) ? ((int(in.U8()) - 128) | 1) : 0;  // any non-zero value
        const Bytes original = in.Bytes(in.U16());
        ExactBuffer packet(original);
        const uint32_t length = uint32_t(original.size());
        const bool standard = repack.IsSourceStandard(packet.data(), length);
        FUZZ_CHECK(standard == BeginsWithStartCode(original));
        FUZZ_CHECK(repack.CheckStandSource(packet.data(), length) == (model.enabled && standard));

        uint32_t outLength = 0xFFFFFFFF;
        const uint8_t* out = repack.RepackH264(packet.data(), length, outLength, keyFrame);
        const Bytes after = packet.Copy();

        if (!model.enabled) {
            FUZZ_CHECK(out == packet.data() && outLength == length && after == original);
            FUZZ_CHECK(!repack.IsLengthPrefixed());
            continue;
        }
        if (length >= 4 && !standard) model.marked = true;
        FUZZ_CHECK(repack.IsLengthPrefixed() == model.marked);
        if (!model.marked && keyFrame == 0) {
            FUZZ_CHECK(out == packet.data() && outLength == length && after == original);
            continue;
        }
        const Bytes expected = model.marked ? Rewritten(original) : original;
        FUZZ_CHECK(after == expected);
        FUZZ_CHECK(out != nullptr && out != packet.data());
        FUZZ_CHECK(outLength == model.prefix.size() + length);
        FUZZ_CHECK(Holds(out, model.prefix));
        FUZZ_CHECK(Holds(out + model.prefix.size(), expected));
    }
    return 0;
}
