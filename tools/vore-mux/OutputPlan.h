// What vore-mux writes: the container, and for each stream whether it is copied or decoded and
// encoded, into which codec (the FourCC handed to the plug-in) and with which settings. Copy
// what the container takes; encode the rest, to the container's codecs by default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "MediaSource.h"
#include "MuxOptions.h"

// The defaults of encoded streams, stated once for the plan and the usage text.
constexpr int kDefaultCrf = 21;  // H.264 constant quality
// Other video: bits per pixel and frame at the written size and rate, within these bit rates.
constexpr double kDefaultBitsPerPixel = 0.2;
constexpr int64_t kMinDefaultBitRate = 400000;
constexpr int64_t kMaxDefaultBitRate = 8000000;
// Audio by channels: MP3 mono, stereo; AC-3 mono, stereo, 3-4 channels, 5-6 channels.
constexpr int64_t kMp3MonoBitRate = 128000;
constexpr int64_t kMp3StereoBitRate = 192000;
constexpr int64_t kAc3MonoBitRate = 96000;
constexpr int64_t kAc3StereoBitRate = 192000;
constexpr int64_t kAc3QuadBitRate = 320000;
constexpr int64_t kAc3SurroundBitRate = 384000;

enum class VideoKind { None, H264, Mpeg4, MsMpeg4v3, Mjpeg, Mpeg2, Rgb565 };
enum class AudioKind { None, Mp3, Ac3, Pcm, ImaAdpcm };

struct VideoPlan {
    int index = -1;  // source stream index; -1: no video
    bool encode = false;
    VideoKind kind = VideoKind::None;  // the codec written
    uint32_t fourcc = 0;
    const char* codecName = "";  // the source's codec
    int width = 0;               // written picture size
    int height = 0;
    AVRational rate{0, 1};  // the constant rate of the timeline
    // The rate is below the source's (a DivX player's limit): each frame shows the picture
    // nearest its time and the others are left out (encode only).
    bool dropPictures = false;
    int32_t bitRate = 0;  // for the stream header: nominal, or the encoder's target
    int32_t maxBitRate = 0;
    // Encoder settings (for a copy: of the encode that takes over where the source changes its
    // picture size): a bit rate, else a quality (CRF for H.264, a quantiser
    // otherwise); a cap and a buffer for the rate control (0: none).
    int64_t targetBitRate = 0;
    int crf = 0;
    int64_t capBitRate = 0;
    int64_t capBuffer = 0;
    // The rate control's buffer level (bits) at the first picture; 0: the encoder's default.
    int64_t startBuffer = 0;
    bool hardwarePlayer = false;  // within the DivX Home Theater profile
    int rotation = 0;             // clockwise degrees the pictures are turned by when encoded
    // Of an interlaced source (encode only): the field shown first (AV_FIELD_TT or AV_FIELD_BB;
    // progressive for a progressive source). Encoded interlaced in that order, or, where
    // `firstField`, each picture made from that field alone (scaled, turned, or a codec coded
    // progressive only), so that the two fields, half a frame apart, do not blend.
    AVFieldOrder fields = AV_FIELD_PROGRESSIVE;
    bool firstField = false;
    // Encoded in pieces on the worker threads (CPieceEncode), each piece's encoder on one
    // thread; otherwise by one encoder, on the threads of its own.
    bool pieces = false;
    // --copy: a copy whose source changes its picture size part way goes on as it is (noted)
    // instead of being encoded from there.
    bool copyOnly = false;
};

struct AudioPlan {
    int index = -1;  // source stream index
    bool encode = false;
    AudioKind kind = AudioKind::None;
    uint32_t fourcc = 0;
    const char* codecName = "";
    int sampleRate = 0;  // written
    int channels = 0;
    int32_t bitRate = 0;
    int bitsPerSample = 0;
    int blockAlign = 0;  // IMA ADPCM block size
    std::string language;
    // --copy: a copy whose source leaves the header's format part way goes on as it is (noted)
    // instead of being encoded from there.
    bool copyOnly = false;
};

// The most audio streams the plug-in writes into one file.
constexpr size_t kMaxAudioTracks = 8;

// Everything decided before the file is created.
struct OutputPlan {
    uint32_t container = 0;
    HostInterface hostInterface = HostInterface::Single;  // the plug-in interface to drive
    VideoPlan video;
    std::vector<AudioPlan> audio;  // the audio streams in the order written; empty: none
    double origin = 0;             // source time of frame 0
    // Seconds the audio is placed behind its time stamps: half the reordering lag of copied
    // B-frame video (ReorderBalanceRule), 0 otherwise.
    double audioDelay = 0;
};

// Plans the output from the probed source and the options. False with a one-line reason for a
// stream that cannot be written (with --copy: any stream that would need encoding) or an option
// that does not fit. `notes` collects remarks for -v.
// `output`: the path written, whose extension may name the container.
bool PlanOutput(CMediaSource& source, const MuxOptions& options, const std::string& output,
                OutputPlan& plan, std::vector<std::string>& notes, std::string& error);

// The audio tracks to write, in order, from the source's audio streams in the order a player
// offers them (CMediaSource::AudioStreams): those --audio-track names, else every one up to
// the most a file holds (a note names the others); and the interface to drive, `ifc`: the one
// asked for, else the multi-stream interface for more than one track. The single-stream
// interface takes the first track (a note says so) and refuses several named ones. False with
// a one-line reason.
bool ChooseAudioTracks(const std::vector<int>& source, const MuxOptions& options,
                       std::vector<int>& tracks, HostInterface& ifc,
                       std::vector<std::string>& notes, std::string& error);

// FourCCs vore-mux can hand over, for messages: "havc A264 ... / MP3 AC3 PCM APCM".
std::string SupportedVideoFourCCs();
std::string SupportedAudioFourCCs();
// The video FourCCs by codec, for the usage text: "havc A264 ... (H.264), Xvid ... (MPEG-4 Part 2),
// ...".
std::string VideoFourCCsByCodec();

// "MP3 " -> "MP3".
std::string TrimmedFourCC(uint32_t fourcc);
