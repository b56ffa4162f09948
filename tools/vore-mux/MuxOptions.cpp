/*
 * Turns the command line into a MuxOptions and composes the help text that describes it.
 * ParseMuxOptions walks the arguments once, filling fields as it goes, and hands rates and codec
 * names to BitRateFromText and FourCCFromText, which report failure as 0. Checks that concern
 * several options together wait until the walk is over. On the help side, UsageText joins
 * hand-wrapped paragraphs with entries laid out by Option, and MuxUsage keeps the result. Ranges
 * written into the help as plain text are checked separately in the parser, so a change to one
 * needs the other.
 */
#include "MuxOptions.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DivxProfile.h"
#include "OutputPlan.h"
#include "Platform.h"

namespace {

// Integer division drops what is below a thousand: 192000 gives "192k", 1500 would give "1k".
// BitRateFromText reads the same notation.
std::string Kbps(int64_t bitRate) { return std::to_string(bitRate / 1000) + "k"; }

std::string Mbps(int64_t bitRate) {
    char text[32];
    // "%g" drops trailing zeros and keeps six significant digits: 2000000 gives "2 Mbit/s",
    // 1500000 gives "1.5 Mbit/s".
    std::snprintf(text, sizeof text, "%g Mbit/s", double(bitRate) / 1e6);
    return text;
}

// One option of the usage: its name at the margin, the text wrapped beside it within 80
// columns (a line break in the text starts a line).
std::string Option(const std::string& name, const std::string& text) {
    // The text column begins after 21 characters, which leaves 59 for the text on each line.
    constexpr size_t kColumn = 21, kWidth = 80;
    const std::string margin(kColumn, ' ');
    std::string out = "  " + name;
    // "  -o OUTPUT" is 11 characters long and gets 10 spaces. "  --no-video, --no-audio" has 24,
    // past the column, so its text starts on the next line instead of running into the name.
    out += out.size() < kColumn ? std::string(kColumn - out.size(), ' ') : "\n" + margin;
    // Characters on the current line, margin included. The value kColumn doubles as the mark of a
    // line that holds no text yet: a first word gets neither a space before it nor a wrap.
    size_t line = kColumn;
    // The bound is inclusive so that a text ending in a separator, or an empty one, yields one
    // last empty word; substr still accepts a start equal to the size. After the last word `i` is
    // size + 1, which ends the loop.
    for (size_t i = 0; i <= text.size();) {
        size_t j = text.find_first_of(" \n", i);
        if (j == std::string::npos) j = text.size();
        const std::string word = text.substr(i, j - i);
        if (line > kColumn && line + 1 + word.size() > kWidth) {
            out += "\n" + margin;
            line = kColumn;
        } else if (line > kColumn) {
            out += ' ';
            ++line;
        }
        out += word;
        line += word.size();
        // A forced break takes effect only after the word before it was placed, so that word is
        // still wrapped by the width rule.
        if (j < text.size() && text[j] == '\n') {
            out += "\n" + margin;
            line = kColumn;
        }
        i = j + 1;
    }
    return out + "\n";
}

// Limits and defaults that exist as constants are formatted in from them, so the help follows when
// they change; the remaining figures are literal text and have to be edited by hand.
std::string UsageText() {
    const std::string divxSize =
        std::to_string(kDivxMaxWidth) + "x" + std::to_string(kDivxMaxHeightAbove25) + " at " +
        std::to_string(kDivxMaxRate.num) + " fps or " + std::to_string(kDivxMaxWidth) + "x" +
        std::to_string(kDivxMaxHeight) + " at " + std::to_string(kDivxFullHeightRate.num) + " fps";
    std::string s =
        "usage: vore-mux INPUT -o OUTPUT.avi [--container GAVI|AVI|DIVX]\n"
        "                [--interface single|multi]\n"
        "                [--vcodec FOURCC] [--acodec FOURCC] [--copy | --transcode]\n"
        "                [--vbitrate RATE] [--crf N] [--abitrate RATE]\n"
        "                [--audio-track N]... [--no-video] [--no-audio] [--no-subtitles]\n"
        "                [--jobs N] [--plugin PATH] [-v] [-h]\n"
        "       vore-mux INPUT... -o DIR/ [--recursive] [--overwrite] [the options above]\n"
        "\n"
        "Reads INPUT with libavformat and writes its video and audio into an AVI file\n"
        "through the mx_vore plug-in, driven as the host drives it. A stream the\n"
        "container takes is copied; any other is decoded and encoded (libavcodec,\n"
        "libswscale, libswresample). Every audio track is kept, the default one first,\n"
        "each an audio stream of its own.\n"
        "\n"
        "A batch (several INPUTs, a folder INPUT, or -o ending in / or naming a folder)\n"
        "converts each file into DIR/NAME.avi with the same options, several side by\n"
        "side; one file's failure does not stop the others. A table at the end on\n"
        "standard error gives each input's container, duration, size and time, or its\n"
        "error. A file whose output is there already and complete (it passes\n"
        "vore-inspect's check and plays as long as its source) is skipped. Two inputs\n"
        "that would write the same NAME (in any case) refuse the batch before anything\n"
        "is written. Ctrl-C finishes the files being written and starts no other.\n";
    s += Option("INPUT",
                "a media file, or - for standard input (pipe: too):\n"
                "cat film.mkv | vore-mux - -o film.avi");
    s += Option("-o OUTPUT",
                "the AVI file to write (an existing file is replaced once a packet is written)");
    // Adjacent literals join with nothing between them, so each piece that continues a sentence
    // ends in its own space; without it Option would see two words as one.
    s += Option("INPUT...",
                "a batch: media files, and folders whose media files (by their "
                "extension; -v names what is left out) are converted");
    s += Option("-o DIR/", "the folder a batch writes into (made when missing)");
    s += Option("--recursive",
                "a folder INPUT with its sub-folders, their structure kept under "
                "DIR");
    s += Option("--overwrite", "a batch converts again what is complete already");
    s += Option("--container C",
                "GAVI: H.264 \"havc\" + AC-3. AVI: H.264 \"A264\" + MP3, AC-3 above two "
                "channels. DIVX: within what DivX players take (the DivX Home Theater profile): "
                "MPEG-4 Part 2 \"DIVX\" at most " +
                    divxSize + " (faster video keeps one picture in 2, 3, ...), " +
                    Mbps(kDivxPeakBitRate) +
                    " at the peak; MP3, AC-3 above two channels, "
                    "PCM 16-bit stereo, audio at " +
                    std::to_string(kDivxMaxSampleRate / 1000) +
                    " kHz or less. Default: DIVX for an OUTPUT named .divx; else GAVI, but AVI for "
                    "video of another codec AVI "
                    "takes (MPEG-4 Part 2, MS MPEG-4 v3, MJPEG, MPEG-2, RGB 5-6-5, or what "
                    "--vcodec names) and for audio alone other than AC-3");
    s += Option("--interface I",
                "single or multi: the plug-in interface to drive (default: "
                "multi for more than one audio track; single takes the first "
                "track)");
    s += Option("--vcodec FOURCC", "the video codec to write (copied when the source has it): " +
                                       VideoFourCCsByCodec());
    s += Option("--acodec FOURCC", "the audio codec to write: MP3, AC3, PCM, APCM (IMA ADPCM)");
    s += Option("--copy",
                "never encode: fail on a stream that would need it (-v notes what "
                "it keeps that would be encoded otherwise)");
    s += Option("--transcode", "encode even a stream that could be copied");
    s += Option(
        "--vbitrate RATE",
        "video bit rate, e.g. 2M or 1500k: H.264 at that average with peaks up to "
        "1.5x (default: --crf " +
            std::to_string(kDefaultCrf) + "); other codecs by default " +
            [] {
                // std::to_string would print a double with six decimals, 0.5 as "0.500000"; "%g"
                // gives "0.5".
                char t[16];
                std::snprintf(t, sizeof t, "%g", kDefaultBitsPerPixel);
                return std::string(t);
            }() +
            " bit per pixel and frame, " + Mbps(kMinDefaultBitRate) + " to " +
            Mbps(kMaxDefaultBitRate) + ", at most " + Mbps(kDivxDefaultMaxBitRate) +
            " in DIVX; Motion JPEG at a constant quality");
    // The bounds 1 and 51 are literals here and again in the --crf branch of ParseMuxOptions.
    s += Option("--crf N", "H.264 constant quality, 1-51 (lower is better; default " +
                               std::to_string(kDefaultCrf) + ")");
    s += Option("--abitrate RATE",
                "audio bit rate, rounded to one the codec has (default: MP3 " +
                    Kbps(kMp3MonoBitRate) + " mono, " + Kbps(kMp3StereoBitRate) + " stereo; AC-3 " +
                    Kbps(kAc3MonoBitRate) + " mono, " + Kbps(kAc3StereoBitRate) + " stereo, " +
                    Kbps(kAc3QuadBitRate) + " for 3-4 channels, " + Kbps(kAc3SurroundBitRate) +
                    " for 5.1, at most 320k at 44.1 or 32 kHz)");
    s += Option("--audio-track N",
                "write the source's audio stream N (its index, as -v shows "
                "it); repeat it for more, in the order wanted (default: "
                "every track, at most 8)");
    s += Option("--no-video, --no-audio", "leave that stream out");
    s += Option("--no-subtitles",
                "write no subtitle files. Otherwise each text subtitle track (SubRip, ASS/SSA, "
                "WebVTT, MP4 timed text) goes beside the output as plain SRT, the default one "
                "as NAME.srt, the others as NAME.LANG.srt (NAME: OUTPUT without its "
                "extension), replacing what is there; bitmap subtitles are left out");
    s += Option(
        "--jobs N",
        "worker threads, 1-" + std::to_string(kMaxJobs) +
            " (default: the processors vore-mux may use). Video encoded in pieces "
            "(\"DIVX\" MPEG-4, Xvid, MP43, MJPG, MPEG-2) runs its pieces side by side; the "
            "file is the same for any N. From 2 on, each audio track that is encoded runs on a "
            "thread of its own beside the video. A batch converts N/3 files at once (at least "
            "one), their pieces on the same workers");
    s += Option("--plugin PATH", "plug-in library (default <dir of vore-mux>/../lib/libmx_vore" +
                                     std::string(kSharedLibrarySuffix) + ")");
    s += Option("-v, --verbose",
                "show the plan, notes on the choices and the plug-in's log "
                "lines");
    s += Option("-h, --help", "show this text");
    // Kept out of Option, which would indent it to the text column; its lines are broken by hand.
    s += "\n"
         "Exit status: 0 written (a batch: every input written or complete already);\n"
         "1 the conversion failed (a batch: at least one input did); 2 a usage error or\n"
         "a refused batch, nothing written; 130 interrupted by Ctrl-C or SIGTERM, the\n"
         "files being written finished with what they hold.\n";
    return s;
}

}  // namespace

