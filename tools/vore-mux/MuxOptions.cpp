#include "MuxOptions.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

const char* MuxUsage() {
    return "usage: vore-mux INPUT -o OUTPUT.avi [--container AVI|GAVI|DIVX] "
           "[--interface single|multi]\n"
           "                [--vcodec FOURCC] [--acodec FOURCC] [--copy | --transcode]\n"
           "                [--vbitrate RATE] [--crf N] [--abitrate RATE]\n"
           "                [--audio-track N]... [--no-video] [--no-audio] [--no-subtitles]\n"
           "                [--plugin PATH] [-v]\n"
           "\n"
           "Reads INPUT with libavformat and writes its video and audio into an AVI file through\n"
           "the mx_vore plug-in, driven as the host drives it. A stream the container takes is\n"
           "copied; any other is decoded and encoded (libavcodec, libswscale, libswresample).\n"
           "Every audio track is kept, the default one first, each an audio stream of its own.\n"
           "  INPUT              a media file, or - for standard input (pipe: too):\n"
           "                     cat film.mkv | vore-mux - -o film.avi\n"
           "  -o OUTPUT          the AVI file to write (an existing file is replaced)\n"
           "  --container C      GAVI (default: H.264 \"havc\" + AC-3), AVI (H.264 \"A264\" +\n"
           "                     MP3, AC-3 above two channels; default for MPEG-4 Part 2, MJPEG,\n"
           "                     MPEG-2 and RGB 5-6-5 sources) or DIVX (MPEG-4 Part 2 \"DIVX\" +\n"
           "                     MP3 within what DivX players take: 720x576, 4.85 Mbit/s)\n"
           "  --interface I      single or multi: the plug-in interface to drive (default: multi\n"
           "                     for more than one audio track; single takes the first track)\n"
           "  --vcodec FOURCC    the video codec to write: havc A264 AAVC I264 (H.264), Xvid DIVX\n"
           "                     DX50 FMP4 (MPEG-4 Part 2), mp43, MJPG, IMP2, 565\n"
           "  --acodec FOURCC    the audio codec to write: MP3, AC3, PCM, APCM\n"
           "  --copy             never encode: fail on a stream that would need it\n"
           "  --transcode        encode even a stream that could be copied\n"
           "  --vbitrate RATE    video bit rate, e.g. 2M or 1500k (H.264 default: --crf 21;\n"
           "                     MPEG-4 default: 0.2 bit per pixel, at most 4 Mbit/s in DIVX)\n"
           "  --crf N            H.264 constant quality, 1-51 (lower is better; default 21)\n"
           "  --abitrate RATE    audio bit rate (MP3 192k stereo / 128k mono, AC-3 192k stereo\n"
           "                     / 448k 5.1)\n"
           "  --audio-track N    write the source's audio stream N (its index, as -v shows it);\n"
           "                     repeat it for more, in the order wanted (default: every track,\n"
           "                     at most 8)\n"
           "  --no-video, --no-audio   leave that stream out\n"
           "  --no-subtitles     write no subtitle files. Otherwise each text subtitle track\n"
           "                     (SubRip, ASS/SSA, WebVTT, MP4 timed text) goes beside the\n"
           "                     output as plain SRT, the default one as NAME.srt, the others\n"
           "                     as NAME.LANG.srt (NAME: OUTPUT without its extension),\n"
           "                     replacing what is there; bitmap subtitles are left out\n"
           "  --plugin PATH      plug-in library (default <dir of vore-mux>/../lib/libmx_vore.so)\n"
           "  -v                 show the plug-in's log lines and notes on choices\n";
}

int64_t BitRateFromText(const std::string& text) {
    if (text.empty() || text.size() > 20) return 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || !(v > 0)) return 0;
    double scale = 1;
    const std::string unit(end);
    if (unit == "k" || unit == "K") {
        scale = 1e3;
    } else if (unit == "m" || unit == "M") {
        scale = 1e6;
    } else if (!unit.empty()) {
        return 0;
    }
    const double bits = v * scale;
    if (bits < 1000 || bits > 2e9) return 0;
    return int64_t(bits);
}

uint32_t FourCCFromText(const std::string& text) {
    if (text.empty() || text.size() > 4) return 0;
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) {
        unsigned char c = i < text.size() ? static_cast<unsigned char>(text[i]) : ' ';
        v |= uint32_t(c) << (8 * i);
    }
    return v;
}

