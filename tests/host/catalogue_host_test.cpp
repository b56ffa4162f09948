// The plug-in as the host meets it: symbols looked up by name, both catalogues read by byte
// offset at 896-byte strides, codec lists at 8-byte strides.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "support/PluginHost.h"

using namespace hostabi;

namespace {

using FindFileFormatFn = int (*)(unsigned int);

using EncoderList = std::vector<std::pair<uint32_t, uint32_t>>;

// One row of expected header values for ExpectTexts. The name field only labels failure traces and
// is never compared with the plug-in's data.
struct ExpectedDescriptor {
    uint32_t fourcc;
    const char* name;
    const wchar_t* extension;
    const wchar_t* shortName;
    const wchar_t* description;
};

// The three containers, in catalogue order; both catalogues share them.
const ExpectedDescriptor kContainers[] = {
    {FourCC("AVI "), "AVI ", L".avi", L"AVI", L"Audio Video Interleaved"},
    {FourCC("GAVI"), "GAVI", L".avi", L"AVI", L"High Definition Audio Video Interleaved"},
    {FourCC("DIVX"), "DIVX", L".divx", L"Divx", L"Audio Video Interleaved"},
};

// Builds an expected codec list in argument order, because the comparison with WalkEncoders is
// order-sensitive. Four characters of each string are read without a length check. The zero
// terminator is not part of the list, so the tests check it separately.
EncoderList List(std::initializer_list<const char*> fourccs) {
    EncoderList list;
    for (const char* f : fourccs) {
        // The first character lands in the lowest byte: "PCM " (50 43 4D 20) becomes 0x204D4350.
        // The uint8_t casts keep a character of 0x80 or above from sign-extending into the higher
        // bytes where char is signed.
        const uint32_t fourcc = uint32_t(uint8_t(f[0])) | uint32_t(uint8_t(f[1])) << 8 |
                                uint32_t(uint8_t(f[2])) << 16 | uint32_t(uint8_t(f[3])) << 24;
        // The second field is expected to be 1 for "PCM " and 0 for every other codec, so
        // List({"MP3 ", "PCM "}) carries 0, then 1.
        list.emplace_back(fourcc, fourcc == FourCC("PCM ") ? 1u : 0u);
    }
    return list;
}

// Formats an address for a failure message. The text is returned as a std::string, so it outlives
// the local buffer.
std::string Hex(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

class Catalogue : public ::testing::Test {
  protected:
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can look up symbols
    // without checking again that the plug-in loaded.
    void SetUp() override { ASSERT_TRUE(m_host.Loaded()) << m_host.Error(); }

    // Header texts, the zero gap at 812 and the text padding of one descriptor.
    void ExpectTexts(const unsigned char* d, const ExpectedDescriptor& want) {
        // These are EXPECT checks, so one wrong field does not hide the others of the same
        // descriptor.
        EXPECT_EQ(Read32(d, kDescFourCC), want.fourcc);
        EXPECT_EQ(ReadText(d, kDescExtension, kDescExtensionUnits), want.extension);
        EXPECT_EQ(ReadText(d, kDescShortName, kDescShortNameUnits), want.shortName);
        EXPECT_EQ(ReadText(d, kDescDescription, kDescDescriptionUnits), want.description);
        // Equal text says nothing about the units behind it, so the unused rest of each fixed-size
        // field is checked as well.
        EXPECT_TRUE(TextPaddingIsZero(d, kDescExtension, kDescExtensionUnits));
        EXPECT_TRUE(TextPaddingIsZero(d, kDescShortName, kDescShortNameUnits));
        EXPECT_TRUE(TextPaddingIsZero(d, kDescDescription, kDescDescriptionUnits));
        // The four bytes from 812 end at 816, a multiple of 8.
        EXPECT_TRUE(BytesAreZero(d, kDescGap, 4));
    }

    PluginHost m_host{MX_VORE_PLUGIN_PATH};
};

TEST_F(Catalogue, InterfaceSymbolsResolveByNameAndInternalsDoNot) {
    // C++ functions are looked up by their Itanium-mangled names, which encode the parameter
    // types: the final j of _Z14FindFileFormatj is unsigned int. Changing a parameter type
    // therefore changes the name a host has to ask for. Unmangled names belong to the two
    // catalogue getters and the data tables.
    const char* exported[] = {
        "GetFileFormats",
        "GetFileMultiStreamFormats",
        "_Z14FindFileFormatj",
        "_Z15CreateMediaFilePKwPK11EncodeParam",
        "_Z16WriteAudioPacketPvPK11MEDIA_FRAMEPi",
        "_Z16WriteVideoPacketPvPK11MEDIA_FRAME",
        "_Z14CloseMediaFilePvPFaS_jllES_",
        "_Z13WritezXPSDataPvPhiS0_i",
        "FormatArray",
        "AudioEncs",
        "AviVideoEncs",
        "DivxVideoEncs",
        "GAVIAudioEncs",
        "GAVIVideoEncs",
    };
    for (const char* name : exported) {
        EXPECT_NE(m_host.Symbol(name), nullptr) << name;
        // A symbol may resolve and still lie elsewhere in the process, so its address must also
        // belong to the plug-in.
        EXPECT_TRUE(m_host.Contains(m_host.Symbol(name))) << name;
    }
    // The multi-stream operations and their table are reachable only through the slots.
    const char* internal[] = {
        "AviFormatArray",
        "CreateMediaFileMultiStream",
        "AddStreamInfoMultiStream",
        "InitMediaFileMultiStream",
        "WriteEncodeFrameMultiStream",
        "CloseMediaFileMultiStream",
        "WriteExtraDataMultiStream",
        "AviAudioEncsMultiStream",
        "AviVideoEncsMultiStream",
        "AviDivxVideoEncsMultiStream",
        "FindFileFormat",
        "CreateMediaFile",
    };
    // The last two names in the list are the plain spellings of functions exported above under
    // mangled names; they must not exist as a second, unmangled export.
    for (const char* name : internal) EXPECT_EQ(m_host.Symbol(name), nullptr) << name;
}

TEST_F(Catalogue, SingleStreamCatalogueHoldsTheThreeContainersAndTheirSlots) {
    auto get = m_host.Function<GetFileFormatsFn>("GetFileFormats");
    // Fatal, because the next steps call through this pointer.
    ASSERT_NE(get, nullptr);
    // The capture has to exist before the first call, as exactly two lines are expected from the
    // two calls.
    LogCapture log;
    const void* first = get();
    const void* second = get();
    // Every call logs, whoever calls.
    EXPECT_EQ(log.Lines(), (std::vector<std::wstring>{L"mx_avi.dll: Return file formats...",
                                                      L"mx_avi.dll: Return file formats..."}));
    // Both calls return the same address, and it is that of the exported table, so a host may keep
    // the pointer from one call and compare it with the next.
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, m_host.Symbol("FormatArray"));

    const auto descriptors = WalkCatalogue(first);
    // Fatal, because the code below indexes descriptors[0] to descriptors[2].
    ASSERT_EQ(descriptors.size(), 3u);
    // The terminator is a whole zero descriptor.
    EXPECT_TRUE(BytesAreZero(descriptors[2] + kDescriptorSize, 0, kDescriptorSize));

    // Indexed like kContainers: "AVI " and "DIVX" share one audio list and "GAVI" has its own,
    // while all three video lists differ.
    const void* audioLists[] = {m_host.Symbol("AudioEncs"), m_host.Symbol("GAVIAudioEncs"),
                                m_host.Symbol("AudioEncs")};
    const void* videoLists[] = {m_host.Symbol("AviVideoEncs"), m_host.Symbol("GAVIVideoEncs"),
                                m_host.Symbol("DivxVideoEncs")};
    const struct {
        size_t offset;
        const char* symbol;  // null: the slot is empty
    } slots[] = {
        {kDescSlot832, "_Z15CreateMediaFilePKwPK11EncodeParam"},
        {kDescSlot840, "_Z16WriteAudioPacketPvPK11MEDIA_FRAMEPi"},
        {kDescSlot848, "_Z16WriteVideoPacketPvPK11MEDIA_FRAME"},
        {kDescSlot856, "_Z14CloseMediaFilePvPFaS_jllES_"},
        {kDescSlot864, nullptr},
        {kDescSlot872, "_Z13WritezXPSDataPvPhiS0_i"},
        {kDescSlot880, nullptr},
        {kDescSlot888, nullptr},
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(kContainers[i].name);
        const unsigned char* d = descriptors[i];
        ExpectTexts(d, kContainers[i]);
        EXPECT_EQ(ReadPointer(d, kDescAudioEncs), audioLists[i]);
        EXPECT_EQ(ReadPointer(d, kDescVideoEncs), videoLists[i]);
        for (const auto& slot : slots) {
            // An unresolved name would give null just like an empty slot. The names used here are
            // also in the exported list of the first test, which checks that they resolve; a name
            // added here belongs there too.
            const void* want = slot.symbol ? m_host.Symbol(slot.symbol) : nullptr;
            EXPECT_EQ(ReadPointer(d, slot.offset), want) << "slot " << slot.offset;
        }
    }
}

TEST_F(Catalogue, SingleStreamCodecListsHoldTheirEntriesInOrder) {
    const struct {
        const char* symbol;
        EncoderList entries;
    } lists[] = {
        {"AudioEncs", List({"MP3 ", "PCM ", "APCM"})},
        {"AviVideoEncs", List({"Xvid", "mp43", "A264", "AAVC", "I264", "IMP2", "DIVX"})},
        {"DivxVideoEncs", List({"DIVX"})},
        {"GAVIAudioEncs", List({"AC3 "})},
        {"GAVIVideoEncs", List({"havc", "A264", "AAVC", "I264"})},
    };
    for (const auto& list : lists) {
        SCOPED_TRACE(list.symbol);
        const void* first = m_host.Symbol(list.symbol);
        ASSERT_NE(first, nullptr);
        // Vector equality compares the length and then each pair in order, so a missing, extra or
        // moved codec fails. The terminator is looked for right behind the last entry: for the
        // three codecs of AudioEncs at byte 3 * 8 = 24.
        EXPECT_EQ(WalkEncoders(first), list.entries);
        // The terminating entry is zero in both fields.
        EXPECT_TRUE(BytesAreZero(first, list.entries.size() * kEncoderEntrySize, 8));
    }
}

TEST_F(Catalogue, MultiStreamCatalogueHoldsItsOwnListsAndTheSixOperations) {
    auto get = m_host.Function<GetFileFormatsFn>("GetFileMultiStreamFormats");
    ASSERT_NE(get, nullptr);
    LogCapture log;
    const void* first = get();
    // This is the second call, which accounts for the second log line expected below.
    EXPECT_EQ(get(), first);
    EXPECT_EQ(log.Lines(),
              (std::vector<std::wstring>{L"mx_vore: GetFileMultiStreamFormats... \n",
                                         L"mx_vore: GetFileMultiStreamFormats... \n"}));
    EXPECT_TRUE(m_host.Contains(first));
    // The multi-stream catalogue is a table of its own inside the plug-in, not the exported
    // single-stream one.
    EXPECT_NE(first, m_host.Symbol("FormatArray"));

    const auto descriptors = WalkCatalogue(first);
    ASSERT_EQ(descriptors.size(), 3u);
    EXPECT_TRUE(BytesAreZero(descriptors[2] + kDescriptorSize, 0, kDescriptorSize));

    const EncoderList audio = List({"MP3 ", "PCM ", "APCM", "AC3 "});
    const EncoderList video =
        List({"Xvid", "mp43", "H264", "VT64", "VS64", "IMP2", "DIVX", "CFHD"});
    const EncoderList divxVideo = List({"DIVX"});
    // Indexed like kContainers; only "DIVX" has the short list.
    const EncoderList* videoLists[] = {&video, &video, &divxVideo};

    // Exported functions and tables: none of them may sit in a multi-stream slot or list.
    std::set<const void*> exported;
    for (const char* name :
         {"GetFileFormats", "GetFileMultiStreamFormats", "_Z15CreateMediaFilePKwPK11EncodeParam",
          "_Z16WriteAudioPacketPvPK11MEDIA_FRAMEPi", "_Z16WriteVideoPacketPvPK11MEDIA_FRAME",
          "_Z14CloseMediaFilePvPFaS_jllES_", "_Z13WritezXPSDataPvPhiS0_i", "AudioEncs",
          "AviVideoEncs", "DivxVideoEncs", "GAVIAudioEncs", "GAVIVideoEncs"}) {
        exported.insert(m_host.Symbol(name));
    }

    // The six operations fill 840 to 880. The slots on either side are checked separately: 832,
    // which holds the create function in the single-stream table, must be null here, and 888 holds
    // a number.
    const size_t operationSlots[] = {kDescSlot840, kDescSlot848, kDescSlot856,
                                     kDescSlot864, kDescSlot872, kDescSlot880};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(kContainers[i].name);
        const unsigned char* d = descriptors[i];
        ExpectTexts(d, kContainers[i]);
        const void* audioList = ReadPointer(d, kDescAudioEncs);
        const void* videoList = ReadPointer(d, kDescVideoEncs);
        // These lists have no exported symbol to compare addresses with, so their contents are
        // walked instead.
        EXPECT_EQ(WalkEncoders(audioList), audio);
        EXPECT_EQ(WalkEncoders(videoList), *videoLists[i]);
        EXPECT_TRUE(BytesAreZero(audioList, audio.size() * kEncoderEntrySize, 8));
        EXPECT_TRUE(BytesAreZero(videoList, videoLists[i]->size() * kEncoderEntrySize, 8));
        EXPECT_TRUE(m_host.Contains(audioList));
        EXPECT_TRUE(m_host.Contains(videoList));
        // A list with the right contents still fails if it is one of the exported single-stream
        // tables.
        EXPECT_EQ(exported.count(audioList), 0u);
        EXPECT_EQ(exported.count(videoList), 0u);

        EXPECT_EQ(ReadPointer(d, kDescSlot832), nullptr);
        // Collects the six pointers of one descriptor. If two slots held the same function, the
        // set would end with five entries and the size check would fail.
        std::set<const void*> distinct;
        for (size_t offset : operationSlots) {
            const void* fn = ReadPointer(d, offset);
            EXPECT_TRUE(m_host.Contains(fn)) << "slot " << offset << " " << Hex(fn);
            EXPECT_EQ(exported.count(fn), 0u) << "slot " << offset;
            // Every descriptor offers the same six operations.
            EXPECT_EQ(fn, ReadPointer(descriptors[0], offset)) << "slot " << offset;
            distinct.insert(fn);
        }
        EXPECT_EQ(distinct.size(), 6u);
        // A plain value, not an address.
        EXPECT_EQ(Read64(d, kDescSlot888), 1u);
    }
    // The audio list is shared by all three containers; "AVI " and "GAVI" share the video list.
    EXPECT_EQ(ReadPointer(descriptors[0], kDescAudioEncs),
              ReadPointer(descriptors[2], kDescAudioEncs));
    EXPECT_EQ(ReadPointer(descriptors[0], kDescVideoEncs),
              ReadPointer(descriptors[1], kDescVideoEncs));
}

TEST_F(Catalogue, FindFileFormatMatchesWholeFourCCsOfTheSingleStreamTable) {
    auto find = m_host.Function<FindFileFormatFn>("_Z14FindFileFormatj");
    ASSERT_NE(find, nullptr);
    const struct {
        uint32_t fourcc;
        int found;
    } cases[] = {
        {FourCC("AVI "), 1},  {FourCC("GAVI"), 1},
        {FourCC("DIVX"), 1},  {0, 0},  // the terminator ends the walk, never a match
        {FourCC("avi "), 0},           // exact, case included
        {FourCC("gavi"), 0},  {FourCC("divx"), 0},
        {FourCC("AVIX"), 0},                        // type of later RIFF segments, not a container
        {FourCC("AVI\0"), 0}, {FourCC("havc"), 0},  // codecs are not containers
        {0xFFFFFFFFu, 0},
    };
    LogCapture log;
    // The result is compared with exactly 1 or 0, not just tested for truth. std::hex prints a
    // failing code in hexadecimal, so "AVI " appears as 20495641.
    for (const auto& c : cases) EXPECT_EQ(find(c.fourcc), c.found) << std::hex << c.fourcc;
    // Unlike the two catalogue getters, the lookup must not log, whether it finds a match or not.
    EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
