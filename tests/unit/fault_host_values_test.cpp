// Host values that make no sense (found by fuzzing the writer): whatever the record holds, the
// file stays consistent, so every reader and the inspector's check count its streams alike.
#include <gtest/gtest.h>

#include <memory>

#include "AviWriter.h"
#include "VoreInspect.h"
#include "avi_writer_test_util.h"
#include "support/FaultStream.h"
#include "support/RiffReader.h"

namespace {

// Audio-only PCM: strh of the one stream at 88 + 12 (its "strh" identifier); dwSampleSize is
// at strh payload offset 44, dwLength at 32.
constexpr uint64_t kStrhPayload = 88 + 12 + 8;

TEST(FaultHostValues, PcmSampleFrameSizeThatIsNotPositiveOrPast32BitsCountsChunks) {
    struct Case {
        int channels, bits;
        uint32_t sampleSize;  // dwSampleSize the header must carry
        uint32_t length;      // dwLength after two 1000-byte packets
    } cases[] = {
        {2, 16, 4, 500},           // 4 bytes per sample frame: 250 per packet
        {1, 4, 0, 2},              // below one byte: each chunk is one unit
        {-2, 16, 0, 2},            // negative channels
        {2, -16, 0, 2},            // negative bits
        {1 << 20, 1 << 20, 0, 2},  // 2^37 bytes: no 32-bit dwSampleSize holds it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.bits << " bits");
        auto file = std::make_shared<MemoryFile>();
        {
            CAviWriter w;
            ASSERT_TRUE(w.CreateMediaFileOnStream(
                OpenMemoryStream(file), L"pcm.avi",
                AudioParam("PCM ", 48000, c.channels, 1536000, c.bits).get()));
            std::vector<uint8_t> packet(1000, 0x11);
            w.WriteAudioPacket(packet.data(), 1000, nullptr);
            w.WriteAudioPacket(packet.data(), 1000, nullptr);
            w.CloseMediaFile();
        }
        RiffReader r(file->data);
        ASSERT_EQ(r.Tag(kStrhPayload - 8), "strh");
        EXPECT_EQ(r.U32(kStrhPayload + 44), c.sampleSize);
        EXPECT_EQ(r.U32(kStrhPayload + 32), c.length);
        vore_inspect::CheckOptions strict;
        strict.allProblems = strict.strict = true;
        const vore_inspect::Report report =
            vore_inspect::CheckMemory(file->data.data(), file->data.size(), strict);
        EXPECT_TRUE(report.ok) << vore_inspect::Summary(report);
    }
}

}  // namespace
