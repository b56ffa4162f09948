// RIFF chunk primitives on an in-memory stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "AviWriter.h"
#include "support/FaultStream.h"
#include "support/RiffReader.h"

namespace {

// The write calls a stream sees are stdio's rendering of the writer's fwrite calls: glibc hands
// each fwrite on an unbuffered stream to the stream whole, from the caller's bytes.
#if defined(__GLIBC__)
constexpr bool kStdioWritesWhole = true;
#else
constexpr bool kStdioWritesWhole = false;
#endif
constexpr const char* kStdioWritesWholeWhy =
    "this C library splits an unbuffered stream's writes; the write calls are pinned for glibc";

class ChunkPrimitives : public ::testing::Test {
  protected:
    void SetUp() override {
        m_file = std::make_shared<MemoryFile>();
        m_stream = OpenMemoryStream(m_file);
        ASSERT_NE(m_stream, nullptr);
        setvbuf(m_stream, nullptr, _IONBF, 0);  // as the writer's own stream: nothing in stdio
    }
    void TearDown() override {
        if (m_stream) fclose(m_stream);
    }
    RiffReader Bytes() {
        EXPECT_EQ(m_writer.out_flush(m_stream), 0);
        fclose(m_stream);
        m_stream = nullptr;
        return RiffReader(m_file->data);
    }

    CAviWriter m_writer;
    std::shared_ptr<MemoryFile> m_file;
    FILE* m_stream = nullptr;
};

TEST_F(ChunkPrimitives, StartTagWritesTagAndZeroSizeAndReturnsPayloadPosition) {
    m_writer.put_tag(m_stream, "abc");  // p = 3
    EXPECT_EQ(m_writer.start_tag(m_stream, "LIST"), 3 + 8);
    EXPECT_TRUE(Bytes().BytesAt(3, {'L', 'I', 'S', 'T', 0, 0, 0, 0}));
}

TEST_F(ChunkPrimitives, EndTagDirectlyAfterStartTagWritesSizeZeroAndKeepsPosition) {
    const int64_t start = m_writer.start_tag(m_stream, "JUNK");
    m_writer.put_le32(m_stream, 0xFFFFFFFF);  // would be overwritten if end_tag misplaced
    const int64_t inner = m_writer.start_tag(m_stream, "abcd");
    EXPECT_EQ(m_writer.end_tag(m_stream, inner), 0);
    EXPECT_EQ(ftello(m_stream), inner);
    m_writer.put_byte(m_stream, 0x5A);  // lands where it would have without end_tag
    EXPECT_EQ(m_writer.end_tag(m_stream, start), 0);
    RiffReader r = Bytes();
    EXPECT_EQ(r.Size(), 4u + 4 + 4 + 8 + 1);
    EXPECT_EQ(r.U32(4), 4u + 8 + 1);      // outer size counts the payload only
    EXPECT_EQ(r.U32(start + 4 + 4), 0u);  // inner size 0
    EXPECT_EQ(r.U8(inner), 0x5A);
}

TEST_F(ChunkPrimitives, NestedListsGiveSizes68And80) {
    const int64_t hdrl = m_writer.start_tag(m_stream, "LIST");
    m_writer.put_tag(m_stream, "hdrl");
    const int64_t strl = m_writer.start_tag(m_stream, "LIST");
    m_writer.put_tag(m_stream, "strl");
    const int64_t strh = m_writer.start_tag(m_stream, "strh");
    for (int i = 0; i < 14; ++i) m_writer.put_le32(m_stream, uint32_t(i));
    m_writer.end_tag(m_stream, strh);
    m_writer.end_tag(m_stream, strl);
    m_writer.end_tag(m_stream, hdrl);
    RiffReader r = Bytes();
    EXPECT_EQ(r.U32(hdrl - 4), 80u);
    EXPECT_EQ(r.U32(strl - 4), 68u);
    EXPECT_EQ(r.U32(strh - 4), 56u);
    EXPECT_EQ(r.U32(strh + 52), 13u);  // content untouched by the patches
    EXPECT_EQ(r.Size(), 88u);
}

TEST_F(ChunkPrimitives, IntegersAreLittleEndianAndCut) {
    m_writer.put_le32(m_stream, 10485760);  // 0xA00000
    m_writer.put_le16(m_stream, 10485760);  // low 16 bits only
    m_writer.put_le64(m_stream, -1);
    m_writer.put_le64(m_stream, 0x0102030405060708);
    m_writer.put_byte(m_stream, 0x1FF);  // low 8 bits
    m_writer.put_le16(m_stream, 0xBEEF);
    RiffReader r = Bytes();
    EXPECT_TRUE(
        r.BytesAt(0, {0x00, 0x00, 0xA0, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                      0xFF, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0xFF, 0xEF, 0xBE}));
    EXPECT_EQ(r.Size(), 25u);
}

// The output buffer between the primitives and the stream. Chunks that fit go to the stream in
// whole buffers; a payload that does not fit the room left follows the buffered bytes in a write
// of its own, straight from the caller's memory.
TEST_F(ChunkPrimitives, SmallChunksReachTheStreamInWholeBuffersAndPositionsAreCounted) {
    if (!kStdioWritesWhole) GTEST_SKIP() << kStdioWritesWholeWhy;
    std::vector<uint8_t> payload(201);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 13 + 1);
    const uint32_t ckid =
        uint32_t('0') | uint32_t('0') << 8 | uint32_t('d') << 16 | uint32_t('c') << 24;
    constexpr int64_t kChunk = 8 + 201 + 1;  // odd payload: a pad byte
    int64_t chunks = 0;
    while (chunks * kChunk < int64_t(3 * kOutputBufferSize)) {
        m_writer.put_chunk(m_stream, ckid, payload.data(), uint32_t(payload.size()));
        ++chunks;
        ASSERT_EQ(m_writer.out_tell(m_stream), chunks * kChunk);
    }
    const std::vector<MemoryFile::WriteCall> writes = m_file->calls;
    ASSERT_FALSE(writes.empty());
    for (const MemoryFile::WriteCall& w : writes) {
        if (w.from == reinterpret_cast<const char*>(payload.data())) {
            EXPECT_EQ(w.size, payload.size());  // the payload that did not fit, uncopied
        } else {
            EXPECT_GT(w.size, kOutputBufferSize - kChunk);  // a full buffer
            EXPECT_LE(w.size, kOutputBufferSize);
        }
    }
    std::vector<uint8_t> expected;
    for (int64_t c = 0; c < chunks; ++c) {
        AppendTag(expected, "00dc");
        expected.insert(expected.end(), {201, 0, 0, 0});
        expected.insert(expected.end(), payload.begin(), payload.end());
        expected.push_back(0);
    }
    EXPECT_EQ(m_writer.out_flush(m_stream), 0);
    const std::vector<uint8_t>& got = m_file->data;
    ASSERT_EQ(got.size(), expected.size());
    const auto diff = std::mismatch(got.begin(), got.end(), expected.begin());
    EXPECT_TRUE(diff.first == got.end()) << "first difference at " << (diff.first - got.begin());
}

