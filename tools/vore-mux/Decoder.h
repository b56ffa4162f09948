// The decode stage: the packets of one source stream to frames (libavcodec), their time stamps
// in the stream's time base. Video decodes on all cores.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

class CDecoder {
  public:
    CDecoder() = default;
    CDecoder(const CDecoder&) = delete;
    CDecoder& operator=(const CDecoder&) = delete;
    ~CDecoder();

    // Opens the decoder of `stream`, video on `threads` threads (0: as many as the cores). False
    // with a one-line reason.
    bool Open(const AVStream* stream, std::string& error, int threads = 0);

    // Sends `packet` (nullptr: the end of the stream) and hands each frame that comes out to
    // `use`, which keeps nothing of it past the call. A packet the decoder refuses is passed over:
    // the frames around it keep their times; so is an empty one (some recorders write empty
    // samples), which libavcodec would take for the end of the stream. False with the reason
    // when decoding or `use` fails.
    bool Decode(const AVPacket* packet, const std::function<bool(AVFrame*)>& use,
                std::string& error);

    // Seconds per unit of the frames' time stamps.
    double TimeBase() const { return m_context ? av_q2d(m_context->pkt_timebase) : 0; }
    // Empty packets passed over.
    int64_t EmptyPackets() const { return m_emptyPackets; }

  private:
    AVCodecContext* m_context = nullptr;
    AVFrame* m_frame = nullptr;
    int64_t m_emptyPackets = 0;
};
