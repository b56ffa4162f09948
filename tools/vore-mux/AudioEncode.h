// The encode path of the audio: decode (libavcodec) → resample and remix to what the target codec
// and its AVI header take (libswresample) → place on the timeline → encode → packets with their
// frame-size arrays. Placing: the sample that the source plays at time t is written at the
// timeline's position of t, so audio that starts after the first picture gets silence in front,
// audio that starts before it loses its early part, and a gap in the source time stamps becomes
// silence. The encoder's priming (the samples of delay a decoder plays before the first input
// sample; AVI cannot say to skip them) is taken off the front, so that what is heard at the
// AVI's time T is what the source plays at T.
// Every decoded frame is converted from its own sample rate, channel layout and sample format,
// never from the first frame's: a stream may change them on the way (a TV recording whose
// programme follows the adverts in another layout, concatenated files). Where they change, the
// converter is drained of the samples it holds back and set up again for the new format.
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
    // Opens the encoder only, for frames handed in by PushFrame; `sourceLayout` is the layout
    // the output keeps where the encoder takes it.
    bool Open(const AudioPlan& plan, const AVChannelLayout& sourceLayout, std::string& error);
    // The first sample handed on plays at `samples` of the output (0: from the start), for an
    // encode that takes over a track part way.
    void StartAt(int64_t samples) { m_start = samples; }

    bool Push(const AVPacket* packet, const EmitAudioPacket& emit, std::string& error);
    // A decoded frame whose time stamps count in `timeBase` seconds. A frame without a usable
    // rate, channel count or sample format is passed over.
    bool PushFrame(AVFrame* frame, double timeBase, const EmitAudioPacket& emit,
                   std::string& error);
    // Decodes and encodes what is still held; the last frame is filled up with silence.
    bool Flush(const EmitAudioPacket& emit, std::string& error);

    const char* EncoderName() const { return m_encoderName.c_str(); }
    int Priming() const { return m_priming; }
    int64_t SilenceSamples() const { return m_silence; }
    int64_t TrimmedSamples() const { return m_trimmed; }
    // The times the source's format changed, and the first changes as text for -v
    // ("48000 Hz stereo fltp to 22050 Hz mono fltp at 0.107 s", in output time).
    int64_t FormatChanges() const { return m_changes; }
    const std::vector<std::string>& ChangeTexts() const { return m_changeTexts; }
    // Empty packets passed over, as players pass them.
    int64_t EmptyPackets() const { return m_decoder.EmptyPackets(); }

  private:
    bool Place(AVFrame* frame, double timeBase, const EmitAudioPacket& emit, std::string& error);
    // Sets the converter up for `frame`'s format, draining the one of another format first.
    bool Reconfigure(const AVFrame* frame, double timeBase, std::string& error);
    // Moves what the converter holds back into the FIFO.
    bool Drain(std::string& error);
    bool WriteSilence(int64_t samples, std::string& error);
    bool Encode(bool last, const EmitAudioPacket& emit, std::string& error);
    bool Receive(const EmitAudioPacket& emit, std::string& error);

    const CTimeline& m_timeline;
    AudioPlan m_plan;
    CDecoder m_decoder;
    AVCodecContext* m_enc = nullptr;
    SwrContext* m_swr = nullptr;
    // The format the converter takes: the last frame's.
    int m_inRate = 0;
    AVChannelLayout m_inLayout{};
    int m_inFormat = -1;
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
    int64_t m_start = 0;                     // output position of the first sample handed on
    int64_t m_expectedPts = AV_NOPTS_VALUE;  // the end of the last packet, by its own stamps
    bool m_followOn = false;                 // the packet being decoded is stamped with that end
    int64_t m_overlap = 0;  // samples of the source still to leave out (an overlap)
    int64_t m_changes = 0;
    std::vector<std::string> m_changeTexts;
};
