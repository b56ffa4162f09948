// The host side driving one file through a descriptor's slots (host/PluginHost's CPluginFile),
// held against a descriptor whose slots record every call: what each interface declares for a
// video stream and several audio streams (types, source and output indices, each stream's own
// record with its language), and where each stream's frames go.
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "host/PluginHost.h"

namespace {

// One stream as a slot saw it: the call's arguments beside the fields of its EncodeParam. The
// values are copied, as the record belongs to the caller and need not outlive the call.
struct Declared {
    int type;
    int in;
    int out;
    uint32_t videoFourCC;
    uint32_t audioFourCC;
    int sampleRate;
    std::wstring language;
    int noVideo;
    int noAudio;
    uint32_t fileFourCC;
};

// One shape for both interfaces, so that the tests can compare the order of audio and video calls
// in a single list.
struct Frame {
    int out;  // output index (multi-stream), or -1 audio / -2 video (single-stream)
    int length;
};

// What the slots saw. The slots are plain functions, as the plug-in's are.
struct Calls {
    std::vector<Declared> declared;
    std::vector<Frame> frames;
    int creates = 0;
    int closes = 0;
    uint32_t initFourCC = 0;
    std::vector<int> extraFor;
    void* handle = reinterpret_cast<void*>(0x1000);
    bool refuseCreate = false;
    // The frame (counted from 1) whose write the plug-in logs as failed, as it does from inside
    // the slot; 0: none.
    size_t failAtFrame = 0;
};
// Global because a plain function has no object to record into. It has to be reset before each
// run, or counts and lists would add up.
Calls g_calls;

void Written(int out, int length) {
    g_calls.frames.push_back({out, length});
    if (g_calls.frames.size() == g_calls.failAtFrame)
        PluginHost::RouteLogLine(L"Write AVI file[out.avi] failed with error[28].", nullptr);
}

// Shared by the multi-stream AddStream and the single-stream create. The language becomes a
// wstring, so comparisons are by text and not by address.
Declared Describe(int type, int in, int out, const EncodeParam& p) {
    return Declared{type,
                    in,
                    out,
                    p.videoParam.fourcc,
                    p.audioParam.fourcc,
                    p.audioParam.sampleRate,
                    p.audioParam.language,
                    p.noVideo,
                    p.noAudio,
                    p.fileFourCC};
}

void* MultiCreate() {
    ++g_calls.creates;
    return g_calls.handle;
}
int AddStream(void*, AV_STREAM_TYPE type, int, int in, int out, const EncodeParam& p) {
    g_calls.declared.push_back(Describe(int(type), in, out, p));
    return 1;
}
int Init(void*, unsigned int fourcc, const wchar_t*, unsigned long long) {
    g_calls.initFourCC = fourcc;
    return g_calls.refuseCreate ? 0 : 1;
}
int WriteFrame(void*, int out, const MEDIA_FRAME* f, int* sizes) {
    Written(out, sizes ? f->audioLength : f->videoLength);
    return 0;
}
void MultiClose(void*) { ++g_calls.closes; }
void WriteExtra(void*, int out, const unsigned char*, int) { g_calls.extraFor.push_back(out); }

void* SingleCreate(const wchar_t*, const EncodeParam* p) {
    ++g_calls.creates;
    g_calls.declared.push_back(Describe(0, -1, -1, *p));
    return g_calls.refuseCreate ? nullptr : g_calls.handle;
}
int SingleAudio(void*, const MEDIA_FRAME* f, int*) {
    Written(-1, f->audioLength);
    return 0;
}
int SingleVideo(void*, const MEDIA_FRAME* f) {
    Written(-2, f->videoLength);
    return 0;
}
void SingleClose(void*, CloseMediaFileCallback, void*) { ++g_calls.closes; }
void SingleXps(void*, unsigned char*, int, unsigned char*, int) { g_calls.extraFor.push_back(-2); }

// The descriptor stores its slots as untyped pointers. The signature is lost here, so each
// function above must have exactly the one the host calls that slot with.
template <class Fn>
const void* Slot(Fn f) {
    return reinterpret_cast<const void*>(f);
}

FileFormatDesc Descriptor(HostInterface which) {
    FileFormatDesc d;
    // Slots not filled below stay null.
    std::memset(&d, 0, sizeof d);
    d.fourcc = hostabi::FourCC("GAVI");
    // The two interfaces give the same slot a different meaning: kSlot840 is the create call in
    // one and the audio call in the other. The descriptor must therefore be built for the same
    // interface that CPluginFile is given.
    if (which == HostInterface::Multi) {
        d.slots[kSlot840] = Slot(&MultiCreate);
        d.slots[kSlot848] = Slot(&AddStream);
        d.slots[kSlot856] = Slot(&Init);
        d.slots[kSlot864] = Slot(&WriteFrame);
        d.slots[kSlot872] = Slot(&MultiClose);
        d.slots[kSlot880] = Slot(&WriteExtra);
    } else {
        d.slots[kSlot832] = Slot(&SingleCreate);
        d.slots[kSlot840] = Slot(&SingleAudio);
        d.slots[kSlot848] = Slot(&SingleVideo);
        d.slots[kSlot856] = Slot(&SingleClose);
        d.slots[kSlot872] = Slot(&SingleXps);
    }
    return d;
}

// The record passed to Create. Its audio block is a decoy: noAudio is 0 and the FourCC is "junk",
// so a host that copied it through would fail the checks for a zero audio FourCC and for noAudio
// 1.
std::unique_ptr<EncodeParam> VideoParam(bool video) {
    auto p = std::make_unique<EncodeParam>();
    p->noVideo = video ? 0 : 1;
    p->noAudio = 0;  // ignored: the audio streams are the list
    p->noSubpic = 1;
    p->fileFourCC = hostabi::FourCC("GAVI");
    if (video) p->videoParam.fourcc = hostabi::FourCC("havc");
    p->audioParam.fourcc = hostabi::FourCC("junk");  // ignored as well
    return p;
}

// The array reference of size 5 demands a literal of four characters, which is why "AC3 " has its
// trailing space; a shorter one does not compile.
AudioStreamRecord Audio(const char (&fourcc)[5], int rate, const wchar_t* language, int source) {
    AudioStreamRecord r;
    r.param.fourcc = hostabi::FourCC(fourcc);
    r.param.sampleRate = rate;
    // The codes used here have at most three letters, so wcsncpy fills the rest of the 8 places
    // with zeros and the text is terminated.
    std::wcsncpy(r.param.language, language, 8);
    r.sourceIndex = source;
    return r;
}

class PluginFile : public ::testing::Test {
  protected:
    void SetUp() override { g_calls = Calls{}; }
};

TEST_F(PluginFile, MultiStreamDeclaresEveryAudioStreamWithItsOwnRecordAndOutputIndex) {
    // Without video the audio streams start at output 0 instead of 1, so a fixed offset would fail
    // one of the two rounds.
    for (bool video : {true, false}) {
        SCOPED_TRACE(video ? "with video" : "audio only");
        g_calls = Calls{};
        const FileFormatDesc d = Descriptor(HostInterface::Multi);
        CPluginFile file(&d, HostInterface::Multi);
        std::string error;
        ASSERT_TRUE(file.CheckSlots(error)) << error;
        // The source indices 1, 3, 2 are out of order and two streams share a FourCC. A host that
        // used the list position as source index, or repeated one record, would be noticed.
        const std::vector<AudioStreamRecord> audio = {Audio("AC3 ", 48000, L"eng", 1),
                                                      Audio("MP3 ", 22050, L"deu", 3),
                                                      Audio("MP3 ", 44100, L"", 2)};
        ASSERT_TRUE(file.Create(L"out.avi", *VideoParam(video), 0, audio));
        EXPECT_EQ(g_calls.initFourCC, hostabi::FourCC("GAVI"));

        const int first = video ? 1 : 0;  // output index of the first audio stream
        ASSERT_EQ(g_calls.declared.size(), audio.size() + first);
        if (video) {
            const Declared& v = g_calls.declared[0];
            EXPECT_EQ(v.type, AV_STREAM_TYPE_VIDEO);
            EXPECT_EQ(v.out, 0);
            EXPECT_EQ(v.videoFourCC, hostabi::FourCC("havc"));
            EXPECT_EQ(v.audioFourCC, 0u);  // the video record carries no audio block
            EXPECT_EQ(v.noVideo, 0);
            EXPECT_EQ(v.noAudio, 1);
        }
        for (size_t k = 0; k < audio.size(); ++k) {
            SCOPED_TRACE(k);
            const Declared& a = g_calls.declared[first + k];
            EXPECT_EQ(a.type, AV_STREAM_TYPE_AUDIO);
            // The source index is passed on as given, while the output index counts up in list
            // order: with video, source 3 goes to output 2.
            EXPECT_EQ(a.in, audio[k].sourceIndex);
            EXPECT_EQ(a.out, first + int(k));
            EXPECT_EQ(a.audioFourCC, audio[k].param.fourcc);
            EXPECT_EQ(a.sampleRate, audio[k].param.sampleRate);
            EXPECT_EQ(a.language, audio[k].param.language);
            EXPECT_EQ(a.videoFourCC, 0u);
            EXPECT_EQ(a.noVideo, 1);
            EXPECT_EQ(a.noAudio, 0);
            EXPECT_EQ(a.fileFourCC, hostabi::FourCC("GAVI"));
        }

        // Each stream's frames reach its own output index; a stream that was not declared
        // reaches nothing.
        std::vector<uint8_t> bytes(64);
        // The second entry is set to the length of each frame before it is written.
        std::vector<int> sizes = {1, 0};
        // Out of order, with stream 2 twice, and 3 just past the end of the list. The length 10 +
        // k tells in the record which call it came from.
        for (int k : {2, 0, 1, 2, 3}) {
            sizes[1] = 10 + k;
            file.WriteAudio(size_t(k), bytes.data(), 10 + k, sizes);
        }
        if (video) {
            file.WriteVideo(bytes.data(), 40, true);
            // The parameter sets, an H.264 SPS and PPS, should reach WriteExtra once, for output
            // 0.
            file.SetParameterSets({0x67, 1}, {0x68, 2});
        }
        // Closed explicitly, because the destructor runs only after the checks at the end of the
        // round.
        file.Close();
        std::vector<std::pair<int, int>> seen;
        for (const Frame& f : g_calls.frames) seen.emplace_back(f.out, f.length);
        // With video the first audio output is 1, so this reads (3,12), (1,10), (2,11), (3,12) and
        // then (0,40). The call for stream 3 leaves no entry.
        std::vector<std::pair<int, int>> want = {
            {first + 2, 12}, {first, 10}, {first + 1, 11}, {first + 2, 12}};
        if (video) want.emplace_back(0, 40);
        EXPECT_EQ(seen, want);
        EXPECT_EQ(g_calls.extraFor, video ? std::vector<int>{0} : std::vector<int>{});
        EXPECT_EQ(g_calls.closes, 1);
    }
}

TEST_F(PluginFile, SingleStreamCarriesOneAudioStreamInTheCreateRecord) {
    const FileFormatDesc d = Descriptor(HostInterface::Single);
    {
        // Close is not called in this block. The close counted after it comes from the destructor.
        CPluginFile file(&d, HostInterface::Single);
        ASSERT_TRUE(
            file.Create(L"out.avi", *VideoParam(true), 0, {Audio("AC3 ", 48000, L"fra", 1)}));
        ASSERT_EQ(g_calls.declared.size(), 1u);
        const Declared& r = g_calls.declared[0];
        EXPECT_EQ(r.videoFourCC, hostabi::FourCC("havc"));
        EXPECT_EQ(r.audioFourCC, hostabi::FourCC("AC3 "));
        EXPECT_EQ(r.language, L"fra");
        EXPECT_EQ(r.noVideo, 0);
        EXPECT_EQ(r.noAudio, 0);
        std::vector<uint8_t> bytes(16);
        std::vector<int> sizes = {1, 8};
        file.WriteAudio(0, bytes.data(), 8, sizes);
        file.WriteAudio(1, bytes.data(), 9, sizes);  // no such stream
        file.WriteVideo(bytes.data(), 5, false);
    }
    EXPECT_EQ(g_calls.closes, 1);
    // Three writes, two frames: the one for audio stream 1 must be dropped and not sent to the
    // only audio slot.
    ASSERT_EQ(g_calls.frames.size(), 2u);
    EXPECT_EQ(g_calls.frames[0].out, -1);
    EXPECT_EQ(g_calls.frames[0].length, 8);
    EXPECT_EQ(g_calls.frames[1].out, -2);

    // Without audio the record says so, whatever the given record's audio block holds; two
    // audio streams do not fit the single-stream record and create nothing.
    g_calls = Calls{};
    {
        CPluginFile file(&d, HostInterface::Single);
        ASSERT_TRUE(file.Create(L"out.avi", *VideoParam(true), 0, {}));
        ASSERT_EQ(g_calls.declared.size(), 1u);
        EXPECT_EQ(g_calls.declared[0].noAudio, 1);
        EXPECT_EQ(g_calls.declared[0].audioFourCC, 0u);
    }
    g_calls = Calls{};
    CPluginFile file(&d, HostInterface::Single);
    EXPECT_FALSE(file.Create(L"out.avi", *VideoParam(true), 0,
                             {Audio("AC3 ", 48000, L"", 1), Audio("MP3 ", 44100, L"", 2)}));
    // The refusal has to come before the create slot is called, otherwise the plug-in would have
    // opened a file that nobody closes.
    EXPECT_EQ(g_calls.creates, 0);
}

// The deferred creation leaves the path alone until a frame comes: a file that never gets one
// is never created (nor closed), the parameter sets given before reach the plug-in right after
// its creation, and a creation that fails there stops the file.
TEST_F(PluginFile, ADeferredFileIsCreatedByItsFirstFrameOnly) {
    for (HostInterface which : {HostInterface::Single, HostInterface::Multi}) {
        SCOPED_TRACE(which == HostInterface::Single ? "single" : "multi");
        const FileFormatDesc d = Descriptor(which);
        const std::vector<AudioStreamRecord> audio = {Audio("AC3 ", 48000, L"", 1)};
        std::vector<uint8_t> bytes(16);
        g_calls = Calls{};
        {
            CPluginFile file(&d, which);
            file.CreateOnFirstPacket(L"out.avi", *VideoParam(true), 0, audio);
            file.SetParameterSets({0x67, 1}, {0x68, 2});
            EXPECT_TRUE(file.Close());
            EXPECT_FALSE(file.Created());
            EXPECT_FALSE(file.CreateFailed());
        }
        EXPECT_EQ(g_calls.creates, 0);
        EXPECT_EQ(g_calls.closes, 0);
        EXPECT_TRUE(g_calls.extraFor.empty());

        g_calls = Calls{};
        {
            CPluginFile file(&d, which);
            file.CreateOnFirstPacket(L"out.avi", *VideoParam(true), 0, audio);
            file.SetParameterSets({0x67, 1}, {0x68, 2});
            EXPECT_EQ(g_calls.creates, 0);
            EXPECT_TRUE(file.WriteVideo(bytes.data(), 7, true));
            EXPECT_TRUE(file.Created());
            EXPECT_EQ(g_calls.creates, 1);
            EXPECT_EQ(g_calls.extraFor.size(), 1u) << "the parameter sets kept for the creation";
            std::vector<int> sizes = {1, 5};
            EXPECT_TRUE(file.WriteAudio(0, bytes.data(), 5, sizes));
            EXPECT_EQ(g_calls.creates, 1);
        }
        EXPECT_EQ(g_calls.frames.size(), 2u);
        EXPECT_EQ(g_calls.closes, 1);

        g_calls = Calls{};
        g_calls.refuseCreate = true;
        CPluginFile file(&d, which);
        file.CreateOnFirstPacket(L"out.avi", *VideoParam(true), 0, audio);
        EXPECT_FALSE(file.WriteVideo(bytes.data(), 7, true));
        EXPECT_TRUE(file.CreateFailed());
        EXPECT_FALSE(file.WriteVideo(bytes.data(), 7, true));
        EXPECT_EQ(g_calls.creates, 1) << "a failed creation is not tried again";
        EXPECT_TRUE(g_calls.frames.empty());
    }
}

// The plug-in names a failed write only in its log line: routed to the file it names, the line
// makes the frame written with it the last one that reaches the slots, and the close say so. A
// line naming another file, or another line, changes nothing.
TEST_F(PluginFile, TheLoggedWriteFailureStopsTheFileItNames) {
    for (HostInterface which : {HostInterface::Single, HostInterface::Multi}) {
        SCOPED_TRACE(which == HostInterface::Single ? "single" : "multi");
        const FileFormatDesc d = Descriptor(which);
        g_calls = Calls{};
        g_calls.failAtFrame = 3;
        std::vector<uint8_t> bytes(16);
        std::vector<int> sizes = {1, 5};
        CPluginFile file(&d, which);
        ASSERT_TRUE(file.Create(L"out.avi", *VideoParam(true), 0, {Audio("MP3 ", 44100, L"", 1)}));
        for (const wchar_t* other :
             {L"Write AVI file[other.avi] failed with error[28].",
              L"Write AVI file[out.avi] failed with error[].",
              L"AVI file[out.avi]: idx1 is full; later chunks are indexed by ix00/ix01 only."})
            PluginHost::RouteLogLine(other, nullptr);
        EXPECT_TRUE(file.WriteVideo(bytes.data(), 7, true));
        EXPECT_TRUE(file.WriteAudio(0, bytes.data(), 5, sizes));
        EXPECT_EQ(file.WriteError(), 0);
        EXPECT_FALSE(file.WriteVideo(bytes.data(), 8, false)) << "the frame whose write failed";
        EXPECT_EQ(file.WriteError(), 28);
        EXPECT_FALSE(file.WriteAudio(0, bytes.data(), 5, sizes));
        EXPECT_FALSE(file.WriteVideo(bytes.data(), 9, false));
        EXPECT_EQ(g_calls.frames.size(), 3u) << "nothing reaches the plug-in after the failure";
        EXPECT_FALSE(file.Close());
        EXPECT_EQ(g_calls.closes, 1) << "the file is still closed";
        EXPECT_EQ(file.WriteError(), 28);
    }
}

}  // namespace
