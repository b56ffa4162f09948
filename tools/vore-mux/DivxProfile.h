// The DivX Home Theater profile: what stand-alone DivX players (DVD and TV players, car and
// media players that read .divx/.avi files) decode, and so the limits "DIVX" output keeps.
//  - video: MPEG-4 Part 2 (Advanced Simple) at most 720x480 up to 30 fps, or 720x576 up to
//    25 fps; at most 4854 kbit/s at the peak, with a video buffer of 384 KiB; neither
//    quarter-pixel motion nor global motion compensation;
//  - audio: MP3 (at most two channels), AC-3 (at most 5.1) or PCM (16-bit, at most two
//    channels), at 48 kHz or less.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Mpeg4Vol.h"

extern "C" {
#include <libavutil/rational.h>
}

constexpr int kDivxMaxWidth = 720;
constexpr int kDivxMaxHeight = 576;         // up to kDivxFullHeightRate
constexpr int kDivxMaxHeightAbove25 = 480;  // above it, up to kDivxMaxRate
constexpr AVRational kDivxFullHeightRate{25, 1};
constexpr AVRational kDivxMaxRate{30, 1};
constexpr int64_t kDivxPeakBitRate = 4854000;
constexpr int64_t kDivxBuffer = 3145728;  // 384 KiB, in bits
// The default average of encoded video, below the peak so that the rate control has room.
constexpr int64_t kDivxDefaultMaxBitRate = 4000000;
constexpr int kDivxMaxSampleRate = 48000;
constexpr int kDivxMaxPcmChannels = 2;
constexpr int kDivxMaxPcmBits = 16;

// The most picture lines the profile allows at `rate`.
int DivxMaxHeight(AVRational rate);

// Whether video of this size, rate and bit rate plays on such players as it is. A bit rate of 0
// (unknown) is not within the limit.
bool DivxTakesVideo(int width, int height, AVRational rate, int64_t bitRate);

// Whether pictures of these sizes (bytes, in decode order, one every 1/rate s) pass through the
// profile's video buffer: filled at the peak rate, from full, it always holds the next picture
// whole. Where it does not, a player's decoder waits for data and the picture stalls.
bool DivxBufferHolds(const std::vector<int64_t>& pictureBytes, AVRational rate);

// What of the coding tools in an MPEG-4 Part 2 VOL header lies outside the profile, for
// messages ("quarter-pixel motion"); empty when nothing. A header not found is not within it.
std::string DivxMpeg4ToolsOutside(const Mpeg4VolTools& tools);

// The sample rate audio of `rate` is written at: itself up to 48 kHz, 44.1 kHz for the rates of
// its family above (88.2, 176.4 kHz), 48 kHz for the others.
int DivxSampleRate(int rate);
