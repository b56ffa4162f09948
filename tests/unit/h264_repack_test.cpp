// CH264Repack: start-code detection, the in-place rewrite of 4-byte length prefixes, the sticky
// length-prefixed state and the parameter-set prefix, for "GAVI"/"havc" and the pairs it ignores.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "H264Repack.h"
#include "Interface/Type/MetaDataInfo.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes Fill(size_t n, uint8_t value) { return Bytes(n, value); }

const Bytes kSC4 = {0x00, 0x00, 0x00, 0x01};
// A 10-byte sequence parameter set and a 4-byte picture parameter set.
const Bytes kSetA = {0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x00, 0x50, 0x16, 0xE8, 0x40};
const Bytes kSetB = {0x68, 0xCE, 0x3C, 0x80};
// SetSPS_PPS(A, B): the set given second goes first.
const Bytes kPrefixBA = Cat({kSC4, kSetB, kSC4, kSetA});
const Bytes kSetC = {0x67, 0x64, 0x00, 0x28};  // a later replacement set
const Bytes kPrefixC = Cat({kSC4, kSetC});

// Two NAL units behind 4-byte lengths (5 and 2 bytes): 15 bytes, and its start-code form.
const Bytes kLengthPrefixed = {0x00, 0x00, 0x00, 0x05, 0x65, 0x88, 0x84, 0x00,
                               0x33, 0x00, 0x00, 0x00, 0x02, 0x41, 0x9A};
const Bytes kLengthPrefixedRewritten = {0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x00,
                                        0x33, 0x00, 0x00, 0x00, 0x01, 0x41, 0x9A};
// Start-code packets: 4-byte and 3-byte start codes.
const Bytes kStartCode4 = {0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x21};
const Bytes kStartCode3 = {0x00, 0x00, 0x01, 0x41, 0x9A, 0x02, 0x00, 0x00, 0x01, 0x41, 0x9B};

const uint32_t kGAVI = MakeFourCC("GAVI");
const uint32_t kHavc = MakeFourCC("havc");

// Bytes behind every packet under test: they must never change, and a start-code test that
// peeked at them would see 01 right behind a short packet.
const Bytes kGuard = {0x01, 0x00, 0x00, 0x00, 0x01, 0xEE, 0xEE, 0xEE};

enum class Result { Caller, OwnBuffer };

struct Step {
    Bytes in;
    int keyFrame;
    Result result;
    Bytes out;    // bytes returned
    Bytes after;  // the caller's packet after the call
    bool markedAfter;
    std::optional<std::pair<Bytes, Bytes>> setsBefore = std::nullopt;  // SetSPS_PPS(first, second)
};

struct SequenceCase {
    const char* name;
    uint32_t fileFourCC;
    uint32_t videoFourCC;
    std::vector<Step> steps;
};

void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class RepackSequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(RepackSequence, FollowsTheFormat) {
    const SequenceCase& c = GetParam();
    CH264Repack repack(c.fileFourCC, c.videoFourCC);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        if (s.setsBefore) {
            const Bytes& first = s.setsBefore->first;
            const Bytes& second = s.setsBefore->second;
            repack.SetSPS_PPS(first.data(), int(first.size()), second.data(), int(second.size()));
        }
        Bytes buffer = Cat({s.in, kGuard});
        uint32_t outLength = 0xDEADBEEF;
        uint8_t* got =
            repack.RepackH264(buffer.data(), uint32_t(s.in.size()), outLength, s.keyFrame);
        ASSERT_NE(got, nullptr);
        if (s.result == Result::Caller) {
            EXPECT_EQ(got, buffer.data()) << "expected the caller's own pointer";
        } else {
            EXPECT_TRUE(got < buffer.data() || got >= buffer.data() + buffer.size())
                << "expected the repacker's buffer";
        }
        ASSERT_EQ(outLength, s.out.size());
        EXPECT_EQ(Bytes(got, got + outLength), s.out);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + s.in.size()), s.after);
        EXPECT_EQ(Bytes(buffer.begin() + s.in.size(), buffer.end()), kGuard)
            << "wrote past the packet";
        EXPECT_EQ(repack.IsLengthPrefixed(), s.markedAfter);
    }
}