TEST_F(ChunkPrimitives, ABlockLargerThanTheRoomLeftFollowsTheBufferedBytesUncopied) {
    if (!kStdioWritesWhole) GTEST_SKIP() << kStdioWritesWholeWhy;
    std::vector<uint8_t> block(kOutputBufferSize + 3, 0x5A);
    m_writer.put_tag(m_stream, "RIFF");
    EXPECT_TRUE(m_file->calls.empty()) << "four bytes are buffered, not written";
    m_writer.put_block(m_stream, block.data(), block.size());
    ASSERT_EQ(m_file->calls.size(), 2u);
    EXPECT_EQ(m_file->calls[0].size, 4u);
    EXPECT_EQ(m_file->calls[1].from, reinterpret_cast<const char*>(block.data()));
    EXPECT_EQ(m_file->calls[1].size, block.size());
    EXPECT_EQ(m_writer.out_tell(m_stream), int64_t(4 + block.size()));
    m_writer.put_byte(m_stream, 0x77);
    RiffReader r = Bytes();
    EXPECT_EQ(r.Size(), 4 + block.size() + 1);
    EXPECT_EQ(r.Tag(0), "RIFF");
    EXPECT_EQ(r.U8(4 + block.size() - 1), 0x5A);
    EXPECT_EQ(r.U8(4 + block.size()), 0x77);
}

// Given another stream, the buffer first hands its bytes to the one it served and counts the new
// one's positions from where that stream stands.
TEST_F(ChunkPrimitives, TheBufferServesOneStreamAtATime) {
    auto other = std::make_shared<MemoryFile>();
    FILE* second = OpenMemoryStream(other);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(fwrite("0123456789", 1, 10, second), 10u);  // the second stream stands at 10
    m_writer.put_tag(m_stream, "abcd");
    EXPECT_EQ(m_writer.start_tag(second, "LIST"), 10 + 8);
    EXPECT_EQ(m_file->data, (std::vector<uint8_t>{'a', 'b', 'c', 'd'}));
    EXPECT_EQ(m_writer.out_flush(second), 0);
    fclose(second);
    EXPECT_TRUE(RiffReader(other->data).BytesAt(10, {'L', 'I', 'S', 'T', 0, 0, 0, 0}));
}

// A write the stream refuses is kept: nothing more is offered to that stream, and every later
// flush, seek and end_tag reports it.
TEST_F(ChunkPrimitives, AfterARefusedWriteNothingMoreIsOffered) {
    m_file->failAfter = 100;
    const std::vector<uint8_t> bytes(300, 1);
    const int64_t start = m_writer.start_tag(m_stream, "JUNK");
    m_writer.put_block(m_stream, bytes.data(), bytes.size());
    EXPECT_EQ(m_writer.out_flush(m_stream), -1);
    EXPECT_EQ(m_file->accepted, 100);
    const size_t calls = m_file->calls.size();
    m_writer.put_block(m_stream, bytes.data(), bytes.size());
    m_writer.put_block(m_stream, std::vector<uint8_t>(kOutputBufferSize + 1).data(),
                       kOutputBufferSize + 1);
    EXPECT_EQ(m_writer.end_tag(m_stream, start), -1);
    EXPECT_EQ(m_writer.out_seek(m_stream, 0), -1);
    EXPECT_EQ(m_writer.out_flush(m_stream), -1);
    EXPECT_EQ(m_file->calls.size(), calls);
    EXPECT_EQ(m_file->rejectedBytes, 0);
}

}  // namespace
