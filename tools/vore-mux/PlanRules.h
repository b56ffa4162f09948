// The rules the output plan applies to the video, one function each, in the order PlanOutput
// applies them: the container, the codec the container takes, the DivX Home Theater profile
// (size, rate and bit rate; coding tools; the player's buffer), the turn a phone's video is shown
// at, B-frames, and for encoded video its rate, size and encoder settings. Each takes plain
// values (what the plan knows of the source, the options, what the rules before it decided) and
// adds the -v notes of its own decision, so that each is tested on its own. A new rule is a new
// function here, called in its place by PlanOutput.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Mpeg4Vol.h"
#include "MuxOptions.h"
#include "OutputPlan.h"

extern "C" {
#include <libavutil/rational.h>
}

// What the plan knows of the source video when it decides.
struct SourceVideo {
    VideoKind kind = VideoKind::None;  // its codec among those vore-mux copies; None: another
    int width = 0;                     // stored picture size
    int height = 0;
    AVRational sampleAspect{1, 1};               // of the stored pixels
    AVRational rate{0, 1};                       // the timeline's
    int64_t bitRate = 0;                         // 0: unknown
    int reorder = 0;                             // pictures of B-frame reordering (0: none)
    bool gaps = false;                           // at `rate` the timeline needs repeated frames
    int rotation = 0;                            // clockwise degrees it is shown turned by
    AVFieldOrder fieldOrder = AV_FIELD_UNKNOWN;  // as its codec parameters give it
    Mpeg4VolTools vol;                           // MPEG-4 Part 2: the tools its VOL header turns on
    std::vector<int64_t> pictureBytes;           // of the pictures read ahead, in decode order
};

// The container the output's name asks for: ".divx" (in any case) names a file for DivX players,
// so "DIVX" where --container names none (`asked`, 0: none); --container wins, with a note
// where it names another. An extension of another format (".mkv", ".mp4" ...) gets a note that
// the file is an AVI all the same. Returns the container asked for (0: none, ContainerRule
// chooses).
uint32_t ExtensionRule(const std::string& output, uint32_t asked, std::vector<std::string>& notes);

// The container when --container does not name one (`asked`, 0: none): H.264 goes to "GAVI" (the
// one that repacks "havc"), and so does video that is encoded anyway; other video the AVI
// container takes as it is goes to "AVI ". Without video, "GAVI" when every track is AC-3 to be
// copied (the single-stream catalogue lists AC-3 for "GAVI" only), else "AVI ". `videoKind`: the
// codec asked for, else the source's (None: one vore-mux cannot copy, so encoded to H.264).
uint32_t ContainerRule(uint32_t asked, bool haveVideo, VideoKind videoKind, bool everyTrackAc3);

// Whether the codec alone asks for an encode: vore-mux cannot copy the source's codec, --vcodec
// names another (`wanted`, None: not given), or, with none asked for, the container does not take
// it ("GAVI": H.264 only, "DIVX": MPEG-4 Part 2 only).
bool CodecRuleEncodes(VideoKind source, VideoKind wanted, uint32_t container);

// The DivX profile's size, rate and bit rate: true where a copy into "DIVX" would lie outside
// them (an unknown bit rate is not within the peak). Other containers: false. `sameCodec`: the
// codec rule would keep the source's codec.
bool DivxLimitsRuleEncodes(const SourceVideo& src, const MuxOptions& o, uint32_t container,
                           bool sameCodec, std::vector<std::string>& notes);

// MPEG-4 copied into "DIVX" (`mpeg4IntoDivx`): true where its VOL header turns on tools DivX
// players do not decode (quarter-pixel motion, global motion compensation) or none was read.
bool DivxToolsRuleEncodes(const SourceVideo& src, const MuxOptions& o, bool mpeg4IntoDivx,
                          std::vector<std::string>& notes);

// MPEG-4 copied into "DIVX" within the size and rate (`limitsHold`): true where the pictures read
// ahead overrun the player's 384 KiB buffer filled at the peak rate (the average alone may hide
// such peaks).
bool DivxBufferRuleEncodes(const SourceVideo& src, const MuxOptions& o, bool mpeg4IntoDivx,
                           bool limitsHold, std::vector<std::string>& notes);

// A source shown turned, which AVI cannot say, is encoded upright unless --copy; `encode`: the
// rules before decided to encode. Returns the decision.
bool RotationRule(const SourceVideo& src, const MuxOptions& o, bool encode,
                  std::vector<std::string>& notes);

