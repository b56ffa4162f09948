// RIFF chunk primitives on an in-memory stream.
#include <gtest/gtest.h>

#include "AviWriter.h"
#include "support/FaultStream.h"
#include "support/RiffReader.h"

namespace {

class ChunkPrimitives : public ::testing::Test {
  protected:
    void SetUp() override {
        m_file = std::make_shared<MemoryFile>();
        m_stream = OpenMemoryStream(m_file);
        ASSERT_NE(m_stream, nullptr);
    }
    void TearDown() override {
        if (m_stream) fclose(m_stream);
    }
    RiffReader Bytes() {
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

}  // namespace
