// Whole files written through the slots only, once through the single-stream interface and once
// through the multi-stream interface with the same streams: the two files are byte-identical,
// their data chunks are what the format makes of the packets, and the multi-stream session logs
// exactly its lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "support/PluginHost.h"

#ifdef HAVE_VORE_INSPECT
#include "VoreInspect.h"
#endif

using namespace hostabi;

namespace {

using Bytes = std::vector<unsigned char>;

// The same numbers go to addStream, writeExtra and writeFrame. The input indices 10 and 11 are
// given to addStream alone and return only in the log.
constexpr int kVideoOut = 0;  // output stream indices the multi-stream host declares
constexpr int kAudioOut = 1;

// One write call of the host. The video flag selects the write function in the single-stream run
// and the output index in the multi-stream run; both runs expect the same result.
struct Packet {
    bool video;
    Bytes bytes;
    int keyFrame;            // video
    std::vector<int> sizes;  // audio frame-size array (element 0 the count); empty: none passed
    int result;              // what the write function returns
};

// Scenes() fills this by position, so a field added or moved here has to be added or moved in
// every initializer there. The four empty braces at the end of each are sps, pps, packets and
// chunks.
struct Scene {
    const char* name;
    uint32_t container;
    bool hasVideo;
    uint32_t videoFourCC;
    bool hasAudio;
    uint32_t audioFourCC;
    int sampleRate, channels, audioBitRate, bitsPerSample;
    Bytes sps, pps;  // handed over in front of the packets when not empty
    std::vector<Packet> packets;
    std::vector<avifile::Chunk> chunks;  // expected data chunks, in file order
};

// Repeatable bytes that depend on the seed, so a swapped or shifted packet is noticed. Pattern(3,
// 8) starts at 8 * 17 + 3 = 139 and steps by 31, giving 139, 170, 201.
Bytes Pattern(size_t n, unsigned seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>((i * 31 + seed * 17 + 3) & 0xFF);
    return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The four-byte form, as long as the length prefix it replaces, which is what lets a packet be
// rewritten in place.
const Bytes kStartCode = {0, 0, 0, 1};

// The length prefix in front of each H.264 unit: 41 becomes 00 00 00 29.
Bytes BigEndian32(uint32_t v) {
    return {Bytes::value_type(v >> 24), Bytes::value_type(v >> 16), Bytes::value_type(v >> 8),
            Bytes::value_type(v)};
}

// The size fields of the extra-data blob, in the opposite byte order to the prefixes inside the
// packets: 10 becomes 0A 00 00 00.
Bytes LittleEndian32(uint32_t v) {
    return {Bytes::value_type(v), Bytes::value_type(v >> 8), Bytes::value_type(v >> 16),
            Bytes::value_type(v >> 24)};
}

// An AC-3 packet of `frames` frames of 1536 bytes, each starting with the sync word 0B 77.
Bytes Ac3Packet(int frames, unsigned seed) {
    Bytes packet;
    for (int f = 0; f < frames; ++f) {
        Bytes frame = Pattern(1536, seed + f);
        // A sync word inside the frame could be taken for the start of another one and upset the
        // expected split, so such a pair is broken up. The scan starts at 2 because the first two
        // bytes are overwritten below.
        for (size_t i = 2; i + 1 < frame.size(); ++i) {
            if (frame[i] == 0x0B && frame[i + 1] == 0x77) frame[i + 1] = 0x78;
        }
        frame[0] = 0x0B;
        frame[1] = 0x77;
        packet.insert(packet.end(), frame.begin(), frame.end());
    }
    return packet;
}

// The array reference accepts only four-character literals, the fifth element being the
// terminator, so an id of the wrong length does not compile.
avifile::Chunk Chunk(const char (&id)[5], Bytes payload) {
    return avifile::Chunk{FourCC(id), std::move(payload)};
}

std::vector<Scene> Scenes() {
    std::vector<Scene> scenes;

    {  // Xvid with 16-bit stereo PCM: chunks as delivered, one pad byte behind odd frames.
        Scene s{"AVI Xvid PCM",
                FourCC("AVI "),
                true,
                FourCC("Xvid"),
                true,
                FourCC("PCM "),
                48000,
                2,
                1536000,
                16,
                {},
                {},
                {},
                {}};
        // 1001 and 777 are odd and 500 is even, so both padded and unpadded chunks occur. The
        // expected payloads leave the pad byte out.
        const Bytes v1 = Pattern(1001, 1), v2 = Pattern(500, 2), v3 = Pattern(777, 3);
        const Bytes a1 = Pattern(1920, 4), a2 = Pattern(1920, 5);
        s.packets = {{true, v1, 1, {}, 0},
                     {false, a1, 0, {}, 0},
                     {true, v2, 0, {}, 0},
                     {false, a2, 0, {}, 0},
                     {true, v3, 1, {}, 0}};
        s.chunks = {Chunk("00dc", v1), Chunk("01wb", a1), Chunk("00dc", v2), Chunk("01wb", a2),
                    Chunk("00dc", v3)};
        scenes.push_back(s);
    }
    {  // H.264 with length prefixes and AC-3: start codes in place, the first set of the
       // extra data (SPS) ahead of the second (PPS) in front of every packet; AC-3 split at
       // sync words 1536 bytes apart, the write result counting the stored bytes.
        Scene s{"GAVI havc AC3",
                FourCC("GAVI"),
                true,
                FourCC("havc"),
                true,
                FourCC("AC3 "),
                48000,
                6,
                448000,
                16,
                {},
                {},
                {},
                {}};
        // The low five bits of the first byte give the H.264 unit type: 0x67 is 7, a sequence
        // parameter set, and 0x68 below is 8, a picture parameter set. This set is 10 bytes long.
        s.sps = Concat({{0x67, 0x64}, Pattern(8, 6)});
        s.pps = {0x68, 0xEE, 0x3C, 0x80};
        // A key picture slice (0x65, type 5) of 41 bytes and a supplemental unit (0x06, type 6) of
        // 4 bytes. With two units in one packet, every length prefix has to be replaced, not just
        // the first.
        const Bytes nal1 = Concat({{0x65}, Pattern(40, 7)}), nal2 = Concat({{0x06}, Pattern(3, 8)});
        const Bytes nal3 = Concat({{0x41}, Pattern(21, 9)});
        const Bytes p1 = Concat(
            {BigEndian32(uint32_t(nal1.size())), nal1, BigEndian32(uint32_t(nal2.size())), nal2});
        const Bytes p2 = Concat({BigEndian32(uint32_t(nal3.size())), nal3});
        // 4 + 10 + 4 + 4 = 22 bytes. The first packet has 4 + 41 + 4 + 4 = 53 bytes, which the
        // start codes leave unchanged, so its chunk is 75 bytes long.
        const Bytes prefix = Concat({kStartCode, s.sps, kStartCode, s.pps});
        // The seeds used are 10 and 11 for the two frames of the first packet and 12 for the
        // other, so no two frames are alike and a wrong split is visible.
        const Bytes ac3a = Ac3Packet(2, 10), ac3b = Ac3Packet(1, 12);
        // The AC-3 results are stored bytes: 2 x 1536 = 3072, then 1536. The second video packet
        // is no key frame and still gets the parameter sets, unlike the start-code scene further
        // down.
        s.packets = {{true, p1, 1, {}, 0},
                     {false, ac3a, 0, {}, 3072},
                     {true, p2, 0, {}, 0},
                     {false, ac3b, 0, {}, 1536}};
        s.chunks = {Chunk("00dc", Concat({prefix, kStartCode, nal1, kStartCode, nal2})),
                    Chunk("01wb", Bytes(ac3a.begin(), ac3a.begin() + 1536)),
                    Chunk("01wb", Bytes(ac3a.begin() + 1536, ac3a.end())),
                    Chunk("00dc", Concat({prefix, kStartCode, nal3})), Chunk("01wb", ac3b)};
        scenes.push_back(s);
    }
    {  // DIVX with MP3: each packet split by its frame-size array.
        Scene s{"DIVX MP3", FourCC("DIVX"),
                true,       FourCC("DIVX"),
                true,       FourCC("MP3 "),
                44100,      2,
                128000,     0,
                {},         {},
                {},         {}};
        const Bytes v1 = Pattern(2048, 13), mp3 = Pattern(1252, 14);
        // The array starts with its count, 3. The frames end at 417, 417 + 418 = 835 and 835 + 417
        // = 1252, the size of the packet. The result stays 0 here, although the packet is split
        // like the AC-3 ones.
        s.packets = {{true, v1, 1, {}, 0}, {false, mp3, 0, {3, 417, 418, 417}, 0}};
        s.chunks = {Chunk("00dc", v1), Chunk("01wb", Bytes(mp3.begin(), mp3.begin() + 417)),
                    Chunk("01wb", Bytes(mp3.begin() + 417, mp3.begin() + 835)),
                    Chunk("01wb", Bytes(mp3.begin() + 835, mp3.end()))};
        scenes.push_back(s);
    }
    {  // Audio alone: its chunks are "00wb".
        Scene s{"AVI PCM only",
                FourCC("AVI "),
                false,
                0,
                true,
                FourCC("PCM "),
                8000,
                1,
                64000,
                8,
                {},
                {},
                {},
                {}};
        // With 8-bit mono a sample is one byte, so an odd packet of 1001 bytes still holds whole
        // samples and puts a padded chunk into the audio stream.
        const Bytes a1 = Pattern(1001, 15), a2 = Pattern(800, 16);
        s.packets = {{false, a1, 0, {}, 0}, {false, a2, 0, {}, 0}};
        s.chunks = {Chunk("00wb", a1), Chunk("00wb", a2)};
        scenes.push_back(s);
    }
    {  // H.264 in start-code form, video alone: only key frames get the parameter sets.
        Scene s{"GAVI havc start codes",
                FourCC("GAVI"),
                true,
                FourCC("havc"),
                false,
                0,
                0,
                0,
                0,
                0,
                {},
                {},
                {},
                {}};
        s.sps = Concat({{0x67, 0x42}, Pattern(12, 17)});
        s.pps = {0x68, 0xCE, 0x06, 0xE2, 0x01};
        const Bytes key = Concat({kStartCode, {0x65}, Pattern(30, 18)});
        // This packet uses the three-byte start code. Its chunk is expected to equal it exactly,
        // so the short code must not be widened to four bytes.
        const Bytes other = Concat({{0, 0, 1}, {0x41}, Pattern(11, 19)});
        const Bytes prefix = Concat({kStartCode, s.sps, kStartCode, s.pps});
        // The key frame comes twice to show that the sets are repeated at each key frame and not
        // just written once at the start.
        s.packets = {{true, key, 1, {}, 0}, {true, other, 0, {}, 0}, {true, key, 1, {}, 0}};
        s.chunks = {Chunk("00dc", Concat({prefix, key})), Chunk("00dc", other),
                    Chunk("00dc", Concat({prefix, key}))};
        scenes.push_back(s);
    }
    return scenes;
}

// The stream blocks of a scene, written into a host record.
void PutVideoBlock(Record& r, const Scene& s) {
    r.Put32(kVideoFourCC, s.videoFourCC);
    r.Put32(kVideoWidth, 320);
    r.Put32(kVideoHeight, 240);
    r.PutDouble(kVideoFrameRate, 25.0);
    // The average and the maximum rate differ on purpose: the log line prints 750000, so mixing
    // them up is noticed.
    r.Put32(kVideoBitRate, 750000);
    r.Put32(kVideoMaxBitRate, 1000000);
}

void PutAudioBlock(Record& r, const Scene& s) {
    r.Put32(kAudioFourCC, s.audioFourCC);
    r.Put32(kAudioSampleRate, static_cast<uint32_t>(s.sampleRate));
    r.Put32(kAudioChannels, static_cast<uint32_t>(s.channels));
    r.Put32(kAudioBitRate, static_cast<uint32_t>(s.audioBitRate));
    r.Put32(kAudioBitsPerSample, static_cast<uint32_t>(s.bitsPerSample));
}

// One result per packet in write order, and everything logged between creation and close. Both
// stay empty when the descriptor is missing or creation fails.
struct Outcome {
    std::vector<int> results;
    std::vector<std::wstring> lines;
};

class WholeFile : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_host.Loaded()) << m_host.Error();
        auto single = m_host.Function<GetFileFormatsFn>("GetFileFormats");
        auto multi = m_host.Function<GetFileFormatsFn>("GetFileMultiStreamFormats");
        ASSERT_TRUE(single && multi);
        m_single = WalkCatalogue(single());
        m_multi = WalkCatalogue(multi());
        ASSERT_EQ(m_single.size(), 3u);
        ASSERT_EQ(m_multi.size(), 3u);
        ASSERT_FALSE(m_dir.Path().empty());
    }

    const unsigned char* Descriptor(const std::vector<const unsigned char*>& catalogue,
                                    uint32_t container) {
        // Searches by FourCC and not by position, so the tests do not depend on the order of the
        // catalogue. The caller has to check for null.
        for (const unsigned char* d : catalogue) {
            if (Read32(d, kDescFourCC) == container) return d;
        }
        return nullptr;
    }

    // The record holds the address of the payload, so the buffer has to stay alive and keep its
    // size until the write call has returned.
    Record FrameFor(const Packet& p, Bytes& payload) {
        return p.video ? VideoFrame(payload.data(), payload.size(), p.keyFrame)
                       : AudioFrame(payload.data(), payload.size());
    }

    Outcome WriteSingle(const Scene& s, const std::string& path) {
        Outcome out;
        const unsigned char* d = Descriptor(m_single, s.container);
        EXPECT_NE(d, nullptr);
        if (!d) return out;
        const SingleStreamSlots slots = SingleStreamSlots::From(d);
        Record param(kEncodeParamSize);
        // The block of an absent stream is left as constructed, and the matching flag below is set
        // to 1. The multi-stream run expresses the same thing by not adding the stream.
        if (s.hasVideo) PutVideoBlock(param, s);
        if (s.hasAudio) PutAudioBlock(param, s);
        param.Put32(kNoVideo, s.hasVideo ? 0 : 1);
        param.Put32(kNoAudio, s.hasAudio ? 0 : 1);
        param.Put32(kNoSubpic, 1);
        param.Put32(kFileFourCC, s.container);
        LogCapture log;
        void* handle = slots.create(avifile::Wide(path).c_str(), param.AsEncodeParam());
        EXPECT_NE(handle, nullptr);
        if (!handle) return out;
        if (!s.sps.empty()) {
            // The pair given second is stored first: SPS, then PPS.
            Bytes pps = s.pps, sps = s.sps;
            // This has to come before the first packet, whose chunk already starts with the
            // parameter sets.
            slots.writeXps(handle, pps.data(), int(pps.size()), sps.data(), int(sps.size()));
        }
        for (const Packet& p : s.packets) {
            Bytes payload = p.bytes;  // the H.264 payload is rewritten in place
            std::vector<int> sizes = p.sizes;
            const Record frame = FrameFor(p, payload);
            out.results.push_back(p.video
                                      ? slots.writeVideo(handle, frame.AsFrame())
                                      : slots.writeAudio(handle, frame.AsFrame(),
                                                         sizes.empty() ? nullptr : sizes.data()));
        }
        slots.close(handle, nullptr, nullptr);
        out.lines = log.Lines();
        return out;
    }

    // The order is fixed: create the context, add the streams, init with container and path, hand
    // over the extra data, write the frames, close. The records describe the streams; the
    // container comes from the init call.
    Outcome WriteMulti(const Scene& s, const std::string& path, unsigned long long initValue) {
        Outcome out;
        const unsigned char* d = Descriptor(m_multi, s.container);
        EXPECT_NE(d, nullptr);
        if (!d) return out;
        const MultiStreamSlots slots = MultiStreamSlots::From(d);
        const std::wstring widePath = avifile::Wide(path);

        // Each stream's own record; whatever the merge does not take holds decoys.
        Record video(kEncodeParamSize), audio(kEncodeParamSize), internalSub(kEncodeParamSize),
            externalSub(kEncodeParamSize);
        for (Record* r : {&video, &audio, &internalSub, &externalSub}) {
            // Fills everything behind the four-byte file FourCC up to the end of the record. The
            // FourCC itself is then set to one that names no container here, so using it in place
            // of the init argument would fail.
            r->Fill(kFileFourCC + 4, kEncodeParamSize - kFileFourCC - 4, 0xEE);
            r->Put32(kFileFourCC, FourCC("XXXX"));
        }
        PutVideoBlock(video, s);
        video.Fill(kAudioBlock, kBlockSize, 0x5A);
        // Each stream's record denies the other stream. A merge that copied these flags would lose
        // audio or video in the scenes that have both.
        video.Put32(kNoAudio, 1);
        PutAudioBlock(audio, s);
        audio.PutText(kAudioLanguage, L"eng");
        audio.Fill(kVideoBlock, kBlockSize, 0xA5);
        audio.Put32(kNoVideo, 1);
        // No language is put into this record, and the log is expected to show "und" for it,
        // against "deu" for the external one.
        internalSub.Fill(kVideoBlock, kBlockSize, 0x11);
        internalSub.Put32(kSubpicFourCC, FourCC("TEXT"));
        externalSub.Put32(kSubpicFourCC, FourCC("SRT "));
        externalSub.PutText(kSubpicLanguage, L"deu");
        // This says that subpictures are present, while the single-stream record says there are
        // none. The files must match all the same.
        externalSub.Put32(kNoSubpic, 0);

        LogCapture log;
        void* context = slots.create();
        EXPECT_NE(context, nullptr);
        if (!context) return out;
        if (s.hasVideo) {
            // After the type come the program id, the input index and the output index, which the
            // log line repeats as 7, 10 and 0. A result of 1 means the stream was accepted.
            EXPECT_EQ(slots.addStream(context, AV_STREAM_TYPE(kStreamVideo), 7, 10, kVideoOut,
                                      *video.AsEncodeParam()),
                      1);
        }
        if (s.hasAudio) {
            EXPECT_EQ(slots.addStream(context, AV_STREAM_TYPE(kStreamAudio), 7, 11, kAudioOut,
                                      *audio.AsEncodeParam()),
                      1);
        }
        // Subpictures never reach the file.
        EXPECT_EQ(slots.addStream(context, AV_STREAM_TYPE(kStreamSubpicInternal), 7, 12, 2,
                                  *internalSub.AsEncodeParam()),
                  1);
        EXPECT_EQ(slots.addStream(context, AV_STREAM_TYPE(kStreamSubpicExternal), 7, 13, 3,
                                  *externalSub.AsEncodeParam()),
                  1);
        EXPECT_EQ(slots.init(context, s.container, widePath.c_str(), initValue), 1);
        if (!s.sps.empty()) {
            // Each set follows its own size, SPS first, whereas writeXps takes the PPS first. In
            // the "GAVI havc AC3" scene the blob has 4 + 10 + 4 + 4 = 22 bytes.
            const Bytes blob = Concat({LittleEndian32(uint32_t(s.sps.size())), s.sps,
                                       LittleEndian32(uint32_t(s.pps.size())), s.pps});
            slots.writeExtra(context, kVideoOut, blob.data(), int(blob.size()));
        }
        for (const Packet& p : s.packets) {
            Bytes payload = p.bytes;
            std::vector<int> sizes = p.sizes;
            const Record frame = FrameFor(p, payload);
            // One slot takes both kinds of frame, and the output index tells them apart. An empty
            // size list is passed as null, as in the single-stream run, so that both runs get the
            // same arguments.
            out.results.push_back(slots.writeFrame(context, p.video ? kVideoOut : kAudioOut,
                                                   frame.AsFrame(),
                                                   sizes.empty() ? nullptr : sizes.data()));
        }
        slots.close(context);
        // Read after close, because closing logs the last line of the session.
        out.lines = log.Lines();
        return out;
    }

    // Declared first so that it is destroyed last, after the catalogues taken from it.
    PluginHost m_host{MX_VORE_PLUGIN_PATH};
    std::vector<const unsigned char*> m_single, m_multi;
    avifile::TempDir m_dir;
};