const char* MuxUsage() {
    // Built on the first call and kept, so the returned pointer stays valid after the function
    // ends and the caller must not free it.
    static const std::string text = UsageText();
    return text.c_str();
}

// Bits per second from text such as "192k", "1.5M" (1500000) or a plain "128000". The result is 0
// for anything unusable, which no accepted rate can be, as the smallest is 1000.
int64_t BitRateFromText(const std::string& text) {
    if (text.empty() || text.size() > 20) return 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // `end` still at the start means no number was found. Written as !(v > 0), the test refuses
    // NaN along with zero and negative values; an infinity passes here and fails the upper limit
    // below.
    if (end == text.c_str() || !(v > 0)) return 0;
    double scale = 1;
    // Everything behind the number has to be the unit: "2M" passes, while "2 M" and "2Mbit" are
    // refused.
    const std::string unit(end);
    if (unit == "k" || unit == "K") {
        scale = 1e3;
    } else if (unit == "m" || unit == "M") {
        scale = 1e6;
    } else if (!unit.empty()) {
        return 0;
    }
    const double bits = v * scale;
    // The range applies after scaling and includes both ends: "0.5k" is 500 and refused, "2000M"
    // is exactly 2e9 and accepted. It also keeps the conversion to int64_t within range.
    if (bits < 1000 || bits > 2e9) return 0;
    return int64_t(bits);
}

