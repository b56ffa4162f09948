// The multi-stream adapter: declaration lines, the merge, extra-data splitting, the states of a
// context, and the routing by output stream index. Routing is watched through a descriptor whose
// slots record their calls.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "AviInterfaceMultiStream.h"
#include "support/LogCapture.h"
#include "support/PluginHost.h"
#include "support/RiffReader.h"

using multistream::AudioStreamEntries;
using multistream::MultiStreamContext;
using multistream::ParamSet;
using multistream::StreamInfo;

namespace {

// The six entry points of a multi-stream descriptor with their real types, so that tests call them
// as a host does: create, add for each stream, init, then frame and extra, and close.
struct Slots {
    CreateMediaFileMultiStreamFn create;
    AddStreamInfoMultiStreamFn add;
    InitMediaFileMultiStreamFn init;
    WriteEncodeFrameMultiStreamFn frame;
    CloseMediaFileMultiStreamFn close;
    WriteExtraDataMultiStreamFn extra;
};

template <class Fn>
Fn SlotAs(const FileFormatDesc& d, FileFormatSlot slot) {
    // The table holds const void pointers; reinterpret_cast cannot remove const, so const_cast
    // comes first. Nothing checks that Fn fits the slot: a wrong pair compiles and calls the
    // function with the wrong signature.
    return reinterpret_cast<Fn>(const_cast<void*>(d.slots[slot]));
}

Slots MultiSlots() {
    // The same slot constants name other functions in a single-stream descriptor: slot 840 is
    // create here, but takes audio frames in RecordingDescriptor below.
    const FileFormatDesc& d = GetFileMultiStreamFormats()[0];
    return Slots{SlotAs<CreateMediaFileMultiStreamFn>(d, kSlot840),
                 SlotAs<AddStreamInfoMultiStreamFn>(d, kSlot848),
                 SlotAs<InitMediaFileMultiStreamFn>(d, kSlot856),
                 SlotAs<WriteEncodeFrameMultiStreamFn>(d, kSlot864),
                 SlotAs<CloseMediaFileMultiStreamFn>(d, kSlot872),
                 SlotAs<WriteExtraDataMultiStreamFn>(d, kSlot880)};
}

// The opaque handle points directly at the context, which lets tests read its state and set fields
// by hand to reach a state without opening a file.
MultiStreamContext& Context(void* handle) { return *static_cast<MultiStreamContext*>(handle); }

// Host records are large; tests keep them on the heap, zeroed.
std::unique_ptr<EncodeParam> NewParam() {
    auto p = std::make_unique<EncodeParam>();
    // Clears padding as well as fields, because records are later compared as raw bytes with
    // memcmp.
    std::memset(p.get(), 0, sizeof *p);
    return p;
}

// ---- Recording single-stream slots ----

struct Call {
    // One of "video", "audio", "audio N", "close" or "xps", naming the recorder that ran.
    std::string function;
    void* writer;
    // The frame, the close callback or the first parameter set, depending on the recorder;
    // pointer2 is the size list, the callback argument or the second set. Only addresses are kept,
    // so tests check that pointers arrive unchanged, not what they point at.
    const void* pointer1;
    int length1;
    const void* pointer2;
    int length2;
};
// Shared by all recorders and kept across tests. The close in a fixture's TearDown may leave an
// entry behind, so the list is cleared before calls are counted.
std::vector<Call> g_calls;

int RecordVideo(void* writer, const MEDIA_FRAME* frame) {
    g_calls.push_back({"video", writer, frame, 0, nullptr, 0});
    // The frame recorders return 11, 22 and 33, so the result alone shows which route was taken
    // and that the adapter hands the writer's result back.
    return 11;
}
int RecordAudio(void* writer, const MEDIA_FRAME* frame, int* sizes) {
    g_calls.push_back({"audio", writer, frame, 0, sizes, 0});
    return 22;
}
void RecordClose(void* writer, CloseMediaFileCallback callback, void* argument) {
    g_calls.push_back({"close", writer, reinterpret_cast<const void*>(callback), 0, argument, 0});
}
// The writer's audio streams past the first, reached beside the slots.
int RecordAudioStream(void* writer, uint32_t audioStream, const MEDIA_FRAME* frame, int* sizes) {
    // The number counts within the file's audio streams: stream 2 is recorded as "audio 2". Stream
    // 0 goes through the descriptor's audio slot instead and is recorded as plain "audio".
    g_calls.push_back({"audio " + std::to_string(audioStream), writer, frame, 0, sizes, 0});
    return 33;
}
// Only the entry for frames is filled, since the routing tests set up an opened context by hand
// instead of running init.
const AudioStreamEntries kRecordingAudioStreams = {nullptr, &RecordAudioStream};

void RecordXps(void* writer, unsigned char* first, int firstLength, unsigned char* second,
               int secondLength) {
    g_calls.push_back({"xps", writer, first, firstLength, second, secondLength});
}

// A single-stream descriptor whose slots lead to the recorders. The flags can leave the video or
// the audio slot null; slots not named here are null from the value initialisation.
FileFormatDesc RecordingDescriptor(bool videoSlot = true, bool audioSlot = true) {
    FileFormatDesc d{};
    d.fourcc = MakeFourCC("TEST");
    d.slots[kSlot840] = audioSlot ? reinterpret_cast<const void*>(&RecordAudio) : nullptr;
    d.slots[kSlot848] = videoSlot ? reinterpret_cast<const void*>(&RecordVideo) : nullptr;
    d.slots[kSlot856] = reinterpret_cast<const void*>(&RecordClose);
    d.slots[kSlot872] = reinterpret_cast<const void*>(&RecordXps);
    return d;
}

// A recognisable writer value that points at no object. A context holding it must also hold a
// recording descriptor, whose functions store the pointer without following it.
void* const kWriter = reinterpret_cast<void*>(uintptr_t{0x5EED});

// ---- Declaration ----

TEST(MultiStreamDeclaration, CreationLogsAndStartsOnTheFirstSingleStreamDescriptor) {
    // Fetched before the capture starts, so that the lines checked below come from create alone.
    const Slots s = MultiSlots();
    LogCapture log;
    void* h = s.create();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(log.Lines(), (std::vector<std::wstring>{L"mx_vore: CreateMediaFileMultiStream \n",
                                                      L"mx_avi.dll: Return file formats..."}));
    // A new context already has a container but no writer. A close before init therefore reaches
    // that container's close slot with a null writer.
    EXPECT_EQ(Context(h).fileFormat, &FormatArray[0]);
    EXPECT_EQ(Context(h).writer, nullptr);
    EXPECT_TRUE(Context(h).streams.empty());
    s.close(h);
}

TEST(MultiStreamDeclaration, EachKnownTypeLogsTwoExactLinesAndOthersNone) {
    // Byte 0xE9 must come out as U+00E9 in every locale; a zero byte ends the text.
    std::setlocale(LC_ALL, "C");
    const Slots s = MultiSlots();
    auto withVideo = NewParam();
    withVideo->videoParam.fourcc = MakeFourCCValue('X', 0xE9, 'Z', '1');
    withVideo->videoParam.width = 1920;
    withVideo->videoParam.height = 1080;
    // 30000/1001 is 29.97002997..., which the log line shows with six decimals as 29.970030.
    withVideo->videoParam.frameRate = 30000.0 / 1001.0;
    withVideo->videoParam.bitRate = 8000000;
    auto withAudio = NewParam();
    withAudio->audioParam.fourcc = MakeFourCC("AC3 ");
    withAudio->audioParam.channels = 6;
    withAudio->audioParam.sampleRate = 48000;
    withAudio->audioParam.bitRate = 448000;
    auto withAudioLanguage = NewParam();
    *withAudioLanguage = *withAudio;
    // The only difference from withAudio: an empty language is logged as "und", this one as
    // itself.
    std::wcscpy(withAudioLanguage->audioParam.language, L"fra");
    auto withSubpic = NewParam();
    // The zero cuts the logged text to "SU"; the P behind it must not appear.
    withSubpic->subpicParam.fourcc = MakeFourCCValue('S', 'U', 0, 'P');
    auto withSubpicLanguage = NewParam();
    withSubpicLanguage->subpicParam.fourcc = MakeFourCC("PGS ");
    std::wcscpy(withSubpicLanguage->subpicParam.language, L"jpn");

    const struct {
        const char* name;
        // 2 to 5 are the known types. 0, 1 and 6 must leave the log empty, yet they are stored
        // like the others and add still returns 1.
        int type;
        const EncodeParam* param;
        std::vector<std::wstring> lines;
    } cases[] = {
        {"video",
         2,
         withVideo.get(),
         {L"mx_vore:AddStreamInfoMultiStream::streamtype = VIDEO,programid=5 ,InStreamindex =-1 "
          L",OutStreamIndex=9 \n",
          L"mx_vore:AddStreamInfoMultiStream::streamfourcc= [X\u00E9Z1],width=1920 ,height =1080 "
          L",framerate=29.970030,bitrate=8000000 \n"}},
        {"audio without language",
         3,
         withAudio.get(),
         {L"mx_vore:AddStreamInfoMultiStream::streamtype = AUDIO,programid=5 ,InStreamindex =-1 "
          L",OutStreamIndex=9 \n",
          L"mx_vore:AddStreamInfoMultiStream::streamfourcc= [AC3 ], channel=6 ,samplerate =48000 "
          L",bitrate=448000 ,language=und \n"}},
        {"audio with language",
         3,
         withAudioLanguage.get(),
         {L"mx_vore:AddStreamInfoMultiStream::streamtype = AUDIO,programid=5 ,InStreamindex =-1 "
          L",OutStreamIndex=9 \n",
          L"mx_vore:AddStreamInfoMultiStream::streamfourcc= [AC3 ], channel=6 ,samplerate =48000 "
          L",bitrate=448000 ,language=fra \n"}},
        {"internal subpicture",
         4,
         withSubpic.get(),
         {L"mx_vore:AddStreamInfoMultiStream::streamtype = SUBPIC_Internal,programid=5 "
          L",InStreamindex =-1 ,OutStreamIndex=9 \n",
          L"mx_vore:AddStreamInfoMultiStream::streamfourcc = [SU] , language=und \n"}},
        {"external subpicture",
         5,
         withSubpicLanguage.get(),
         {L"mx_vore:AddStreamInfoMultiStream::streamtype = SUBPIC_External,programid=5 "
          L",InStreamindex =-1 ,OutStreamIndex=9 \n",
          L"mx_vore:AddStreamInfoMultiStream::streamfourcc = [PGS ] , language=jpn \n"}},
        {"type 0", 0, withVideo.get(), {}},
        {"type 1", 1, withAudio.get(), {}},
        {"type 6", 6, withSubpic.get(), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        void* h = s.create();
        // Starts after create, whose own two lines would otherwise be in the list.
        LogCapture log;
        // Program 5, input -1 and output 9 differ from each other, so swapped arguments would show
        // up in the log and in the stored fields.
        EXPECT_EQ(s.add(h, AV_STREAM_TYPE(c.type), 5, -1, 9, *c.param), 1);
        EXPECT_EQ(log.Lines(), c.lines);
        // Stored whatever the type, as a whole copy.
        ASSERT_EQ(Context(h).streams.size(), 1u);
        const StreamInfo& info = Context(h).streams[0];
        // Compares the whole record, also the parts that do not belong to the stream's type, such
        // as the video block of an audio stream.
        EXPECT_EQ(std::memcmp(&info.param, c.param, sizeof(EncodeParam)), 0);
        EXPECT_EQ(info.streamType, c.type);
        EXPECT_EQ(info.programId, 5);
        EXPECT_EQ(info.inStreamIndex, -1);
        EXPECT_EQ(info.outStreamIndex, 9);
        s.close(h);
    }
}

TEST(MultiStreamDeclaration, NullHandleReportsOneAndLogsNothing) {
    auto p = NewParam();
    const Slots s = MultiSlots();
    LogCapture log;
    // The result is 1 as for a stored stream, so a host cannot tell a null handle from success by
    // it.
    EXPECT_EQ(s.add(nullptr, AV_STREAM_TYPE_VIDEO, 1, 2, 3, *p), 1);
    EXPECT_TRUE(log.Lines().empty());
}

TEST(MultiStreamDeclaration, StoredCopyOutlivesTheHostRecord) {
    const Slots s = MultiSlots();
    void* h = s.create();
    auto p = NewParam();
    // The host record is filled with one value and cleared after the calls: a context that kept a
    // pointer instead of a copy would read zeros below.
    std::memset(p.get(), 0x3C, sizeof *p);
    EXPECT_EQ(s.add(h, AV_STREAM_TYPE_AUDIO, 0, 0, 0, *p), 1);
    EXPECT_EQ(s.add(h, AV_STREAM_TYPE_AUDIO, 0, 0, 0, *p), 1);  // repeats are accepted
    std::memset(p.get(), 0, sizeof *p);
    ASSERT_EQ(Context(h).streams.size(), 2u);
    // The second of two identical declarations is checked: it must be a full record of its own,
    // not merged with the first.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&Context(h).streams[1].param);
    for (size_t i = 0; i < sizeof(EncodeParam); ++i) ASSERT_EQ(bytes[i], 0x3C) << i;
    s.close(h);
}

// ---- Merge ----

// A stream record whose three blocks are filled with marker bytes, with its own flags and a
// non-zero tail that the merge must not take.
StreamInfo MarkedStream(int type, unsigned char marker, int noVideo, int noAudio, int noSubpic) {
    StreamInfo info{};
    // The blocks get three neighbouring values: marker 0x80 gives video 0x80, audio 0x81 and
    // subpicture 0x82. A block copied from the wrong stream or the wrong field is then seen by its
    // byte.
    std::memset(&info.param.videoParam, marker, sizeof info.param.videoParam);
    std::memset(&info.param.audioParam, marker + 1, sizeof info.param.audioParam);
    std::memset(&info.param.subpicParam, marker + 2, sizeof info.param.subpicParam);
    std::memset(info.param.reserved, 0xEE, sizeof info.param.reserved);
    info.param.noVideo = noVideo;
    info.param.noAudio = noAudio;
    info.param.noSubpic = noSubpic;
    // Must not reach the merged record, whose container code comes from the argument of
    // MergeStreams.
    info.param.fileFourCC = MakeFourCC("XXXX");
    info.streamType = AV_STREAM_TYPE(type);
    return info;
}

// True when each byte equals the low eight bits of value, so a marker of 0 checks that the block
// stayed zero.
bool Filled(const void* block, size_t size, int value) {
    const auto* p = static_cast<const unsigned char*>(block);
    for (size_t i = 0; i < size; ++i) {
        if (p[i] != static_cast<unsigned char>(value)) return false;
    }
    return true;
}

// A block is taken from the last stream of its type, together with that type's flag from the same
// record; the record's other two flags are ignored. A type without a stream gets a zero block and
// the flag 1. Internal subpictures (4) and unknown types count as no stream.
TEST(MultiStreamMerge, LastStreamOfEachTypeDecidesAndTheRestStaysZero) {
    const struct {
        const char* name;
        std::vector<StreamInfo> streams;
        int videoMarker, audioMarker, subpicMarker;  // byte the block holds; 0: all zero
        // A flag taken over keeps its value, such as 7 or 5, and is not reduced to 0 or 1. In
        // "mixed" the audio markers are 0x80 and 0x8C, so the later stream gives 0x8C + 1 = 0x8D;
        // the external subpicture gives 0x88 + 2 = 0x8A and its flag 3.
        int noVideo, noAudio, noSubpic;
    } cases[] = {
        {"nothing", {}, 0, 0, 0, 1, 1, 1},
        {"two video streams",
         {MarkedStream(2, 0x10, 1, 0, 0), MarkedStream(2, 0x20, 0, 0, 0)},
         0x20,
         0,
         0,
         0,
         1,
         1},
        {"audio alone", {MarkedStream(3, 0x30, 0, 0, 0)}, 0, 0x31, 0, 1, 0, 1},
        {"own flag taken over", {MarkedStream(2, 0x40, 7, 0, 0)}, 0x40, 0, 0, 7, 1, 1},
        {"audio's own flag taken over", {MarkedStream(3, 0x44, 0, 5, 0)}, 0, 0x45, 0, 1, 5, 1},
        {"internal subpicture changes nothing", {MarkedStream(4, 0x50, 0, 0, 0)}, 0, 0, 0, 1, 1, 1},
        {"external subpicture", {MarkedStream(5, 0x60, 0, 0, 0)}, 0, 0, 0x62, 1, 1, 0},
        {"unknown types",
         {MarkedStream(0, 0x70, 0, 0, 0), MarkedStream(1, 0x74, 0, 0, 0),
          MarkedStream(6, 0x78, 0, 0, 0)},
         0,
         0,
         0,
         1,
         1,
         1},
        {"mixed",
         {MarkedStream(3, 0x80, 0, 0, 0), MarkedStream(2, 0x84, 0, 1, 1),
          MarkedStream(5, 0x88, 1, 1, 3), MarkedStream(3, 0x8C, 1, 0, 1),
          MarkedStream(4, 0x90, 1, 1, 1)},
         0x84,
         0x8D,
         0x8A,
         0,
         0,
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto merged = NewParam();
        std::memset(merged.get(), 0xCD, sizeof *merged);  // whatever was there before
        multistream::MergeStreams(c.streams, MakeFourCC("GAVI"), *merged);
        EXPECT_TRUE(Filled(&merged->videoParam, sizeof merged->videoParam, c.videoMarker));
        EXPECT_TRUE(Filled(&merged->audioParam, sizeof merged->audioParam, c.audioMarker));
        EXPECT_TRUE(Filled(&merged->subpicParam, sizeof merged->subpicParam, c.subpicMarker));
        EXPECT_EQ(merged->noVideo, c.noVideo);
        EXPECT_EQ(merged->noAudio, c.noAudio);
        EXPECT_EQ(merged->noSubpic, c.noSubpic);
        EXPECT_EQ(merged->fileFourCC, MakeFourCC("GAVI"));
        // The marked streams hold 0xEE here and the target held 0xCD; neither may be left.
        EXPECT_TRUE(Filled(merged->reserved, sizeof merged->reserved, 0));
    }
}

// ---- Extra-data splitting ----

std::vector<unsigned char> Le32(int32_t v) {
    // Made unsigned before shifting, so negative lengths give their two's complement bytes: -4
    // becomes FC FF FF FF.
    const uint32_t u = static_cast<uint32_t>(v);
    return {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
}

// Joins the parts without separators. A full blob below is a 32-bit length, that many bytes, a
// second length and its bytes: 4 + 3 + 4 + 2 = 13 bytes for the sets three and two.
std::vector<unsigned char> Blob(std::initializer_list<std::vector<unsigned char>> parts) {
    std::vector<unsigned char> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A bad first length loses both sets, because the second length lies right behind the first set; a
// bad second length loses only the second. Lengths are tried negative, past the end and at the
// largest int, where adding the size of a length field in int would overflow.
TEST(MultiStreamExtraData, SplitsOnlyWhatLiesInsideTheBlob) {
    const std::vector<unsigned char> three = {0xA1, 0xA2, 0xA3}, two = {0xB1, 0xB2};
    const int kAbsent = -1;
    const struct {
        const char* name;
        std::vector<unsigned char> bytes;
        // The split goes by this, not by the bytes present. With 12 the second set, ending at 11 +
        // 2 = 13, is cut and dropped; with 6 the first, ending at 4 + 3 = 7, is cut and both are
        // dropped.
        int length;  // passed length; may be shorter than the bytes
        bool nullBlob;
        // Offset into the blob. An empty first set keeps its pointer (offset 4, length 0), unlike
        // an absent one, which is null. A second set needs a byte behind its length field: with L1
        // = 2 and 10 bytes in all, 2 + 8 = 10 leaves none, so it is absent.
        int firstOffset, firstLength;  // kAbsent: null pointer, length 0
        int secondOffset, secondLength;
    } cases[] = {
        {"two sets", Blob({Le32(3), three, Le32(2), two}), 13, false, 4, 3, 11, 2},
        {"null blob", Blob({Le32(3), three, Le32(2), two}), 13, true, kAbsent, 0, kAbsent, 0},
        {"four bytes", Le32(0), 4, false, kAbsent, 0, kAbsent, 0},
        {"zero length", Blob({Le32(3), three}), 0, false, kAbsent, 0, kAbsent, 0},
        {"negative length", Blob({Le32(3), three}), -8, false, kAbsent, 0, kAbsent, 0},
        {"five bytes", Blob({Le32(1), {0xC1}}), 5, false, 4, 1, kAbsent, 0},
        {"L1 + 8 equals the length", Blob({Le32(2), two, Le32(0)}), 10, false, 4, 2, kAbsent, 0},
        {"empty first set", Blob({Le32(0), Le32(2), two}), 10, false, 4, 0, 8, 2},
        {"negative L1", Blob({Le32(-4), Le32(2), two, two}), 12, false, kAbsent, 0, kAbsent, 0},
        {"L1 past the end", Blob({Le32(100), three, Le32(2), two}), 13, false, kAbsent, 0, kAbsent,
         0},
        {"huge L1", Blob({Le32(0x7FFFFFFF), three, Le32(2), two}), 13, false, kAbsent, 0, kAbsent,
         0},
        {"negative L2", Blob({Le32(3), three, Le32(-1), two}), 13, false, 4, 3, kAbsent, 0},
        {"L2 past the end", Blob({Le32(3), three, Le32(3), two}), 13, false, 4, 3, kAbsent, 0},
        {"huge L2", Blob({Le32(3), three, Le32(0x7FFFFFFF), two}), 13, false, 4, 3, kAbsent, 0},
        {"passed length cuts the second set", Blob({Le32(3), three, Le32(2), two}), 12, false, 4, 3,
         kAbsent, 0},
        {"passed length cuts the first set", Blob({Le32(3), three, Le32(2), two}), 6, false,
         kAbsent, 0, kAbsent, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned char* blob = c.nullBlob ? nullptr : c.bytes.data();
        ParamSet first, second;
        first.data = second.data = c.bytes.data();  // must be overwritten
        first.length = second.length = 99;
        multistream::SplitExtraData(blob, c.length, first, second);
        if (c.firstOffset == kAbsent) {
            EXPECT_EQ(first.data, nullptr);
        } else {
            // The set points into the host's blob and is no copy, so it may be used only while the
            // blob lives.
            EXPECT_EQ(first.data, c.bytes.data() + c.firstOffset);
        }
        EXPECT_EQ(first.length, c.firstLength);
        if (c.secondOffset == kAbsent) {
            EXPECT_EQ(second.data, nullptr);
        } else {
            EXPECT_EQ(second.data, c.bytes.data() + c.secondOffset);
        }
        EXPECT_EQ(second.length, c.secondLength);
    }
}

// ---- Routing ----

class MultiStreamRouting : public ::testing::Test {
  protected:
    void SetUp() override {
        // The TearDown of an earlier test may have recorded a close.
        g_calls.clear();
        m_handle = m_slots.create();
        ASSERT_NE(m_handle, nullptr);
    }
    void TearDown() override {
        // Goes through the descriptor the context holds by now, so a recording descriptor must
        // still exist here.
        if (m_handle) m_slots.close(m_handle);
    }
    void Declare(int type, int outIndex) {
        // The zeroed record has noVideo, noAudio and noSubpic at 0, so the stream counts as
        // present.
        auto p = NewParam();
        // A failed assertion ends only this helper, not the calling test.
        ASSERT_EQ(m_slots.add(m_handle, AV_STREAM_TYPE(type), 0, 0, outIndex, *p), 1);
    }
    // The context drives the recording slots from here on, with a writer handle of its own and
    // the audio streams given as an initialisation gives them.
    void UseRecordingDescriptor(const FileFormatDesc* desc) {
        // Required by the call but not read here; what is wanted is the numbering it gives the
        // audio streams in the context. Audio streams must therefore be declared first: one added
        // later has no number, and its frames are dropped.
        const AudioEncodeParam* files[kMaxAudioStreams];
        multistream::AssignAudioStreams(Context(m_handle).streams, files);
        Context(m_handle).fileFormat = desc;
        Context(m_handle).writer = kWriter;
        Context(m_handle).audioStreams = &kRecordingAudioStreams;
    }

    Slots m_slots = MultiSlots();
    void* m_handle = nullptr;
    // The descriptors are members because the context keeps a pointer to one until TearDown has
    // closed it.
    FileFormatDesc m_recording = RecordingDescriptor();
    FileFormatDesc m_withoutAudioSlot = RecordingDescriptor(true, false);
};

// Streams are matched by output index in order of declaration, and the first one with a route
// takes the frame. Index 5 passes over the subpicture to the audio stream behind it. Index 10
// stops at the video, so its audio stream gets no number and the one with index 11 becomes audio
// stream 3.
TEST_F(MultiStreamRouting, FramesGoToTheFirstStreamWithTheIndexThatHasARoute) {
    Declare(2, 0);                 // video
    Declare(3, 1);                 // audio: the file's first audio stream
    Declare(4, 2);                 // internal subpicture: no route
    Declare(5, 3);                 // external subpicture: no route
    Declare(6, 4);                 // unknown type: no route
    Declare(4, 5), Declare(3, 5);  // subpicture first, audio second: audio stream 1
    Declare(3, 6), Declare(2, 6);  // audio first takes it: audio stream 2
    Declare(2, 7), Declare(2, 8);  // two video streams, both to the one video stream
    Declare(0, 9);
    Declare(3, 1);                   // the index of audio stream 0: never reached, no stream
    Declare(2, 10), Declare(3, 10);  // video first: the audio stream gets none
    Declare(3, 11);                  // audio stream 3
    UseRecordingDescriptor(&m_recording);

    MEDIA_FRAME frame{};
    // A count followed by that many sizes: one frame of 100 bytes.
    int sizes[] = {1, 100};
    const struct {
        int index;
        const char* function;  // null: nobody
        // 22 marks the descriptor's audio slot, used for audio stream 0; the later ones go through
        // the audio stream entries and give 33. The result is 0 when no stream takes the frame.
        int result;
    } cases[] = {
        {0, "video", 11}, {1, "audio", 22},   {2, nullptr, 0},    {3, nullptr, 0},
        {4, nullptr, 0},  {5, "audio 1", 33}, {6, "audio 2", 33}, {7, "video", 11},
        {8, "video", 11}, {9, nullptr, 0},    {10, "video", 11},  {11, "audio 3", 33},
        {42, nullptr, 0}, {-1, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        g_calls.clear();
        LogCapture log;
        EXPECT_EQ(m_slots.frame(m_handle, c.index, &frame, sizes), c.result);
        // Frames are not logged, not even those that nobody takes.
        EXPECT_TRUE(log.Lines().empty());
        if (!c.function) {
            EXPECT_TRUE(g_calls.empty());
            continue;
        }
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0].function, c.function);
        EXPECT_EQ(g_calls[0].writer, kWriter);
        EXPECT_EQ(g_calls[0].pointer1, &frame);
        // True for "audio" and "audio N" alike. The video recorder gets no size list, so only
        // audio calls are checked for it.
        if (g_calls[0].function.rfind("audio", 0) == 0) {
            EXPECT_EQ(g_calls[0].pointer2, sizes);
        }
    }
    // A null frame reaches nobody.
    g_calls.clear();
    EXPECT_EQ(m_slots.frame(m_handle, 0, nullptr, sizes), 0);
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(MultiStreamRouting, AStreamWhoseSlotIsEmptyIsPassedOver) {
    // The audio stream comes first, but its slot is null, so it has no route and the video stream
    // with the same index takes the frame.
    Declare(3, 4);
    Declare(2, 4);
    UseRecordingDescriptor(&m_withoutAudioSlot);
    MEDIA_FRAME frame{};
    EXPECT_EQ(m_slots.frame(m_handle, 4, &frame, nullptr), 11);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].function, "video");
}

// An audio stream without a stream of the file (here: not yet initialised) takes the frames of
// its index and drops them; they never reach another stream.
TEST_F(MultiStreamRouting, AnAudioStreamWithoutAFileStreamDropsItsFrames) {
    Declare(3, 1);
    Declare(2, 1);
    // Set by hand without AssignAudioStreams, so the audio stream has no number. Unlike a stream
    // with an empty slot it still claims index 1, and the video stream behind it gets nothing.
    Context(m_handle).fileFormat = &m_recording;
    Context(m_handle).writer = kWriter;
    MEDIA_FRAME frame{};
    EXPECT_EQ(m_slots.frame(m_handle, 1, &frame, nullptr), 0);
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(MultiStreamRouting, NothingIsRoutedWithoutStreamsOrContainer) {
    MEDIA_FRAME frame{};
    UseRecordingDescriptor(&m_recording);
    EXPECT_EQ(m_slots.frame(m_handle, 0, &frame, nullptr), 0);  // no stream declared
    m_slots.extra(m_handle, 0, nullptr, 0);
    Declare(2, 0);
    Context(m_handle).fileFormat = nullptr;  // container not found at initialisation
    EXPECT_EQ(m_slots.frame(m_handle, 0, &frame, nullptr), 0);
    m_slots.extra(m_handle, 0, nullptr, 0);
    EXPECT_EQ(m_slots.frame(nullptr, 0, &frame, nullptr), 0);
    // Covers the frame and extra-data calls above together, as nothing clears the list between
    // them.
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(MultiStreamRouting, ExtraDataReachesTheVideoStreamWithTheSetsSwapped) {
    Declare(3, 1), Declare(2, 1);  // the audio stream with the index is passed over
    Declare(3, 2);
    UseRecordingDescriptor(&m_recording);
    // The first set is at offset 4 with 3 bytes, the second at 11 with 2. The writer gets the
    // second set as its first argument, so that pointer is at offset 11.
    const std::vector<unsigned char> blob = Blob({Le32(3), {1, 2, 3}, Le32(2), {4, 5}});
    const struct {
        const char* name;
        int index;
        const unsigned char* blob;
        // With 11 bytes the blob ends right behind the second length (3 + 8 = 11), so only the
        // first set is found, and it arrives as the writer's second argument.
        int length;
        // A blob without usable sets still reaches the writer, as null pointers and zero lengths.
        // The call is left out only when the index has no video stream.
        bool called;
        Call call;
    } cases[] = {
        {"video",
         1,
         blob.data(),
         13,
         true,
         {"xps", kWriter, blob.data() + 11, 2, blob.data() + 4, 3}},
        {"unusable blob", 1, blob.data(), 4, true, {"xps", kWriter, nullptr, 0, nullptr, 0}},
        {"null blob", 1, nullptr, 13, true, {"xps", kWriter, nullptr, 0, nullptr, 0}},
        {"first set only",
         1,
         blob.data(),
         11,
         true,
         {"xps", kWriter, nullptr, 0, blob.data() + 4, 3}},
        {"audio stream", 2, blob.data(), 13, false, {}},
        {"unknown index", 7, blob.data(), 13, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_calls.clear();
        LogCapture log;
        m_slots.extra(m_handle, c.index, c.blob, c.length);
        // The line appears whether or not a stream takes the data, also for index 7, which was not
        // declared.
        EXPECT_EQ(log.Lines(),
                  (std::vector<std::wstring>{L"mx_vore: WriteExtraDataMultiStream,streamidx =[" +
                                             std::to_wstring(c.index) + L"] \n"}));
        if (!c.called) {
            EXPECT_TRUE(g_calls.empty());
            continue;
        }
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0].function, "xps");
        EXPECT_EQ(g_calls[0].writer, kWriter);
        EXPECT_EQ(g_calls[0].pointer1, c.call.pointer1);
        EXPECT_EQ(g_calls[0].length1, c.call.length1);
        EXPECT_EQ(g_calls[0].pointer2, c.call.pointer2);
        EXPECT_EQ(g_calls[0].length2, c.call.length2);
    }
}

// A context with a descriptor is closed through its slot even when there is no writer, so the slot
// has to accept null. Without a descriptor only the log line is written. The adapter passes the
// writer no callback.
TEST(MultiStreamClose, ClosesThroughTheSlotInEveryStateAndAlwaysLogs) {
    const Slots s = MultiSlots();
    const FileFormatDesc recording = RecordingDescriptor();
    const std::vector<std::wstring> closeLine = {L"mx_vore: CloseMediaFileMultiStream \n"};
    {  // null handle: the line and nothing else
        g_calls.clear();
        LogCapture log;
        s.close(nullptr);
        EXPECT_EQ(log.Lines(), closeLine);
    }
    const struct {
        const char* name;
        bool hasFormat;
        void* writer;
    } cases[] = {
        {"open", true, kWriter},
        {"not initialised", true, nullptr},
        {"container not found", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        void* h = s.create();
        // Replaces the real container that create set, so that no real close slot is handed
        // kWriter.
        Context(h).fileFormat = c.hasFormat ? &recording : nullptr;
        Context(h).writer = c.writer;
        g_calls.clear();
        LogCapture log;
        s.close(h);
        EXPECT_EQ(log.Lines(), closeLine);
        if (!c.hasFormat) {
            EXPECT_TRUE(g_calls.empty());
            continue;
        }
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0].function, "close");
        EXPECT_EQ(g_calls[0].writer, c.writer);
        EXPECT_EQ(g_calls[0].pointer1, nullptr);  // callback
        EXPECT_EQ(g_calls[0].pointer2, nullptr);  // callback argument
    }
}

// ---- Initialisation, with the real single-stream table and writer ----

class MultiStreamInit : public ::testing::Test {
  protected:
    void SetUp() override {
        // Without a directory this stops before a handle exists; TearDown then finds null and
        // skips the close.
        ASSERT_FALSE(m_dir.Path().empty());
        m_handle = m_slots.create();
    }
    void TearDown() override {
        // Tests that close the file themselves in order to read it set m_handle to null, which
        // keeps this from closing it twice.
        if (m_handle) m_slots.close(m_handle);
    }
    void DeclareVideo() {
        // The video takes output index 0, so an audio stream declared after it with index 0 gets
        // no frames.
        auto p = NewParam();
        p->videoParam.fourcc = MakeFourCC("Xvid");
        p->videoParam.width = 64;
        p->videoParam.height = 48;
        p->videoParam.frameRate = 25;
        ASSERT_EQ(m_slots.add(m_handle, AV_STREAM_TYPE_VIDEO, 0, 0, 0, *p), 1);
    }
    // An audio stream: "AC3 " (48 kHz, 2 channels), "MP3 " (44.1 kHz) or "PCM " (16-bit stereo).
    void DeclareAudio(const char (&fourcc)[5], int outIndex, const wchar_t* language = L"",
                      int noAudio = 0) {
        auto p = NewParam();
        p->noAudio = noAudio;
        p->audioParam.fourcc = MakeFourCC(fourcc);
        // Decided by the first letter: 'M' means MP3 at 44.1 kHz, anything else 48 kHz. Packet
        // also tells the codecs apart by that letter.
        p->audioParam.sampleRate = fourcc[0] == 'M' ? 44100 : 48000;
        p->audioParam.channels = 2;
        p->audioParam.bitRate = 192000;
        p->audioParam.bitsPerSample = 16;
        // Fills 16 characters, padding with zeros; a name may have at most 15 to keep its
        // terminator.
        std::wcsncpy(p->audioParam.language, language, 16);
        ASSERT_EQ(m_slots.add(m_handle, AV_STREAM_TYPE_AUDIO, 0, outIndex, outIndex, *p), 1);
    }
    // The log line for an audio stream that gets no place in the file. The operation is the call
    // that reports it: init for streams declared before opening, add for one declared after.
    static std::wstring LeftOutLine(const wchar_t* operation, int outIndex, const wchar_t* why) {
        return std::wstring(L"mx_vore: ") + operation + L": the AUDIO stream with OutStreamIndex=" +
               std::to_wstring(outIndex) + L" is left out: " + why + L" \n";
    }
    // A packet of each codec the helpers declare, its bytes naming `seed`; its frame-size list.
    struct AudioPacket {
        std::vector<unsigned char> bytes;
        // First the number of frames, then the size of each; left empty for codecs written without
        // a list.
        std::vector<int> sizes;
        // Points into bytes, so a copied packet would still refer to the original's buffer. Packet
        // therefore hands it out on the heap.
        MEDIA_FRAME frame{};
    };
    // The seed ends up as the last byte of each chunk made from the packet, which is how
    // ChunkTrace shows it: 0x11 as 17, 0x22 as 34, 0x33 as 51.
    static std::unique_ptr<AudioPacket> Packet(const char (&fourcc)[5], unsigned char seed) {
        auto p = std::make_unique<AudioPacket>();
        if (fourcc[0] == 'M') {  // two MP3 frames
            p->bytes.assign(600, seed);
            // The two sizes add up to the 600 bytes, and each frame becomes a chunk of its own in
            // the file.
            p->sizes = {2, 300, 300};
        } else if (fourcc[0] == 'A') {  // one 1536-byte AC-3 frame
            p->bytes.assign(1536, seed);
            // 0B 77 is the AC-3 sync word. It replaces the seed in the first two bytes; the last
            // byte keeps it.
            p->bytes[0] = 0x0B, p->bytes[1] = 0x77;
        } else {
            // 16-bit stereo takes 4 bytes for each sample pair, so 4800 bytes are 1200 samples per
            // channel.
            p->bytes.assign(4800, seed);
        }
        p->frame.audioData = p->bytes.data();
        p->frame.audioLength = int(p->bytes.size());
        return p;
    }
    int Write(int outIndex, AudioPacket& p) {
        // An empty list is passed as null, because data() of an empty vector need not be null.
        return m_slots.frame(m_handle, outIndex, &p.frame,
                             p.sizes.empty() ? nullptr : p.sizes.data());
    }
    // A null path and a zero code are both logged as empty text, so the tests pass L"" for them.
    static std::wstring FailedLine(const wchar_t* fourcc, const std::wstring& path) {
        return std::wstring(L"mx_vore: InitMediaFileMultiStream Failed,file fourcc =[") + fourcc +
               L"] ,filename =[" + path + L"]";
    }

    Slots m_slots = MultiSlots();
    void* m_handle = nullptr;
    // Destroyed after TearDown has closed the handle, so the files are no longer open when the
    // directory is removed.
    avifile::TempDir m_dir;
};

// A failed init must leave the context ready for another try: the declared streams stay and the
// writer is null. A file already at the path must keep its bytes when init fails before creating
// one.
TEST_F(MultiStreamInit, FailuresLogTheFailedLineAndSetTheState) {
    const std::string existing = m_dir.File("existing.avi");
    const std::wstring existingW = avifile::Wide(existing);
    // The folder "missing" is not created, so the file in it cannot be either.
    const std::string missing = m_dir.File("missing/out.avi");
    const std::wstring missingW = avifile::Wide(missing);
    const std::vector<unsigned char> content = {1, 2, 3};
    const std::wstring formats = L"mx_avi.dll: Return file formats...";
    const struct {
        const char* name;
        bool declare;
        uint32_t fourcc;
        const wchar_t* path;
        // The state after the failure: null when the code is not accepted as a container,
        // otherwise the matching table entry, even though no file was opened.
        const FileFormatDesc* fileFormat;
        // The formats line comes first in each case, since the table is fetched before the call
        // fails. The two lines about creating the file appear only where that was tried.
        std::vector<std::wstring> lines;
    } cases[] = {
        {"unknown container",
         true,
         0,
         existingW.c_str(),
         nullptr,
         {formats, FailedLine(L"", existingW)}},
        {"AVIX",
         true,
         MakeFourCC("AVIX"),
         existingW.c_str(),
         nullptr,
         {formats, FailedLine(L"AVIX", existingW)}},
        {"no stream declared",
         false,
         MakeFourCC("GAVI"),
         existingW.c_str(),
         &FormatArray[1],
         {formats, FailedLine(L"GAVI", existingW)}},
        {"null path",
         true,
         MakeFourCC("DIVX"),
         nullptr,
         &FormatArray[2],
         {formats, FailedLine(L"DIVX", L"")}},
        {"file cannot be created",
         true,
         MakeFourCC("AVI "),
         missingW.c_str(),
         &FormatArray[0],
         {formats, L"Create AVI file failed with error[1] and hr[0].",
          L"mx_avi.dll: Create media file[" + missingW + L"] failed",
          FailedLine(L"AVI ", missingW)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        avifile::WriteFile(existing, content);
        // Closes the handle of SetUp or of the previous case, because init changes the container
        // of a context.
        m_slots.close(m_handle);
        m_handle = m_slots.create();
        if (c.declare) DeclareVideo();
        LogCapture log;
        EXPECT_EQ(m_slots.init(m_handle, c.fourcc, c.path, 0), 0);
        EXPECT_EQ(log.Lines(), c.lines);
        EXPECT_EQ(Context(m_handle).fileFormat, c.fileFormat);
        EXPECT_EQ(Context(m_handle).writer, nullptr);
        EXPECT_EQ(Context(m_handle).streams.size(), c.declare ? 1u : 0u);
        EXPECT_EQ(avifile::ReadFile(existing), content);
    }
    // A null handle fails the same way.
    LogCapture log;
    // No formats line here: a null handle fails before the table is fetched.
    EXPECT_EQ(m_slots.init(nullptr, MakeFourCC("AVI "), existingW.c_str(), 0), 0);
    EXPECT_EQ(log.Lines(), (std::vector<std::wstring>{FailedLine(L"AVI ", existingW)}));
}

TEST_F(MultiStreamInit, FailedInitialisationMayBeRepeated) {
    DeclareVideo();
    // An unknown code leaves the container null, as the test above shows, so the second init must
    // look it up again and cannot rely on the one set by create.
    EXPECT_EQ(m_slots.init(m_handle, MakeFourCC("NONE"), L"/nonexistent/x.avi", 0), 0);
    const std::string path = m_dir.File("retry.avi");
    const std::wstring pathW = avifile::Wide(path);
    LogCapture log;
    EXPECT_EQ(m_slots.init(m_handle, MakeFourCC("AVI "), pathW.c_str(), 0), 1);
    EXPECT_EQ(log.Lines(),
              (std::vector<std::wstring>{
                  L"mx_avi.dll: Return file formats...",
                  L"mx_vore: InitMediaFileMultiStream Success,file fourcc =[AVI ] ,filename =[" +
                      pathW + L"]"}));
    EXPECT_EQ(Context(m_handle).fileFormat, &FormatArray[0]);
    EXPECT_NE(Context(m_handle).writer, nullptr);
}

TEST_F(MultiStreamInit, SecondInitialisationIsRefusedAndTheOpenFileIsKept) {
    DeclareVideo();
    const std::string first = m_dir.File("first.avi");
    const std::string second = m_dir.File("second.avi");
    const std::wstring secondW = avifile::Wide(second);
    ASSERT_EQ(m_slots.init(m_handle, MakeFourCC("AVI "), avifile::Wide(first).c_str(), 0), 1);
    // Remembered to show that the refused call does not replace the open writer.
    void* writer = Context(m_handle).writer;
    LogCapture log;
    EXPECT_EQ(m_slots.init(m_handle, MakeFourCC("DIVX"), secondW.c_str(), 0), 0);
    // Only the failed line: the open file is noticed before the format table is fetched.
    EXPECT_EQ(log.Lines(), (std::vector<std::wstring>{FailedLine(L"DIVX", secondW)}));
    EXPECT_EQ(Context(m_handle).writer, writer);
    EXPECT_EQ(Context(m_handle).fileFormat, &FormatArray[0]);
    EXPECT_FALSE(avifile::FileExists(second));

    // The first file is still written and finished by the close: RIFF size covers the file.
    unsigned char payload[10] = {};
    MEDIA_FRAME frame{};
    frame.videoData = payload;
    frame.videoLength = sizeof payload;
    frame.keyFrame = 1;
    // Sent after the refusal, so the chunk found below proves that the first file still takes
    // frames.
    EXPECT_EQ(m_slots.frame(m_handle, 0, &frame, nullptr), 0);
    m_slots.close(m_handle);
    m_handle = nullptr;
    const auto bytes = avifile::ReadFile(first);
    ASSERT_GE(bytes.size(), 12u);
    // The RIFF size at byte 4 leaves out the 8 bytes of its own identifier and size field.
    EXPECT_EQ(hostabi::Read32(bytes.data(), 4), bytes.size() - 8);
    const auto chunks = avifile::MoviChunks(bytes);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].payload.size(), sizeof payload);
}

TEST_F(MultiStreamInit, FramesBeforeInitialisationReachNoFile) {
    DeclareVideo();
    unsigned char payload[4] = {};
    MEDIA_FRAME frame{};
    frame.videoData = payload;
    frame.videoLength = 4;
    LogCapture log;
    // The context has the container from create but no writer; the frame must end with 0 and
    // without a log line.
    EXPECT_EQ(m_slots.frame(m_handle, 0, &frame, nullptr), 0);
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(Context(m_handle).writer, nullptr);
}

}  // namespace

namespace {

using RiffChunk = RiffReader::Chunk;

// The strl lists of a file, in order.
std::vector<RiffChunk> StreamLists(const RiffReader& r) {
    std::vector<RiffChunk> out;
    // The first list starts at 12, behind "RIFF", the size and the form type, 4 bytes each. It is
    // the header list, whose strl children describe one stream each.
    for (const RiffChunk& c : r.Children(r.ChunkAt(12))) {
        if (c.listType == "strl") out.push_back(c);
    }
    return out;
}

// The chunk ids and first payload bytes of a file's data chunks, in file order.
std::vector<std::string> ChunkTrace(const std::vector<unsigned char>& file) {
    std::vector<std::string> out;
    for (const avifile::Chunk& c : avifile::MoviChunks(file)) {
        std::string id(4, ' ');
        // The identifier holds its first character in the lowest byte, so "01wb" comes out in
        // reading order.
        for (int i = 0; i < 4; ++i) id[i] = char(c.id >> (8 * i));
        // Shows the last payload byte as a number, or -1 for an empty payload: an MP3 frame filled
        // with 0x11 in stream 1 gives "01wb:17".
        out.push_back(id + ":" + std::to_string(c.payload.empty() ? -1 : c.payload.back()));
    }
    return out;
}

// The file numbers its streams by itself: the video is 0, then come the kept audio streams in
// order of declaration. Here these numbers agree with the output indexes, because the stream that
// repeats index 1 gets no place.
TEST_F(MultiStreamInit, EveryAudioStreamWithItsOwnIndexBecomesAStreamOfTheFile) {
    DeclareVideo();
    DeclareAudio("MP3 ", 1, L"eng");
    DeclareAudio("PCM ", 2);
    DeclareAudio("AC3 ", 3, L"fra");
    DeclareAudio("PCM ", 1, L"deu");  // the index of the MP3 stream: it never gets a frame
    const std::string path = m_dir.File("three.avi");
    const std::wstring pathW = avifile::Wide(path);
    {
        LogCapture log;
        ASSERT_EQ(m_slots.init(m_handle, MakeFourCC("AVI "), pathW.c_str(), 0), 1);
        EXPECT_EQ(
            log.Lines(),
            (std::vector<std::wstring>{
                L"mx_avi.dll: Return file formats...",
                LeftOutLine(L"InitMediaFileMultiStream", 1,
                            L"an earlier stream has that output index and takes its frames"),
                L"mx_vore: InitMediaFileMultiStream Success,file fourcc =[AVI ] ,filename =[" +
                    pathW + L"]"}));
    }
    unsigned char picture[10];
    std::memset(picture, 9, sizeof picture);
    MEDIA_FRAME video{};
    video.videoData = picture;
    video.videoLength = sizeof picture;
    video.keyFrame = 1;
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(m_slots.frame(m_handle, 0, &video, nullptr), 0);
        auto ac3 = Packet("AC3 ", 0x33), mp3 = Packet("MP3 ", 0x11), pcm = Packet("PCM ", 0x22);
        // The AC-3 packet goes first although its stream is the last, so the chunks must follow
        // the order of the calls and not that of the streams.
        EXPECT_EQ(Write(3, *ac3), 1536) << "the AC-3 result counts the bytes stored";
        // For MP3 and PCM the result of a stored packet is 0, not a byte count.
        EXPECT_EQ(Write(1, *mp3), 0);
        EXPECT_EQ(Write(2, *pcm), 0);
    }
    m_slots.close(m_handle);
    m_handle = nullptr;

    const std::vector<unsigned char> bytes = avifile::ReadFile(path);
    // Five chunks a round: one picture, one AC-3 frame, two MP3 frames from one packet and one PCM
    // block.
    EXPECT_EQ(ChunkTrace(bytes),
              (std::vector<std::string>{"00dc:9", "03wb:51", "01wb:17", "01wb:17", "02wb:34",
                                        "00dc:9", "03wb:51", "01wb:17", "01wb:17", "02wb:34"}));
    const RiffReader r(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    // 12 bytes of RIFF header, 12 of list header and 8 of avih chunk header put the avih data at
    // 32; dwStreams is 24 bytes further.
    EXPECT_EQ(r.U32(56), 4u) << "avih dwStreams";
    const std::vector<RiffChunk> strls = StreamLists(r);
    ASSERT_EQ(strls.size(), 4u);
    // Each audio strl describes its own stream (the duplicate's PCM record reached nothing), and
    // names the language where the host gave one ("eng", "fra": the languages' names).
    const struct {
        // The wFormatTag at the start of strf: 0x55 is MP3, 0x1 PCM and 0x2000 AC-3.
        uint16_t formatTag;
        // Two rounds give 2 x 2 = 4 MP3 frames, 2 x 1200 = 2400 PCM samples and 2 AC-3 frames.
        uint32_t length;
        const char* name;  // null: no strn
        const char* chunkId;
    } want[] = {
        {0x55, 4, "English", "01wb"}, {0x1, 2400, nullptr, "02wb"}, {0x2000, 2, "French", "03wb"}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i + 1);
        // Entry 0 is the video stream, so the audio streams start at 1.
        const RiffChunk& strl = strls[i + 1];
        EXPECT_EQ(r.U16(r.Child(strl, "strf").Payload()), want[i].formatTag);
        EXPECT_EQ(r.U32(r.Child(strl, "strh").Payload() + 32), want[i].length) << "dwLength";
        // The chunk identifier is at byte 8 of indx, behind a 2-byte field, two 1-byte fields and
        // the 4-byte entry count.
        EXPECT_EQ(r.Tag(r.Child(strl, "indx").Payload() + 8), want[i].chunkId);
        const RiffChunk strn = r.Child(strl, "strn");
        if (!want[i].name) {
            EXPECT_EQ(strn.id, "");
            continue;
        }
        ASSERT_EQ(strn.id, "strn");
        // Includes the terminating zero: "English" takes 8 bytes and "French" 7, which the next
        // line pads to 8 so that the pad byte is compared too.
        std::vector<uint8_t> text(want[i].name, want[i].name + std::strlen(want[i].name) + 1);
        text.resize(text.size() + (text.size() & 1), 0);
        EXPECT_TRUE(r.BytesAt(strn.Payload(), text));
    }
}

// A second audio stream with the index of the only one changes nothing: the file is the one the
// first alone makes, its header that of the stream whose frames it holds.
TEST_F(MultiStreamInit, ADuplicateOfTheOnlyAudioStreamChangesNothing) {
    std::vector<std::vector<unsigned char>> files;
    for (const bool duplicate : {false, true}) {
        // The handle is null in the second round, where close only writes its log line.
        m_slots.close(m_handle);
        m_handle = m_slots.create();
        DeclareVideo();
        DeclareAudio("MP3 ", 1, L"eng");
        if (duplicate) DeclareAudio("PCM ", 1, L"deu");
        const std::string path = m_dir.File(duplicate ? "duplicate.avi" : "alone.avi");
        ASSERT_EQ(m_slots.init(m_handle, MakeFourCC("AVI "), avifile::Wide(path).c_str(), 0), 1);
        auto mp3 = Packet("MP3 ", 0x11);
        EXPECT_EQ(Write(1, *mp3), 0);
        m_slots.close(m_handle);
        m_handle = nullptr;
        files.push_back(avifile::ReadFile(path));
    }
    // Compares the whole files, so a header field that counted the duplicate would show as well.
    EXPECT_EQ(avifile::FirstDifference(files[0], files[1]), -1);
    const RiffReader r(std::vector<uint8_t>(files[1].begin(), files[1].end()));
    // Entry 1 is the first stream behind the video; at() throws when it is missing instead of
    // reading past the end.
    EXPECT_EQ(r.U16(r.Child(StreamLists(r).at(1), "strf").Payload()), 0x55) << "MP3";
}

// An audio stream whose own record declares no audio, or whose frames go to an earlier stream
// of its output index (the video's), is no stream of the file: not in the header, neither
// through the list nor through the merged record, and its frames reach nothing. A player would
// offer it as an empty track.
TEST_F(MultiStreamInit, AStreamWithoutAudioOrAnIndexOfItsOwnIsNoStreamOfTheFile) {
    struct Audio {
        const char* fourcc;  // "MP3 " or "PCM "
        // The video is declared first with index 0, so audio with index 0 gets no frame.
        int outIndex;
        int noAudio;
    };
    const struct {
        const char* name;
        std::vector<Audio> audio;
        // A stream left out takes no number: in the first case the PCM stream with output index 2
        // is written as 01wb.
        std::vector<uint16_t> formatTags;  // the file's audio streams
        std::vector<std::string> chunks;
    } cases[] = {
        {"no audio in its record, before another",
         {{"MP3 ", 1, 1}, {"PCM ", 2, 0}},
         {0x1},
         {"01wb:34"}},
        {"no audio in its record, behind another",
         {{"PCM ", 1, 0}, {"MP3 ", 2, 1}},
         {0x1},
         {"01wb:34"}},
        {"no audio in its record, alone", {{"MP3 ", 1, 1}}, {}, {}},
        {"the video's output index, alone", {{"MP3 ", 0, 0}}, {}, {}},
        {"the video's output index, behind another",
         {{"PCM ", 1, 0}, {"MP3 ", 0, 0}},
         {0x1},
         {"01wb:34"}},
        {"the video's output index, before two others",
         {{"MP3 ", 0, 0}, {"PCM ", 1, 0}, {"MP3 ", 2, 0}},
         {0x1, 0x55},
         {"01wb:34", "02wb:17", "02wb:17"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_slots.close(m_handle);
        m_handle = m_slots.create();
        DeclareVideo();
        for (const Audio& a : c.audio) {
            // DeclareAudio and Packet take the code as an array of five characters, which a
            // pointer cannot bind to, hence the choice between literals.
            if (a.fourcc[0] == 'M')
                DeclareAudio("MP3 ", a.outIndex, L"eng", a.noAudio);
            else
                DeclareAudio("PCM ", a.outIndex, L"deu", a.noAudio);
        }
        const std::string path = m_dir.File("left-out.avi");
        ASSERT_EQ(m_slots.init(m_handle, MakeFourCC("AVI "), avifile::Wide(path).c_str(), 0), 1);
        for (const Audio& a : c.audio) {
            if (a.outIndex == 0) continue;  // the video's frames
            auto p = a.fourcc[0] == 'M' ? Packet("MP3 ", 0x11) : Packet("PCM ", 0x22);
            // The result is not checked, since some of these streams are not in the file; the
            // trace below tells what was stored.
            Write(a.outIndex, *p);
        }
        m_slots.close(m_handle);
        m_handle = nullptr;
        const std::vector<unsigned char> bytes = avifile::ReadFile(path);
        // No picture is written, so the trace holds audio chunks only and is empty when no audio
        // stream is kept.
        EXPECT_EQ(ChunkTrace(bytes), c.chunks);
        const RiffReader r(std::vector<uint8_t>(bytes.begin(), bytes.end()));
        EXPECT_EQ(r.U32(56), 1 + c.formatTags.size()) << "avih dwStreams";
        const std::vector<RiffChunk> strls = StreamLists(r);
        ASSERT_EQ(strls.size(), 1 + c.formatTags.size());
        EXPECT_EQ(r.Tag(r.Child(strls[0], "strh").Payload()), "vids");
        for (size_t i = 0; i < c.formatTags.size(); ++i) {
            EXPECT_EQ(r.Tag(r.Child(strls[i + 1], "strh").Payload()), "auds") << i;
            EXPECT_EQ(r.U16(r.Child(strls[i + 1], "strf").Payload()), c.formatTags[i]) << i;
        }
    }
}

TEST_F(MultiStreamInit, AudioStreamsPastEightAreLeftOutAndTheirFramesDropped) {
    // Nine streams with indexes 1 to 9 and no video: the file's numbers start at 0, so index 1 is
    // written as 00wb and index 8 as 07wb.
    for (int i = 1; i <= int(kMaxAudioStreams) + 1; ++i) DeclareAudio("AC3 ", i);
    const std::string path = m_dir.File("nine.avi");
    {
        LogCapture log;
        ASSERT_EQ(m_slots.init(m_handle, MakeFourCC("AVI "), avifile::Wide(path).c_str(), 0), 1);
        const std::vector<std::wstring> lines = log.Lines();
        // The formats line, the one for the ninth stream and the success line: init succeeds
        // although a stream was left out.
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[1], LeftOutLine(L"InitMediaFileMultiStream", 9,
                                        L"a file holds at most 8 audio streams"));
    }
    for (int i = 1; i <= int(kMaxAudioStreams) + 1; ++i) {
        // The seed is the output index, so the trace shows that no packet went to a neighbouring
        // stream.
        auto p = Packet("AC3 ", static_cast<unsigned char>(i));
        EXPECT_EQ(Write(i, *p), i <= int(kMaxAudioStreams) ? 1536 : 0) << i;
    }
    m_slots.close(m_handle);
    m_handle = nullptr;
    EXPECT_EQ(ChunkTrace(avifile::ReadFile(path)),
              (std::vector<std::string>{"00wb:1", "01wb:2", "02wb:3", "03wb:4", "04wb:5", "05wb:6",
                                        "06wb:7", "07wb:8"}));
}

TEST_F(MultiStreamInit, AnAudioStreamDeclaredAfterOpeningIsLeftOut) {
    DeclareVideo();
    DeclareAudio("PCM ", 1, L"eng");
    const std::string path = m_dir.File("late.avi");
    ASSERT_EQ(m_slots.init(m_handle, MakeFourCC("AVI "), avifile::Wide(path).c_str(), 0), 1);
    {
        LogCapture log;
        // The helper also asserts that add returns 1, so a host learns from the log, and not from
        // the result, that this stream is left out.
        DeclareAudio("MP3 ", 2, L"fra");
        const std::vector<std::wstring> lines = log.Lines();
        ASSERT_EQ(lines.size(), 3u) << "the two declaration lines and why it is left out";
        EXPECT_EQ(lines[2], LeftOutLine(L"AddStreamInfoMultiStream", 2,
                                        L"it was declared after the file was opened"));
    }
    auto late = Packet("MP3 ", 0x44), pcm = Packet("PCM ", 0x22);
    // Dropped with the result 0, the same as for the stored PCM packet on the next line, so it is
    // the trace that tells them apart.
    EXPECT_EQ(Write(2, *late), 0);
    EXPECT_EQ(Write(1, *pcm), 0);
    m_slots.close(m_handle);
    m_handle = nullptr;
    const std::vector<unsigned char> bytes = avifile::ReadFile(path);
    // Stream 0 is the video, which got no frame, so the PCM block is the only chunk.
    EXPECT_EQ(ChunkTrace(bytes), (std::vector<std::string>{"01wb:34"}));
    const RiffReader r(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    // The video and the PCM stream; the late one must not be counted.
    EXPECT_EQ(r.U32(56), 2u) << "avih dwStreams";
    // A file with one audio stream has no strn, whatever its language.
    for (const RiffChunk& strl : StreamLists(r)) EXPECT_EQ(r.Child(strl, "strn").id, "");
}

}  // namespace
