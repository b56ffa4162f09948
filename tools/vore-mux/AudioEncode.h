// The encode path of the audio: decode (libavcodec) → resample and remix to what the target codec
// and its AVI header take (libswresample) → place on the timeline → encode → packets with their
// frame-size arrays. Placing: the sample that the source plays at time t is written at the
// timeline's position of t, so audio that starts after the first picture gets silence in front,
// audio that starts before it loses its early part, and a gap in the source time stamps becomes
// silence. The encoder's priming (the samples of delay a decoder plays before the first input
// sample; AVI cannot say to skip them) is taken off the front, so that what is heard at the
// AVI's time T is what the source plays at T.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Decoder.h"
#include "OutputPlan.h"
#include "Timeline.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
}

// One audio packet as handed on: bytes (writable while the call lasts), length, its frame-size
// array (element 0 the count N, then N sizes), and the number of samples it plays.
using EmitAudioPacket =
    std::function<void(uint8_t* data, int length, std::vector<int>& frameSizes, int64_t samples)>;

// The libavcodec encoder for an audio kind (nullptr when this libavcodec lacks it); `name`
// receives the encoder's name, `package` the Debian package that has it.
const AVCodec* FindAudioEncoder(const AudioPlan& plan, std::string& name, std::string& package);

class CAudioEncode {
  public:
    explicit CAudioEncode(const CTimeline& timeline) : m_timeline(timeline) {}
    CAudioEncode(const CAudioEncode&) = delete;
    CAudioEncode& operator=(const CAudioEncode&) = delete;
    ~CAudioEncode();

    // Opens the decoder of `stream` and the encoder `plan` asks for. False with a one-line
    // reason.
    bool Init(const AudioPlan& plan, const AVStream* stream, std::string& error);

    bool Push(const AVPacket* packet, const EmitAudioPacket& emit, std::string& error);
    // Decodes and encodes what is still held; the last frame is filled up with silence.
    bool Flush(const EmitAudioPacket& emit, std::string& error);

    const char* EncoderName() const { return m_encoderName.c_str(); }
    int Priming() const { return m_priming; }
    int64_t SilenceSamples() const { return m_silence; }
    int64_t TrimmedSamples() const { return m_trimmed; }

  private:
    bool Place(AVFrame* frame, const EmitAudioPacket& emit, std::string& error);
    bool WriteSilence(int64_t samples, std::string& error);
    bool Encode(bool last, const EmitAudioPacket& emit, std::string& error);
    bool Receive(const EmitAudioPacket& emit, std::string& error);

    const CTimeline& m_timeline;
    AudioPlan m_plan;
    CDecoder m_decoder;
    AVCodecContext* m_enc = nullptr;
    SwrContext* m_swr = nullptr;
    AVAudioFifo* m_fifo = nullptr;
    AVFrame* m_input = nullptr;  // one encoder frame
    AVPacket* m_packet = nullptr;
    std::vector<uint8_t*> m_convPlanes;  // resampler output
    int m_convCapacity = 0;
    std::string m_encoderName;
    int m_frameSize = 0;
    int m_priming = 0;
    int64_t m_position = 0;  // samples put in the FIFO, silence included
    int64_t m_encoded = 0;   // samples sent to the encoder
    bool m_placed = false;   // the first decoded frame has been placed
    int64_t m_silence = 0;
    int64_t m_trimmed = 0;
};
