// Command line of vore-mux.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/PluginHost.h"

// The most workers --jobs asks for.
constexpr int kMaxJobs = 256;

struct MuxOptions {
    std::string input;                // the first INPUT
    std::vector<std::string> inputs;  // every INPUT, in order (a batch for more than one)
    std::string output;
    bool recursive = false;  // --recursive: a folder INPUT with its sub-folders
    bool overwrite = false;  // --overwrite: a batch converts again what is already complete
    uint32_t container = 0;  // 0: chosen from the codecs
    HostInterface hostInterface = HostInterface::Single;
    bool interfaceGiven = false;  // --interface; otherwise multi for more than one audio track
    uint32_t videoFourCC = 0;     // 0: chosen from the codec and container
    uint32_t audioFourCC = 0;
    bool noVideo = false;
    bool noAudio = false;
    std::vector<int> audioTracks;  // --audio-track: source stream indices in order; empty: all
    bool noSubtitles = false;      // no .srt files beside the output
    bool copyOnly = false;         // --copy: never encode
    bool transcode = false;        // --transcode: encode even what could be copied
    int64_t videoBitRate = 0;      // bit/s; 0: the codec's default
    int crf = 0;                   // H.264 constant quality; 0: default
    int64_t audioBitRate = 0;
    int jobs = 0;            // --jobs: the workers; 0: as many as the processors it may use
    std::string pluginPath;  // empty: the library built beside the tool
    bool verbose = false;
    bool help = false;
};

// Parses argv into `options`. False with a one-line reason in `error` (a usage error).
bool ParseMuxOptions(int argc, char** argv, MuxOptions& options, std::string& error);

// The usage text printed by --help and after a usage error.
const char* MuxUsage();

// "192k" -> 192000, "2.5M" -> 2500000, "800000" -> 800000; 0 for anything else.
int64_t BitRateFromText(const std::string& text);

// "MP3" -> "MP3 ": a FourCC from one to four characters, padded with spaces. 0 when the text is
// empty or longer than four characters.
uint32_t FourCCFromText(const std::string& text);
