// Eight files written at once on eight threads through the slots (half through the single-stream
// interface, half through the multi-stream one), each byte-identical to the same file written
// alone; and the log stand-in under the same load, every line whole. Built with
// -DMX_VORE_SANITIZE=thread this is the ThreadSanitizer run of the plug-in.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/LogCapture.h"
#include "support/PluginHost.h"

using namespace hostabi;

namespace {

using Bytes = std::vector<unsigned char>;

// Also the number of scenes and, halved, the border between the two interfaces. Changing it means
// changing the rows of kScenes as well, since missing rows would be filled with zeros.
constexpr int kThreads = 8;
// Packets per stream: each scene writes 120 video and 120 audio packets, alternating, with every
// tenth video packet a key frame.
constexpr int kPackets = 120;

struct SceneSetup {
    uint32_t container, video, audio;
    int sampleRate, channels, bitsPerSample;
};

// Scene i: containers and codecs differ per thread; the multi-stream scenes carry H.264
// extra data.
const SceneSetup kScenes[kThreads] = {
    {FourCC("AVI "), FourCC("Xvid"), FourCC("PCM "), 48000, 2, 16},
    {FourCC("GAVI"), FourCC("havc"), FourCC("AC3 "), 48000, 2, 16},
    {FourCC("DIVX"), FourCC("DIVX"), FourCC("MP3 "), 44100, 2, 16},
    {FourCC("AVI "), FourCC("MJPG"), FourCC("APCM"), 22050, 1, 4},
    {FourCC("GAVI"), FourCC("havc"), FourCC("AC3 "), 48000, 6, 16},
    {FourCC("AVI "), FourCC("H264"), FourCC("MP3 "), 48000, 2, 16},
    {FourCC("DIVX"), FourCC("DIVX"), FourCC("PCM "), 8000, 1, 8},
    {FourCC("AVI "), FourCC("565 "), FourCC("raw "), 48000, 2, 16},
};

// The bytes depend only on the length and the seed, so a scene gets identical input alone and
// beside other threads. With seed 0 they begin 0, 16, 32 (0, 131 and 262, each shifted right by
// 3).
Bytes Pattern(size_t n, unsigned seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i * 131 + seed * 29) >> 3);
    return b;
}

// Serves both interfaces: the single-stream one takes a record with both streams on, the
// multi-stream one a record per stream with the other switched off. The codec fields are filled in
// either way; only the flags differ.
Record Param(const SceneSetup& s, bool video, bool audio) {
    Record p(kEncodeParamSize);
    p.Put32(kVideoFourCC, s.video);
    p.Put32(kVideoWidth, 320);
    p.Put32(kVideoHeight, 240);
    p.PutDouble(kVideoFrameRate, 25.0);
    p.Put32(kVideoMaxBitRate, 4000000);
    p.Put32(kAudioFourCC, s.audio);
    p.Put32(kAudioSampleRate, uint32_t(s.sampleRate));
    p.Put32(kAudioChannels, uint32_t(s.channels));
    p.Put32(kAudioBitRate, 192000);
    p.Put32(kAudioBitsPerSample, uint32_t(s.bitsPerSample));
    // The flags are inverted: 1 means the stream is absent.
    p.Put32(kNoVideo, video ? 0 : 1);
    p.Put32(kNoAudio, audio ? 0 : 1);
    p.Put32(kNoSubpic, 1);
    p.Put32(kFileFourCC, s.container);
    return p;
}

// One packet of scene i: an H.264-like length-prefixed frame or plain bytes for video; an audio
// packet of three frames with its frame-size array.
struct Packet {
    Bytes bytes;
    std::vector<int> sizes;
};

Packet VideoPacket(int scene, int n) {
    // Lengths run from 200 to 1099 bytes. Scene 1, packet 10 gives 200 + (370 + 11) % 900 = 581.
    Bytes nal = Pattern(200 + size_t((n * 37 + scene * 11) % 900), unsigned(scene * 1000 + n));
    // NAL type 5 (IDR slice) on every tenth packet, else type 1. The callers pass the same n % 10
    // test as the key-frame flag, so the two have to change together.
    nal[0] = (n % 10 == 0) ? 0x65 : 0x41;
    // A big-endian length that does not count its own four bytes: 581 becomes 00 00 02 45. Two
    // zero bytes suffice in front because no NAL reaches 65536 bytes.
    Bytes p = {0, 0, uint8_t(nal.size() >> 8), uint8_t(nal.size())};
    p.insert(p.end(), nal.begin(), nal.end());
    return {p, {}};
}

