// The text subtitle tracks of the source, written beside the AVI as SubRip files, since AVI has
// no subtitle stream that players read and stand-alone players show a .srt of the film's name:
// the default track (else the first) as NAME.srt, every other one as NAME.LANG.srt, where NAME is
// the output path without its extension. Every text format libavcodec decodes (SubRip, ASS/SSA,
// WebVTT, MP4 timed text, ...; closed captions aside) comes out as plain SRT in UTF-8: its cues on
// the file's own clock (source time minus the timeline's origin, as for audio), styling and
// positioning dropped.
// Bitmap subtitles (PGS, DVD, DVB) are left out: a text file cannot hold pictures.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

// A cue as the source times it: seconds; end < start when the source gives no duration.
struct SourceCue {
    double start = 0;
    double end = -1;
    std::string text;  // plain UTF-8, lines separated by '\n'
};

// A cue on the file's clock, in whole milliseconds.
struct SubtitleCue {
    int64_t start = 0;
    int64_t end = 0;
    std::string text;
};

// A cue without a duration lasts until the next one starts, at most this long (ms).
constexpr int64_t kOpenCueMilliseconds = 5000;

// The Text field of an ASS dialogue event as libavcodec's decoders give it
// ("ReadOrder,Layer,Style,Name,MarginL,MarginR,MarginV,Effect,Text") made plain: override blocks
// ({\i1}, {\pos(..)}, comments) and vector drawings ({\p1}...{\p0}) removed, \N a line break,
// \n and \h spaces, \{ \} the braces; lines trimmed, empty lines dropped.
std::string PlainTextOfAssEvent(const std::string& event);

// `text` as UTF-8: kept when it is valid UTF-8, otherwise read as Windows-1252 (what subtitle
// files that are not UTF-8 mostly are) and converted.
std::string Utf8FromSubtitleText(const std::string& text);

// Cue times closer than this (ms) where cues overlap are taken for loose timing.
constexpr int64_t kTimingSlackMilliseconds = 250;

// The cues of a track on the file's clock: shifted by -origin and rounded to the millisecond,
// open ends closed (kOpenCueMilliseconds), those that end by 0 dropped and those that straddle 0
// clipped, in order of time. Cues that overlap are merged, since SRT players show one cue at a
// time: each stretch of time gets one cue with the lines of every cue then on screen, in the
// order they started (a line repeated by several cues once). An overlap within the slack ends
// the earlier cue where the later starts; overlapping cues whose starts or ends lie within the
// slack get the same start or end.
std::vector<SubtitleCue> CuesOnFileClock(const std::vector<SourceCue>& cues, double origin);

// "01:02:03,045" for 3723045 ms.
std::string SrtTime(int64_t milliseconds);

// The SubRip file of `cues`: numbered from 1, "HH:MM:SS,mmm --> HH:MM:SS,mmm", the text lines,
// a blank line; CRLF line ends as SubRip wrote them (every player reads those), no BOM.
std::string SrtFile(const std::vector<SubtitleCue>& cues);

// NAME: `output` without the extension of its last component ("film.divx" -> "film").
std::string SubtitleBaseName(const std::string& output);

// One text subtitle track to write.
struct SubtitlePlan {
    int index = -1;         // source stream index
    std::string path;       // NAME.srt or NAME.LANG.srt
    std::string codecName;  // the source's codec
    std::string language;   // as the source names it; empty: none
    bool isDefault = false;
};

// Which subtitle tracks of `format` go to which file beside `output`. The default text track
// (the first one flagged default, else the first) gets NAME.srt; every other NAME.LANG.srt with
// its language, where the language is missing NAME.N.srt and where another of these tracks has
// it already NAME.LANG.N.srt (N: the track's place among the text subtitle tracks, from 1).
// Tracks left out (bitmaps, formats without a decoder) get a line in `notes`.
std::vector<SubtitlePlan> PlanSubtitles(const AVFormatContext* format, const std::string& output,
                                        std::vector<std::string>& notes);

// One track's cues, decoded from its packets with libavcodec.
class CSubtitleTrack {
  public:
    CSubtitleTrack() = default;
    CSubtitleTrack(const CSubtitleTrack&) = delete;
    CSubtitleTrack& operator=(const CSubtitleTrack&) = delete;
    ~CSubtitleTrack();

    // Opens the decoder for a stream of these parameters and time base. False with a reason.
    bool Init(const AVCodecParameters* parameters, AVRational timeBase, std::string& error);
    // Decodes one packet of the stream; a packet the decoder refuses or without a time is passed
    // over (counted in Refused()).
    void Push(AVPacket* packet);
    const std::vector<SourceCue>& Cues() const { return m_cues; }
    int64_t Refused() const { return m_refused; }

  private:
    AVCodecContext* m_decoder = nullptr;
    AVRational m_timeBase{1, 1000};
    bool m_textIsBinary = false;  // MP4 timed text: a length and style boxes around the text
    std::vector<SourceCue> m_cues;
    int64_t m_refused = 0;
};

// What one written file holds, for the summary.
struct SubtitleFileResult {
    std::string path;
    size_t cues = 0;
};

// Every planned track: fed from the one demuxer, written when the source is done.
class CSubtitles {
  public:
    // Opens a decoder for each plan. False with a one-line reason.
    bool Init(const AVFormatContext* format, const std::vector<SubtitlePlan>& plans,
              std::string& error);
    bool Empty() const { return m_tracks.empty(); }
    // Takes a packet of the source; packets of other streams are passed over.
    void Push(AVPacket* packet);
    // Writes each track's file, replacing what is there, its cues on the clock that starts at
    // `origin` (source seconds). False with a one-line reason at the first file that fails.
    bool Write(double origin, std::vector<SubtitleFileResult>& written, std::string& error) const;

  private:
    struct Track {
        SubtitlePlan plan;
        std::unique_ptr<CSubtitleTrack> decoder;
    };
    std::vector<Track> m_tracks;
};
