/*
 * Works out how one input becomes an AVI before any of it is written: the container, the streams
 * taken, copy or encode for each, the encoders' settings and the time the file starts at.
 * PlanOutput drives it: streams and requested codecs first, then the container, then a scan of
 * time stamps, then the video, and the audio last, because the lag of copied B-frames sets the
 * plan's audioDelay, which each audio track is judged by. The rules take plain values and add
 * their explanations to notes; several of them can turn a copy into an encode, which --copy
 * overrides. A false return comes with a message in error and may leave the plan partly filled.
 */
#include "OutputPlan.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

#include "DivxProfile.h"
#include "PacketShaping.h"
#include "PlanRules.h"
#include "Subtitles.h"
#include "host/PluginHost.h"
#include "Timeline.h"

extern "C" {
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
}

namespace {

// The container codes the rules tell apart. "GAVI" takes only H.264 and AC-3 as they are, "DIVX"
// is held to the profile's limits, and other values fall through to the general case.
constexpr uint32_t kGAVI = MakeFourCC("GAVI");
constexpr uint32_t kAVI = MakeFourCC("AVI ");
constexpr uint32_t kDIVX = MakeFourCC("DIVX");

// The furthest (seconds) a sound may lie from its picture in any reader: lip-sync.
constexpr double kMaxSyncOffset = 0.040;
// The longest reordering lag (seconds) of copied B-frame video. Readers that time pictures by
// their decode position show it this much later than readers that follow the file's own clock;
// with the audio half way between, both stay within lip-sync (one frame at 25 fps, two at 50).
constexpr double kMaxReorderLag = kMaxSyncOffset;

// Rounds to the nearest for lags and frame lengths, which are not negative: 0.0417 s gives 41.7 +
// 0.5 = 42.2, cut to 42.
int Milliseconds(double seconds) { return int(seconds * 1000 + 0.5); }

// Codecs vore-mux hands over, with the FourCCs that name them to the plug-in. The first FourCC
// of a row is the default outside the special cases in DefaultVideoFourCC.
struct VideoRow {
    AVCodecID id;
    // Compared with the stream's format only where a row sets it, as the raw video row does.
    AVPixelFormat pixelFormat;  // AV_PIX_FMT_NONE: any
    VideoKind kind;
    const char* name;  // for the usage text
    // Ends with nullptr, which the loops over it stop at. The H.264 row fills the array with eight
    // codes and the terminator, so one more code there needs a larger array.
    const char* fourccs[9];
};
// Raw video is listed as 5-6-5 alone, so another raw pixel format finds no row and can only be
// encoded. Each kind has one row; the lookup by kind and the comparison of row pointers in
// RequestedCodecs and PlanVideo rely on that.
const VideoRow kVideoRows[] = {
    {AV_CODEC_ID_H264,
     AV_PIX_FMT_NONE,
     VideoKind::H264,
     "H.264",
     {"havc", "A264", "AAVC", "I264", "E264", "N264", "HAVC", "H264", nullptr}},
    {AV_CODEC_ID_MPEG4,
     AV_PIX_FMT_NONE,
     VideoKind::Mpeg4,
     "MPEG-4 Part 2",
     {"Xvid", "XVID", "DIVX", "DX50", "FMP4", nullptr}},
    {AV_CODEC_ID_MSMPEG4V3,
     AV_PIX_FMT_NONE,
     VideoKind::MsMpeg4v3,
     "MS MPEG-4 v3",
     {"mp43", "MP43", nullptr}},
    {AV_CODEC_ID_MJPEG, AV_PIX_FMT_NONE, VideoKind::Mjpeg, "Motion JPEG", {"MJPG", nullptr}},
    {AV_CODEC_ID_MPEG2VIDEO,
     AV_PIX_FMT_NONE,
     VideoKind::Mpeg2,
     "MPEG-2",
     {"IMP2", "mpg2", nullptr}},
    {AV_CODEC_ID_RAWVIDEO, AV_PIX_FMT_RGB565LE, VideoKind::Rgb565, "RGB 5-6-5", {"565 ", nullptr}},
};

struct AudioRow {
    AVCodecID id;
    AudioKind kind;
    // Goes unchanged into the plan of a copied track; 0 stands for MP3, which has no fixed sample
    // width, as it does for encoded MP3.
    int bitsPerSample;
    const char* fourcc;
};
// The PCM rows differ only in depth. Tracks are matched with --acodec by kind, so 24-bit PCM
// counts as the same codec as a requested "PCM " and keeps its 24 bits.
const AudioRow kAudioRows[] = {
    {AV_CODEC_ID_MP3, AudioKind::Mp3, 0, "MP3 "},
    {AV_CODEC_ID_AC3, AudioKind::Ac3, 16, "AC3 "},
    {AV_CODEC_ID_PCM_U8, AudioKind::Pcm, 8, "PCM "},
    {AV_CODEC_ID_PCM_S16LE, AudioKind::Pcm, 16, "PCM "},
    {AV_CODEC_ID_PCM_S24LE, AudioKind::Pcm, 24, "PCM "},
    {AV_CODEC_ID_ADPCM_IMA_WAV, AudioKind::ImaAdpcm, 4, "APCM"},
};
// What a track can be encoded to. Unlike AudioRow it holds no depth, because AudioSettings derives
// that from the source.
struct AudioTarget {
    AudioKind kind;
    const char* fourcc;
};
const AudioTarget kAudioTargets[] = {{AudioKind::Mp3, "MP3 "},
                                     {AudioKind::Ac3, "AC3 "},
                                     {AudioKind::Pcm, "PCM "},
                                     {AudioKind::ImaAdpcm, "APCM"}};

// A/52 nominal bit rates (kbit/s) and the Layer III ones of MPEG-1 and MPEG-2.
constexpr int kAc3Kbps[] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                            192, 224, 256, 320, 384, 448, 512, 576, 640};
// For sample rates from 32000 Hz up; the table after it serves the lower ones. AudioSettings makes
// the choice.
constexpr int kMpeg1Kbps[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
constexpr int kMpeg2Kbps[] = {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};

// The nearest table entry in bit/s. The strict comparison keeps the earlier, lower entry on a tie:
// 144000 lies 16000 from both 128 and 160 in kAc3Kbps and gives 128000. A request beyond either
// end gets the end entry, so 1000000 gives 640000 there.
template <size_t N>
int64_t Nearest(const int (&kbps)[N], int64_t bitRate) {
    int64_t best = int64_t(kbps[0]) * 1000;
    for (int k : kbps)
        if (std::llabs(int64_t(k) * 1000 - bitRate) < std::llabs(best - bitRate))
            best = int64_t(k) * 1000;
    return best;
}

// The plan holds its header rates in 32 bits. A negative rate becomes 0, the value that stands for
// an unknown rate.
int32_t ClampToInt32(int64_t v) {
    if (v < 0) return 0;
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return int32_t(v);
}

// The text is a static string of libavcodec or a literal, so a plan can go on pointing to it after
// the codec parameters are gone.
const char* CodecName(AVCodecID id) {
    const char* n = avcodec_get_name(id);
    return n ? n : "unknown";
}

// The name "rawvideo" alone would not explain a refusal, since one raw pixel format can be copied
// and the others cannot; so the format is added, as in "rawvideo yuv420p".
std::string CodecDescription(const AVCodecParameters* par) {
    std::string s = CodecName(par->codec_id);
    if (par->codec_type == AVMEDIA_TYPE_VIDEO && par->codec_id == AV_CODEC_ID_RAWVIDEO) {
        const char* pf = av_get_pix_fmt_name(AVPixelFormat(par->format));
        s += std::string(" ") + (pf ? pf : "unknown pixel format");
    }
    return s;
}

// Null means that the stream can be written only by encoding it. ChooseStreams refuses such a
// stream under --copy, and the later steps see it as VideoKind::None.
const VideoRow* FindVideoRow(const AVCodecParameters* par) {
    for (const VideoRow& r : kVideoRows)
        if (r.id == par->codec_id &&
            (r.pixelFormat == AV_PIX_FMT_NONE || r.pixelFormat == AVPixelFormat(par->format)))
            return &r;
    return nullptr;
}

// Null for VideoKind::None, which has no row.
const VideoRow* VideoRowOfKind(VideoKind kind) {
    for (const VideoRow& r : kVideoRows)
        if (r.kind == kind) return &r;
    return nullptr;
}

// Both sides pass through the same padding, so the three-character code "565" given by a user
// equals the table's "565 ". The result points into kVideoRows, and callers compare such pointers
// to tell whether two codecs are the same.
const VideoRow* VideoRowOfFourCC(uint32_t fourcc) {
    for (const VideoRow& r : kVideoRows)
        for (const char* const* f = r.fourccs; *f; ++f)
            if (FourCCFromText(*f) == fourcc) return &r;
    return nullptr;
}

// Matches the codec id alone. A PCM layout without a row, such as big-endian, gives null and is
// therefore encoded, though PlanAudioTrack keeps it PCM where the container allows.
const AudioRow* FindAudioRow(const AVCodecParameters* par) {
    for (const AudioRow& r : kAudioRows)
        if (r.id == par->codec_id) return &r;
    return nullptr;
}

const AudioTarget* AudioTargetOfFourCC(uint32_t fourcc) {
    for (const AudioTarget& t : kAudioTargets)
        if (FourCCFromText(t.fourcc) == fourcc) return &t;
    return nullptr;
}

// H.264 and MPEG-4 depend on the container; the other kinds take the first code of their row.
// VideoKind::None gives 0.
uint32_t DefaultVideoFourCC(VideoKind kind, uint32_t container) {
    if (kind == VideoKind::H264) return MakeFourCC(container == kGAVI ? "havc" : "A264");
    if (kind == VideoKind::Mpeg4) return MakeFourCC(container == kDIVX ? "DIVX" : "Xvid");
    const VideoRow* row = VideoRowOfKind(kind);
    return row ? FourCCFromText(row->fourccs[0]) : 0;
}

// Joins the codes with single spaces for messages; the padding is trimmed first, so "565 " shows
// as "565".
std::string RowFourCCs(const char* const* list) {
    std::string s;
    for (; *list; ++list) s += (s.empty() ? "" : " ") + TrimmedFourCC(FourCCFromText(*list));
    return s;
}

// The average rate comes first and r_frame_rate steps in where it is missing. The fallback may be
// unusable as well, so callers still have to check the numerator.
AVRational StreamRate(const AVStream* st) {
    AVRational r = st->avg_frame_rate;
    if (r.num <= 0 || r.den <= 0) r = st->r_frame_rate;
    return r;
}

// The codec the container takes as it is ("DIVX" within the profile's limits besides).
bool ContainerTakesVideo(uint32_t container, VideoKind kind) {
    if (container == kGAVI) return kind == VideoKind::H264;
    if (container == kDIVX) return kind == VideoKind::Mpeg4;
    // This also holds for VideoKind::None, so CodecRuleEncodes has to turn that away before it
    // asks here.
    return true;
}

std::string SizeText(int width, int height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// Three decimals with trailing zeros cut: "29.970" becomes "29.97" and "30.000" becomes "30".
// Cutting stops at the decimal point, so the zero of 30 itself is kept.
std::string RateText(AVRational rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", av_q2d(rate));
    std::string s = text;
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
}

// A -v note on where the source was brought within the DivX Home Theater profile.
std::string DivxNote(const std::string& what) { return "DivX Home Theater profile: " + what; }

// The least time (seconds) the input's rate is judged over when the read-ahead is a part of it.
constexpr double kMinRateSeconds = 1.0;

// Whole kbit/s, cut rather than rounded: 1999 bit/s shows as "1 kbit/s".
std::string KbitText(int64_t bitRate) { return std::to_string(bitRate / 1000) + " kbit/s"; }

// The source video's bit rate: the stream's own, else the container's overall rate (which holds
// it), else, for an input with no size to divide by its duration (a pipe), the overall rate of
// what the timeline read ahead, where that is all of the input or at least kMinRateSeconds of
// it. 0: unknown. `note` (for -v) says where a judged rate came from.
int64_t SourceVideoBitRate(const AVCodecParameters* par, const AVFormatContext* fmt,
                           const SourceTimes& times, std::string& note) {
    if (par->bit_rate > 0) return par->bit_rate;
    // Sound counts in this rate too, so it errs on the high side, and a "DIVX" source close to the
    // limit may be encoded although its video alone would fit.
    if (fmt->bit_rate > 0) return fmt->bit_rate;
    // An input that was read to its end is judged however short it is: a whole clip of 0.5 s gets
    // a rate, while the first 0.5 s of a longer pipe does not.
    if (times.readBitRate <= 0 || (!times.readAll && times.readSeconds < kMinRateSeconds)) {
        note = "the input states no bit rate, and too little of it was read ahead to judge one";
        return 0;
    }
    char span[32];
    std::snprintf(span, sizeof span, "%.1f s", times.readSeconds);
    note =
        "the input states no bit rate: " + KbitText(times.readBitRate) + " judged from " +
        (times.readAll ? "all " + std::string(span) + " of it" : "its first " + std::string(span)) +
        ", read ahead";
    return times.readBitRate;
}

// The header written for this codec implies one block size for each sample rate and channel count,
// so a stream cut into other blocks cannot be copied. A result of 0 from ImaAdpcmBlockAlign means
// that the rate or channel count has no such layout.
bool ImaAdpcmStorable(const AVCodecParameters* par) {
    const int want = ImaAdpcmBlockAlign(par->ch_layout.nb_channels, par->sample_rate);
    return want != 0 && par->block_align == want;
}

// The writer's AC-3 header gives every frame 1536 bytes (nBlockAlign) but for the 1920-byte
// frames of 320 kbit/s at 32 kHz; readers time a longer frame as two. Frames must fit.
bool Ac3FramesFit(int sampleRate, int64_t bitRate) {
    // An unstated bit rate counts as not fitting, so such an AC-3 track is encoded unless --copy
    // or --acodec keeps it.
    if (sampleRate <= 0 || bitRate <= 0) return false;
    // The one longer frame with a header of its own: 320000 * 1536 / 8 / 32000 = 1920 bytes.
    if (sampleRate == 32000 && bitRate == 320000) return true;
    // A frame holds 1536 samples. At 48000 Hz, 384000 bit/s gives exactly 1536 bytes and fits,
    // while 448000 gives 1792 and does not. At 44100 Hz frames alternate between two sizes one
    // 16-bit word apart, so 2 bytes are added to reach the larger: 320000 gives 1393 + 2 = 1395.
    const int64_t bytes = bitRate * 1536 / 8 / sampleRate + (sampleRate == 44100 ? 2 : 0);
    return bytes <= 1536;
}

// Whether a track may be copied when --acodec asks for nothing. The AC-3 frame test comes first
// because it applies whatever the container is; IMA ADPCM is then judged by its block layout
// alone, in "DIVX" too.
bool ContainerTakesAudio(uint32_t container, const AudioRow& row, const AVCodecParameters* par) {
    if (row.kind == AudioKind::Ac3 && !Ac3FramesFit(par->sample_rate, par->bit_rate)) return false;
    if (container == kGAVI) return row.kind == AudioKind::Ac3;
    if (row.kind == AudioKind::ImaAdpcm) return ImaAdpcmStorable(par);
    // Reached by MP3, AC-3 and PCM; the test after it limits the depth and channels of PCM alone.
    if (container == kDIVX && par->sample_rate > kDivxMaxSampleRate) return false;
    if (container == kDIVX && row.kind == AudioKind::Pcm)
        return row.bitsPerSample <= kDivxMaxPcmBits &&
               par->ch_layout.nb_channels <= kDivxMaxPcmChannels;
    return true;
}

// The clockwise turn (0, 90, 180 or 270 degrees) that shows the pictures upright: phones store
// portrait video sideways with a display matrix, which AVI has no place for.
int DisplayRotation(const AVStream* st) {
#if LIBAVFORMAT_VERSION_MAJOR < 61
    const uint8_t* m = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
#else
    // From libavformat 61 on, the matrix is read from the codec parameters instead of the stream.
    const AVPacketSideData* sd = av_packet_side_data_get(
        st->codecpar->coded_side_data, st->codecpar->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX);
    const uint8_t* m = sd ? sd->data : nullptr;
#endif
    if (!m) return 0;
    const double ccw = av_display_rotation_get(reinterpret_cast<const int32_t*>(m));
    // A matrix that cannot be inverted has no angle and yields NaN, which must not reach lround;
    // the pictures then count as upright.
    if (!std::isfinite(ccw)) return 0;
    // libavutil gives a counterclockwise angle, so the sign is turned and the result rounded to
    // quarter turns: -90 gives 90, while 90 gives -90, which the next line makes 270. A slight
    // tilt such as 10 degrees counts as none.
    const int cw = int(std::lround(-ccw / 90)) * 90 % 360;
    return cw < 0 ? cw + 360 : cw;
}

// Linear PCM of any layout (libavcodec numbers them in one block).
bool IsPcm(AVCodecID id) {
    // The range also takes in companded PCM and packings particular to some formats. These are
    // excluded, so they get the MP3 or AC-3 default of PlanAudioTrack instead of being written as
    // PCM.
    return id >= AV_CODEC_ID_PCM_S16LE && id < AV_CODEC_ID_ADPCM_IMA_QT &&
           id != AV_CODEC_ID_PCM_ALAW && id != AV_CODEC_ID_PCM_MULAW && id != AV_CODEC_ID_PCM_DVD &&
           id != AV_CODEC_ID_PCM_BLURAY && id != AV_CODEC_ID_PCM_LXF &&
           id != AV_CODEC_ID_PCM_ZORK && id != AV_CODEC_ID_PCM_SGA && id != AV_CODEC_ID_PCM_VIDC;
}

int PcmBits(const AVCodecParameters* par) {
    // The stated depth goes before the sample format, which may be wider than the sound in it:
    // 24-bit PCM is decoded into 32-bit samples.
    const int raw = par->bits_per_raw_sample > 0
                        ? par->bits_per_raw_sample
                        : av_get_bytes_per_sample(AVSampleFormat(par->format)) * 8;
    if (par->codec_id == AV_CODEC_ID_PCM_U8 || raw == 8) return 8;
    // The written depth is 8, 16 or 24. A 32-bit integer or float source gives 24, a 20-bit one
    // gives 16.
    if (raw > 16 || par->format == AV_SAMPLE_FMT_FLT || par->format == AV_SAMPLE_FMT_FLTP ||
        par->format == AV_SAMPLE_FMT_DBL || par->format == AV_SAMPLE_FMT_DBLP)
        return raw >= 24 || raw == 0 ? 24 : 16;
    return 16;
}

// Sample rate, channels, bits and bit rate of an encoded audio stream.
bool AudioSettings(const MuxOptions& o, uint32_t container, const AVCodecParameters* par,
                   AudioPlan& a, std::string& error) {
    const int srcRate = par->sample_rate;
    const int srcChannels = par->ch_layout.nb_channels;
    if (srcRate <= 0 || srcChannels <= 0) {
        error = "the audio stream has no usable sample rate or channel count";
        return false;
    }
    // The caller has set a.kind. Each case fills in the rate, channels, depth and bit rate; only
    // IMA ADPCM sets blockAlign as well.
    switch (a.kind) {
        case AudioKind::Mp3: {
            // The list falls, so the loop ends on the lowest rate that is not below the source's:
            // 11025 gives 16000 and 37800 gives 44100. Above 48000 no entry matches and the preset
            // 48000 stays.
            static const int rates[] = {48000, 44100, 32000, 24000, 22050, 16000};
            a.sampleRate = 48000;
            for (int r : rates)
                if (r >= srcRate) a.sampleRate = r;
            if (srcRate > 48000) a.sampleRate = 48000;
            a.channels = std::min(srcChannels, 2);
            const int64_t want = o.audioBitRate > 0
                                     ? o.audioBitRate
                                     : (a.channels == 1 ? kMp3MonoBitRate : kMp3StereoBitRate);
            // The output's sample rate picks the table, since MPEG-2 Layer III has lower steps: a
            // request for 192000 gives 192000 at 44100 Hz but 160000 at 24000 Hz.
            a.bitRate = ClampToInt32(a.sampleRate >= 32000 ? Nearest(kMpeg1Kbps, want)
                                                           : Nearest(kMpeg2Kbps, want));
            a.bitsPerSample = 0;
            break;
        }
        case AudioKind::Ac3: {
            // AC-3 has just these three rates; a source at another one, lower ones included, is
            // resampled to 48000.
            a.sampleRate = srcRate == 44100 || srcRate == 32000 ? srcRate : 48000;
            a.channels = std::min(srcChannels, 6);
            // Defaults grow with the channels. Three channels take the default for four, and five
            // take the one for six.
            const int64_t want = o.audioBitRate > 0 ? o.audioBitRate
                                 : a.channels == 1  ? kAc3MonoBitRate
                                 : a.channels == 2  ? kAc3StereoBitRate
                                 : a.channels <= 4  ? kAc3QuadBitRate
                                                    : kAc3SurroundBitRate;
            int64_t rate = Nearest(kAc3Kbps, want);
            // Steps down the table until a frame fits the header's size. At 48000 Hz a request for
            // 448000 gives 1792-byte frames; less 64000 it is 384000, whose 1536 bytes fit. The
            // step matches the table's spacing, 64 above 256 kbit/s and 32 just below, so each
            // turn lands on the next lower entry.
            while (!Ac3FramesFit(a.sampleRate, rate) && rate > 32000)
                rate = Nearest(kAc3Kbps, rate - 1000 * (rate > 256000 ? 64 : 32));
            a.bitRate = ClampToInt32(rate);
            a.bitsPerSample = 16;
            break;
        }
        case AudioKind::Pcm:
            // Outside "DIVX", PCM keeps the rate and channels of its source.
            a.sampleRate = container == kDIVX ? DivxSampleRate(srcRate) : srcRate;
            a.channels =
                container == kDIVX ? std::min(srcChannels, kDivxMaxPcmChannels) : srcChannels;
            a.bitsPerSample = PcmBits(par);
            if (container == kDIVX) a.bitsPerSample = std::min(a.bitsPerSample, kDivxMaxPcmBits);
            // Multiplied in 64 bits, so that an extreme rate and channel count reach the clamp
            // instead of overflowing. Usual sound, 48000 * 2 * 16, gives 1536000.
            a.bitRate = ClampToInt32(int64_t(a.sampleRate) * a.channels * a.bitsPerSample);
            break;
        case AudioKind::ImaAdpcm: {
            // Picks a rate like the MP3 case, from the four that have a block layout; a 48000 Hz
            // source comes down to 44100.
            static const int rates[] = {44100, 22050, 11025, 8000};
            a.sampleRate = 44100;
            for (int r : rates)
                if (r >= srcRate) a.sampleRate = r;
            a.channels = std::min(srcChannels, 2);
            a.bitsPerSample = 4;
            // Has to follow the rate and channels set above it, since the block size is derived
            // from both.
            a.blockAlign = ImaAdpcmBlockAlign(a.channels, a.sampleRate);
            // Counts 4 bits for each sample and leaves out the small header at the start of each
            // block.
            a.bitRate = ClampToInt32(int64_t(a.sampleRate) * a.channels * 4);
            break;
        }
        case AudioKind::None:
            break;
    }
    return true;
}

// The -v notes on encoded "DIVX" audio brought within the profile.
void DivxAudioNotes(const AVCodecParameters* par, const AudioPlan& a,
                    std::vector<std::string>& notes) {
    const int channels = par->ch_layout.nb_channels;
    // The second condition keeps this note to sources beyond the profile's rate. A codec's own
    // table can lower the rate too, as from 48000 to 44100 for IMA ADPCM.
    if (a.sampleRate < par->sample_rate && par->sample_rate > kDivxMaxSampleRate)
        notes.push_back(DivxNote("audio resampled from " + std::to_string(par->sample_rate) +
                                 " Hz to " + std::to_string(a.sampleRate) + " Hz (at most " +
                                 std::to_string(kDivxMaxSampleRate) + " Hz)"));
    if (a.kind == AudioKind::Pcm && a.bitsPerSample < PcmBits(par))
        notes.push_back(DivxNote(std::to_string(PcmBits(par)) + "-bit PCM written as " +
                                 std::to_string(a.bitsPerSample) + "-bit"));
    if (a.kind == AudioKind::Ac3 && IsPcm(par->codec_id))
        notes.push_back(DivxNote(std::to_string(channels) +
                                 "-channel PCM written as AC-3 (PCM: at most " +
                                 std::to_string(kDivxMaxPcmChannels) + " channels)"));
    // Reads a.fourcc, so the caller must have set that before the notes are made.
    if (a.channels < channels)
        notes.push_back(DivxNote(std::to_string(channels) + " audio channels mixed down to " +
                                 std::to_string(a.channels) + " (" + TrimmedFourCC(a.fourcc) +
                                 ": at most " + std::to_string(a.channels) + ")"));
}

// The frame a copy of a track of `kind` is placed to, in seconds (0: PCM, placed to the sample).
double CopiedFrameSeconds(AudioKind kind, const AVCodecParameters* par) {
    const int channels = par->ch_layout.nb_channels;
    // Also keeps a missing sample rate out of the division at the end.
    if (kind == AudioKind::Pcm || par->sample_rate <= 0) return 0;
    int samples = par->frame_size;
    // A block starts with 4 bytes for each channel that carry one sample, and the rest holds 4
    // bits a sample. A 1024-byte mono block has (1024 - 4) * 8 / 4 + 1 = 2041 samples. The size
    // test keeps a block with no data after its header out of this.
    if (kind == AudioKind::ImaAdpcm && channels > 0 && par->block_align > 4 * channels)
        samples = (par->block_align - 4 * channels) * 8 / (4 * channels) + 1;
    // Used where the demuxer gives no frame size: AC-3 has 1536 samples, 32 ms at 48000 Hz, and
    // MPEG-1 Layer III has 1152.
    if (samples <= 0) samples = kind == AudioKind::Ac3 ? 1536 : 1152;
    return double(samples) / par->sample_rate;
}

// Copy or encode, the codec and its settings for one audio track (`arow`: the row of its codec,
// null for one vore-mux cannot copy; `awant`: the codec --acodec asks for; `audioDelay`: the
// plan's).
bool PlanAudioTrack(const MuxOptions& o, uint32_t container, const AVStream* ast,
                    const AudioRow* arow, const AudioTarget* awant, double audioDelay,
                    AudioPlan& audio, std::vector<std::string>& notes, std::string& error) {
    const AVCodecParameters* par = ast->codecpar;
    // The language names the track in players; "und" (undetermined, what MP4 gives a track
    // without one) names nothing.
    if (const AVDictionaryEntry* lang = av_dict_get(ast->metadata, "language", nullptr, 0))
        if (std::strcmp(lang->value, "und") != 0) audio.language = lang->value;
    // Without --acodec a codec that has a row counts as the same. True implies that arow is set,
    // which the dereference in the next statement depends on.
    const bool sameCodec = arow && (!awant || awant->kind == arow->kind);
    audio.copyOnly = o.copyOnly;
    // Naming the track's own codec with --acodec skips the container's test, so the track is
    // copied even where the default would encode it. --copy rules out encoding altogether.
    audio.encode = !o.copyOnly && (o.transcode || !sameCodec ||
                                   (!awant && !ContainerTakesAudio(container, *arow, par)));
    if (arow)
        audio.encode =
            AudioPlacementRule(CopiedFrameSeconds(arow->kind, par), audioDelay, o, audio.encode,
                               "audio #" + std::to_string(ast->index), notes);
    // Under --copy the container's limits do not stop the track; the note tells the user that
    // players of the profile may not take it.
    if (o.copyOnly && container == kDIVX && arow && !ContainerTakesAudio(container, *arow, par))
        notes.push_back(std::string(audio.codecName) + " audio at " +
                        std::to_string(par->sample_rate) + " Hz, " +
                        std::to_string(par->ch_layout.nb_channels) +
                        " channels lies outside the DivX Home Theater profile: copied as asked");
    // A copied track always has a row here: without one, encode is true, or ChooseStreams has
    // already refused the track under --copy.
    if (!audio.encode) {
        audio.kind = arow->kind;
        audio.fourcc = FourCCFromText(arow->fourcc);
        audio.sampleRate = par->sample_rate;
        audio.channels = par->ch_layout.nb_channels;
        audio.bitsPerSample = arow->bitsPerSample;
        audio.bitRate = ClampToInt32(par->bit_rate);
        audio.blockAlign = par->block_align;
        // The upper bound is what the 16-bit channel count of the audio header can hold.
        if (audio.sampleRate <= 0 || audio.channels <= 0 || audio.channels > 65535) {
            error = o.input + ": the audio stream has no usable sample rate or channel count";
            return false;
        }
        // ContainerTakesAudio would have sent these blocks to the encoder, but --copy and --acodec
        // APCM go past it. So the layout is checked again, and a stream that the header cannot
        // describe is an error.
        if (audio.kind == AudioKind::ImaAdpcm) {
            const int want = ImaAdpcmBlockAlign(audio.channels, audio.sampleRate);
            if (want == 0) {
                error = o.input + ": IMA ADPCM at " + std::to_string(audio.sampleRate) + " Hz " +
                        std::to_string(audio.channels) +
                        " ch cannot be stored (APCM: 1 or 2 channels at 8000, 11025, 22050 "
                        "or 44100 Hz)";
                return false;
            }
            if (audio.blockAlign != want) {
                error = o.input + ": IMA ADPCM in " + std::to_string(audio.blockAlign) +
                        "-byte blocks cannot be stored: the APCM header describes " +
                        std::to_string(want) + "-byte blocks at this rate and channel count";
                return false;
            }
        }
        // ClampToInt32 has made a missing rate 0 by now. The assumed figure is reported in a note,
        // because it may differ from the stream's real average.
        if (audio.kind == AudioKind::Mp3 && audio.bitRate == 0) {
            audio.bitRate = 128000;
            notes.push_back("the MP3 stream states no bit rate; the header says 128 kbit/s");
        }
    } else {
        // The first match wins: --acodec, then the source's own codec, which is also where a track
        // sent here by AudioPlacementRule ends up, then PCM, then the default. A stereo FLAC track
        // in "AVI " becomes MP3 and one with six channels AC-3; in "GAVI" both become AC-3.
        if (awant)
            audio.kind = awant->kind;
        else if (sameCodec && ContainerTakesAudio(container, *arow, par))
            audio.kind = arow->kind;  // by --transcode
        else if (IsPcm(par->codec_id) && container != kGAVI &&
                 (container != kDIVX || par->ch_layout.nb_channels <= kDivxMaxPcmChannels))
            audio.kind = AudioKind::Pcm;  // big-endian, 32-bit, float PCM: stays PCM
        else
            audio.kind = container == kGAVI || par->ch_layout.nb_channels > 2 ? AudioKind::Ac3
                                                                              : AudioKind::Mp3;
        for (const AudioTarget& t : kAudioTargets)
            if (t.kind == audio.kind) audio.fourcc = FourCCFromText(t.fourcc);
        // Needs audio.kind, and its messages name no input, so that is put in front here.
        if (!AudioSettings(o, container, par, audio, error)) {
            error = o.input + ": " + error;
            return false;
        }
        if (container == kDIVX) DivxAudioNotes(par, audio, notes);
    }
    return true;
}

}  // namespace

// Returns the container as far as the command line settles it; 0 leaves the choice to
// ContainerRule. Of the extensions only .divx decides anything, and only where --container is not
// given; the others lead to a note at most.
uint32_t ExtensionRule(const std::string& output, uint32_t asked, std::vector<std::string>& notes) {
    // Extensions of the formats a user may take the output for; it is an AVI file all the same.
    static const char* const kOtherFormats[] = {
        ".mkv", ".mka",  ".webm", ".mp4", ".m4v", ".m4a", ".mov", ".3gp", ".ts",  ".m2ts", ".mts",
        ".mpg", ".mpeg", ".vob",  ".flv", ".wmv", ".asf", ".ogv", ".ogg", ".mp3", ".ac3",  ".wav"};
    // The base name's length marks where the extension begins in the output name.
    std::string extension = output.substr(SubtitleBaseName(output).size());
    // Lowered so that ".DIVX" counts as ".divx". The cast matters because tolower is undefined for
    // the negative values a plain char can have in UTF-8 names.
    for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (extension == ".divx") {
        if (!asked) return kDIVX;
        if (asked != kDIVX)
            notes.push_back("--container \"" + FourCCText(asked) +
                            "\" wins over the output's extension .divx, which names a file for "
                            "DivX players (they read \"DIVX\")");
        return asked;
    }
    for (const char* other : kOtherFormats)
        if (extension == other)
            notes.push_back(output + " is written as an AVI file whatever its extension " +
                            extension + " says (name it .avi, or .divx for DivX players)");
    return asked;
}

// A codec that cannot be copied, VideoKind::None, counts as H.264, because PlanVideo encodes it to
// that outside "DIVX". Audio decides only in a file without video: H.264 with MP3 goes into "GAVI"
// and the MP3 is encoded to AC-3, while MPEG-4 gives "AVI ".
uint32_t ContainerRule(uint32_t asked, bool haveVideo, VideoKind videoKind, bool everyTrackAc3) {
    if (asked) return asked;
    if (haveVideo)
        return videoKind == VideoKind::H264 || videoKind == VideoKind::None ? kGAVI : kAVI;
    return everyTrackAc3 ? kGAVI : kAVI;
}

// An explicit --vcodec is compared with the source only, not with the container: asking for MPEG-4
// on an MPEG-4 source copies it even into "GAVI".
bool CodecRuleEncodes(VideoKind source, VideoKind wanted, uint32_t container) {
    if (source == VideoKind::None) return true;
    if (wanted != VideoKind::None) return wanted != source;
    return !ContainerTakesVideo(container, source);
}

// True means outside the limits, also under --copy, where only the note differs. PlanVideo weighs
// --copy itself and needs the plain answer to decide whether the buffer rule applies.
bool DivxLimitsRuleEncodes(const SourceVideo& src, const MuxOptions& o, uint32_t container,
                           bool sameCodec, std::vector<std::string>& notes) {
    if (container != kDIVX || DivxTakesVideo(src.width, src.height, src.rate, src.bitRate))
        return false;
    // Within the size and rate, only the bit rate, being unknown, keeps the copy out.
    const bool rateDecides = src.bitRate <= 0 && DivxTakesVideo(src.width, src.height, src.rate, 1);
    // When encoding, too large a picture or too high a frame rate goes unmentioned here, since
    // EncodedSizeRule and DivxRateRule report what they change.
    if (o.copyOnly)
        notes.push_back(SizeText(src.width, src.height) + " at " + RateText(src.rate) + " fps, " +
                        (src.bitRate > 0 ? KbitText(src.bitRate) : "an unknown bit rate") +
                        (rateDecides ? " may lie" : " lies") +
                        " outside the DivX Home Theater profile: copied as asked");
    else if (rateDecides && sameCodec && !o.transcode)
        notes.push_back(DivxNote("the video's bit rate is unknown, so not known to be within " +
                                 KbitText(kDivxPeakBitRate) + ": encoded"));
    return true;
}

// Asks about the tools only for MPEG-4 that could be copied into "DIVX"; otherwise the empty text
// ends it. With --transcode it still answers true but adds no note, since the video is encoded in
// any case.
bool DivxToolsRuleEncodes(const SourceVideo& src, const MuxOptions& o, bool mpeg4IntoDivx,
                          std::vector<std::string>& notes) {
    const std::string outside = mpeg4IntoDivx ? DivxMpeg4ToolsOutside(src.vol) : "";
    if (outside.empty()) return false;
    if (o.copyOnly)
        notes.push_back("the MPEG-4 video uses " + outside +
                        ", outside the DivX Home Theater profile: copied as asked");
    else if (!o.transcode)
        notes.push_back(DivxNote("the MPEG-4 video uses " + outside +
                                 ", which DivX players do not decode: encoded"));
    return true;
}

// Judges the sizes of the pictures read ahead, not the whole input. It is skipped where the limits
// are already broken, as that has decided the matter and may have its own note.
bool DivxBufferRuleEncodes(const SourceVideo& src, const MuxOptions& o, bool mpeg4IntoDivx,
                           bool limitsHold, std::vector<std::string>& notes) {
    if (!mpeg4IntoDivx || !limitsHold || DivxBufferHolds(src.pictureBytes, src.rate)) return false;
    // max_element on an empty list would return its end, which must not be read.
    const int64_t largest = src.pictureBytes.empty() ? 0
                                                     : *std::max_element(src.pictureBytes.begin(),
                                                                         src.pictureBytes.end());
    // The buffer is counted in bits; 8192 of them make one KiB.
    const std::string peaks =
        "the MPEG-4 video's peaks overrun the " + std::to_string(kDivxBuffer / 8192) +
        " KiB buffer at " + KbitText(kDivxPeakBitRate) +
        " (the largest picture read ahead: " + std::to_string(largest) + " bytes)";
    if (o.copyOnly)
        notes.push_back(peaks + ", outside the DivX Home Theater profile: copied as asked");
    else if (!o.transcode)
        notes.push_back(DivxNote(peaks + ": encoded"));
    return true;
}

// Takes the decision so far and returns it, changed at most from copy to encode. Video that is
// encoded anyway needs no note, because PlanVideo passes the turn on to the encoder's settings.
bool RotationRule(const SourceVideo& src, const MuxOptions& o, bool encode,
                  std::vector<std::string>& notes) {
    if (src.rotation == 0 || encode) return encode;
    const std::string turned =
        "the source is shown turned by " + std::to_string(src.rotation) + " degrees";
    if (o.copyOnly) {
        notes.push_back(turned + "; AVI cannot say so and the copy plays unturned");
        return false;
    }
    notes.push_back(turned + ", which AVI cannot say: encoded upright");
    return true;
}

// Runs on the decision left by RotationRule and looks only at copies. Any B-frame reordering rules
// out copied MPEG-2 and MPEG-4; other codecs may lag up to kMaxReorderLag and must not need
// repeated frames.
bool BFrameRule(const SourceVideo& src, const MuxOptions& o, bool encode,
                std::vector<std::string>& notes) {
    if (encode || src.reorder <= 0 || src.rate.num <= 0) return encode;
    // Frames of reordering over the frame rate: one frame at 25 fps is 40 ms, just within the
    // limit, while one at 24 fps is 41.7 ms and leads to an encode.
    const double lag = src.reorder / av_q2d(src.rate);
    std::string why;
    if (src.kind == VideoKind::Mpeg2 || src.kind == VideoKind::Mpeg4)
        why = std::string("readers disagree on when the pictures of B-frame ") +
              (src.kind == VideoKind::Mpeg2 ? "MPEG-2" : "MPEG-4") +
              " play (GStreamer shows them as many frames early as the B-frames run, ffmpeg " +
              std::to_string(Milliseconds(lag)) + " ms late)";
    else if (lag > kMaxReorderLag)
        why = "the B-frames of the video show it " + std::to_string(Milliseconds(lag)) +
              " ms late in readers that time pictures by decode order";
    else if (src.gaps)
        why =
            "the timing needs repeated frames, which readers that time B-frame video by decode "
            "order show out of place";
    // The decision so far was to copy, and nothing speaks against it.
    if (why.empty()) return false;
    if (o.copyOnly) {
        notes.push_back(why + ": copied as asked");
        return false;
    }
    notes.push_back(why + ": encoded without B-frames");
    return true;
}

// Gives the delay for all audio tracks, half the video's lag: one frame at 25 fps lags 40 ms, so
// the sound is set 20 ms late and lies 20 ms off in either kind of reader. Encoded video needs
// none, being written without B-frames. It takes the final decision on the video, so it has to run
// after PlanVideo.
double ReorderBalanceRule(const SourceVideo& src, bool encoded, std::vector<std::string>& notes) {
    if (encoded || src.reorder <= 0 || src.rate.num <= 0) return 0;
    const double lag = src.reorder / av_q2d(src.rate);
    notes.push_back("the copied B-frames show the video " + std::to_string(Milliseconds(lag)) +
                    " ms late in readers that time pictures by decode order: the audio is placed " +
                    std::to_string(Milliseconds(lag / 2)) +
                    " ms behind its time stamps, half way between their timing and the file's");
    return lag / 2;
}

// With a 20 ms delay, AC-3 at 48000 Hz has 32 ms frames and lies at worst 20 + 16 = 36 ms off, so
// it is copied. IMA ADPCM blocks of 2041 samples at 44100 Hz last 46.3 ms, giving 43.1 ms, and are
// encoded.
bool AudioPlacementRule(double frameSeconds, double audioDelay, const MuxOptions& o, bool encode,
                        const std::string& track, std::vector<std::string>& notes) {
    // Placed to the frame nearest the delayed time: off by up to half a frame from it, itself
    // audioDelay from the picture in either timing.
    const double worst = audioDelay + frameSeconds / 2;
    // The small margin keeps a sum of exactly 40 ms from failing through floating-point rounding.
    if (encode || worst <= kMaxSyncOffset + 1e-9) return encode;
    const std::string why = track + " is placed to whole frames of " +
                            std::to_string(Milliseconds(frameSeconds)) +
                            " ms: with the video's B-frames it could lie " +
                            std::to_string(Milliseconds(worst)) + " ms from the picture";
    notes.push_back(why + (o.copyOnly ? ": copied as asked" : ": encoded, placed to the sample"));
    return !o.copyOnly;
}

// A code the user asked for wins even where frames must be repeated. Otherwise only H.264 in
// "GAVI" would get "havc", and gaps in its timing change that to "A264".
uint32_t CopiedFourCCRule(const SourceVideo& src, uint32_t asked, uint32_t container,
                          std::vector<std::string>& notes) {
    if (asked) return asked;
    const uint32_t fourcc = DefaultVideoFourCC(src.kind, container);
    if (fourcc != MakeFourCC("havc") || !src.gaps) return fourcc;
    notes.push_back(
        "the timing needs repeated frames, which \"havc\" cannot hold: written as \"A264\"");
    return MakeFourCC("A264");
}

// Has to run before the size and bit rate are settled, as both depend on the written rate. A
// divisor of 2 turns 50 fps into 25 and keeps one picture in two, so the pictures that remain are
// evenly spaced.
void DivxRateRule(uint32_t container, VideoPlan& v, std::vector<std::string>& notes) {
    if (container != kDIVX) return;
    int divisor = 1;
    const AVRational within = RateWithin(v.rate, kDivxMaxRate, divisor);
    if (divisor <= 1) return;
    notes.push_back(DivxNote(RateText(v.rate) + " fps written at " + RateText(within) +
                             " fps, one picture in " + std::to_string(divisor) + " kept (at most " +
                             RateText(kDivxMaxRate) + " fps)"));
    v.rate = within;
    v.dropPictures = true;
}

void EncodedSizeRule(const SourceVideo& src, uint32_t container, VideoPlan& v,
                     std::vector<std::string>& notes) {
    // These pictures are written as stored: PlanVideo gives this kind no turn, and neither pixel
    // shape nor profile limits apply.
    if (v.kind == VideoKind::Rgb565) {
        v.width = src.width;
        v.height = src.height;
        return;
    }
    double w = src.width, h = src.height;
    const AVRational sar = src.sampleAspect;
    // Makes the pixels square by changing the width alone: 720x576 at 16:15 becomes 768x576. A
    // missing ratio leaves the width as it is.
    if (sar.num > 0 && sar.den > 0 && av_cmp_q(sar, AVRational{1, 1}) != 0) w = w * av_q2d(sar);
    // Comes after the pixel shape, which belongs to the stored, unturned picture. The limits below
    // then apply to the picture as it is shown.
    if (v.rotation == 90 || v.rotation == 270) std::swap(w, h);
    const bool divx = container == kDIVX;
    // The permitted height depends on the frame rate, here the one DivxRateRule has already
    // lowered.
    const double maxHeight = DivxMaxHeight(v.rate);
    if (divx && (w > kDivxMaxWidth || h > maxHeight)) {
        const std::string shown = SizeText(int(std::lround(w)), int(std::lround(h)));
        // One factor for both sides keeps the picture's shape; the tighter of the two limits sets
        // it.
        const double s = std::min(kDivxMaxWidth / w, maxHeight / h);
        w *= s;
        h *= s;
        // Hardware players decode whole macroblocks: sizes in multiples of 16 there (the limits
        // are such multiples, so rounding stays within them).
        v.width = std::max(16, int(std::lround(w / 16)) * 16);
        v.height = std::max(16, int(std::lround(h / 16)) * 16);
        notes.push_back(DivxNote(shown + " scaled to " + SizeText(v.width, v.height) +
                                 " (at most " + SizeText(kDivxMaxWidth, DivxMaxHeight(v.rate)) +
                                 " at " + RateText(v.rate) + " fps)"));
        return;
    }
    // Outside "DIVX" sizes only need to be even, as 4:2:0 chroma requires. 720x480 at 32:27 is
    // 853.33 wide and becomes 854x480, or 848x480 in steps of 16. The lower bound keeps a tiny
    // picture from rounding to 0.
    const int step = divx ? 16 : 2;
    v.width = std::max(step, int(std::lround(w / step)) * step);
    v.height = std::max(step, int(std::lround(h / step)) * step);
}

// Runs after the size and the settings, since it reads v.height, v.rotation and v.capBuffer. It
// ends in one of three ways: whole pictures, coded fields, or pictures rebuilt from the first
// field.
void InterlaceRule(const SourceVideo& src, bool haveXvid, VideoPlan& v,
                   std::vector<std::string>& notes) {
    v.fields = AV_FIELD_PROGRESSIVE;
    v.firstField = false;
    if (!v.encode) return;
    switch (src.fieldOrder) {
        case AV_FIELD_TT:
        case AV_FIELD_BT:  // bottom coded first, top shown first
            v.fields = AV_FIELD_TT;
            break;
        // The two orders are grouped by the field shown first, not by the one coded first.
        case AV_FIELD_BB:
        case AV_FIELD_TB:
            v.fields = AV_FIELD_BB;
            break;
        // Progressive and unknown field orders are both treated as whole pictures.
        default:
            return;
    }
    const std::string source = std::string("the source is interlaced, ") +
                               (v.fields == AV_FIELD_TT ? "top" : "bottom") + " field first";
    // Xvid (MPEG-4 outside "DIVX", where libavcodec has it) codes whole pictures only.
    const bool xvid = v.kind == VideoKind::Mpeg4 && v.capBuffer == 0 && haveXvid;
    // The codecs that can keep the two fields apart. MPEG-4 is among them only where libavcodec's
    // own encoder is used.
    const bool fieldCodec = v.kind == VideoKind::H264 || v.kind == VideoKind::Mpeg2 ||
                            (v.kind == VideoKind::Mpeg4 && !xvid);
    std::string why;
    // Turning or changing the height would mix lines of the two fields, which belong to different
    // moments. A change of width leaves each line in its field, so only the height is compared.
    if (v.rotation != 0)
        why = "turned";
    else if (v.height != src.height)
        why = "scaled to " + std::to_string(v.width) + "x" + std::to_string(v.height);
    else if (!fieldCodec)
        why = std::string("written as ") + (xvid ? "Xvid" : TrimmedFourCC(v.fourcc)) +
              ", which codes whole pictures";
    if (why.empty()) {
        notes.push_back(source + ": encoded interlaced, its fields as they are");
        return;
    }
    v.firstField = true;
    notes.push_back(source + " and " + why + ": each picture made from its first field alone, " +
                    "so that the two fields do not blend");
}

// Tells whether the encoding may be split into pieces for the workers of --jobs. RGB 5-6-5 is not
// split either, but without a note.
void PiecesRule(VideoPlan& v, bool jobsAsked, std::vector<std::string>& notes) {
    v.pieces = false;
    if (!v.encode) return;
    // Only a user who asked for workers needs to hear where they are not used.
    auto note = [&](const char* text) {
        if (jobsAsked) notes.push_back(std::string("--jobs: ") + text);
    };
    switch (v.kind) {
        case VideoKind::H264:
            note("H.264 encoded whole: x264 runs on frame threads of its own");
            return;
        case VideoKind::Mpeg4:
        case VideoKind::MsMpeg4v3:
        case VideoKind::Mjpeg:
        case VideoKind::Mpeg2:
            v.pieces = true;
            return;
        case VideoKind::Rgb565:
        case VideoKind::None:
            return;
    }
}

// Default video settings by codec, from bits per pixel and frame at the written size.
void VideoSettings(const MuxOptions& o, uint32_t container, VideoPlan& v) {
    // The written size and rate, so a scaled or thinned video gets a matching rate: 1280x720 at 25
    // fps is 23040000 pixels a second.
    const double pixelsPerSecond = double(v.width) * v.height * av_q2d(v.rate);
    auto bpp = [&](double bits, double low, double high) {
        return int64_t(std::clamp(pixelsPerSecond * bits, low, high));
    };
    v.hardwarePlayer = container == kDIVX && v.kind == VideoKind::Mpeg4;
    switch (v.kind) {
        case VideoKind::H264:
            // Constant quality; the cap keeps noisy sources from running away.
            v.crf = o.crf > 0 ? o.crf : kDefaultCrf;
            // At 0.25 bits a pixel, 1280x720 at 25 fps is capped at 5.76 Mbit/s. A requested bit
            // rate replaces this with one and a half times itself, so 4000000 is capped at
            // 6000000.
            v.capBitRate = bpp(0.25, 1.5e6, 20e6);
            if (o.videoBitRate > 0) {
                v.targetBitRate = o.videoBitRate;
                v.capBitRate = o.videoBitRate * 3 / 2;
            }
            // The buffer holds two seconds at the cap. It has to be computed after a requested
            // rate has changed the cap.
            v.capBuffer = v.capBitRate * 2;
            break;
        case VideoKind::Mjpeg:
            // No default is derived from the picture size here: without --vbitrate the target
            // stays 0.
            v.targetBitRate = o.videoBitRate;
            break;
        default:
            v.targetBitRate = o.videoBitRate > 0 ? o.videoBitRate
                                                 : bpp(kDefaultBitsPerPixel, kMinDefaultBitRate,
                                                       kMaxDefaultBitRate);
            // An unrequested rate is held to the profile's lower default, a requested one only to
            // its peak. The non-zero buffer set here also tells InterlaceRule that this is not
            // Xvid's case.
            if (v.hardwarePlayer) {
                if (o.videoBitRate <= 0)
                    v.targetBitRate = std::min(v.targetBitRate, kDivxDefaultMaxBitRate);
                v.targetBitRate = std::min<int64_t>(v.targetBitRate, kDivxPeakBitRate);
                v.capBitRate = kDivxPeakBitRate;
                v.capBuffer = kDivxBuffer;
            }
            break;
    }
    // H.264 by constant quality has no target, so its cap is given as the rate; a codec without a
    // cap gives its target as the maximum.
    v.bitRate = ClampToInt32(v.targetBitRate > 0 ? v.targetBitRate : v.capBitRate);
    v.maxBitRate = ClampToInt32(v.capBitRate > 0 ? v.capBitRate : v.bitRate);
}

// For messages only: the result no longer has the padding that belongs to the code, and a code of
// spaces alone gives an empty text.
std::string TrimmedFourCC(uint32_t fourcc) {
    std::string s = FourCCText(fourcc);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

std::string SupportedVideoFourCCs() {
    std::string s;
    for (const VideoRow& r : kVideoRows) s += (s.empty() ? "" : " ") + RowFourCCs(r.fourccs);
    return s;
}

// One entry for each codec, such as "565 (RGB 5-6-5)".
std::string VideoFourCCsByCodec() {
    std::string s;
    for (const VideoRow& r : kVideoRows)
        s += (s.empty() ? "" : ", ") + RowFourCCs(r.fourccs) + " (" + r.name + ")";
    return s;
}

// Written out by hand, so it has to be kept in step with kAudioTargets.
std::string SupportedAudioFourCCs() { return "MP3 AC3 PCM APCM"; }

namespace {

// Lists the tracks from index `from` on: {1, 3, 4} from 1 gives "#3 #4". A start at or past the
// end gives an empty text.
std::string TrackList(const std::vector<int>& tracks, size_t from = 0) {
    std::string s;
    for (size_t i = from; i < tracks.size(); ++i)
        s += (s.empty() ? "#" : " #") + std::to_string(tracks[i]);
    return s;
}

}  // namespace

void LeftOutNotes(int chapters, const std::vector<int>& otherVideo, int attachments,
                  std::vector<std::string>& notes) {
    auto count = [](int n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    if (chapters > 0)
        notes.push_back("the source's " + count(chapters, "chapter", "chapters") +
                        " left out: AVI has no chapters");
    if (!otherVideo.empty())
        notes.push_back("video " + TrackList(otherVideo) +
                        " left out: an AVI holds one video stream");
    if (attachments > 0)
        notes.push_back("the source's " + count(attachments, "attachment", "attachments") +
                        " (fonts, pictures) left out: AVI has none");
}

// Narrows the source's audio to what the file and the interface can hold. Tracks the user named
// are never dropped silently or with a note: too many of them is an error, whereas the automatic
// choice is shortened and noted.
bool ChooseAudioTracks(const std::vector<int>& source, const MuxOptions& o,
                       std::vector<int>& tracks, HostInterface& ifc,
                       std::vector<std::string>& notes, std::string& error) {
    // With --no-audio the list is empty, so a track named by --audio-track fails as not found.
    const std::vector<int> all = o.noAudio ? std::vector<int>{} : source;
    const bool named = !o.audioTracks.empty();
    if (named) {
        for (int n : o.audioTracks) {
            if (std::find(all.begin(), all.end(), n) == all.end()) {
                error = o.input + " has no audio stream #" + std::to_string(n) +
                        " for --audio-track" +
                        (all.empty() ? "" : " (its audio streams: " + TrackList(all) + ")");
                return false;
            }
        }
        if (o.audioTracks.size() > kMaxAudioTracks) {
            error = "--audio-track names " + std::to_string(o.audioTracks.size()) +
                    " tracks; a file holds at most " + std::to_string(kMaxAudioTracks) +
                    " audio streams";
            return false;
        }
        // Keeps the order given on the command line; a track named twice is kept twice.
        tracks = o.audioTracks;
    } else {
        tracks = all;
        if (tracks.size() > kMaxAudioTracks) {
            notes.push_back("the source has " + std::to_string(tracks.size()) +
                            " audio tracks and a file holds " + std::to_string(kMaxAudioTracks) +
                            ": " + TrackList(tracks, kMaxAudioTracks) +
                            " left out (--audio-track picks others)");
            // Cut only after the note, which lists the tail about to be removed. The same order
            // holds for the single-stream case below.
            tracks.resize(kMaxAudioTracks);
        }
    }
    // Decided on the shortened list. Since several tracks give Multi by default, the conflict
    // handled next arises only from an explicit --interface single.
    ifc = o.interfaceGiven    ? o.hostInterface
          : tracks.size() > 1 ? HostInterface::Multi
                              : HostInterface::Single;
    if (ifc == HostInterface::Single && tracks.size() > 1) {
        if (named) {
            error = "--interface single writes one audio track; --audio-track names " +
                    std::to_string(tracks.size());
            return false;
        }
        notes.push_back("the single-stream interface writes one audio track: #" +
                        std::to_string(tracks[0]) + " written, " + TrackList(tracks, 1) +
                        " left out (--interface multi writes them all)");
        tracks.resize(1);
    }
    return true;
}

namespace {

// The streams a plan starts from: the video (its row, null for a codec vore-mux cannot copy),
// and the audio tracks in the order written with their rows.
struct ChosenStreams {
    // Belongs to the source's format context. Null with --no-video or where the input has no
    // video.
    const AVStream* video = nullptr;
    const VideoRow* vrow = nullptr;
    std::vector<const AudioRow*> arows;  // of each track of plan.audio
    const VideoRow* vwant = nullptr;     // --vcodec
    const AudioTarget* awant = nullptr;  // --acodec
};

std::string SupportedText() {
    return "supported video FourCCs: " + SupportedVideoFourCCs() +
           "; audio: " + SupportedAudioFourCCs();
}

// The video stream and the audio tracks to write (none of them refused by --copy).
bool ChooseStreams(CMediaSource& source, const MuxOptions& o, OutputPlan& plan, ChosenStreams& s,
                   std::vector<std::string>& notes, std::string& error) {
    // Refuses what --copy cannot write before the input is scanned for time stamps. It fills in
    // the indices and codec names of the plan; how each stream is written is decided later.
    AVFormatContext* fmt = source.Format();
    VideoPlan& video = plan.video;
    if (!o.noVideo) {
        const int vi = source.VideoStream();
        if (vi >= 0) {
            s.video = fmt->streams[vi];
            s.vrow = FindVideoRow(s.video->codecpar);
            if (!s.vrow && o.copyOnly) {
                error = o.input + ": video codec " + CodecDescription(s.video->codecpar) +
                        " cannot be written without encoding (" + SupportedText() +
                        "); --no-video leaves it out";
                return false;
            }
            video.index = vi;
            video.codecName = CodecName(s.video->codecpar->codec_id);
        } else if (o.videoFourCC) {
            error = o.input + " has no video stream for --vcodec";
            return false;
        }
    }
    std::vector<int> tracks;
    const std::vector<int> sourceTracks = source.AudioStreams();
    if (!ChooseAudioTracks(sourceTracks, o, tracks, plan.hostInterface, notes, error)) return false;
    for (int ai : tracks) {
        const AVStream* ast = fmt->streams[ai];
        const AudioRow* arow = FindAudioRow(ast->codecpar);
        if (!arow && o.copyOnly) {
            error = o.input + ": audio #" + std::to_string(ai) + ", codec " +
                    CodecDescription(ast->codecpar) + ", cannot be written without encoding (" +
                    SupportedText() + "); " +
                    (sourceTracks.size() > 1 ? "--audio-track picks the tracks to write"
                                             : "--no-audio leaves it out");
            return false;
        }
        // The row is pushed in the same pass, which keeps s.arows[k] and plan.audio[k] about the
        // same track. Later steps index both with one k.
        AudioPlan& audio = plan.audio.emplace_back();
        audio.index = ai;
        audio.codecName = CodecName(ast->codecpar->codec_id);
        s.arows.push_back(arow);
    }
    if (tracks.empty() && !o.noAudio && o.audioFourCC) {
        error = o.input + " has no audio stream for --acodec";
        return false;
    }
    // Reached with everything left out by options as well as with an input that has neither kind
    // of stream.
    if (video.index < 0 && plan.audio.empty()) {
        error = o.input + " has no video or audio stream to write";
        return false;
    }
    return true;
}

// The codecs --vcodec and --acodec name (with --copy: the source's own, or refused).
bool RequestedCodecs(const MuxOptions& o, const OutputPlan& plan, ChosenStreams& s,
                     std::string& error) {
    if (o.videoFourCC) {
        s.vwant = VideoRowOfFourCC(o.videoFourCC);
        // Under --copy a code of another codec is as unusable as an unknown one. Clearing the row
        // sends both to the same error, whose text then lists the codes that fit the source.
        if (o.copyOnly && s.vrow && s.vwant != s.vrow) s.vwant = nullptr;
        if (!s.vwant) {
            error = "--vcodec " + TrimmedFourCC(o.videoFourCC) + " does not name " +
                    (o.copyOnly && s.vrow
                         ? std::string(plan.video.codecName) + " video (use " +
                               RowFourCCs(s.vrow->fourccs) + ")"
                         : "a video codec vore-mux writes (" + SupportedVideoFourCCs() + ")");
            return false;
        }
    }
    if (o.audioFourCC) {
        s.awant = AudioTargetOfFourCC(o.audioFourCC);
        // Runs only under --copy. One --acodec applies to all tracks, so the first track of
        // another codec ends it, with a message naming the code that would fit that track.
        for (size_t k = 0; o.copyOnly && k < s.arows.size(); ++k) {
            if (s.arows[k] && (!s.awant || s.awant->kind != s.arows[k]->kind)) {
                error = "--acodec " + TrimmedFourCC(o.audioFourCC) + " does not name " +
                        plan.audio[k].codecName + " audio (use " +
                        TrimmedFourCC(FourCCFromText(s.arows[k]->fourcc)) + ")";
                return false;
            }
        }
        if (!s.awant) {
            error = "--acodec " + TrimmedFourCC(o.audioFourCC) +
                    " does not name an audio codec vore-mux writes (" + SupportedAudioFourCCs() +
                    ")";
            return false;
        }
    }
    return true;
}

// The timeline: the first picture starts the file, at a rate that gives every picture a frame of
// its own.
bool PlanTimeline(const MuxOptions& o, const AVStream* vst, const SourceTimes& times,
                  OutputPlan& plan, std::vector<std::string>& notes, std::string& error) {
    VideoPlan& video = plan.video;
    // Without video the file starts with its sound, and no frame rate is needed.
    if (!vst) {
        if (times.haveAudio) plan.origin = times.audioStart;
        return true;
    }
    if (times.video.empty()) {
        plan.origin = vst->start_time != AV_NOPTS_VALUE
                          ? double(vst->start_time) * av_q2d(vst->time_base)
                          : 0;
    } else {
        // The minimum, not the first entry: pictures arrive in decode order, and with B-frames the
        // first one read need not be the first one shown.
        plan.origin = *std::min_element(times.video.begin(), times.video.end());
    }
    const AVRational nominal = StreamRate(vst);
    // The stated rates are only candidates; the time stamps read decide with them. The result
    // applies to copies and encodes alike.
    video.rate = ChooseConstantRate(times.video, {vst->r_frame_rate, nominal});
    if (video.rate.num <= 0) {
        error = o.input + ": the frame rate of the video stream is unknown";
        return false;
    }
    if (av_cmp_q(video.rate, nominal) != 0 && nominal.num > 0)
        notes.push_back("variable frame rate (nominal " + std::to_string(av_q2d(nominal)) +
                        " fps): written at a constant " + std::to_string(av_q2d(video.rate)) +
                        " fps");
    // The stream header holds the rate as frames per 10^6 s in 32 bits.
    if (av_q2d(video.rate) * 1e6 >= 4294967296.0) {
        // The bound comes to about 4294.97 frames a second.
        error = o.input + ": a frame rate of " + std::to_string(av_q2d(video.rate)) +
                " per second cannot be stored";
        return false;
    }
    return true;
}

// What the rules are given of the source video; the note on a judged bit rate goes to `notes`.
SourceVideo ReadSourceVideo(const AVFormatContext* fmt, const AVStream* vst, const VideoRow* vrow,
                            AVRational rate, const SourceTimes& times,
                            std::vector<std::string>& notes) {
    const AVCodecParameters* par = vst->codecpar;
    SourceVideo src;
    // None stands for a codec without a row and makes CodecRuleEncodes ask for an encode.
    src.kind = vrow ? vrow->kind : VideoKind::None;
    src.width = par->width;
    src.height = par->height;
    // The function takes a non-const stream, hence the cast; it weighs the container's pixel shape
    // against the codec's.
    src.sampleAspect = av_guess_sample_aspect_ratio(nullptr, const_cast<AVStream*>(vst), nullptr);
    src.rate = rate;
    std::string rateNote;
    src.bitRate = SourceVideoBitRate(par, fmt, times, rateNote);
    if (!rateNote.empty()) notes.push_back(rateNote);
    // The number of frames by which decoding runs ahead of display; 0 means that there are no
    // B-frames to reorder.
    src.reorder = par->video_delay;
    src.gaps = HasGaps(times.video, rate);
    src.rotation = DisplayRotation(vst);
    src.fieldOrder = par->field_order;
    if (src.kind == VideoKind::Mpeg4) {
        // A negative size must not turn into a huge unsigned one.
        src.vol = ReadMpeg4Vol(par->extradata, size_t(std::max(par->extradata_size, 0)));
        // Some containers keep these headers only in the stream itself, so the first picture is
        // searched next.
        if (!src.vol.found)
            src.vol = ReadMpeg4Vol(times.firstPicture.data(), times.firstPicture.size());
    }
    src.pictureBytes = times.videoBytes;
    return src;
}

// Copy or encode the video, by the rules in their order, and the settings of either.
bool PlanVideo(const MuxOptions& o, const SourceVideo& src, const ChosenStreams& s,
               uint32_t container, VideoPlan& video, std::vector<std::string>& notes,
               std::string& error) {
    const VideoKind wanted = s.vwant ? s.vwant->kind : VideoKind::None;
    // The rules are called one by one and their results joined afterwards. Written into one
    // condition, the first true answer would skip the others and lose their notes.
    const bool codecEncodes = CodecRuleEncodes(src.kind, wanted, container);
    const bool sameCodec = src.kind != VideoKind::None && (!s.vwant || s.vwant == s.vrow);
    const bool outsideLimits = DivxLimitsRuleEncodes(src, o, container, sameCodec, notes);
    const bool mpeg4IntoDivx = container == kDIVX && sameCodec && src.kind == VideoKind::Mpeg4;
    const bool outsideTools = DivxToolsRuleEncodes(src, o, mpeg4IntoDivx, notes);
    const bool peaks = DivxBufferRuleEncodes(src, o, mpeg4IntoDivx, !outsideLimits, notes);
    bool encode =
        !o.copyOnly && (o.transcode || codecEncodes || outsideLimits || outsideTools || peaks);
    // The order matters: a picture encoded to stand upright loses its B-frames too, so BFrameRule
    // must see that decision or it would add a needless note.
    encode = RotationRule(src, o, encode, notes);
    video.encode = BFrameRule(src, o, encode, notes);
    if (!video.encode) {
        video.kind = src.kind;
        video.fourcc = CopiedFourCCRule(src, s.vwant ? o.videoFourCC : 0, container, notes);
        video.width = src.width;
        video.height = src.height;
        // The encoder's settings, should the source change its picture size part way.
        VideoPlan settings = video;
        // Works on a duplicate, so that only the encoder's fields listed below are taken over; the
        // copy's header rate comes from the source.
        VideoSettings(o, container, settings);
        video.targetBitRate = settings.targetBitRate;
        video.crf = settings.crf;
        video.capBitRate = settings.capBitRate;
        video.capBuffer = settings.capBuffer;
        video.hardwarePlayer = settings.hardwarePlayer;
        video.copyOnly = o.copyOnly;
        video.bitRate = ClampToInt32(src.bitRate);
        video.maxBitRate = video.bitRate;
        return true;
    }
    // Without --vcodec the container picks the codec, not the source: MPEG-2 given to --transcode
    // becomes H.264, or MPEG-4 in "DIVX".
    video.kind = s.vwant ? s.vwant->kind : container == kDIVX ? VideoKind::Mpeg4 : VideoKind::H264;
    video.fourcc = s.vwant ? o.videoFourCC : DefaultVideoFourCC(video.kind, container);
    video.rotation = video.kind == VideoKind::Rgb565 ? 0 : src.rotation;
    // Each step uses what the one before it settled: the rate limits the height, size and rate
    // give the bit rate, and the interlace rule looks at the final height and buffer.
    DivxRateRule(container, video, notes);
    EncodedSizeRule(src, container, video, notes);
    // Can only be checked now that the codec is known. A copy returns earlier and ignores --crf.
    if (o.crf > 0 && video.kind != VideoKind::H264) {
        error =
            "--crf sets the quality of H.264; " + TrimmedFourCC(video.fourcc) + " takes --vbitrate";
        return false;
    }
    VideoSettings(o, container, video);
    // Null where libavcodec was built without Xvid; its own MPEG-4 encoder can code fields, so
    // InterlaceRule has to know.
    const bool haveXvid = avcodec_find_encoder_by_name("libxvid") != nullptr;
    InterlaceRule(src, haveXvid, video, notes);
    PiecesRule(video, o.jobs != 0, notes);
    return true;
}

}  // namespace

bool PlanOutput(CMediaSource& source, const MuxOptions& o, const std::string& output,
                OutputPlan& plan, std::vector<std::string>& notes, std::string& error) {
    // Clears whatever an earlier call left, since the steps below append tracks and rely on the
    // defaults.
    plan = OutputPlan{};
    ChosenStreams s;
    if (!ChooseStreams(source, o, plan, s, notes, error) || !RequestedCodecs(o, plan, s, error))
        return false;
    // all_of is true for an empty list, but ContainerRule looks at this only without video, and
    // ChooseStreams has then made sure of a track. With --acodec given it is false, whatever codec
    // is asked for.
    const bool everyTrackAc3 =
        !s.awant && std::all_of(s.arows.begin(), s.arows.end(),
                                [](const AudioRow* r) { return r && r->kind == AudioKind::Ac3; });
    const VideoKind videoKind = s.vwant ? s.vwant->kind : s.vrow ? s.vrow->kind : VideoKind::None;
    plan.container = ContainerRule(ExtensionRule(output, o.container, notes), s.video != nullptr,
                                   videoKind, everyTrackAc3);
    const uint32_t container = plan.container;
    {
        const AVFormatContext* fmt = source.Format();
        std::vector<int> otherVideo;
        int attachments = 0;
        for (unsigned i = 0; i < fmt->nb_streams; ++i) {
            const AVStream* st = fmt->streams[i];
            const AVMediaType type = st->codecpar->codec_type;
            // Cover art comes as a video stream, so it is tested for first and counted as an
            // attachment rather than as a second video.
            if (type == AVMEDIA_TYPE_ATTACHMENT || (st->disposition & AV_DISPOSITION_ATTACHED_PIC))
                ++attachments;
            else if (type == AVMEDIA_TYPE_VIDEO && st != s.video && !o.noVideo)
                otherVideo.push_back(int(i));
        }
        LeftOutNotes(int(fmt->nb_chapters), otherVideo, attachments, notes);
    }

    std::vector<int> audioIndices;
    for (const AudioPlan& a : plan.audio) audioIndices.push_back(a.index);
    // One scan of the chosen streams serves the whole plan: start time, frame rate, gaps, a judged
    // bit rate, the MPEG-4 headers and the picture sizes for the buffer rule.
    const SourceTimes times = source.ScanTimes(plan.video.index, audioIndices, 300);
    if (!PlanTimeline(o, s.video, times, plan, notes, error)) return false;

    if (s.video) {
        VideoPlan& video = plan.video;
        const SourceVideo src =
            ReadSourceVideo(source.Format(), s.video, s.vrow, video.rate, times, notes);
        if (!PlanVideo(o, src, s, container, video, notes, error)) return false;
        // Set before the audio is planned, because PlanAudioTrack weighs it against the frame
        // length of each copied track. Without audio the rule is not asked, so no note speaks of a
        // delay.
        plan.audioDelay = plan.audio.empty() ? 0 : ReorderBalanceRule(src, video.encode, notes);
        // Checked on the size to be written, which may differ from the source's after turning and
        // scaling.
        if (video.width <= 0 || video.height <= 0 || video.width > 65535 || video.height > 65535) {
            error = o.input + ": the video picture size " + std::to_string(video.width) + "x" +
                    std::to_string(video.height) + " cannot be stored";
            return false;
        }
    }

    AVFormatContext* fmt = source.Format();
    // Stops at the first track that cannot be written; the tracks before it are already filled in.
    for (size_t k = 0; k < plan.audio.size(); ++k)
        if (!PlanAudioTrack(o, container, fmt->streams[plan.audio[k].index], s.arows[k], s.awant,
                            plan.audioDelay, plan.audio[k], notes, error))
            return false;
    return true;
}
