// Host records with garbage: every byte of EncodeParam and MEDIA_FRAME that the plug-in does not
// read (and every frame-size element past N) filled with random values gives the same file,
// byte for byte, as the same session with those bytes zero — through the single-stream slots and
// through the multi-stream slots, for each codec family.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "AviInterface.h"
#include "AviInterfaceMultiStream.h"
#include "support/PluginHost.h"

using namespace hostabi;

namespace {

using Bytes = std::vector<unsigned char>;
using Ranges = std::vector<std::pair<size_t, size_t>>;  // [begin, end)

// The bytes of EncodeParam no operation reads: the gaps of the video block, the eight bytes
// between bitRate and bitsPerSample in the audio block, the twelve behind the subpicture FourCC,
// and everything behind fileFourCC.
const Ranges kParamUnread = {{12, 16},
                             {28, 32},
                             {36, kBlockSize},
                             {kAudioBlock + 16, kAudioBlock + 24},
                             {kSubpicBlock + 4, kSubpicBlock + 16},
                             {kFileFourCC + 4, kEncodeParamSize}};
// MEDIA_FRAME: the video layout reads 8, 16, 24, 36, 56 and 80; the audio layout 24 and 32.
const Ranges kVideoFrameUnread = {{0, 8}, {12, 16}, {28, 36}, {40, 56}, {64, 80}, {84, kFrameSize}};
const Ranges kAudioFrameUnread = {{0, 24}, {36, kFrameSize}};

struct Garbage {
    std::mt19937 random;
    void Fill(Record& r, const Ranges& ranges) {
        for (const auto& range : ranges)
            for (size_t i = range.first; i < range.second; ++i)
                r.Bytes()[i] = static_cast<unsigned char>(random());
    }
};

Bytes Pattern(size_t n, unsigned seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i * 7 + seed * 13) >> 1);
    return b;
}

struct Scene {
    const char* name;
    uint32_t container, video, audio;
    int sampleRate, channels, bitsPerSample;
    bool noVideo;
    bool multiStream;
};

Record Param(const Scene& s, Garbage* g) {
    Record p(kEncodeParamSize);
    if (g) g->Fill(p, kParamUnread);
    p.Put32(kVideoFourCC, s.video);
    p.Put32(kVideoWidth, 640);
    p.Put32(kVideoHeight, 360);
    p.PutDouble(kVideoFrameRate, 30000.0 / 1001.0);
    p.Put32(kVideoBitRate, 3000000);
    p.Put32(kVideoMaxBitRate, 6000000);
    p.Put32(kAudioFourCC, s.audio);
    p.Put32(kAudioSampleRate, uint32_t(s.sampleRate));
    p.Put32(kAudioChannels, uint32_t(s.channels));
    p.Put32(kAudioBitRate, 192000);
    p.Put32(kAudioBitsPerSample, uint32_t(s.bitsPerSample));
    p.Put32(kNoVideo, s.noVideo ? 1 : 0);
    p.Put32(kNoSubpic, 1);
    p.Put32(kFileFourCC, s.container);
    return p;
}

// The video payload at the offsets `alternate` selects; the other pair holds a decoy that must
// not be read.
Record VideoFrame(unsigned char* data, int length, int key, bool alternate, Bytes& decoy,
                  Garbage* g) {
    Record f(kFrameSize);
    if (g) g->Fill(f, kVideoFrameUnread);
    f.Put32(kFrameVideoBufferSelect, alternate ? 1 : 0);
    f.PutPointer(kFrameVideoDataAlt, alternate ? data : decoy.data());
    f.Put32(kFrameVideoLengthAlt, uint32_t(alternate ? length : int(decoy.size())));
    f.Put32(kFrameVideoLength, uint32_t(alternate ? int(decoy.size()) : length));
    f.PutPointer(kFrameVideoData, alternate ? decoy.data() : data);
    f.Put32(kFrameKeyFrame, uint32_t(key));
    return f;
}

Record AudioFrame(const unsigned char* data, int length, Garbage* g) {
    Record f(kFrameSize);
    if (g) g->Fill(f, kAudioFrameUnread);
    f.PutPointer(kFrameAudioData, data);
    f.Put32(kFrameAudioLength, uint32_t(length));
    return f;
}

// The packets of a scene, the same for every run; frame-size arrays carry garbage past N.
struct Packets {
    std::vector<Bytes> video, audio;
    std::vector<std::vector<int>> sizes;
};

Packets MakePackets(const Scene& s) {
    Packets p;
    for (int n = 0; n < 12; ++n) {
        Bytes nal = Pattern(150 + size_t(n * 41 % 300), unsigned(n));
        nal[0] = n % 4 == 0 ? 0x65 : 0x41;
        Bytes v = {0, 0, uint8_t(nal.size() >> 8), uint8_t(nal.size())};
        v.insert(v.end(), nal.begin(), nal.end());
        p.video.push_back(v);
        if (s.audio == FourCC("AC3 ")) {
            Bytes a = Pattern(1536, unsigned(100 + n));
            for (unsigned char& c : a)
                if (c == 0x0B) c = 0x0A;
            a[0] = 0x0B;
            a[1] = 0x77;
            p.audio.push_back(a);
            p.sizes.push_back({});
        } else {
            p.audio.push_back(Pattern(1000, unsigned(200 + n)));
            p.sizes.push_back({2, 499, 501});
        }
    }
    return p;
}

