#include "MuxOptions.h"

#include <cstring>

const char* MuxUsage() {
    return "usage: vore-mux INPUT -o OUTPUT.avi [--container AVI|GAVI|DIVX] "
           "[--interface single|multi]\n"
           "                [--vcodec FOURCC] [--acodec FOURCC] [--no-video] [--no-audio] "
           "[--plugin PATH] [-v]\n"
           "\n"
           "Reads INPUT with libavformat and writes its video and audio packets, unchanged,\n"
           "into an AVI file through the mx_vore plug-in, driven as the host drives it.\n"
           "  -o OUTPUT          the AVI file to write (an existing file is replaced)\n"
           "  --container C      AVI, GAVI or DIVX; default GAVI for H.264 video (and for\n"
           "                     AC-3 without video), AVI otherwise\n"
           "  --interface I      single (default) or multi: the plug-in interface to drive\n"
           "  --vcodec FOURCC    video codec FourCC handed to the plug-in (default from the\n"
           "                     codec: havc in GAVI / A264 elsewhere for H.264, Xvid (DIVX in\n"
           "                     DIVX) for MPEG-4 Part 2, mp43, MJPG, IMP2, 565)\n"
           "  --acodec FOURCC    audio codec FourCC (MP3, AC3, PCM, APCM)\n"
           "  --no-video, --no-audio   leave that stream out\n"
           "  --plugin PATH      plug-in library (default <dir of vore-mux>/../lib/libmx_vore.so)\n"
           "  -v                 show the plug-in's log lines and notes on choices\n";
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
        } else if (a == "--no-video") {
            o.noVideo = true;
        } else if (a == "--no-audio") {
            o.noAudio = true;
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
    if (o.noVideo && o.noAudio) {
        error = "--no-video and --no-audio leave nothing to write";
        return false;
    }
    return true;
}