// B-frames: the file plays picture k at its place in display order, but readers that stamp
// pictures by their decode position (ffmpeg, and the players built on it) show each one as many
// frames late as the stream reorders, and a repeat (an empty frame) where it lies in decode
// order, among pictures that play before or after it. A copy keeps that lag within 40 ms and
// needs no repeat; MPEG-2 and MPEG-4 Part 2, which GStreamer shows early by the length of their
// B-frame runs while ffmpeg shows them late, are never copied with B-frames. Otherwise the video
// is encoded, without B-frames. Returns the decision.
bool BFrameRule(const SourceVideo& src, const MuxOptions& o, bool encode,
                std::vector<std::string>& notes);

// Copied B-frame video plays its reordering lag late in readers that stamp pictures by their
// decode position, and on time in those that follow the file's own clock: the audio goes half
// that lag behind its time stamps, so that it lies as near the picture in the one as in the
// other. Returns the delay in seconds: 0 for encoded video (`encoded`) or video without B-frames.
double ReorderBalanceRule(const SourceVideo& src, bool encoded, std::vector<std::string>& notes);

// Copied audio of a frame codec is placed to a whole frame (`frameSeconds`; 0: PCM, placed to the
// sample), at most half a frame from the delayed time of its first packet. Where that and
// `audioDelay` together may pass 40 ms from the picture in either kind of reader, the track is
// encoded (placed to the sample) unless --copy. `encode`: the rules before decided to encode;
// `track` names it in the note. Returns the decision.
bool AudioPlacementRule(double frameSeconds, double audioDelay, const MuxOptions& o, bool encode,
                        const std::string& track, std::vector<std::string>& notes);

// The FourCC of copied video: --vcodec's, else the container's default; "havc", whose repacker
// takes an empty frame (a repeat) for the switch to length prefixes, becomes "A264" where the
// timing needs repeats.
uint32_t CopiedFourCCRule(const SourceVideo& src, uint32_t asked, uint32_t container,
                          std::vector<std::string>& notes);

// Encoded "DIVX" above the profile's 30 fps: written at the rate divided by the smallest whole
// number that brings it within, each frame the picture nearest its time (v.dropPictures).
void DivxRateRule(uint32_t container, VideoPlan& v, std::vector<std::string>& notes);

// The picture size written when encoding: square pixels (AVI keeps no aspect ratio), turned as
// v.rotation says, even sizes for 4:2:0, and in "DIVX" within the player's limits at v.rate in
// whole macroblocks. RGB 5-6-5 keeps the stored size.
void EncodedSizeRule(const SourceVideo& src, uint32_t container, VideoPlan& v,
                     std::vector<std::string>& notes);

// Encoded video of an interlaced source: encoded interlaced, the field shown first as the
// source's, where the pictures keep their height and are not turned and the encoder codes
// fields (x264, the native MPEG-4 encoder, MPEG-2; not Xvid, which encodes MPEG-4 outside
// "DIVX" where `haveXvid`, as v.capBuffer tells); otherwise each picture is made from its first
// field alone, since scaling or turning both fields together blends two moments into combs.
// With a note.
void InterlaceRule(const SourceVideo& src, bool haveXvid, VideoPlan& v,
                   std::vector<std::string>& notes);

// What the source has and an AVI cannot hold, said with -v: its chapters, the video streams
// beside the one written (`otherVideo`: their indices), its attachments (fonts, pictures).
void LeftOutNotes(int chapters, const std::vector<int>& otherVideo, int attachments,
                  std::vector<std::string>& notes);

// Encoded video goes in pieces side by side on the workers (CPieceEncode) where its encoder does
// not use the cores itself and its encoders side by side write what one alone would: MPEG-4
// (Xvid, whose encoders open alone while none codes a picture, and the native encoder: the
// "DIVX" one, whose buffer the native rate control keeps, and MPEG-4 without Xvid), MS MPEG-4
// v3, Motion JPEG and MPEG-2. H.264 stays whole (x264's own frame threads), with a note where
// --jobs asked for workers (`jobsAsked`), which it then does not share. RGB 5-6-5 has nothing to
// encode.
void PiecesRule(VideoPlan& v, bool jobsAsked, std::vector<std::string>& notes);

// Default encoder settings by codec, from bits per pixel and frame at the written size; in
// "DIVX" MPEG-4 capped at the profile's peak and buffer.
void VideoSettings(const MuxOptions& o, uint32_t container, VideoPlan& v);
