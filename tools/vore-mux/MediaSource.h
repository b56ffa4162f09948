// The input side of vore-mux: a media file read with libavformat, the choice of the one video
// and one audio stream an AVI file can hold, the mapping of their codecs to the plug-in's
// FourCCs, and the per-packet work a host does before it hands a frame over.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "MuxOptions.h"
#include "PacketShaping.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

enum class VideoKind { None, H264, Mpeg4, MsMpeg4v3, Mjpeg, Mpeg2, Rgb565 };
enum class AudioKind { None, Mp3, Ac3, Pcm, ImaAdpcm };

struct VideoPlan {
    int index = -1;  // source stream index; -1: no video
    VideoKind kind = VideoKind::None;
    uint32_t fourcc = 0;
    const char* codecName = "";
    int width = 0;
    int height = 0;
    AVRational rate{0, 1};  // frames per second
    int32_t bitRate = 0;
};

struct AudioPlan {
    int index = -1;  // source stream index; -1: no audio
    AudioKind kind = AudioKind::None;
    uint32_t fourcc = 0;
    const char* codecName = "";
    int sampleRate = 0;
    int channels = 0;
    int32_t bitRate = 0;
    int bitsPerSample = 0;
    int blockAlign = 0;  // IMA ADPCM block size
    std::string language;
};

// libav's text for an error code.
std::string AvErrorText(int code);

class CMediaSource {
  public:
    CMediaSource() = default;
    CMediaSource(const CMediaSource&) = delete;
    CMediaSource& operator=(const CMediaSource&) = delete;
    ~CMediaSource();

    // Opens and probes the file. False with a one-line reason.
    bool Open(const std::string& path, std::string& error);

    // Picks the streams, the container and the FourCCs from the codecs and the options. False
    // with a one-line reason for a codec that cannot be stored or a FourCC that does not fit it.
    // `notes` collects remarks for -v.
    bool Plan(const MuxOptions& options, VideoPlan& video, AudioPlan& audio, uint32_t& container,
              std::vector<std::string>& notes, std::string& error);

    AVFormatContext* Format() const { return m_format; }

  private:
    AVFormatContext* m_format = nullptr;
};

// One frame as handed to the plug-in: bytes (writable), length, key-frame flag.
using EmitVideoFrame = std::function<void(uint8_t* data, int length, bool keyFrame)>;

// Video packets from the demuxer to the frames the plug-in receives.
//  - H.264 in "GAVI" as "havc" from an avcC source: handed over length-prefixed (the plug-in's
//    repacker rewrites them), with the parameter sets through the interface; in any other case
//    converted to start codes with h264_mp4toannexb, unless already in that form.
//  - MPEG-4 Part 2 and MPEG-2: the codec configuration (VOL / sequence header), which AVI does
//    not carry in its headers, in front of every key frame that lacks it.
//  - RGB 5-6-5: rows turned into a bottom-up DIB, the row order of the "DIB " format written.
//  - A gap in the timestamps (a dropped frame) becomes zero-length frames, AVI's way of saying
//    "repeat the previous picture", so that the frames keep their times.
class CVideoPath {
  public:
    CVideoPath() = default;
    CVideoPath(const CVideoPath&) = delete;
    CVideoPath& operator=(const CVideoPath&) = delete;
    ~CVideoPath();

    bool Init(const VideoPlan& plan, const AVStream* stream, uint32_t container,
              std::string& error);

    // The parameter sets to hand over before the first frame, when the plug-in's repacker
    // needs them (empty otherwise).
    bool WantsParameterSets() const { return m_sendParameterSets; }
    const H264Config& Config() const { return m_h264; }

    // Hands over the frames of one demuxed packet (and the empty frames of a gap before it).
    bool Push(AVPacket* packet, const EmitVideoFrame& emit, std::string& error);
    // Frames still held by the bitstream filter.
    bool Flush(const EmitVideoFrame& emit, std::string& error);

    int64_t GapFrames() const { return m_gapFrames; }
    std::string ModeText() const;

  private:
    enum class Mode { AsIs, LengthPrefixed, AnnexB, PrependConfig, Dib };
    bool StartFilter(std::string& error);
    bool Drain(const EmitVideoFrame& emit, std::string& error);
    void FillGap(const AVPacket* packet, const EmitVideoFrame& emit);

    VideoPlan m_plan;
    const AVStream* m_stream = nullptr;
    Mode m_mode = Mode::AsIs;
    H264Config m_h264;
    bool m_sendParameterSets = false;
    bool m_firstPacket = true;
    AVBSFContext* m_filter = nullptr;
    AVPacket* m_filtered = nullptr;
    std::vector<uint8_t> m_config;  // MPEG-4 / MPEG-2 codec configuration
    std::vector<uint8_t> m_buffer;  // frames built by the host
    uint8_t m_none = 0;             // a valid address for zero-length frames
    // Gap detection
    bool m_timingUsable = true;
    bool m_haveFirstTs = false;
    int64_t m_firstTs = 0;
    int64_t m_lastTs = 0;
    int64_t m_nextIndex = 0;
    int64_t m_gapFrames = 0;
};

// Frame-size array of one audio packet (element 0 the number of frames, then their sizes).
std::vector<int> AudioFrameSizes(const AudioPlan& plan, const uint8_t* data, int size);

// FourCCs vore-mux can hand over, for messages: "havc A264 ... / MP3 AC3 PCM APCM".
std::string SupportedVideoFourCCs();
std::string SupportedAudioFourCCs();