// The lines a multi-stream session of this test logs, from the formats of the interface.
std::vector<std::wstring> ExpectedMultiStreamLines(const Scene& s, const std::wstring& path,
                                                   const wchar_t* containerText) {
    // Creating the context logs these two lines. The lines after them have to be pushed in the
    // order WriteMulti makes its calls, so a change of order there needs the same change here.
    std::vector<std::wstring> lines = {L"mx_vore: CreateMediaFileMultiStream \n",
                                       L"mx_avi.dll: Return file formats..."};
    // Takes the characters from the low byte upwards and stops at a zero byte. Spaces are kept, so
    // "PCM " prints with its trailing space.
    auto text = [](uint32_t fourcc) {
        std::wstring t;
        for (int i = 0; i < 4 && ((fourcc >> (8 * i)) & 0xFF); ++i) {
            t.push_back(wchar_t((fourcc >> (8 * i)) & 0xFF));
        }
        return t;
    };
    if (s.hasVideo) {
        lines.push_back(
            L"mx_vore:AddStreamInfoMultiStream::streamtype = VIDEO,programid=7 "
            L",InStreamindex =10 ,OutStreamIndex=0 \n");
        lines.push_back(L"mx_vore:AddStreamInfoMultiStream::streamfourcc= [" + text(s.videoFourCC) +
                        L"],width=320 ,height =240 ,framerate=25.000000,bitrate=750000 \n");
    }
    if (s.hasAudio) {
        lines.push_back(
            L"mx_vore:AddStreamInfoMultiStream::streamtype = AUDIO,programid=7 "
            L",InStreamindex =11 ,OutStreamIndex=1 \n");
        lines.push_back(L"mx_vore:AddStreamInfoMultiStream::streamfourcc= [" + text(s.audioFourCC) +
                        L"], channel=" + std::to_wstring(s.channels) + L" ,samplerate =" +
                        std::to_wstring(s.sampleRate) + L" ,bitrate=" +
                        std::to_wstring(s.audioBitRate) + L" ,language=eng \n");
    }
    lines.push_back(
        L"mx_vore:AddStreamInfoMultiStream::streamtype = SUBPIC_Internal,programid=7 "
        L",InStreamindex =12 ,OutStreamIndex=2 \n");
    lines.push_back(L"mx_vore:AddStreamInfoMultiStream::streamfourcc = [TEXT] , language=und \n");
    lines.push_back(
        L"mx_vore:AddStreamInfoMultiStream::streamtype = SUBPIC_External,programid=7 "
        L",InStreamindex =13 ,OutStreamIndex=3 \n");
    lines.push_back(L"mx_vore:AddStreamInfoMultiStream::streamfourcc = [SRT ] , language=deu \n");
    // The formats line appears a second time, from init and ahead of its success line. No line is
    // expected for the frames, so the list does not depend on the number of packets.
    lines.push_back(L"mx_avi.dll: Return file formats...");
    lines.push_back(std::wstring(L"mx_vore: InitMediaFileMultiStream Success,file fourcc =[") +
                    containerText + L"] ,filename =[" + path + L"]");
    // Follows the same condition as the writeExtra call in WriteMulti; scenes without parameter
    // sets log nothing here.
    if (!s.sps.empty()) lines.push_back(L"mx_vore: WriteExtraDataMultiStream,streamidx =[0] \n");
    lines.push_back(L"mx_vore: CloseMediaFileMultiStream \n");
    return lines;
}