bool ParseMuxOptions(int argc, char** argv, MuxOptions& o, std::string& error) {
    auto value = [&](int& i, const char* name, std::string& out) {
        if (i + 1 >= argc) {
            error = std::string(name) + " needs a value";
            return false;
        }
        out = argv[++i];
        return true;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        std::string v;
        if (a == "-h" || a == "--help") {
            o.help = true;
        } else if (a == "-o") {
            if (!value(i, "-o", o.output)) return false;
        } else if (a == "--container") {
            if (!value(i, "--container", v)) return false;
            if (v != "AVI" && v != "GAVI" && v != "DIVX") {
                error = "--container must be AVI, GAVI or DIVX, not \"" + v + "\"";
                return false;
            }
            o.container = FourCCFromText(v);
        } else if (a == "--interface") {
            if (!value(i, "--interface", v)) return false;
            o.interfaceGiven = true;
            if (v == "single") {
                o.hostInterface = HostInterface::Single;
            } else if (v == "multi") {
                o.hostInterface = HostInterface::Multi;
            } else {
                error = "--interface must be single or multi, not \"" + v + "\"";
                return false;
            }
        } else if (a == "--vcodec" || a == "--acodec") {
            if (!value(i, a.c_str(), v)) return false;
            uint32_t f = FourCCFromText(v);
            if (!f) {
                error = a + " takes a FourCC of one to four characters, not \"" + v + "\"";
                return false;
            }
            (a == "--vcodec" ? o.videoFourCC : o.audioFourCC) = f;
        } else if (a == "--copy") {
            o.copyOnly = true;
        } else if (a == "--transcode") {
            o.transcode = true;
        } else if (a == "--vbitrate" || a == "--abitrate") {
            if (!value(i, a.c_str(), v)) return false;
            const int64_t rate = BitRateFromText(v);
            if (!rate) {
                error = a + " takes a bit rate such as 192k or 2M (1k to 2000M), not \"" + v + "\"";
                return false;
            }
            (a == "--vbitrate" ? o.videoBitRate : o.audioBitRate) = rate;
        } else if (a == "--crf") {
            if (!value(i, "--crf", v)) return false;
            char* end = nullptr;
            const long n = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end || n < 1 || n > 51) {
                error = "--crf takes a whole number from 1 to 51, not \"" + v + "\"";
                return false;
            }
            o.crf = int(n);
        } else if (a == "--no-video") {
            o.noVideo = true;
        } else if (a == "--no-audio") {
            o.noAudio = true;
        } else if (a == "--audio-track") {
            if (!value(i, "--audio-track", v)) return false;
            char* end = nullptr;
            const long n = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || !std::isdigit(static_cast<unsigned char>(v[0])) || *end || n > 65535) {
                error = "--audio-track takes the index of a source stream (0, 1, 2, ...), not \"" +
                        v + "\"";
                return false;
            }
            if (std::find(o.audioTracks.begin(), o.audioTracks.end(), int(n)) !=
                o.audioTracks.end()) {
                error = "--audio-track " + v + " is given twice";
                return false;
            }
            o.audioTracks.push_back(int(n));
        } else if (a == "--no-subtitles") {
            o.noSubtitles = true;
        } else if (a == "--plugin") {
            if (!value(i, "--plugin", o.pluginPath)) return false;
        } else if (a == "-v" || a == "--verbose") {
            o.verbose = true;
        } else if (a.size() > 1 && a[0] == '-') {
            error = "unknown option " + a;
            return false;
        } else if (o.input.empty()) {
            o.input = a;
        } else {
            error = "more than one INPUT (\"" + o.input + "\" and \"" + a + "\")";
            return false;
        }
    }
    if (o.help) return true;
    if (o.input.empty()) {
        error = "no INPUT given";
        return false;
    }
    if (o.output.empty()) {
        error = "no output given (-o OUTPUT.avi)";
        return false;
    }
    if (o.copyOnly && o.transcode) {
        error = "--copy and --transcode exclude each other";
        return false;
    }
    if (o.noAudio && !o.audioTracks.empty()) {
        error = "--audio-track and --no-audio exclude each other";
        return false;
    }
    if (o.noVideo && o.noAudio) {
        error = "--no-video and --no-audio leave nothing to write";
        return false;
    }
    return true;
}
