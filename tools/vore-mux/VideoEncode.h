// The encode path of the video: decode (libavcodec) → scale and convert (libswscale) to the
// written size and the encoder's pixel format → place on the constant-rate timeline → encode →
// frames as the plug-in takes them.
//  - Each decoded picture gets the frame its presentation time asks for (CFrameSequencer); the
//    frames skipped before it show the previous picture encoded again (the first picture fills
//    the frames before it), so a variable-rate source keeps its timing and every frame is a
//    coded picture. An empty chunk is AVI's only repeat for a copy, but readers that time
//    chunks (ffmpeg guesses the rate from the pictures it sees, and a re-encode through it drops
//    the pictures it then cannot time) and the "havc" repacker take none; the encoder codes an
//    unchanged picture in a few bytes.
//  - Written at a rate below the source's (a DivX player's limit), each frame gets the picture
//    nearest its time (CFrameDecimator) and the others are left out.
//  - A source shown turned (a phone's portrait video) is turned upright: AVI has no display
//    matrix.
//  - No B-frames for any codec: frames leave the encoder in the order they play, which is what
//    AVI, without time stamps, stores and what every AVI player times right.
//  - H.264 as "havc" in "GAVI": the parameter sets come from the encoder's global header and go
//    through the interface, the frames are handed over length-prefixed; elsewhere frames are in
//    start-code form with the parameter sets in front of each key frame.
#pragma once

#include <algorithm>

#include <cstdint>
#include <string>
#include <vector>

#include "Decoder.h"
#include "OutputPlan.h"
#include "PacketShaping.h"
#include "Timeline.h"
#include "VideoCopy.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

// Which lines of an interlaced picture the scaler reads: both fields, or one field alone.
enum class FieldRead { Both, Top, Bottom };

// Pictures scaled (libswscale, bicubic) to the written size and the encoder's pixel format, and
// turned upright.
class CPictureScaler {
  public:
    CPictureScaler() = default;
    CPictureScaler(const CPictureScaler&) = delete;
    CPictureScaler& operator=(const CPictureScaler&) = delete;
    ~CPictureScaler();

    // The size and format written, the clockwise turn (0, 90, 180, 270) and the lines read of
    // each picture (one field: every second line, scaled to the whole height). False with a
    // one-line reason.
    bool Init(int width, int height, AVPixelFormat format, int rotation, FieldRead field,
              std::string& error);
    // Gives `frame` (allocated, without buffers) buffers of the written size and format.
    bool Allocate(AVFrame* frame, std::string& error) const;
    // `picture` scaled and turned into `out` (writable, of the written size and format).
    bool Scale(const AVFrame* picture, AVFrame* out, std::string& error);
    // Threads of its own that scale the bands of each picture side by side (1: none); the
    // pictures come out the same for any number.
    void SetThreads(int threads) { m_threads = std::max(1, threads); }
    int Width() const { return m_width; }
    int Height() const { return m_height; }
    AVPixelFormat Format() const { return m_format; }
    int Rotation() const { return m_rotation; }
    FieldRead Field() const { return m_field; }

  private:
    int m_width = 0;
    int m_height = 0;
    AVPixelFormat m_format = AV_PIX_FMT_NONE;
    int m_rotation = 0;
    FieldRead m_field = FieldRead::Both;
    int m_threads = 1;
    SwsContext* m_sws = nullptr;
    int m_sourceWidth = 0;  // what m_sws was set up for
    int m_sourceHeight = 0;
    int m_sourceFormat = AV_PIX_FMT_NONE;
    AVFrame* m_source = nullptr;   // the picture, or the field, as the scaler reads it
    AVFrame* m_upright = nullptr;  // scaled, before it is turned (sources shown turned)
};

class CVideoEncode {
  public:
    explicit CVideoEncode(const CTimeline& timeline)
        : m_timeline(timeline), m_sequencer(timeline), m_decimator(timeline) {}
    CVideoEncode(const CVideoEncode&) = delete;
    CVideoEncode& operator=(const CVideoEncode&) = delete;
    ~CVideoEncode();

