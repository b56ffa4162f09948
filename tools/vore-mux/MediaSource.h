// The demuxing stage of vore-mux: a media file opened and probed with libavformat, the choice of
// the one video and one audio stream an AVI file can hold, and a look at the first time stamps,
// from which the constant-rate timeline is set up.
#pragma once

#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

// libav's text for an error code.
std::string AvErrorText(int code);

// Presentation times (seconds) at the start of the two chosen streams.
struct SourceTimes {
    std::vector<double> video;  // of the first pictures, in file order
    bool haveAudio = false;
    double audioStart = 0;  // of the first audio packet
};

class CMediaSource {
  public:
    CMediaSource() = default;
    CMediaSource(const CMediaSource&) = delete;
    CMediaSource& operator=(const CMediaSource&) = delete;
    ~CMediaSource();

    // Opens and probes the file. False with a one-line reason.
    bool Open(const std::string& path, std::string& error);

    // The video stream to write: the demuxer's best one that is not a cover picture; -1: none.
    int VideoStream() const;
    // The best audio stream; -1: none.
    int AudioStream() const;

    // Reads the time stamps of the first packets (up to `maxPictures` pictures or 20 s) through
    // a second reader of the same file, leaving this one at the start.
    SourceTimes ScanTimes(int videoIndex, int audioIndex, size_t maxPictures) const;

    AVFormatContext* Format() const { return m_format; }
    const std::string& Path() const { return m_path; }

  private:
    AVFormatContext* m_format = nullptr;
    std::string m_path;
};
