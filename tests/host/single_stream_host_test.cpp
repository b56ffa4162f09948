// The single-stream entry points, called through the slots of the descriptors GetFileFormats
// returns, as the host calls them.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "support/PluginHost.h"

using namespace hostabi;

namespace {

// An EncodeParam for one file: Xvid video 320x240 at 25 fps and 16-bit stereo PCM at 48 kHz.
Record MakeParam(uint32_t container, uint32_t audioFourCC = FourCC("PCM ")) {
    // Fields not put here keep what Record's constructor leaves in them. The no-video and no-audio
    // flags are among those, and the tests depend on this record declaring both streams: audio
    // chunks are expected as "01wb", the second stream.
    Record param(kEncodeParamSize);
    param.Put32(kVideoFourCC, FourCC("Xvid"));
    param.Put32(kVideoWidth, 320);
    param.Put32(kVideoHeight, 240);
    param.PutDouble(kVideoFrameRate, 25.0);
    param.Put32(kVideoMaxBitRate, 800000);
    param.Put32(kAudioFourCC, audioFourCC);
    param.Put32(kAudioSampleRate, 48000);
    param.Put32(kAudioChannels, 2);
    // The rate agrees with the PCM fields around it: 48000 samples x 2 channels x 16 bits =
    // 1536000 bits per second. Change it together with them.
    param.Put32(kAudioBitRate, 1536000);
    param.Put32(kAudioBitsPerSample, 16);
    param.Put32(kNoSubpic, 1);
    param.Put32(kFileFourCC, container);
    return param;
}

// Formats a pointer as the expected log lines show it: the low 32 bits only, in upper case, with
// no prefix and no leading zeros. On a 64-bit build 0x00007FF612AB34CD becomes "12AB34CD", and
// null becomes "0".
std::wstring Hex32(const void* p) {
    std::wostringstream text;
    text << std::uppercase << std::hex << static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
    return text.str();
}

// A global, because the callback is a plain function with no object to count in. Tests that check
// it set it to 0 first, so that calls counted by an earlier test cannot leak in.
int g_callbackCalls = 0;
signed char CountingCallback(void*, unsigned int, long, long) {
    ++g_callbackCalls;
    return 0;
}

// The slots come from the first descriptor only and serve every container in these tests. The
// container of a file is therefore chosen by the FourCC in its EncodeParam, not by the descriptor
// whose slot was called.
class SingleStream : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so the tests use the slots and
        // the directory without checking them again.
        ASSERT_TRUE(m_host.Loaded()) << m_host.Error();
        auto get = m_host.Function<GetFileFormatsFn>("GetFileFormats");
        ASSERT_NE(get, nullptr);
        m_descriptors = WalkCatalogue(get());
        ASSERT_EQ(m_descriptors.size(), 3u);
        m_slots = SingleStreamSlots::From(m_descriptors[0]);
        ASSERT_TRUE(m_slots.create && m_slots.writeAudio && m_slots.writeVideo && m_slots.close &&
                    m_slots.writeXps);
        ASSERT_FALSE(m_dir.Path().empty());
    }

    // Declared first and so destroyed last, after the descriptors and slots that were obtained
    // from it.
    PluginHost m_host{MX_VORE_PLUGIN_PATH};
    std::vector<const unsigned char*> m_descriptors;
    SingleStreamSlots m_slots;
    avifile::TempDir m_dir;
};