const std::pair<Bytes, Bytes> kSetsAB{kSetA, kSetB};

std::vector<Step> DisabledSteps() {
    return {
        {kLengthPrefixed, 1, Result::Caller, kLengthPrefixed, kLengthPrefixed, false, kSetsAB},
        {kLengthPrefixed, 0, Result::Caller, kLengthPrefixed, kLengthPrefixed, false},
        {kStartCode4, 1, Result::Caller, kStartCode4, kStartCode4, false},
        {{0x00}, 1, Result::Caller, {0x00}, {0x00}, false},
    };
}

// A length-prefixed packet whose first NAL unit is 256 bytes long: it begins 00 00 01 00.
const Bytes kFirstNal256 =
    Cat({{0x00, 0x00, 0x01, 0x00}, Fill(256, 0xAB), {0x00, 0x00, 0x00, 0x01, 0x41}});
// One whose first NAL unit is 1 byte long: it begins 00 00 00 01.
const Bytes kFirstNal1 = {0x00, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00, 0x02, 0x41, 0x9A};

INSTANTIATE_TEST_SUITE_P(
    Cases, RepackSequence,
    ::testing::Values(
        SequenceCase{"disabled_avi_havc", MakeFourCC("AVI "), kHavc, DisabledSteps()},
        SequenceCase{"disabled_divx_havc", MakeFourCC("DIVX"), kHavc, DisabledSteps()},
        SequenceCase{"disabled_gavi_h264", kGAVI, MakeFourCC("H264"), DisabledSteps()},
        SequenceCase{"disabled_gavi_avc1", kGAVI, MakeFourCC("avc1"), DisabledSteps()},
        SequenceCase{"disabled_swapped_pair", kHavc, kGAVI, DisabledSteps()},
        // Prefix of 22 bytes, a 15-byte length-prefixed packet: 37 bytes stored, the caller's
        // packet rewritten; from then on every packet, key frame or not, is treated alike.
        SequenceCase{
            "length_prefixed_every_packet",
            kGAVI,
            kHavc,
            {{kLengthPrefixed, 1, Result::OwnBuffer, Cat({kPrefixBA, kLengthPrefixedRewritten}),
              kLengthPrefixedRewritten, true, kSetsAB},
             {kLengthPrefixed, 0, Result::OwnBuffer, Cat({kPrefixBA, kLengthPrefixedRewritten}),
              kLengthPrefixedRewritten, true}}},
        SequenceCase{"start_code_key_frames_only",
                     kGAVI,
                     kHavc,
                     {{kStartCode4, 1, Result::OwnBuffer, Cat({kPrefixBA, kStartCode4}),
                       kStartCode4, false, kSetsAB},
                      {kStartCode3, 0, Result::Caller, kStartCode3, kStartCode3, false},
                      {kStartCode3, 1, Result::OwnBuffer, Cat({kPrefixBA, kStartCode3}),
                       kStartCode3, false}}},
        SequenceCase{"no_param_sets_length_prefixed",
                     kGAVI,
                     kHavc,
                     {{kLengthPrefixed, 0, Result::OwnBuffer, kLengthPrefixedRewritten,
                       kLengthPrefixedRewritten, true}}},
        SequenceCase{"no_param_sets_start_code_key",
                     kGAVI,
                     kHavc,
                     {{kStartCode4, 1, Result::OwnBuffer, kStartCode4, kStartCode4, false}}},
        SequenceCase{"prefix_replaced_mid_stream",
                     kGAVI,
                     kHavc,
                     {{kStartCode4, 1, Result::OwnBuffer, Cat({kPrefixBA, kStartCode4}),
                       kStartCode4, false, kSetsAB},
                      {kStartCode4, 1, Result::OwnBuffer, Cat({kPrefixC, kStartCode4}), kStartCode4,
                       false, std::make_pair(kSetC, Bytes{})},
                      {kStartCode4, 1, Result::OwnBuffer, kStartCode4, kStartCode4, false,
                       std::make_pair(Bytes{}, Bytes{})}}},
        // Length-prefixed packets that happen to pass the start-code test, before the stream is
        // marked: handled as start-code form, bytes untouched.
        SequenceCase{
            "first_nal_1_byte_looks_like_start_code",
            kGAVI,
            kHavc,
            {{kFirstNal1, 0, Result::Caller, kFirstNal1, kFirstNal1, false, kSetsAB},
             {kFirstNal1, 1, Result::OwnBuffer, Cat({kPrefixBA, kFirstNal1}), kFirstNal1, false}}},
        SequenceCase{
            "first_nal_256_bytes_looks_like_start_code",
            kGAVI,
            kHavc,
            {{kFirstNal256, 0, Result::Caller, kFirstNal256, kFirstNal256, false, kSetsAB}}},
        // ... and the same packets once the stream is marked: walked as length-prefixed.
        SequenceCase{
            "marked_stream_walks_start_code_lookalikes",
            kGAVI,
            kHavc,
            {{kLengthPrefixed, 0, Result::OwnBuffer, Cat({kPrefixBA, kLengthPrefixedRewritten}),
              kLengthPrefixedRewritten, true, kSetsAB},
             {kFirstNal1,
              0,
              Result::OwnBuffer,
              Cat({kPrefixBA, {0x00, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00, 0x01, 0x41, 0x9A}}),
              {0x00, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00, 0x01, 0x41, 0x9A},
              true},
             {kFirstNal256, 0, Result::OwnBuffer,
              Cat({kPrefixBA, kSC4, Fill(256, 0xAB), kSC4, {0x41}}),
              Cat({kSC4, Fill(256, 0xAB), kSC4, {0x41}}), true}}},
        // A start-code packet on a marked stream: its 00 00 00 01 reads as a 1-byte NAL unit and
        // the 3 bytes behind it are too few for another prefix, so no byte changes; a 3-byte
        // start code reads as a length (0x0001419A) far past the end and stays as received.
        // Either way the packet gets the prefix although it is not a key frame.
        SequenceCase{
            "marked_stream_keeps_start_code_packets",
            kGAVI,
            kHavc,
            {{kLengthPrefixed, 1, Result::OwnBuffer, Cat({kPrefixBA, kLengthPrefixedRewritten}),
              kLengthPrefixedRewritten, true, kSetsAB},
             {kStartCode4, 0, Result::OwnBuffer, Cat({kPrefixBA, kStartCode4}), kStartCode4, true},
             {kStartCode3, 0, Result::OwnBuffer, Cat({kPrefixBA, kStartCode3}), kStartCode3,
              true}}},
        // Packets too short to hold a length prefix do not mark the stream.
        SequenceCase{
            "short_packets_do_not_mark",
            kGAVI,
            kHavc,
            {{{0x00, 0x00},
              1,
              Result::OwnBuffer,
              Cat({kPrefixBA, {0x00, 0x00}}),
              {0x00, 0x00},
              false,
              kSetsAB},
             {{}, 0, Result::Caller, {}, {}, false},
             {{0x00, 0x00, 0x00}, 0, Result::Caller, {0x00, 0x00, 0x00}, {0x00, 0x00, 0x00}, false},
             {{0x41, 0x9A, 0x07}, 0, Result::Caller, {0x41, 0x9A, 0x07}, {0x41, 0x9A, 0x07}, false},
             {{0x00, 0x00, 0x01},
              1,
              Result::OwnBuffer,
              Cat({kPrefixBA, {0x00, 0x00, 0x01}}),
              {0x00, 0x00, 0x01},
              false},
             {kStartCode3, 0, Result::Caller, kStartCode3, kStartCode3, false}}},
        SequenceCase{
            "short_packet_on_marked_stream",
            kGAVI,
            kHavc,
            {{kLengthPrefixed, 1, Result::OwnBuffer, Cat({kPrefixBA, kLengthPrefixedRewritten}),
              kLengthPrefixedRewritten, true, kSetsAB},
             {{0x41, 0x9A},
              0,
              Result::OwnBuffer,
              Cat({kPrefixBA, {0x41, 0x9A}}),
              {0x41, 0x9A},
              true},
             {{}, 0, Result::OwnBuffer, kPrefixBA, {}, true}}},
        // Malformed length-prefixed packets: the walk rewrites the prefixes whose NAL units lie
        // inside the packet and stops at the first one that does not.
        SequenceCase{
            "malformed_length_prefixes",
            kGAVI,
            kHavc,
            {// second NAL unit claims 9 bytes, 2 are there
             {{0x00, 0x00, 0x00, 0x02, 0xAA, 0xBB, 0x00, 0x00, 0x00, 0x09, 0xCC, 0xDD},
              0,
              Result::OwnBuffer,
              {0x00, 0x00, 0x00, 0x01, 0xAA, 0xBB, 0x00, 0x00, 0x00, 0x09, 0xCC, 0xDD},
              {0x00, 0x00, 0x00, 0x01, 0xAA, 0xBB, 0x00, 0x00, 0x00, 0x09, 0xCC, 0xDD},
              true},
             // three bytes left behind the last NAL unit: too few for a prefix
             {{0x00, 0x00, 0x00, 0x02, 0xAA, 0xBB, 0x00, 0x00, 0x00},
              0,
              Result::OwnBuffer,
              {0x00, 0x00, 0x00, 0x01, 0xAA, 0xBB, 0x00, 0x00, 0x00},
              {0x00, 0x00, 0x00, 0x01, 0xAA, 0xBB, 0x00, 0x00, 0x00},
              true},
             // a zero-length NAL unit, then a 2-byte one
             {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xAA, 0xBB},
              0,
              Result::OwnBuffer,
              {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0xAA, 0xBB},
              {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0xAA, 0xBB},
              true},
             // lengths near 2^32: q + 4 + N wraps a 32-bit position back into the
             // packet (to 0 here, and to 4 below); the walk must stop instead
             {{0xFF, 0xFF, 0xFF, 0xFC, 0x11, 0x22, 0x33, 0x44},
              0,
              Result::OwnBuffer,
              {0xFF, 0xFF, 0xFF, 0xFC, 0x11, 0x22, 0x33, 0x44},
              {0xFF, 0xFF, 0xFF, 0xFC, 0x11, 0x22, 0x33, 0x44},
              true},
             {{0x00, 0x00, 0x00, 0x02, 0xAA, 0xBB, 0xFF, 0xFF, 0xFF, 0xFA, 0x00, 0x00, 0x00, 0x01},
              0,
              Result::OwnBuffer,
              {0x00, 0x00, 0x00, 0x01, 0xAA, 0xBB, 0xFF, 0xFF, 0xFF, 0xFA, 0x00, 0x00, 0x00, 0x01},
              {0x00, 0x00, 0x00, 0x01, 0xAA, 0xBB, 0xFF, 0xFF, 0xFF, 0xFA, 0x00, 0x00, 0x00, 0x01},
              true}}}),
    [](const ::testing::TestParamInfo<SequenceCase>& info) {
        return std::string(info.param.name);
    });

