// The demuxing stage of vore-mux: a media file opened and probed with libavformat, the choice of
// the one video stream an AVI file can hold and the order of its audio tracks, and a look at the
// first time stamps, from which the constant-rate timeline is set up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

// libav's text for an error code.
std::string AvErrorText(int code);

// An owned packet, freed with av_packet_free.
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// Presentation times (seconds) at the start of the chosen streams, and the input's rate over
// what was read ahead.
struct SourceTimes {
    std::vector<double> video;        // of the first pictures, in file order
    std::vector<int64_t> videoBytes;  // their sizes
    bool haveAudio = false;
    double audioStart = 0;  // the earliest first packet of the audio streams
    // Bits per second of the input over the read-ahead, container and every stream together
    // (what libavformat gives a file of known size as its overall rate; 0: nothing to judge
    // from). Where the read-ahead reached the end of the input (`readAll`) and the container
    // states its duration: the input's size over that duration, as for a file; otherwise the
    // bytes from the first packet read to the last over the time between their starts.
    int64_t readBitRate = 0;
    double readSeconds = 0;  // the time it was judged over
    bool readAll = false;
    // The first video packet's bytes, up to kFirstPictureBytes: where a stream without a global
    // header carries its own.
    std::vector<uint8_t> firstPicture;
};
constexpr size_t kFirstPictureBytes = 64 * 1024;

// How far a source may end before the duration it announces and still count as whole.
constexpr double kShortSourceSeconds = 1.0;
constexpr double kShortSourceShare = 0.01;

// True for "-", the name of standard input on the command line.
bool IsStandardInput(const std::string& path);
// The input as messages name it: "standard input" for "-", else the path given.
std::string InputName(const std::string& path);

class CMediaSource {
  public:
    CMediaSource() = default;
    CMediaSource(const CMediaSource&) = delete;
    CMediaSource& operator=(const CMediaSource&) = delete;
    ~CMediaSource();

    // Opens and probes the file ("-": standard input; "pipe:N": descriptor N). False with a
    // one-line reason.
    bool Open(const std::string& path, std::string& error);

    // The video stream to write: the demuxer's best one that is not a cover picture; -1: none.
    int VideoStream() const;
    // The audio streams in the order a player offers them: the first one flagged as the
    // default, then the others in source order.
    std::vector<int> AudioStreams() const;

    // Reads ahead up to `maxPictures` pictures and a packet of every audio stream (or 10 s) for
    // their time stamps and the input's rate. The packets read are held and come out of
    // ReadPacket first, so this works on pipes as on files.
    SourceTimes ScanTimes(int videoIndex, const std::vector<int>& audioIndices, size_t maxPictures);

    // The next packet of the file, as av_read_frame gives it (0, AVERROR_EOF or an error).
    int ReadPacket(AVPacket* packet);

    // After the last packet was read: where the source's picture and sound end short of the
    // duration its header announces (a file cut off, a download that stopped half way), one
    // line saying so ("the source ends at 2.08 s of the 4.00 s it announces"); empty when it
    // ends where it says, or says nothing. Short means by more than kShortSourceSeconds and by more than
    // kShortSourceShare of the announced duration: less is the usual slack between a header's
    // duration and the last packet's end (a stream that stops a frame or an audio packet early).
    std::string ShortSourceNote() const;

    AVFormatContext* Format() const { return m_format; }
    const std::string& Path() const { return m_path; }

  private:
    // Sets the rate fields of `times` after the read-ahead: `firstPos`, the position of its first
    // packet (-1: unknown); `span`, the seconds between the starts of its picture and sound
    // packets.
    void ReadAheadRate(int64_t firstPos, double span, SourceTimes& times) const;

    AVFormatContext* m_format = nullptr;
    std::string m_path;
    double m_readEnd = -1;          // the latest packet end handed out, source seconds; -1: none
    std::deque<AVPacket*> m_ahead;  // read by ScanTimes, not yet handed out
    int m_aheadEnd = 0;             // what av_read_frame said after them (0: nothing yet)
};