Packet AudioPacket(int scene, int n) {
    // AC-3 scenes get two frames of 1536 bytes and no size array, so the callers pass null for it.
    if (kScenes[scene].audio == FourCC("AC3 ")) {
        Bytes p = Pattern(1536 * 2, unsigned(scene * 77 + n));
        for (size_t i = 0; i + 1 < p.size(); ++i)
            if (p[i] == 0x0B) p[i] = 0x0C;
        // The sync word 0B 77 goes in after the loop, which would otherwise have replaced its
        // first byte. It then occurs only at the two frame starts.
        p[0] = p[1536] = 0x0B;
        p[1] = p[1537] = 0x77;
        return {p, {}};
    }
    const int a = 300 + n % 7, b = 301, c = 299 + scene;
    // The size array starts with the frame count. Scene 2, packet 8 gives {3, 301, 301, 301} with
    // 903 bytes of data.
    return {Pattern(size_t(a + b + c), unsigned(scene * 55 + n)), {3, a, b, c}};
}

const Bytes kSps = {0x67, 0x42, 0x00, 0x1E, 0x95, 0xA8, 0x28};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};

void WriteFramesSingle(const SingleStreamSlots& s, void* handle, int scene) {
    for (int n = 0; n < kPackets; ++n) {
        Packet v = VideoPacket(scene, n);
        s.writeVideo(handle, VideoFrame(v.bytes.data(), v.bytes.size(), n % 10 == 0).AsFrame());
        Packet a = AudioPacket(scene, n);
        s.writeAudio(handle, AudioFrame(a.bytes.data(), a.bytes.size()).AsFrame(),
                     a.sizes.empty() ? nullptr : a.sizes.data());
    }
}

class Concurrency : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_host.Loaded()) << m_host.Error();
        auto single = m_host.Function<GetFileFormatsFn>("GetFileFormats");
        auto multi = m_host.Function<GetFileFormatsFn>("GetFileMultiStreamFormats");
        ASSERT_TRUE(single && multi);
        // The first descriptor serves every scene. The container is chosen by the record's file
        // FourCC, or by the argument to init, not by the descriptor the slots came from.
        m_single = SingleStreamSlots::From(WalkCatalogue(single())[0]);
        m_multi = MultiStreamSlots::From(WalkCatalogue(multi())[0]);
        ASSERT_FALSE(m_dir.Path().empty());
    }

    // Scenes 0..3 through the single-stream slots, 4..7 through the multi-stream slots.
    bool WriteScene(int scene, const std::string& file) {
        const std::wstring path = avifile::Wide(file);
        const SceneSetup& setup = kScenes[scene];
        if (scene < kThreads / 2) {
            const Record param = Param(setup, true, true);
            void* handle = m_single.create(path.c_str(), param.AsEncodeParam());
            if (!handle) return false;
            // Each call works on its own copies, so no parameter-set buffer is shared between
            // threads. The PPS is passed before the SPS.
            Bytes sps = kSps, pps = kPps;
            m_single.writeXps(handle, pps.data(), int(pps.size()), sps.data(), int(sps.size()));
            WriteFramesSingle(m_single, handle, scene);
            m_single.close(handle, nullptr, nullptr);
            return true;
        }
        void* context = m_multi.create();
        const Record video = Param(setup, true, false), audio = Param(setup, false, true);
        // The last number before the record is the output stream, 0 for video and 1 for audio;
        // writeExtra and writeFrame below address the streams by it.
        m_multi.addStream(context, AV_STREAM_TYPE(kStreamVideo), 1, 0, 0, *video.AsEncodeParam());
        m_multi.addStream(context, AV_STREAM_TYPE(kStreamAudio), 1, 1, 1, *audio.AsEncodeParam());
        if (m_multi.init(context, setup.container, path.c_str(), 0) != 1) {
            // The context was already created, so it is closed even when init fails.
            m_multi.close(context);
            return false;
        }
        // Each parameter set follows a four-byte little-endian length, the opposite byte order to
        // the video packets. SPS and PPS make 4 + 7 + 4 + 4 = 19 bytes, sent before the first
        // frame.
        Bytes blob = {uint8_t(kSps.size()), 0, 0, 0};
        blob.insert(blob.end(), kSps.begin(), kSps.end());
        blob.insert(blob.end(), {uint8_t(kPps.size()), 0, 0, 0});
        blob.insert(blob.end(), kPps.begin(), kPps.end());
        m_multi.writeExtra(context, 0, blob.data(), int(blob.size()));
        for (int n = 0; n < kPackets; ++n) {
            Packet v = VideoPacket(scene, n);
            m_multi.writeFrame(context, 0,
                               VideoFrame(v.bytes.data(), v.bytes.size(), n % 10 == 0).AsFrame(),
                               nullptr);
            Packet a = AudioPacket(scene, n);
            m_multi.writeFrame(context, 1, AudioFrame(a.bytes.data(), a.bytes.size()).AsFrame(),
                               a.sizes.empty() ? nullptr : a.sizes.data());
        }
        m_multi.close(context);
        return true;
    }

    // Runs body(i) on kThreads threads released together.
    template <class Body>
    static void RunTogether(Body body) {
        // Start barrier: each thread counts itself in and yields until all eight are there, so
        // thread start-up does not stagger the work.
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            // The index is captured by value because the loop goes on changing it. The other
            // captures are references, valid because every thread is joined before this function
            // returns.
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) std::this_thread::yield();
                body(i);
            });
        }
        for (std::thread& t : threads) t.join();
    }

    // Declared first and so destroyed last, after the slots taken from it.
    PluginHost m_host{MX_VORE_PLUGIN_PATH};
    SingleStreamSlots m_single;
    MultiStreamSlots m_multi;
    avifile::TempDir m_dir;
};

