// Audio durations as players see them: real AC-3 frames shorter than 1536 bytes, packed several
// to a packet, and an MP3 block alignment too large for its 16-bit field.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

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
