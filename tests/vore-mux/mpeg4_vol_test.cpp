// The MPEG-4 Part 2 VOL reader on headers that libavcodec's own encoders write (ffmpeg's MPEG-4
// and Xvid, with and without the tools DivX players leave out, a loaded quantiser matrix in front
// of the quarter-pixel flag), and on bytes that hold no whole header.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "Mpeg4Vol.h"
#include "tests/support/ExternalTools.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

namespace {

// The global header and the first picture of one gray frame from `encoder`.
struct Encoded {
    // Stays false unless a packet came out of the encoder; the vectors are then empty.
    bool ok = false;
    std::vector<uint8_t> header, picture;
};

// Encodes one 64x48 picture. `setup` runs after the common settings and before avcodec_open2, so
// it can override them and set private options, which the open call reads. A failing step leaves
// `ok` false, and the frees below run on that path too.
Encoded EncodeOneFrame(const AVCodec* codec, const std::function<void(AVCodecContext*)>& setup) {
    Encoded out;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    if (c && frame && packet) {
        c->width = 64;
        c->height = 48;
        c->time_base = {1, 25};
        c->framerate = {25, 1};
        c->pix_fmt = AV_PIX_FMT_YUV420P;
        c->bit_rate = 400000;
        // Asks for the headers in extradata instead of in the packet. An encoder may still put
        // them in front of the picture, which is why both are kept.
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        setup(c);
        frame->format = c->pix_fmt;
        frame->width = c->width;
        frame->height = c->height;
        if (avcodec_open2(c, codec, nullptr) == 0 && av_frame_get_buffer(frame, 0) == 0) {
            for (int p = 0; p < 3; ++p) {
                // 128 in all three planes is mid gray. In 4:2:0 the chroma planes have half the
                // height, 24 rows for 48, and linesize may exceed the width, so whole rows are
                // filled.
                std::memset(frame->data[p], 128, size_t(frame->linesize[p]) * (p ? 24 : 48));
            }
            frame->pts = 0;
            // The null frame starts draining. An encoder that holds pictures back would otherwise
            // answer the receive call with EAGAIN.
            if (avcodec_send_frame(c, frame) == 0 && avcodec_send_frame(c, nullptr) == 0 &&
                avcodec_receive_packet(c, packet) == 0) {
                out.picture.assign(packet->data, packet->data + packet->size);
                if (c->extradata) out.header.assign(c->extradata, c->extradata + c->extradata_size);
                out.ok = true;
            }
        }
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&c);
    return out;
}

// As vore-mux reads a source: the global header, else the header in front of the first picture.
Mpeg4VolTools ToolsOf(const Encoded& e) {
    // An empty header goes in with size 0 and must come back as not found, or the picture would
    // not be tried.
    Mpeg4VolTools t = ReadMpeg4Vol(e.header.data(), e.header.size());
    return t.found ? t : ReadMpeg4Vol(e.picture.data(), e.picture.size());
}

void CustomMatrices(AVCodecContext* c) {
    // The context takes ownership: avcodec_free_context releases both matrices with av_freep, so
    // they must come from av_malloc.
    for (uint16_t** m : {&c->intra_matrix, &c->inter_matrix}) {
        *m = static_cast<uint16_t*>(av_malloc(64 * sizeof(uint16_t)));
        // Values run from 16 to 55, for example i = 6 gives 16 + 42 % 40 = 18. None is 0, since a
        // zero ends a matrix early in an MPEG-4 header.
        for (int i = 0; i < 64; ++i) (*m)[i] = uint16_t(16 + (i * 7) % 40);
    }
    // The matrices take effect only with MPEG quantisation, a private option of this encoder.
    av_opt_set_int(c->priv_data, "mpeg_quant", 1, 0);
}

TEST(Mpeg4Vol, ToolsOfTheEncodersHeaders) {
    struct Case {
        const char* what;
        const char* encoder;
        std::function<void(AVCodecContext*)> setup;
        bool quarterSample, sprites;
    };
    // The matrices-only case is the counterpart of the one before it: a reader that loses its
    // place in the matrix bits could report quarter-pixel here, or miss it there.
    const Case cases[] = {
        {"ffmpeg's MPEG-4, plain", "mpeg4", [](AVCodecContext*) {}, false, false},
        {"ffmpeg's MPEG-4, quarter-pixel", "mpeg4",
         [](AVCodecContext* c) { c->flags |= AV_CODEC_FLAG_QPEL; }, true, false},
        {"ffmpeg's MPEG-4, quarter-pixel behind loaded quantiser matrices", "mpeg4",
         [](AVCodecContext* c) {
             c->flags |= AV_CODEC_FLAG_QPEL;
             CustomMatrices(c);
         },
         true, false},
        {"ffmpeg's MPEG-4, loaded quantiser matrices only", "mpeg4", CustomMatrices, false, false},
        {"Xvid, plain", "libxvid", [](AVCodecContext*) {}, false, false},
        {"Xvid, quarter-pixel", "libxvid",
         [](AVCodecContext* c) { c->flags |= AV_CODEC_FLAG_QPEL; }, true, false},
        {"Xvid, global motion compensation", "libxvid",
         [](AVCodecContext* c) { av_opt_set_int(c->priv_data, "gmc", 1, 0); }, false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const AVCodec* codec = avcodec_find_encoder_by_name(k.encoder);
        if (!codec) {
            // A missing encoder fails the test in CI and is a printed skip elsewhere. ADD_FAILURE
            // does not return, so the remaining cases still run.
            if (external_tools::InCi())
                ADD_FAILURE() << "libavcodec has no " << k.encoder << " encoder";
            std::printf("skipped %s: libavcodec has no %s encoder\n", k.what, k.encoder);
            continue;
        }
        const Encoded e = EncodeOneFrame(codec, k.setup);
        ASSERT_TRUE(e.ok) << "the encoder gave no picture";
        const Mpeg4VolTools t = ToolsOf(e);
        EXPECT_TRUE(t.found);
        EXPECT_EQ(t.quarterSample, k.quarterSample);
        EXPECT_EQ(t.sprites, k.sprites);
    }
}

TEST(Mpeg4Vol, NoWholeHeaderIsNotFound) {
    const AVCodec* codec = avcodec_find_encoder_by_name("mpeg4");
    ASSERT_NE(codec, nullptr);
    const Encoded e =
        EncodeOneFrame(codec, [](AVCodecContext* c) { c->flags |= AV_CODEC_FLAG_QPEL; });
    ASSERT_TRUE(e.ok);
    const std::vector<uint8_t>& h = e.header;
    ASSERT_TRUE(ReadMpeg4Vol(h.data(), h.size()).found);
    // Where the VOL starts: every cut before its quarter-pixel flag is no header.
    size_t vol = 0;
    // Searches for 00 00 01 followed by 20 to 2F, the start codes of a VOL. The bound vol + 4 <=
    // size keeps h[vol + 3] inside the header.
    while (vol + 4 <= h.size() &&
           !(h[vol] == 0 && h[vol + 1] == 0 && h[vol + 2] == 1 && (h[vol + 3] & 0xF0) == 0x20))
        ++vol;
    // If nothing was found, vol stops at size - 3 and this fails, so the cuts below are not made
    // at a meaningless place.
    ASSERT_LT(vol + 4, h.size());
    // `cut` is a length, so the longest piece tried holds the start code and up to seven bytes
    // after it.
    for (size_t cut = 0; cut < vol + 12 && cut < h.size(); ++cut) {
        EXPECT_FALSE(ReadMpeg4Vol(h.data(), cut).found) << "cut at byte " << cut;
    }
    // A picture without a header in front, and bytes of no MPEG-4 at all.
    const std::vector<uint8_t> vop = {0, 0, 1, 0xB6, 0x10, 0x20, 0x30};
    // Without a zero byte there can be no start code.
    const std::vector<uint8_t> noise(64, 0xA5);
    EXPECT_FALSE(ReadMpeg4Vol(vop.data(), vop.size()).found);
    EXPECT_FALSE(ReadMpeg4Vol(noise.data(), noise.size()).found);
    EXPECT_FALSE(ReadMpeg4Vol(nullptr, 0).found);
}

}  // namespace
