// Audio durations as players see them: real AC-3 frames shorter than 1536 bytes, packed several
// to a packet, and an MP3 block alignment too large for its 16-bit field.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "avi_writer_test_util.h"
#include "support/ExternalTools.h"

namespace {

std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Every "01wb"/"00wb" chunk of the file, in order.
std::vector<uint32_t> AudioChunkSizes(const RiffReader& r) {
    std::vector<uint32_t> sizes;
    for (const auto& riff : r.TopLevel()) {
        const auto movi = r.Child(riff, "LIST", "movi");
        for (const auto& c : r.Children(movi)) {
            if (c.id == "00wb" || c.id == "01wb") sizes.push_back(c.size);
        }
    }
    return sizes;
}

}  // namespace

// 10 s of 192 kbit/s AC-3 has 768-byte frames; handed over two to a packet, every frame must
// still be a chunk of its own, or players read the stream as 5 s long.
TEST(AviWriterAc3, PacketsOfSeveralRealFramesKeepTheDuration) {
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    TempDir dir;
    const std::string ac3 = dir.File("tone.ac3");
    bool ok = false;
    external_tools::Capture(
        "ffmpeg -v error -f lavfi -i sine=frequency=440:sample_rate=48000:"
        "duration=10 -ac 2 -c:a ac3 -b:a 192k -f ac3 '" +
            ac3 + "'",
        &ok);
    ASSERT_TRUE(ok) << "ffmpeg could not make the AC-3 source";
    const std::vector<uint8_t> stream = ReadAll(ac3);
    ASSERT_GT(stream.size(), 768u * 300) << "312.5 frames in 10 s";
    ASSERT_EQ(stream.size() % 768, 0u) << "192 kbit/s at 48 kHz: 768-byte frames";
    const size_t frames = stream.size() / 768;

    const std::string avi = dir.File("tone.avi");
    {
        CAviWriter writer;
        ASSERT_TRUE(writer.CreateMediaFile(Wide(avi).c_str(),
                                           AudioParam("AC3 ", 48000, 2, 192000, 16).get()));
        for (size_t at = 0; at < stream.size(); at += 1536) {
            const int32_t n = int32_t(std::min<size_t>(1536, stream.size() - at));
            EXPECT_EQ(writer.WriteAudioPacket(stream.data() + at, n, nullptr), n);
        }
        writer.CloseMediaFile();
    }
    const RiffReader r = RiffReader::FromFile(avi);
    ASSERT_TRUE(r.Ok());
    const auto sizes = AudioChunkSizes(r);
    EXPECT_EQ(sizes.size(), frames);
    for (uint32_t s : sizes) ASSERT_EQ(s, 768u);

    const std::string duration = external_tools::Capture(
        "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + avi + "'", &ok);
    ASSERT_TRUE(ok) << duration;
    EXPECT_NEAR(std::stod(duration), frames * 1536.0 / 48000.0, 0.05) << duration;
}

// The block alignment patched at close is 32 bits over nBlockAlign and wBitsPerSample; an
// average frame of 70000 bytes must not leave 1 in wBitsPerSample.
TEST(AviWriterMp3, BlockAlignmentPastSixteenBitsStaysInItsField) {
    TempDir dir;
    std::vector<uint8_t> packet(140000, 0x11);
    const int32_t sizes[] = {2, 70000, 70000};
    RiffReader r = WriteAvi(dir, *AudioParam("MP3 ", 44100, 2, 128000, 0), [&](CAviWriter& w) {
        w.WriteAudioPacket(packet.data(), int32_t(packet.size()), sizes);
    });
    ASSERT_TRUE(r.Ok());
    const auto hdrl = r.Child(r.TopLevel().at(0), "LIST", "hdrl");
    const auto strl = r.Child(hdrl, "LIST", "strl");
    const auto strf = r.Child(strl, "strf");
    EXPECT_EQ(r.U16(strf.Payload() + 0), 0x55) << "MPEG layer 3";
    EXPECT_EQ(r.U16(strf.Payload() + 12), 0xFFFF) << "nBlockAlign held at its largest value";
    EXPECT_EQ(r.U16(strf.Payload() + 14), 0) << "wBitsPerSample of MP3";
    EXPECT_EQ(AudioChunkSizes(r), (std::vector<uint32_t>{70000, 70000}));
}

// MP3 tracks at different rates in one file, as a player times them: ffprobe puts each stream's
// last packet where that stream's frames put it. 320 kbit/s at 32 kHz has frames of 1440 bytes,
// above the 1152 that nBlockAlign holds at creation: the stream's own first packet raises it, in
// whichever place the stream is.
TEST(AviWriterMp3, EveryStreamOfSeveralIsTimedByItsOwnFrames) {
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    TempDir dir;
    struct Track {
        int rate, bitRate;
        std::vector<uint8_t> bytes;
        std::vector<int32_t> frames;  // frame sizes, as the MP3 demuxer splits the stream
    };
    std::vector<Track> tracks = {{44100, 128000, {}, {}}, {32000, 320000, {}, {}}};
    for (Track& t : tracks) {
        const std::string mp3 = dir.File("tone" + std::to_string(t.rate) + ".mp3");
        bool ok = false;
        external_tools::Capture(
            "ffmpeg -v error -f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(t.rate) +
                ":duration=4 -ac 2 -c:a libmp3lame " + "-b:a " + std::to_string(t.bitRate / 1000) +
                "k -write_xing 0 -id3v2_version 0 -f mp3 '" + mp3 + "'",
            &ok);
        ASSERT_TRUE(ok) << "ffmpeg could not make the MP3 source";
        t.bytes = ReadAll(mp3);
        std::istringstream sizes(external_tools::Capture(
            "ffprobe -v error -show_entries packet=size -of csv=p=0 '" + mp3 + "'", &ok));
        ASSERT_TRUE(ok);
        size_t total = 0;
        for (int32_t n; sizes >> n;) {
            t.frames.push_back(n);
            total += size_t(n);
        }
        ASSERT_EQ(total, t.bytes.size()) << "the stream is its frames and nothing else";
        ASSERT_GT(t.frames.size(), 100u);
    }
    ASSERT_EQ(tracks[1].frames[0], 1440) << "320 kbit/s at 32 kHz";

    // Audio alone, the streams in both orders; two frames a packet, with their sizes.
    for (const bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "32 kHz first" : "32 kHz second");
        std::vector<const Track*> order = {&tracks[0], &tracks[1]};
        if (swapped) std::swap(order[0], order[1]);
        std::vector<AudioEncodeParam> records;
        for (const Track* t : order) {
            records.push_back(AudioParam("MP3 ", t->rate, 2, t->bitRate, 0)->audioParam);
        }
        const AudioEncodeParam* list[] = {&records[0], &records[1]};
        const std::string avi = dir.File(swapped ? "swapped.avi" : "tracks.avi");
        {
            auto param = AudioParam("MP3 ", 44100, 2, 128000, 0);
            CAviWriter w;
            ASSERT_TRUE(w.CreateMediaFileWithAudio(Wide(avi).c_str(), param.get(), list, 2));
            std::vector<size_t> frame(2, 0), at(2, 0);
            for (bool more = true; more;) {
                more = false;
                for (uint32_t k = 0; k < 2; ++k) {
                    const Track& t = *order[k];
                    if (frame[k] >= t.frames.size()) continue;
                    const size_t n = std::min<size_t>(2, t.frames.size() - frame[k]);
                    int32_t sizes[3] = {int32_t(n), t.frames[frame[k]], 0};
                    if (n == 2) sizes[2] = t.frames[frame[k] + 1];
                    const int32_t length = sizes[1] + sizes[2];
                    w.WriteAudioPacketToStream(k, t.bytes.data() + at[k], length, sizes);
                    frame[k] += n;
                    at[k] += size_t(length);
                    more = true;
                }
            }
            w.CloseMediaFile();
        }
        for (size_t k = 0; k < 2; ++k) {
            const Track& t = *order[k];
            bool ok = false;
            std::istringstream times(external_tools::Capture(
                "ffprobe -v error -select_streams a:" + std::to_string(k) +
                    " -show_entries packet=pts_time -of csv=p=0 '" + avi + "'",
                &ok));
            ASSERT_TRUE(ok);
            double last = -1;
            size_t packets = 0;
            for (double v; times >> v; ++packets) last = v;
            EXPECT_EQ(packets, t.frames.size()) << "stream " << k;
            const double want = double(t.frames.size() - 1) * 1152 / t.rate;
            EXPECT_NEAR(last, want, 0.03) << "stream " << k << " at " << t.rate << " Hz";
        }
    }
}