// Packs the first character into the lowest byte and pads short names with spaces: "MP3" becomes
// 0x2033504D. Letter case is kept, so "divx" and "DIVX" give different codes. Empty text or more
// than four characters gives 0.
uint32_t FourCCFromText(const std::string& text) {
    if (text.empty() || text.size() > 4) return 0;
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) {
        // The cast to unsigned char keeps a byte of 0x80 or above from being sign-extended and
        // setting the bits of the characters after it.
        unsigned char c = i < text.size() ? static_cast<unsigned char>(text[i]) : ' ';
        v |= uint32_t(c) << (8 * i);
    }
    return v;
}

// Returns false with a one-line `error` at the first problem, leaving `o` partly filled, so its
// fields count only after true. Nothing is reset at the start: an option not given keeps the value
// `o` came with.
bool ParseMuxOptions(int argc, char** argv, MuxOptions& o, std::string& error) {
    // Fetches the argument after option `i` and moves `i` onto it, so that the main loop does not
    // take the value for an option or an input. The value may begin with "-", which lets "-"
    // itself be one.
    auto value = [&](int& i, const char* name, std::string& out) {
        if (i + 1 >= argc) {
            error = std::string(name) + " needs a value";
            return false;
        }
        out = argv[++i];
        return true;
    };
    // Starts behind the program's name. An option with a single value may be repeated and the last
    // one wins; --audio-track and the inputs accumulate.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        std::string v;
        if (a == "-h" || a == "--help") {
            o.help = true;
        } else if (a == "-o") {
            if (!value(i, "-o", o.output)) return false;
        } else if (a == "--container") {
            if (!value(i, "--container", v)) return false;
            // The FourCC as vore-mux prints it ("AVI ") names it too.
            if (v == "AVI ") v = "AVI";
            // The comparison is exact, so "avi" is refused. What passes has three or four
            // characters, which FourCCFromText turns into a nonzero code.
            if (v != "AVI" && v != "GAVI" && v != "DIVX") {
                error = "--container must be AVI, GAVI or DIVX, not \"" + v + "\"";
                return false;
            }
            o.container = FourCCFromText(v);
        } else if (a == "--interface") {
            if (!value(i, "--interface", v)) return false;
            // Recorded apart from the value, so that an explicit choice can be told from the
            // default.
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
            // Only the length is tested here: a name of one to four characters passes, whatever
            // codec it stands for.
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
            // A nonzero *end means text was left over, as in "23.5" or "abc". A number too large
            // for a long comes back as LONG_MAX and fails the upper bound.
            if (v.empty() || *end || n < 1 || n > 51) {
                error = "--crf takes a whole number from 1 to 51, not \"" + v + "\"";
                return false;
            }
            o.crf = int(n);
        } else if (a == "--jobs") {
            if (!value(i, "--jobs", v)) return false;
            char* end = nullptr;
            const long n = std::strtol(v.c_str(), &end, 10);
            // Stricter than --crf: the first character must be a digit, which refuses the leading
            // spaces and the "+" that strtol would skip.
            if (v.empty() || v[0] < '0' || v[0] > '9' || *end || n < 1 || n > kMaxJobs) {
                error = "--jobs takes a whole number from 1 to " + std::to_string(kMaxJobs) +
                        ", not \"" + v + "\"";
                return false;
            }
            o.jobs = int(n);
        } else if (a == "--no-video") {
            o.noVideo = true;
        } else if (a == "--no-audio") {
            o.noAudio = true;
        } else if (a == "--audio-track") {
            if (!value(i, "--audio-track", v)) return false;
            char* end = nullptr;
            const long n = std::strtol(v.c_str(), &end, 10);
            // No lower bound on `n` is needed, because demanding a digit first rules out "-1"; 0
            // is a valid index. The upper bound keeps the narrowing to int exact. isdigit needs
            // the cast, as a negative char is undefined for it.
            if (v.empty() || !std::isdigit(static_cast<unsigned char>(v[0])) || *end || n > 65535) {
                error = "--audio-track takes the index of a source stream (0, 1, 2, ...), not \"" +
                        v + "\"";
                return false;
            }
            // Numbers are compared, not texts, so "1" and "01" count as the same track. The list
            // keeps the order given, which is the order wanted in the output.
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
        } else if (a == "--recursive") {
            o.recursive = true;
        } else if (a == "--overwrite") {
            o.overwrite = true;
        } else if (a == "-v" || a == "--verbose") {
            o.verbose = true;
        } else if (a.size() > 1 && a[0] == '-') {
            // A lone "-" does not get here, since it means standard input and is taken as an input
            // below. A file whose name begins with "-" has to be given with a path, as "./-name".
            error = "unknown option " + a;
            return false;
        } else {
            // `input` stays the first one, while `inputs` holds them all in the order given, the
            // first included.
            if (o.inputs.empty()) o.input = a;
            o.inputs.push_back(a);
        }
    }
    // Help needs neither input nor output, so it leaves before those are demanded. The caller has
    // to look at `help` first, as both may be empty after true. A bad option anywhere on the line
    // still fails, even behind -h.
    if (o.help) return true;
    if (o.input.empty()) {
        error = "no INPUT given";
        return false;
    }
    if (o.output.empty()) {
        error = "no output given (-o OUTPUT.avi)";
        return false;
    }
    // Tested after the loop, so the conflict is found whichever of the two options comes first.
    if (o.copyOnly && o.transcode) {
        error = "--copy and --transcode exclude each other";
        return false;
    }
    if (o.noAudio && !o.audioTracks.empty()) {
        error = "--audio-track and --no-audio exclude each other";
        return false;
    }
    // Subtitles do not count as something to write: without video and audio there is no stream for
    // the AVI file.
    if (o.noVideo && o.noAudio) {
        error = "--no-video and --no-audio leave nothing to write";
        return false;
    }
    return true;
}