TEST_F(SingleStream, CreationFailuresLogTheirLinesInOrderAndLeaveFilesAlone) {
    const std::string existing = m_dir.File("existing.avi");
    const std::vector<unsigned char> content = {'k', 'e', 'e', 'p'};
    // The wide strings are kept in variables because the cases store their c_str() pointers. The
    // "null record" line also prints that address, so the pointer formatted here has to be the
    // very one passed to create.
    const std::wstring existingW = avifile::Wide(existing);
    const std::string missingDir = m_dir.File("no-such-dir/out.avi");
    const std::wstring missingW = avifile::Wide(missingDir);

    const Record avi = MakeParam(FourCC("AVI "));
    const Record avix = MakeParam(FourCC("AVIX"));
    const Record zero = MakeParam(0);
    const Record lower = MakeParam(FourCC("avi "));
    // 'A', 'V', then a byte that is no UTF-8 lead byte: the text stops before it.
    const Record highByte = MakeParam(MakeFourCCValue('A', 'V', 0xFF, 'I'));

    // Each case lists the full log of one failing call. The FourCC text ends at a zero byte, so a
    // container of 0 prints as "[]", while the trailing space of "avi " is kept.
    const struct {
        const char* name;
        const wchar_t* path;
        const Record* param;
        std::vector<std::wstring> lines;
    } cases[] = {
        {"null path",
         nullptr,
         &avi,
         {L"mx_avi.dll: Invalid pointer - pFileName[0] pEncParam[" + Hex32(avi.Data()) + L"]"}},
        {"null record",
         existingW.c_str(),
         nullptr,
         {L"mx_avi.dll: Invalid pointer - pFileName[" + Hex32(existingW.c_str()) +
          L"] pEncParam[0]"}},
        {"both null",
         nullptr,
         nullptr,
         {L"mx_avi.dll: Invalid pointer - pFileName[0] pEncParam[0]"}},
        {"AVIX", existingW.c_str(), &avix, {L"mx_avi.dll: Can't find the file format[AVIX]."}},
        {"zero FourCC", existingW.c_str(), &zero, {L"mx_avi.dll: Can't find the file format[]."}},
        {"lower case",
         existingW.c_str(),
         &lower,
         {L"mx_avi.dll: Can't find the file format[avi ]."}},
        {"invalid UTF-8",
         existingW.c_str(),
         &highByte,
         {L"mx_avi.dll: Can't find the file format[AV]."}},
        {"missing directory",
         missingW.c_str(),
         &avi,
         {L"Create AVI file failed with error[1] and hr[0].",
          L"mx_avi.dll: Create media file[" + missingW + L"] failed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, so damage done by one case is reported there and not again
        // by those that follow.
        avifile::WriteFile(existing, content);
        // One capture per case: the comparison sees the lines of this create call alone, and any
        // extra line fails it too.
        LogCapture log;
        void* handle = m_slots.create(c.path, c.param ? c.param->AsEncodeParam() : nullptr);
        EXPECT_EQ(handle, nullptr);
        EXPECT_EQ(log.Lines(), c.lines);
        // Nothing is created or deleted before the container is known.
        EXPECT_EQ(avifile::ReadFile(existing), content);
        EXPECT_FALSE(avifile::FileExists(missingDir));
        // Reached with a handle only after the expectation above has failed. Closing it keeps an
        // open file from disturbing the next case.
        if (handle) m_slots.close(handle, nullptr, nullptr);
    }
}

TEST_F(SingleStream, EveryContainerIsCreatedWhateverItsCodecLists) {
    // "GAVI" lists AC-3 audio only, "DIVX" lists only DIVX video: the lists inform the host and
    // creation accepts any codec for a known container.
    const struct {
        uint32_t container;
        uint32_t audio;
    } cases[] = {
        {FourCC("AVI "), FourCC("PCM ")},
        {FourCC("GAVI"), FourCC("MP3 ")},
        {FourCC("DIVX"), FourCC("AC3 ")},
    };
    for (const auto& c : cases) {
        // The three cases share one path, so the second and third also have to create over a
        // finished file.
        const std::string path = m_dir.File("created.avi");
        const Record param = MakeParam(c.container, c.audio);
        LogCapture log;
        void* handle = m_slots.create(avifile::Wide(path).c_str(), param.AsEncodeParam());
        ASSERT_NE(handle, nullptr) << std::hex << c.container;
        m_slots.close(handle, nullptr, nullptr);
        EXPECT_TRUE(log.Lines().empty());
        const auto file = avifile::ReadFile(path);
        // Twelve bytes cover the RIFF header: the tag at 0, the size at 4 and the form type at 8.
        // The two reads below need them all.
        ASSERT_GE(file.size(), 12u);
        EXPECT_EQ(Read32(file.data(), 0), FourCC("RIFF"));
        // The form type is "AVI " for "GAVI" and "DIVX" as well; the container FourCC does not
        // show up here.
        EXPECT_EQ(Read32(file.data(), 8), FourCC("AVI "));
    }
}

TEST_F(SingleStream, NullHandlesAndNullFramesDoNothing) {
    unsigned char payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const Record video = VideoFrame(payload, sizeof payload, 1);
    const Record audio = AudioFrame(payload, sizeof payload);
    // Element 0 is the count and the frame sizes follow: one frame of 8 bytes, which is the whole
    // payload.
    int sizes[] = {1, 8};
    g_callbackCalls = 0;
    {
        LogCapture log;
        EXPECT_EQ(m_slots.writeVideo(nullptr, video.AsFrame()), 0);
        EXPECT_EQ(m_slots.writeAudio(nullptr, audio.AsFrame(), sizes), 0);
        m_slots.writeXps(nullptr, payload, 4, payload + 4, 4);
        // A real callback and a non-null argument are passed, so the count of 0 below shows that
        // the null handle alone does not lead to a call.
        m_slots.close(nullptr, &CountingCallback, payload);
        EXPECT_TRUE(log.Lines().empty());
        EXPECT_EQ(g_callbackCalls, 0);
    }

    // On an open file, null frames leave no trace: the file equals one written without them.
    const Record param = MakeParam(FourCC("AVI "));
    // Writes the same two packets each time. The null frames go between them, where a stray chunk
    // or a changed counter would shift or alter what follows.
    auto write = [&](const std::string& path, bool withNullFrames) {
        void* handle = m_slots.create(avifile::Wide(path).c_str(), param.AsEncodeParam());
        EXPECT_NE(handle, nullptr);
        if (!handle) return;
        EXPECT_EQ(m_slots.writeVideo(handle, video.AsFrame()), 0);
        if (withNullFrames) {
            EXPECT_EQ(m_slots.writeVideo(handle, nullptr), 0);
            EXPECT_EQ(m_slots.writeAudio(handle, nullptr, sizes), 0);
        }
        EXPECT_EQ(m_slots.writeAudio(handle, audio.AsFrame(), sizes), 0);
        m_slots.close(handle, nullptr, nullptr);
    };
    write(m_dir.File("plain.avi"), false);
    write(m_dir.File("nulls.avi"), true);
    const auto plain = avifile::ReadFile(m_dir.File("plain.avi"));
    const auto nulls = avifile::ReadFile(m_dir.File("nulls.avi"));
    // Two empty results would also compare equal, so the file has to hold something before the
    // comparison means anything.
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(avifile::FirstDifference(plain, nulls), -1);
    // One video chunk and one audio chunk: the comparison alone would not notice if both files
    // lacked a packet.
    EXPECT_EQ(avifile::MoviChunks(plain).size(), 2u);
}

TEST_F(SingleStream, VideoPayloadFollowsVideoBufferSelect) {
    // The buffers differ in length as well as in content, so taking the pointer of one with the
    // length of the other shows up too.
    unsigned char alt[5] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    unsigned char main[7] = {0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7};
    const std::vector<unsigned char> altBytes(alt, alt + 5), mainBytes(main, main + 7);
    const struct {
        uint32_t select;
        const std::vector<unsigned char>* expected;
    } cases[] = {
        {1, &altBytes},
        {0x100, &altBytes},  // any non-zero value
        {0xFFFFFFFFu, &altBytes},
        {0, &mainBytes},
    };
    const Record param = MakeParam(FourCC("AVI "));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.select);
        // The record carries both buffers in every case; the select value is all that changes
        // between them.
        Record frame = VideoFrame(main, sizeof main, 1);
        frame.Put32(kFrameVideoBufferSelect, c.select);
        frame.PutPointer(kFrameVideoDataAlt, alt);
        frame.Put32(kFrameVideoLengthAlt, sizeof alt);
        // Taken as a length, this value would be 2147483647 bytes against a buffer of 7, so a
        // video write that looked at it could not produce the expected chunk.
        frame.Put32(kFrameAudioLength + 0, 0x7FFFFFFF);  // offset 32 is audio-only
        const std::string path = m_dir.File("select.avi");
        void* handle = m_slots.create(avifile::Wide(path).c_str(), param.AsEncodeParam());
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(m_slots.writeVideo(handle, frame.AsFrame()), 0);
        m_slots.close(handle, nullptr, nullptr);
        const auto chunks = avifile::MoviChunks(avifile::ReadFile(path));
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_EQ(chunks[0].id, FourCC("00dc"));
        EXPECT_EQ(chunks[0].payload, *c.expected);
    }
}