TEST_F(Concurrency, EightFilesAtOnceAreByteIdenticalToEachWrittenAlone) {
    LogCapture log;  // the lines of eight sessions; quiet output, and the sink under load
    std::vector<Bytes> alone(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        const std::string file = m_dir.File("alone" + std::to_string(i) + ".avi");
        ASSERT_TRUE(WriteScene(i, file)) << i;
        alone[i] = avifile::ReadFile(file);
        // Guards the comparison below, which two empty or nearly empty files would pass as well.
        ASSERT_GT(alone[i].size(), 50000u) << i;
    }
    // The second round writes to the same names, over the files of the first.
    for (int round = 0; round < 2; ++round) {
        // Not vector<bool>, which packs its elements into shared words: threads setting
        // neighbouring results would then race.
        std::vector<char> ok(kThreads, 0);
        RunTogether([&](int i) {
            ok[i] = WriteScene(i, m_dir.File("together" + std::to_string(i) + ".avi"));
        });
        for (int i = 0; i < kThreads; ++i) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(ok[i]);
            const Bytes together =
                avifile::ReadFile(m_dir.File("together" + std::to_string(i) + ".avi"));
            EXPECT_EQ(avifile::FirstDifference(alone[i], together), -1);
            EXPECT_EQ(together.size(), alone[i].size());
        }
    }
}

// Lines logged from eight threads at once reach the sink, and the RZ_LOG_FILE file, whole: each
// exactly one of the lines that were logged, each as often as it was logged.
TEST_F(Concurrency, LogLinesFromEightThreadsStayWhole) {
    constexpr int kLines = 300;
    auto expected = [] {
        std::map<std::wstring, int> lines;
        for (int i = 0; i < kThreads; ++i)
            for (int k = 0; k < kLines; ++k)
                ++lines[L"mx_vore: WriteExtraDataMultiStream,streamidx =[" +
                        std::to_wstring(i * 100000 + k) + L"] \n"];
        return lines;
    }();
    // The extra-data line is logged for every call, a null handle included.
    auto logAll = [this](int i) {
        for (int k = 0; k < kLines; ++k) m_multi.writeExtra(nullptr, i * 100000 + k, nullptr, 0);
    };
    {
        LogCapture log;
        RunTogether(logAll);
        std::map<std::wstring, int> seen;
        for (const std::wstring& l : log.Lines()) ++seen[l];
        // Comparing whole maps catches every kind of damage: a torn line is an unknown key, a lost
        // one a missing key, a repeated one a count of 2.
        EXPECT_EQ(seen, expected);
    }

    const std::string logFile = m_dir.File("log.txt");
    // The environment is changed only while no worker thread runs, since setenv and unsetenv must
    // not race with a getenv in another thread.
    ASSERT_EQ(setenv("RZ_LOG_FILE", logFile.c_str(), 1), 0);
    RunTogether(logAll);
    unsetenv("RZ_LOG_FILE");
    const Bytes text = avifile::ReadFile(logFile);
    std::map<std::wstring, int> seen;
    std::wstring line;
    for (unsigned char c : text) {
        // Widening byte by byte is enough because the expected lines are plain ASCII. The newline
        // stays in the line, as the expected keys end with it too.
        line.push_back(wchar_t(c));
        if (c == '\n') {
            ++seen[line];
            line.clear();
        }
    }
    EXPECT_TRUE(line.empty()) << "the file ends inside a line";
    EXPECT_EQ(seen, expected);
}

}  // namespace
