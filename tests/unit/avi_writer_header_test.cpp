// File creation and the header: main header per stream combination, stream lists, odml, the
// position of the first movi list, the video FourCC mapping and the path handling.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "avi_writer_test_util.h"
#include "support/FaultStream.h"
#include "support/LogCapture.h"

namespace {

const wchar_t kCreateFailed[] = L"Create AVI file failed with error[1] and hr[0].";

// Field offsets in the file for the fixed start of the header.
constexpr uint64_t kAvih = 32;  // first avih field
constexpr uint64_t kFirstStrl = 88;

struct CombinationCase {
    const char* name;
    int noVideo, noAudio;
    uint64_t movi;
    uint32_t microSecPerFrame, maxBytesPerSec, flags, streams, bufferSize, width, height;
};

class HeaderCombinations : public ::testing::TestWithParam<CombinationCase> {};

TEST_P(HeaderCombinations, MainHeaderStreamListsAndMovi) {
    const CombinationCase& c = GetParam();
    auto p = VideoParam("XVID", 640, 480, 25.0);
    p->noVideo = c.noVideo;
    p->noAudio = c.noAudio;
    // MP3 (30-byte strf) beside video, PCM (18-byte strf) alone.
    p->audioParam.fourcc = MakeFourCC(c.noVideo ? "PCM " : "MP3 ");
    p->audioParam.sampleRate = 44100;
    p->audioParam.channels = 2;
    p->audioParam.bitRate = 128000;
    p->audioParam.bitsPerSample = 16;
    TempDir dir;
    RiffReader r = WriteAvi(dir, *p);
    ASSERT_TRUE(r.Ok());
    EXPECT_EQ(r.Tag(0), "RIFF");
    EXPECT_EQ(r.Tag(8), "AVI ");
    EXPECT_EQ(r.Tag(12), "LIST");
    EXPECT_EQ(r.Tag(20), "hdrl");
    EXPECT_EQ(r.Tag(24), "avih");
    EXPECT_EQ(r.U32(28), 56u);
    const uint32_t expected[14] = {
        c.microSecPerFrame, c.maxBytesPerSec, 0,        c.flags, 0, 0, c.streams,
        c.bufferSize,       c.width,          c.height, 0,       0, 0, 0};
    for (int i = 0; i < 14; ++i) EXPECT_EQ(r.U32(kAvih + 4 * i), expected[i]) << "avih field " << i;

    EXPECT_EQ(r.Tag(c.movi), "movi");
    EXPECT_EQ(r.Tag(c.movi - 8), "LIST");
    EXPECT_EQ(r.U32(16), c.movi - 8 - 20) << "hdrl ends where the movi list begins";

    const RiffReader::Chunk hdrl = r.ChunkAt(12);
    std::vector<std::string> lists;
    for (const auto& child : r.Children(hdrl)) lists.push_back(child.id + ":" + child.listType);
    std::vector<std::string> want = {"avih:"};
    if (!c.noVideo) want.push_back("LIST:strl");
    if (!c.noAudio) want.push_back("LIST:strl");
    want.push_back("LIST:odml");
    EXPECT_EQ(lists, want);

    // Each strl: strh, strf, indx (4120 bytes) with the stream's chunk id; list size 4204 + S.
    uint64_t at = kFirstStrl;
    for (int stream = 0; stream < int(c.streams); ++stream) {
        const RiffReader::Chunk strl = r.ChunkAt(at);
        const RiffReader::Chunk strf = r.ChunkAt(at + 76);
        ASSERT_EQ(strf.id, "strf");
        EXPECT_EQ(strl.size, 4204u + strf.size);
        const RiffReader::Chunk indx = r.ChunkAt(strf.End());
        ASSERT_EQ(indx.id, "indx");
        EXPECT_EQ(indx.size, 4120u);
        EXPECT_EQ(r.U16(indx.Payload()), 4u);      // wLongsPerEntry
        EXPECT_EQ(r.U16(indx.Payload() + 2), 0u);  // sub type, AVI_INDEX_OF_INDEXES
        const bool video = stream == 0 && !c.noVideo;
        EXPECT_EQ(r.Tag(indx.Payload() + 8), video ? "00dc" : c.noVideo ? "00wb" : "01wb");
        EXPECT_EQ(r.Tag(at + 20), video ? "vids" : "auds");
        EXPECT_EQ(r.Bytes(indx.Payload() + 12, 4108), std::vector<uint8_t>(4108, 0));
        at = strl.End();
    }
    const RiffReader::Chunk odml = r.ChunkAt(at);
    EXPECT_EQ(odml.listType, "odml");
    EXPECT_EQ(odml.size, 260u);
    EXPECT_EQ(r.Tag(at + 12), "dmlh");
    EXPECT_EQ(r.U32(at + 16), 248u);
    EXPECT_EQ(odml.End(), c.movi - 8);
}

INSTANTIATE_TEST_SUITE_P(
    AviWriterHeader, HeaderCombinations,
    ::testing::Values(
        CombinationCase{"VideoAndAudio", 0, 0, 8858, 40000, 1000000, 0x110, 2, 10485760, 640, 480},
        CombinationCase{"VideoOnly", 0, 1, 4616, 40000, 1000000, 0x10, 1, 10485760, 640, 480},
        CombinationCase{"AudioOnly", 1, 0, 4594, 0, 0, 0x910, 1, 1152, 0, 0},
        CombinationCase{"Neither", 1, 1, 364, 0, 0, 0, 0, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct RateCase {
    const char* name;
    double rate;
    uint32_t microSecPerFrame;
    uint32_t dwRate;
};

class FrameRates : public ::testing::TestWithParam<RateCase> {};

TEST_P(FrameRates, MainHeaderAndVideoStreamHeader) {
    const RateCase& c = GetParam();
    TempDir dir;
    RiffReader r = WriteAvi(dir, *VideoParam("XVID", 640, 480, c.rate));
    EXPECT_EQ(r.U32(kAvih), c.microSecPerFrame);
    EXPECT_EQ(r.U32(kFirstStrl + 40), 1000000u);  // dwScale
    EXPECT_EQ(r.U32(kFirstStrl + 44), c.dwRate);
}

INSTANTIATE_TEST_SUITE_P(
    AviWriterHeader, FrameRates,
    ::testing::Values(RateCase{"Pal", 25.0, 40000, 25000000},
                      RateCase{"Ntsc", 30000.0 / 1001.0, 33366, 29970029},  // both truncated
                      // 5e9 needs 33 bits: the low 32 bits of the 64-bit value are written.
                      RateCase{"FiveThousand", 5000.0, 200, uint32_t(5000000000ull)},
                      // Rates without a meaning give 0 rather than an undefined conversion.
                      RateCase{"Zero", 0.0, 0, 0}, RateCase{"Negative", -25.0, 0, 0},
                      RateCase{"NaN", std::numeric_limits<double>::quiet_NaN(), 0, 0},
                      RateCase{"Infinite", std::numeric_limits<double>::infinity(), 0, 0},
                      RateCase{"Huge", 1e300, 0, 0},    // 1e306 per second has no 64-bit value
                      RateCase{"Tiny", 1e-300, 0, 0}),  // 1e306 µs per frame does not fit 32 bits
    [](const auto& info) { return std::string(info.param.name); });

struct FourCCCase {
    const char* given;
    const char* written;
    uint32_t bitCount, compression, sizeImage;
};

class VideoFourCCs : public ::testing::TestWithParam<FourCCCase> {};

TEST_P(VideoFourCCs, HandlerAndBitmapInfo) {
    const FourCCCase& c = GetParam();
    auto p = VideoParam("XVID", 1920, 1080);
    p->videoParam.fourcc = FourCCOf(c.given);
    TempDir dir;
    RiffReader r = WriteAvi(dir, *p);
    EXPECT_EQ(r.Tag(kFirstStrl + 24), c.written);  // strh fccHandler
    EXPECT_EQ(r.U16(kFirstStrl + 72), 1920u);      // rcFrame right
    EXPECT_EQ(r.U16(kFirstStrl + 74), 1080u);      // rcFrame bottom
    EXPECT_EQ(r.U32(kFirstStrl + 56), 10485760u);  // dwSuggestedBufferSize
    const uint64_t bi = kFirstStrl + 84;
    EXPECT_EQ(r.U32(kFirstStrl + 80), 40u);
    EXPECT_EQ(r.U32(bi), 40u);
    EXPECT_EQ(r.U32(bi + 4), 1920u);
    EXPECT_EQ(r.U32(bi + 8), 1080u);
    EXPECT_EQ(r.U16(bi + 12), 1u);
    EXPECT_EQ(r.U16(bi + 14), c.bitCount);
    EXPECT_EQ(r.U32(bi + 16), c.compression);
    EXPECT_EQ(r.U32(bi + 20), c.sizeImage);
    EXPECT_EQ(r.Bytes(bi + 24, 16), std::vector<uint8_t>(16, 0));
}

INSTANTIATE_TEST_SUITE_P(
    AviWriterHeader, VideoFourCCs,
    ::testing::Values(FourCCCase{"Xvid", "XVID", 12, MakeFourCC("XVID"), 0},
                      FourCCCase{"DIVX", "DX50", 12, MakeFourCC("DX50"), 0},
                      FourCCCase{"havc", "H264", 12, MakeFourCC("H264"), 0},
                      FourCCCase{"HAVC", "H264", 12, MakeFourCC("H264"), 0},
                      FourCCCase{"A264", "H264", 12, MakeFourCC("H264"), 0},
                      FourCCCase{"E264", "H264", 12, MakeFourCC("H264"), 0},
                      FourCCCase{"I264", "H264", 12, MakeFourCC("H264"), 0},
                      FourCCCase{"N264", "H264", 12, MakeFourCC("H264"), 0},
                      FourCCCase{"AAVC", "H264", 12, MakeFourCC("H264"), 0},
                      FourCCCase{"IMP2", "mpg2", 12, MakeFourCC("mpg2"), 0},
                      FourCCCase{"mp43", "mp43", 12, MakeFourCC("mp43"), 0},
                      // Motion JPEG: 24 bits, and the size of a 640 × 480 picture at any size.
                      FourCCCase{"MJPG", "MJPG", 24, MakeFourCC("MJPG"), 921600}),
    [](const auto& info) {
        return std::string(info.param.given) + "_" + std::to_string(info.index);
    });

TEST(AviWriterHeader, Rgb565At720x576IsDibWithBitFields) {
    TempDir dir;
    RiffReader r = WriteAvi(dir, *VideoParam("565 ", 720, 576));
    EXPECT_EQ(r.Tag(kFirstStrl + 24), "DIB ");
    EXPECT_EQ(r.U32(kFirstStrl + 80), 56u);  // strf size
    std::vector<uint8_t> want;
    for (uint32_t v : {40u, 720u, 576u}) AppendLe32(want, v);
    AppendLe16(want, 1);
    AppendLe16(want, 16);
    AppendLe32(want, 3);       // BI_BITFIELDS
    AppendLe32(want, 829440);  // 1440-byte rows × 576
    for (int i = 0; i < 4; ++i) AppendLe32(want, 0);
    for (uint32_t mask : {0xF800u, 0x07E0u, 0x001Fu, 0u}) AppendLe32(want, mask);
    EXPECT_TRUE(r.BytesAt(kFirstStrl + 84, want));
    EXPECT_EQ(r.Tag(kFirstStrl + 84 + 56), "indx");
}

TEST(AviWriterHeader, OddWidthRowsArePaddedToFourBytes) {
    TempDir dir;
    RiffReader r = WriteAvi(dir, *VideoParam("565 ", 3, 2));
    EXPECT_EQ(r.U32(kFirstStrl + 84 + 20), 16u);  // 6-byte rows padded to 8, × 2
}

// biSizeImage is the 4-byte-aligned row length times the height, kept to 32 bits, for any
// sizes the host sends, the extremes included (whose product passes even 64 bits: clang's UBSan
// saw that overflow). The expected value is worked out exactly, in 128 bits.
TEST(AviWriterHeader, Rgb565SizeImageAtExtremeSizes) {
    const int32_t sizes[] = {INT32_MIN, INT32_MIN + 1, -641, -1, 0, 1, 3, 65535, INT32_MAX};
    for (int32_t width : sizes) {
        for (int32_t height : sizes) {
            auto file = std::make_shared<MemoryFile>();
            {
                CAviWriter w;
                ASSERT_TRUE(w.CreateMediaFileOnStream(OpenMemoryStream(file), nullptr,
                                                      VideoParam("565 ", width, height).get()));
                w.CloseMediaFile();
            }
            RiffReader r(file->data);
            // Bits per row rounded up to whole 32-bit words, as bytes; floor division, so that a
            // negative width gives the same bits as the two's-complement arithmetic.
            const __int128 bits = __int128{width} * 16 + 31;
            const __int128 words = bits >= 0 ? bits / 32 : -((-bits + 31) / 32);
            const __int128 product = words * 4 * __int128{height};
            const uint32_t expected =
                static_cast<uint32_t>(static_cast<unsigned __int128>(product));
            EXPECT_EQ(r.U32(kFirstStrl + 84 + 20), expected) << width << " x " << height;
            EXPECT_EQ(r.U32(kFirstStrl + 84 + 4), static_cast<uint32_t>(width));
            EXPECT_EQ(r.U32(kFirstStrl + 84 + 8), static_cast<uint32_t>(height));
        }
    }
}

TEST(AviWriterCreate, ReplacesAnExistingFileAndOnlyTheLinkOfASymlink) {
    TempDir dir;
    const std::string path = dir.File("out.avi");
    const std::string target = dir.File("target.bin");
    std::ofstream(target) << "keep me";
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    RiffReader r = WriteAvi(dir, *VideoParam("XVID"));
    EXPECT_EQ(r.Tag(0), "RIFF");
    struct stat info;
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << "the link is replaced by the new file";
    std::ifstream in(target);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "keep me");

    // A regular file at the path is replaced too.
    RiffReader again = WriteAvi(dir, *VideoParam("MJPG"));
    EXPECT_EQ(again.Tag(kFirstStrl + 24), "MJPG");
    EXPECT_EQ(again.Size(), r.Size());
}

TEST(AviWriterCreate, NeverRemovesADirectory) {
    TempDir dir;
    const std::string path = dir.File("out.avi");
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    LogCapture log;
    CAviWriter writer;
    EXPECT_FALSE(writer.CreateMediaFile(Wide(path).c_str(), VideoParam("XVID").get()));
    EXPECT_EQ(log.Lines(), std::vector<std::wstring>{kCreateFailed});
    struct stat info;
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    writer.CloseMediaFile();  // nothing open: nothing happens
}

TEST(AviWriterCreate, NeverRemovesAFifo) {
    TempDir dir;
    const std::string path = dir.File("out.avi");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    LogCapture log;
    {
        CAviWriter writer;
        // "w+b" opens a FIFO read-write without blocking; the header cannot be seeked in it.
        writer.CreateMediaFile(Wide(path).c_str(), VideoParam("XVID").get());
        writer.CloseMediaFile();
    }
    struct stat info;
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    ASSERT_FALSE(log.Lines().empty());
    EXPECT_EQ(log.Lines()[0].rfind(L"Write AVI file[" + Wide(path) + L"] failed with error[", 0),
              0u);
}

TEST(AviWriterCreate, NullPathFailsWithTheCreationLine) {
    LogCapture log;
    CAviWriter writer;
    EXPECT_FALSE(writer.CreateMediaFile(nullptr, VideoParam("XVID").get()));
    EXPECT_EQ(log.Lines(), std::vector<std::wstring>{kCreateFailed});
}

TEST(AviWriterCreate, RefusesAPathLongerThanTheUtf8LimitAndRemovesNothing) {
    // The first 2047 bytes of the long path name an existing file, which must survive.
    TempDir dir;
    std::string victim = dir.Path();
    while (victim.size() + 1 + 200 < 2047) {
        victim += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
    }
    victim += "/" + std::string(2047 - victim.size() - 1, 'v');
    ASSERT_EQ(victim.size(), 2047u);
    std::ofstream(victim) << "precious";
    LogCapture log;
    CAviWriter writer;
    EXPECT_FALSE(writer.CreateMediaFile(Wide(victim + "x").c_str(), VideoParam("XVID").get()));
    EXPECT_EQ(log.Lines(), std::vector<std::wstring>{kCreateFailed});
    std::ifstream in(victim);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "precious");
}

}  // namespace