// SetSPS_PPS: which sets are stored, in which order. Each case starts from a repacker that
// already holds the prefix of (A, B), so a call that stores nothing must empty it.
struct SetsCase {
    const char* name;
    const uint8_t* first;
    int firstLength;
    const uint8_t* second;
    int secondLength;
    Bytes prefix;
};

void PrintTo(const SetsCase& c, std::ostream* os) { *os << c.name; }

const Bytes kBig300 = Fill(300, 0x5A);
const Bytes kSet255 = Fill(255, 0x67);
const Bytes kSet255b = Fill(255, 0x68);

class ParamSets : public ::testing::TestWithParam<SetsCase> {};

TEST_P(ParamSets, SecondSetFirstEachBehindAStartCode) {
    const SetsCase& c = GetParam();
    for (uint32_t file : {kGAVI, MakeFourCC("AVI ")}) {  // stored even when disabled
        CH264Repack repack(file, kHavc);
        repack.SetSPS_PPS(kSetA.data(), int(kSetA.size()), kSetB.data(), int(kSetB.size()));
        repack.SetSPS_PPS(c.first, c.firstLength, c.second, c.secondLength);
        ASSERT_EQ(repack.ParamSetsLength(), c.prefix.size());
        EXPECT_EQ(Bytes(repack.ParamSets(), repack.ParamSets() + c.prefix.size()), c.prefix);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParamSets,
    ::testing::Values(SetsCase{"a10_b4", kSetA.data(), 10, kSetB.data(), 4, kPrefixBA},
                      SetsCase{"first_300_skipped", kBig300.data(), 300, kSetB.data(), 4,
                               Cat({kSC4, kSetB})},
                      SetsCase{"both_zero_empties", kSetA.data(), 0, kSetB.data(), 0, {}},
                      SetsCase{"negative_lengths", kSetA.data(), -1, kSetB.data(), -4, {}},
                      SetsCase{"null_second", kSetA.data(), 10, nullptr, 4, Cat({kSC4, kSetA})},
                      SetsCase{"null_first", nullptr, 10, kSetB.data(), 4, Cat({kSC4, kSetB})},
                      SetsCase{"both_null", nullptr, 10, nullptr, 4, {}},
                      SetsCase{"both_255_is_518_bytes", kSet255.data(), 255, kSet255b.data(), 255,
                               Cat({kSC4, kSet255b, kSC4, kSet255})},
                      SetsCase{"256_skipped", kBig300.data(), 256, kBig300.data(), 256, {}},
                      SetsCase{"one_byte_sets", kSetA.data(), 1, kSetB.data(), 1,
                               Cat({kSC4, {kSetB[0]}, kSC4, {kSetA[0]}})}),
    [](const ::testing::TestParamInfo<SetsCase>& info) { return std::string(info.param.name); });

TEST(ParamSets, MayBeGivenTheCurrentPrefixBack) {
    CH264Repack repack(kGAVI, kHavc);
    repack.SetSPS_PPS(kSetA.data(), int(kSetA.size()), kSetB.data(), int(kSetB.size()));
    // The stored A sits at bytes 12..21 and B at 4..7; handing them back swaps the order.
    const uint8_t* stored = repack.ParamSets();
    repack.SetSPS_PPS(stored + 4, 4, stored + 12, 10);
    EXPECT_EQ(Bytes(stored, stored + repack.ParamSetsLength()), Cat({kSC4, kSetA, kSC4, kSetB}));
}

// The start-code test looks at no byte past the packet's length.
struct StartCodeCase {
    const char* name;
    Bytes bytes;  // the packet followed by bytes that are not part of it
    uint32_t length;
    bool standard;
};

void PrintTo(const StartCodeCase& c, std::ostream* os) { *os << c.name; }

class StartCodeTest : public ::testing::TestWithParam<StartCodeCase> {};

TEST_P(StartCodeTest, OnlyTheFirstBytesDecide) {
    const StartCodeCase& c = GetParam();
    const CH264Repack enabled(kGAVI, kHavc);
    const CH264Repack disabled(MakeFourCC("AVI "), kHavc);
    EXPECT_EQ(enabled.IsSourceStandard(c.bytes.data(), c.length), c.standard);
    EXPECT_EQ(disabled.IsSourceStandard(c.bytes.data(), c.length), c.standard);
    EXPECT_EQ(enabled.CheckStandSource(c.bytes.data(), c.length), c.standard);
    EXPECT_FALSE(disabled.CheckStandSource(c.bytes.data(), c.length));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartCodeTest,
    ::testing::Values(StartCodeCase{"four_byte", {0, 0, 0, 1, 0x65}, 5, true},
                      StartCodeCase{"four_byte_exact", {0, 0, 0, 1}, 4, true},
                      StartCodeCase{"three_byte", {0, 0, 1, 0x65}, 4, true},
                      StartCodeCase{"three_byte_exact", {0, 0, 1}, 3, true},
                      StartCodeCase{"three_zeros_then_outside_01", {0, 0, 0, 1}, 3, false},
                      StartCodeCase{"two_zeros_then_outside_01", {0, 0, 1}, 2, false},
                      StartCodeCase{"empty", {0, 0, 1}, 0, false},
                      StartCodeCase{"four_zeros", {0, 0, 0, 0, 1}, 5, false},
                      StartCodeCase{"zero_zero_two", {0, 0, 2, 1}, 4, false},
                      StartCodeCase{"leading_one", {1, 0, 0, 1}, 4, false},
                      StartCodeCase{"zero_one", {0, 1, 0, 1}, 4, false},
                      StartCodeCase{"length_5", {0, 0, 0, 5, 1, 2, 3, 4, 5}, 9, false}),
    [](const ::testing::TestParamInfo<StartCodeCase>& info) {
        return std::string(info.param.name);
    });

TEST(RepackBuffer, ReusedWhileThePacketFitsAndGrownExactlyWhenNot) {
    CH264Repack repack(kGAVI, kHavc);
    repack.SetSPS_PPS(kSetA.data(), int(kSetA.size()), kSetB.data(), int(kSetB.size()));
    Bytes big = Cat({kSC4, Fill(100, 0x41)});
    Bytes small = kStartCode4;
    uint32_t outLength = 0;
    uint8_t* first = repack.RepackH264(big.data(), uint32_t(big.size()), outLength, 1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(outLength, kPrefixBA.size() + big.size());
    uint8_t* second = repack.RepackH264(small.data(), uint32_t(small.size()), outLength, 1);
    EXPECT_EQ(second, first);
    EXPECT_EQ(Bytes(second, second + outLength), Cat({kPrefixBA, kStartCode4}));
}

TEST(RepackH264Limits, NullPacketReadsNothing) {
    CH264Repack enabled(kGAVI, kHavc);
    enabled.SetSPS_PPS(kSetA.data(), int(kSetA.size()), kSetB.data(), int(kSetB.size()));
    uint32_t outLength = 7;
    EXPECT_EQ(enabled.RepackH264(nullptr, 15, outLength, 1), nullptr);
    EXPECT_EQ(outLength, 0u);
    EXPECT_FALSE(enabled.IsLengthPrefixed());
    CH264Repack disabled(MakeFourCC("DIVX"), kHavc);
    EXPECT_EQ(disabled.RepackH264(nullptr, 15, outLength, 1), nullptr);
    EXPECT_EQ(outLength, 15u);  // the identity, as for every packet of a disabled pair
}

// Prefix plus packet past 4 GiB - 1 bytes cannot be counted in the 32-bit out-length: the call
// fails (null, 0) and leaves the packet as received instead of reporting a wrapped length. The
// packet is a reserved, mostly untouched mapping, so this needs no real memory.
TEST(RepackH264Limits, PrefixedCopyPast32BitsFailsCleanly) {
    const uint32_t length = UINT32_MAX - 10;  // + 22 bytes of prefix > UINT32_MAX
    void* map = mmap(nullptr, size_t(length), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(map, MAP_FAILED) << "could not reserve 4 GiB of address space";
    auto* packet = static_cast<uint8_t*>(map);
    for (const Bytes& head : {kSC4, Bytes{0xFF, 0xFF, 0xFF, 0xF0}}) {  // key frame; length-prefixed
        SCOPED_TRACE(int(head[0]));
        CH264Repack repack(kGAVI, kHavc);
        repack.SetSPS_PPS(kSetA.data(), int(kSetA.size()), kSetB.data(), int(kSetB.size()));
        std::memcpy(packet, head.data(), 4);
        uint32_t outLength = 1;
        EXPECT_EQ(repack.RepackH264(packet, length, outLength, 1), nullptr);
        EXPECT_EQ(outLength, 0u);
        EXPECT_EQ(Bytes(packet, packet + 4), head) << "packet changed although nothing is stored";
    }
    munmap(map, size_t(length));
}

}  // namespace
