// The copy path of the video: demuxed packets handed over as they are, with the per-packet work
// a host does, and placed on the constant-rate timeline.
//  - H.264 in "GAVI" as "havc" from an avcC source: handed over length-prefixed (the plug-in's
//    repacker rewrites them), with the parameter sets through the interface; in any other case
//    converted to start codes with h264_mp4toannexb, unless already in that form.
//  - MPEG-4 Part 2 and MPEG-2: the codec configuration (VOL / sequence header), which AVI does
//    not carry in its headers, in front of every key frame that lacks it.
//  - H.264 with B-frames: the clock of the sequence parameter set (VUI timing) set to the file's
//    rate (h264_metadata). Readers that time pictures by decode order give the pictures the
//    decoder still holds at the end the times that clock asks for; a stream clock of 90 kHz
//    put them all on one frame.
//  - RGB 5-6-5: rows turned into a bottom-up DIB, the row order of the "DIB " format written.
//  - The AVI header holds one picture size for the stream, and a player sets its decoder up
//    once, for that size and the first pictures' pixel format. From the first key frame whose
//    parameters (H.264 sequence parameter set, MPEG-2 sequence header, MPEG-4 VOL, as
//    libavcodec's parser reads them) announce another size or pixel format (two recordings
//    joined), the stream is decoded and encoded instead, into the same codec at the header's
//    size, going on from the frame the copy reached (--copy: copied on as it is, noted). The
//    same on a file and on a pipe.
//  - Timing: frame k of an AVI stream plays at k / rate. Packets come in decode order, so each
//    gets the decode time the timeline asks for: the k-th smallest presentation time (a short
//    window of packets is held to find it, which also serves B-frames and sources without decode
//    time stamps). A packet whose time lies frames ahead is preceded by zero-length frames, AVI's
//    "repeat the previous picture", so a variable-rate source keeps its timing.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <vector>

#include "OutputPlan.h"
#include "PacketShaping.h"
#include "Timeline.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
}

class CVideoEncode;

// One frame as handed on: bytes (writable while the call lasts), length, key-frame flag. The
// frames of a stream are numbered by their order: the n-th call is frame n.
using EmitVideoFrame = std::function<void(uint8_t* data, int length, bool keyFrame)>;

class CVideoCopy {
  public:
    explicit CVideoCopy(const CTimeline& timeline) : m_sequencer(timeline), m_timeline(timeline) {}
    CVideoCopy(const CVideoCopy&) = delete;
    CVideoCopy& operator=(const CVideoCopy&) = delete;
    ~CVideoCopy();

    bool Init(const VideoPlan& plan, const AVStream* stream, uint32_t container,
              std::string& error);

    // The parameter sets to hand over before the first frame, when the plug-in's repacker
    // needs them (empty otherwise).
    bool WantsParameterSets() const { return m_sendParameterSets; }
    const H264Config& Config() const { return m_h264; }

    // Takes one demuxed packet; hands on the frames that are due.
    bool Push(const AVPacket* packet, const EmitVideoFrame& emit, std::string& error);
    // Hands on everything held, and repeats of the last picture for the rest of its duration.
    bool Flush(const EmitVideoFrame& emit, std::string& error);

    int64_t RepeatedFrames() const { return m_repeats; }
    std::string ModeText() const;
    // Where and why the copy gave way to an encode (or, under --copy, would have), for -v;
    // empty while the source keeps its picture size and format.
    const std::string& EncodedFromText() const { return m_encodedFrom; }

  private:
    // True when `packet`, a key frame, announces another picture size or pixel format than
    // the stream had; `what` receives them.
    bool Outside(const AVPacket* packet, std::string& what);
    // Hands on what the copy holds and starts the encode that takes over from `packet` on.
    bool TakeOver(const AVPacket* packet, const std::string& what, const EmitVideoFrame& emit,
                  std::string& error);
    enum class Mode { AsIs, LengthPrefixed, AnnexB, PrependConfig, Dib };
    bool StartFilter(std::string& error);
    bool StartRetime(bool lengthPrefixed, std::string& error);
    bool Retime(AVPacket* packet, std::string& error);
    bool Drain(const EmitVideoFrame& emit, std::string& error);
    bool Release(const EmitVideoFrame& emit, std::string& error);
    bool Shape(AVPacket* packet, const EmitVideoFrame& emit, std::string& error);
    void Repeat(int64_t frames, const EmitVideoFrame& emit);

    CFrameSequencer m_sequencer;
    const CTimeline& m_timeline;
    VideoPlan m_plan;
    const AVStream* m_stream = nullptr;
    Mode m_mode = Mode::AsIs;
    H264Config m_h264;
    bool m_sendParameterSets = false;
    bool m_firstPacket = true;
    AVBSFContext* m_filter = nullptr;
    AVBSFContext* m_retime = nullptr;          // h264_metadata, for B-frame H.264
    const AVCodecParameters* m_par = nullptr;  // the stream's, as the retime filter leaves it
    std::string m_retimeText;
    AVPacket* m_filtered = nullptr;
    std::vector<uint8_t> m_config;  // MPEG-4 / MPEG-2 codec configuration
    std::vector<uint8_t> m_buffer;  // frames built by the host
    uint8_t m_none = 0;             // a valid address for zero-length frames
    // Decode-time window
    std::deque<AVPacket*> m_held;
    std::priority_queue<double, std::vector<double>, std::greater<double>> m_times;
    double m_lastTime = 0;
    bool m_haveTime = false;
    double m_end = 0;  // latest presentation end seen
    int64_t m_emitted = 0;
    int64_t m_repeats = 0;
    // The key frames' parameters, read by libavcodec's parser (null: a codec it has none for).
    AVCodecParserContext* m_parser = nullptr;
    AVCodecContext* m_parserContext = nullptr;
    int m_pixelFormat = -1;  // the first key frame's
    uint32_t m_container = 0;
    std::unique_ptr<CVideoEncode> m_encode;
    std::string m_encodedFrom;
};