TEST_F(SingleStream, AudioFrameIsReadOnlyAtItsOwnOffsets) {
    // 1920 bytes are 480 sample frames of 4 bytes, or 10 ms at 48 kHz.
    std::vector<unsigned char> pcm(1920);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<unsigned char>(i * 7);
    // All zero and 16 bytes long, so a chunk taken from it would differ from the PCM data in both
    // size and content.
    unsigned char decoy[16] = {};
    Record frame = AudioFrame(pcm.data(), static_cast<int>(pcm.size()));
    // Video-layout fields filled with something else: none of them may be read.
    frame.Put32(kFrameVideoBufferSelect, 1);
    frame.PutPointer(kFrameVideoDataAlt, decoy);
    frame.Put32(kFrameVideoLength, 16);
    frame.PutPointer(kFrameVideoData, decoy);
    frame.Put32(kFrameKeyFrame, 0);
    const Record param = MakeParam(FourCC("AVI "));
    const std::string path = m_dir.File("audio.avi");
    void* handle = m_slots.create(avifile::Wide(path).c_str(), param.AsEncodeParam());
    ASSERT_NE(handle, nullptr);
    // No size array is passed, and the whole packet is expected back as a single chunk.
    EXPECT_EQ(m_slots.writeAudio(handle, frame.AsFrame(), nullptr), 0);
    m_slots.close(handle, nullptr, nullptr);
    const auto chunks = avifile::MoviChunks(avifile::ReadFile(path));
    ASSERT_EQ(chunks.size(), 1u);
    // Stream 1, although no video was written: the numbers follow the streams the record declares,
    // not the packets that arrive.
    EXPECT_EQ(chunks[0].id, FourCC("01wb"));
    EXPECT_EQ(chunks[0].payload, pcm);
}

TEST_F(SingleStream, CloseNeverCallsTheCallback) {
    const Record param = MakeParam(FourCC("DIVX"));
    g_callbackCalls = 0;
    // Its address is handed over as the callback argument, so the final check also shows that
    // close does not write through that pointer.
    int argument = 0;
    void* handle =
        m_slots.create(avifile::Wide(m_dir.File("cb.divx")).c_str(), param.AsEncodeParam());
    ASSERT_NE(handle, nullptr);
    m_slots.close(handle, &CountingCallback, &argument);
    EXPECT_EQ(g_callbackCalls, 0);
    EXPECT_EQ(argument, 0);
}

}  // namespace