TEST_F(WholeFile, MultiStreamFileIsByteIdenticalToSingleStreamFile) {
    const wchar_t* containerTexts[] = {L"AVI ", L"GAVI", L"DIVX"};
    for (const Scene& s : Scenes()) {
        SCOPED_TRACE(s.name);
        // Every scene reuses these two names, so each run also replaces the files of the scene
        // before it.
        const std::string singlePath = m_dir.File("single.avi");
        const std::string multiPath = m_dir.File("multi.avi");
        const Outcome single = WriteSingle(s, singlePath);
        const Outcome multi = WriteMulti(s, multiPath, 0x0123456789ABCDEFull);

        // Gathered from the packets in order, so a missing, extra or misplaced result fails for
        // either interface.
        std::vector<int> results;
        for (const Packet& p : s.packets) results.push_back(p.result);
        EXPECT_EQ(single.results, results);
        EXPECT_EQ(multi.results, results);
        // The single-stream interface logs nothing when all goes well; the lines below belong to
        // the multi-stream session alone.
        EXPECT_TRUE(single.lines.empty());
        const wchar_t* containerText = s.container == FourCC("AVI ")   ? containerTexts[0]
                                       : s.container == FourCC("GAVI") ? containerTexts[1]
                                                                       : containerTexts[2];
        EXPECT_EQ(multi.lines,
                  ExpectedMultiStreamLines(s, avifile::Wide(multiPath), containerText));

        const Bytes a = avifile::ReadFile(singlePath);
        const Bytes b = avifile::ReadFile(multiPath);
        ASSERT_FALSE(a.empty());
        EXPECT_EQ(avifile::FirstDifference(a, b), -1)
            << "sizes " << a.size() << " and " << b.size();

        // Reading one file is enough once the comparison above has passed. The fatal size check
        // keeps the loop from running past the shorter list.
        const auto chunks = avifile::MoviChunks(a);
        ASSERT_EQ(chunks.size(), s.chunks.size());
        for (size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].id, s.chunks[i].id) << "chunk " << i;
            EXPECT_EQ(chunks[i].payload, s.chunks[i].payload) << "chunk " << i;
        }
#ifdef HAVE_VORE_INSPECT
        // Built only where the inspection library is available. Each problem it finds is reported
        // as a failure of its own, with its text.
        vore_inspect::CheckOptions strict;
        strict.allProblems = strict.strict = true;
        const auto report = vore_inspect::CheckFile(singlePath, strict);
        EXPECT_TRUE(report.ok);
        for (const std::string& problem : report.problems) ADD_FAILURE() << problem;
#endif
    }
}

TEST_F(WholeFile, FourthInitArgumentChangesNothing) {
    // The first scene, Xvid with PCM, is enough here because only the init argument is varied.
    const Scene s = Scenes().front();
    // The value goes from all bits clear to all bits set, so if any part of it reached the file
    // the comparison would show it.
    WriteMulti(s, m_dir.File("zero.avi"), 0);
    WriteMulti(s, m_dir.File("ones.avi"), ~0ull);
    const Bytes a = avifile::ReadFile(m_dir.File("zero.avi"));
    // Without this, two sessions that wrote nothing would pass as equal.
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(avifile::FirstDifference(a, avifile::ReadFile(m_dir.File("ones.avi"))), -1);
}

}  // namespace