const Bytes kSps = {0x67, 0x4D, 0x40, 0x1F, 0xE8, 0x80};
const Bytes kPps = {0x68, 0xEB, 0xEF, 0x20};

Bytes WriteSession(const Scene& s, const std::string& file, Garbage* g) {
    const std::wstring path = avifile::Wide(file);
    const Packets packets = MakePackets(s);
    Bytes decoy = Pattern(64, 99);
    void* handle = nullptr;
    void* context = nullptr;
    const SingleStreamSlots single =
        SingleStreamSlots::From(reinterpret_cast<const unsigned char*>(GetFileFormats()));
    const MultiStreamSlots multi =
        MultiStreamSlots::From(reinterpret_cast<const unsigned char*>(GetFileMultiStreamFormats()));
    if (!s.multiStream) {
        const Record param = Param(s, g);
        handle = single.create(path.c_str(), param.AsEncodeParam());
        EXPECT_NE(handle, nullptr);
        if (!handle) return {};
        Bytes sps = kSps, pps = kPps;
        single.writeXps(handle, pps.data(), int(pps.size()), sps.data(), int(sps.size()));
    } else {
        context = multi.create();
        // Each stream's record holds garbage also in the blocks of the other types, which the
        // merge does not take.
        Record video = Param(s, g), audio = Param(s, g);
        if (g) {
            g->Fill(video, {{kAudioBlock, kAudioBlock + kBlockSize + kSubpicBlockSize}});
            g->Fill(audio, {{0, kBlockSize}, {kSubpicBlock, kSubpicBlock + kSubpicBlockSize}});
        }
        multi.addStream(context, AV_STREAM_TYPE(kStreamVideo), 1, 0, 0, *video.AsEncodeParam());
        multi.addStream(context, AV_STREAM_TYPE(kStreamAudio), 1, 1, 1, *audio.AsEncodeParam());
        EXPECT_EQ(multi.init(context, s.container, path.c_str(), g ? g->random() : 0), 1);
        Bytes blob = {uint8_t(kSps.size()), 0, 0, 0};
        blob.insert(blob.end(), kSps.begin(), kSps.end());
        blob.insert(blob.end(), {uint8_t(kPps.size()), 0, 0, 0});
        blob.insert(blob.end(), kPps.begin(), kPps.end());
        multi.writeExtra(context, 0, blob.data(), int(blob.size()));
    }
    for (size_t n = 0; n < packets.video.size(); ++n) {
        Bytes v = packets.video[n];  // rewritten in place for "GAVI"/"havc"
        const Record fv =
            VideoFrame(v.data(), int(v.size()), n % 4 == 0 ? 1 : 0, n % 2 == 1, decoy, g);
        Bytes a = packets.audio[n];
        const Record fa = AudioFrame(a.data(), int(a.size()), g);
        std::vector<int> sizes = packets.sizes[n];
        if (!sizes.empty())
            for (int k = 0; k < 4; ++k) sizes.push_back(g ? int(g->random()) : 0);  // past N
        int* array = sizes.empty() ? nullptr : sizes.data();
        if (context) {
            multi.writeFrame(context, 0, fv.AsFrame(), nullptr);
            multi.writeFrame(context, 1, fa.AsFrame(), array);
        } else {
            single.writeVideo(handle, fv.AsFrame());
            single.writeAudio(handle, fa.AsFrame(), array);
        }
    }
    if (context) {
        multi.close(context);
    } else {
        single.close(handle, nullptr, nullptr);
    }
    return avifile::ReadFile(file);
}

TEST(GarbageRecords, BytesThatAreNotReadDoNotChangeTheFile) {
    const Scene scenes[] = {
        {"AVI Xvid PCM", FourCC("AVI "), FourCC("Xvid"), FourCC("PCM "), 48000, 2, 16, false,
         false},
        {"GAVI havc AC3", FourCC("GAVI"), FourCC("havc"), FourCC("AC3 "), 48000, 6, 16, false,
         false},
        {"DIVX MP3", FourCC("DIVX"), FourCC("DIVX"), FourCC("MP3 "), 44100, 2, 16, false, false},
        {"IMA ADPCM alone", FourCC("AVI "), 0, FourCC("APCM"), 22050, 2, 4, true, false},
        {"multi-stream GAVI havc AC3", FourCC("GAVI"), FourCC("havc"), FourCC("AC3 "), 48000, 2, 16,
         false, true},
        {"multi-stream AVI H264 MP3", FourCC("AVI "), FourCC("H264"), FourCC("MP3 "), 48000, 2, 16,
         false, true},
    };
    avifile::TempDir dir;
    for (const Scene& s : scenes) {
        SCOPED_TRACE(s.name);
        const Bytes clean = WriteSession(s, dir.File("clean.avi"), nullptr);
        ASSERT_GT(clean.size(), 8000u);
        for (unsigned seed : {1u, 2u, 3u}) {
            Garbage g{std::mt19937(seed)};
            const Bytes noisy = WriteSession(s, dir.File("noisy.avi"), &g);
            EXPECT_EQ(avifile::FirstDifference(clean, noisy), -1) << "seed " << seed;
            EXPECT_EQ(noisy.size(), clean.size()) << "seed " << seed;
        }
    }
}

}  // namespace