    // Opens the decoder of `stream` and the encoder the plan asks for. False with a one-line
    // reason (a missing encoder names the Debian package that has it).
    bool Init(const VideoPlan& plan, const AVStream* stream, uint32_t container,
              std::string& error);
    // The encoder alone, for pictures placed with PlaceScaled (a piece of the encode).
    bool InitEncoder(const VideoPlan& plan, const AVStream* stream, uint32_t container,
                     std::string& error);
    const CPictureScaler& Scaler() const { return m_scaler; }
    // Before Init, for an encode that takes over a copied stream: its first picture goes on
    // frame `frame`, and its frames keep the form the copy gave the plug-in (length-prefixed
    // or start codes), each key frame with its own parameter sets, the interface's being the
    // copied part's.
    void ContinueAt(int64_t frame, bool lengthPrefixed);

    bool WantsParameterSets() const { return m_sendParameterSets; }
    const H264Config& Config() const { return m_h264; }

    bool Push(const AVPacket* packet, const EmitVideoFrame& emit, std::string& error);
    // Drains decoder and encoder; repeats of the last picture for the rest of its duration.
    bool Flush(const EmitVideoFrame& emit, std::string& error);

    // A picture already scaled (CPictureScaler) encoded on frame `frame`, counted from the first
    // frame this encoder writes; the frames since the picture before show that one again.
    bool PlaceScaled(AVFrame* scaled, int64_t frame, const EmitVideoFrame& emit,
                     std::string& error);
    // Repeats of the last picture up to frame `end`, and the encoder drained.
    bool FinishAt(int64_t end, const EmitVideoFrame& emit, std::string& error);

    std::string ModeText() const { return m_modeText; }
    // The libavcodec encoder opened ("mpeg4", "libxvid", ...).
    const std::string& EncoderName() const { return m_encoderName; }
    // Pictures left out for a rate below the source's.
    int64_t DroppedPictures() const { return m_decimator.Dropped(); }
    // Empty packets passed over, as players pass them.
    int64_t EmptyPackets() const { return m_decoder.EmptyPackets(); }

  private:
    // One decoded picture: placed on the timeline (or held, when pictures are left out).
    bool Picture(AVFrame* picture, const EmitVideoFrame& emit, std::string& error);
    // A picture on frame `frame`: scaled (and turned), encoded.
    bool Place(AVFrame* picture, int64_t frame, const EmitVideoFrame& emit, std::string& error);
    // m_scaled, just placed, encoded on frame `frame`.
    bool EncodePlaced(int64_t frame, const EmitVideoFrame& emit, std::string& error);
    bool Encode(AVFrame* frame, const EmitVideoFrame& emit, std::string& error);
    bool Hand(AVPacket* packet, const EmitVideoFrame& emit, std::string& error);
    // The picture last placed (in m_scaled) encoded again on every frame before `until`.
    bool EncodeRepeats(int64_t until, const EmitVideoFrame& emit, std::string& error);

    const CTimeline& m_timeline;
    CFrameSequencer m_sequencer;
    CFrameDecimator m_decimator;
    AVFrame* m_held = nullptr;  // the picture the decimator holds
    VideoPlan m_plan;
    CDecoder m_decoder;
    AVCodecContext* m_enc = nullptr;
    CPictureScaler m_scaler;
    AVFrame* m_scaled = nullptr;
    AVPacket* m_packet = nullptr;
    std::string m_encoderName;
    std::string m_modeText;
    H264Config m_h264;
    bool m_sendParameterSets = false;
    bool m_lengthPrefixed = false;
    bool m_interlaced = false;            // coded interlaced, in the field order of the plan
    bool m_takesOver = false;             // ContinueAt was called
    bool m_inBandLengthPrefixed = false;  // length-prefixed, parameter sets in the frames
    bool m_firstPacket = true;
    bool m_dib = false;
    bool m_placed = false;  // a picture is in m_scaled
    int64_t m_nextPts = 0;
    std::vector<uint8_t> m_buffer;
    double m_end = 0;
};
