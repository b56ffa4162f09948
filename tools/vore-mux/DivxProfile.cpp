/*
 * Tests video, audio and coding tools against the limits in the header; the functions keep no
 * state between calls.
 */
#include "DivxProfile.h"

#include <algorithm>

int DivxMaxHeight(AVRational rate) {
    // Exactly 25 fps still gets 576 lines; 30000/1001 gets 480.
    return av_cmp_q(rate, kDivxFullHeightRate) <= 0 ? kDivxMaxHeight : kDivxMaxHeightAbove25;
}

bool DivxTakesVideo(int width, int height, AVRational rate, int64_t bitRate) {
    return rate.num > 0 && rate.den > 0 && av_cmp_q(rate, kDivxMaxRate) <= 0 &&
           width <= kDivxMaxWidth && height <= DivxMaxHeight(rate) && bitRate > 0 &&
           bitRate <= kDivxPeakBitRate;
}

int DivxSampleRate(int rate) {
    if (rate <= kDivxMaxSampleRate) return rate;
    // 96000 leaves a remainder of 7800 and becomes 48000.
    return rate % 44100 == 0 ? 44100 : kDivxMaxSampleRate;
}

std::string DivxMpeg4ToolsOutside(const Mpeg4VolTools& tools) {
    if (!tools.found) return "coding tools that are not known (no video object layer header read)";
    if (tools.sprites) return "global motion compensation";
    if (tools.quarterSample) return "quarter-pixel motion";
    return "";
}

bool DivxBufferHolds(const std::vector<int64_t>& pictureBytes, AVRational rate) {
    if (rate.num <= 0 || rate.den <= 0) return false;
    const double fill = double(kDivxPeakBitRate) / av_q2d(rate);  // bits between two pictures
    double held = double(kDivxBuffer);
    for (const int64_t bytes : pictureBytes) {
        const double bits = 8.0 * double(bytes);
        if (bits > held) return false;
        // At 25 fps `fill` is 194160 bits: a first picture of 100000 bytes leaves 2345728 and the
        // refill makes 2539888. The cap stops small pictures from saving up more than the buffer.
        held = std::min(double(kDivxBuffer), held - bits + fill);
    }
    return true;
}
