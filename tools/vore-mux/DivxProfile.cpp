#include "DivxProfile.h"

int DivxMaxHeight(AVRational rate) {
    return av_cmp_q(rate, kDivxFullHeightRate) <= 0 ? kDivxMaxHeight : kDivxMaxHeightAbove25;
}

bool DivxTakesVideo(int width, int height, AVRational rate, int64_t bitRate) {
    return rate.num > 0 && rate.den > 0 && av_cmp_q(rate, kDivxMaxRate) <= 0 &&
           width <= kDivxMaxWidth && height <= DivxMaxHeight(rate) && bitRate > 0 &&
           bitRate <= kDivxPeakBitRate;
}

int DivxSampleRate(int rate) {
    if (rate <= kDivxMaxSampleRate) return rate;
    return rate % 44100 == 0 ? 44100 : kDivxMaxSampleRate;
}

std::string DivxMpeg4ToolsOutside(const Mpeg4VolTools& tools) {
    if (!tools.found) return "coding tools that are not known (no video object layer header read)";
    if (tools.sprites) return "global motion compensation";
    if (tools.quarterSample) return "quarter-pixel motion";
    return "";
}
