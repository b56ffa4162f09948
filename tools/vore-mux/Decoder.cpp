/*
 * Feeds packets of one stream to libavcodec and passes each decoded frame to a callback. Open must
 * succeed before frames can come out; until a context exists, Decode accepts packets and does
 * nothing. A single frame object is reused for all output, so the callback sees it only during its
 * call.
 */
#include "Decoder.h"

#include "MediaSource.h"

CDecoder::~CDecoder() {
    avcodec_free_context(&m_context);
    av_frame_free(&m_frame);
}

bool CDecoder::Open(const AVStream* stream, std::string& error, int threads) {
    const AVCodecParameters* par = stream->codecpar;
    const bool video = par->codec_type == AVMEDIA_TYPE_VIDEO;
    const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
    if (!decoder) {
        error = std::string("this libavcodec has no decoder for ") +
                avcodec_get_name(par->codec_id) + (video ? " video" : " audio");
        return false;
    }
    m_context = avcodec_alloc_context3(decoder);
    m_frame = av_frame_alloc();
    if (!m_context || !m_frame) return error = "out of memory", false;
    // A failure here skips avcodec_open2 and is reported through the same message below.
    int rc = avcodec_parameters_to_context(m_context, par);
    m_context->pkt_timebase = stream->time_base;
    if (video) {
        m_context->thread_count = threads;
        m_context->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    }
    if (rc >= 0) rc = avcodec_open2(m_context, decoder, nullptr);
    if (rc < 0) {
        error = std::string("cannot open the ") + decoder->name + " decoder: " + AvErrorText(rc);
        return false;
    }
    return true;
}

bool CDecoder::Decode(const AVPacket* packet, const std::function<bool(AVFrame*)>& use,
                      std::string& error) {
    if (!m_context) return true;  // never opened: frames come another way, none held here
    // A null packet must get past this test: it makes the decoder give up the frames it still
    // holds.
    if (packet && packet->size <= 0) {
        ++m_emptyPackets;
        return true;
    }
    // A second null packet gives AVERROR_EOF here, and the loop below then ends with true.
    int rc = avcodec_send_packet(m_context, packet);
    if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_INVALIDDATA && rc != AVERROR_EOF) {
        error = std::string(m_context->codec->name) + " decoder: " + AvErrorText(rc);
        return false;
    }
    // One packet may yield no frame or several, so frames are taken until the decoder wants input
    // or is drained.
    for (;;) {
        rc = avcodec_receive_frame(m_context, m_frame);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc == AVERROR_INVALIDDATA) continue;
        if (rc < 0) {
            error = std::string(m_context->codec->name) + " decoder: " + AvErrorText(rc);
            return false;
        }
        const bool ok = use(m_frame);
        av_frame_unref(m_frame);
        if (!ok) return false;
    }
}
