// vore-mux: the reference host. Reads a media file with libavformat, copies the streams the
// container takes and decodes and encodes the others (Transcode.h has the stages), and writes
// them into an AVI file through the mx_vore plug-in, driven exactly as the host transcoder
// drives it: dlopen, the catalogue, the descriptor slots, records filled field by field.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "MediaSource.h"
#include "MuxOptions.h"
#include "OutputPlan.h"
#include "Platform.h"
#include "Subtitles.h"
#include "host/PluginHost.h"
#include "Transcode.h"
#include "utf.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

int Fail(const std::string& message) {
    std::fprintf(stderr, "vore-mux: %s\n", message.c_str());
    return 1;
}

// The plug-in installed beside the tool: <dir of the executable>/../lib/libmx_vore.so (.dylib on
// macOS), in the build tree and in an install tree alike.
std::string DefaultPluginPath(const char* argv0) {
    std::string self = ExecutablePath();
    if (self.empty()) self = argv0 ? argv0 : "";
    const size_t slash = self.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : self.substr(0, slash);
    return dir + "/../lib/libmx_vore" + kSharedLibrarySuffix;
}

// The host's paths are wide strings of UTF-32 units; argv holds UTF-8.
bool ToWide(const std::string& text, std::wstring& out) {
    std::vector<UTF32> units(text.size() + 1, 0);
    const UTF8* src = reinterpret_cast<const UTF8*>(text.data());
    if (ConvertUTF8toUTF32(src, src + text.size(), units.data(), units.data() + units.size(),
                           strictConversion) != conversionOK)
        return false;
    out.clear();
    for (UTF32 u : units) {
        if (u == 0) break;
        out.push_back(wchar_t(u));
    }
    return true;
}

// The plug-in reports a failed creation only as a null handle; the system's reason comes from
// trying the same path once more (the plug-in has already removed any file there).
std::string CreateFailureReason(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "w+b");
    if (!f) return std::string(": ") + std::strerror(errno);
    std::fclose(f);
    std::remove(path.c_str());
    return "";
}

// Set by SIGINT / SIGTERM: the packet loop stops and the file is finished with what it holds.
volatile std::sig_atomic_t g_stop = 0;
void OnStopSignal(int signal) {
    g_stop = 1;
    std::signal(signal, SIG_DFL);  // a second Ctrl-C ends the program at once
}

// The input as the system sees it: a path, or the descriptor that "-" and "pipe:N" read.
bool StatInput(const std::string& input, struct stat& st) {
    if (IsStandardInput(input)) return fstat(STDIN_FILENO, &st) == 0;
    if (input.compare(0, 5, "pipe:") == 0) {
        char* end = nullptr;
        const long fd = std::strtol(input.c_str() + 5, &end, 10);
        return *end == 0 && fd >= 0 && fd <= 1 << 20 && fstat(int(fd), &st) == 0;
    }
    return stat(input.c_str(), &st) == 0;
}

// True when `path` names the file the input reads (standard input redirected from it too).
bool IsInput(const std::string& input, const std::string& path) {
    struct stat si, sp;
    return StatInput(input, si) && stat(path.c_str(), &sp) == 0 && si.st_dev == sp.st_dev &&
           si.st_ino == sp.st_ino;
}

bool IsDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void CopyLanguage(const std::string& text, wchar_t* dst, size_t units) {
    size_t i = 0;
    for (; i + 1 < units && i < text.size(); ++i)
        dst[i] = wchar_t(static_cast<unsigned char>(text[i]));
    dst[i] = 0;
}

std::string Trim(uint32_t fourcc) {
    std::string s = FourCCText(fourcc);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// An audio track as the messages name it: its source index, codec and language,
// "#2 (ac3, eng)".
std::string TrackName(const AudioPlan& audio) {
    std::string name = "#" + std::to_string(audio.index) + " (" + audio.codecName;
    if (!audio.language.empty()) name += ", " + audio.language;
    return name + ")";
}

bool Listed(const EncoderEntry* list, uint32_t fourcc) {
    for (uint32_t f : CodecList(list))
        if (f == fourcc) return true;
    return false;
}

int Run(int argc, char** argv) {
    MuxOptions o;
    std::string error;
    if (!ParseMuxOptions(argc, argv, o, error))
        return Fail(error + " (vore-mux --help shows the usage)"), 2;
    if (o.help) {
        std::fputs(MuxUsage(), stdout);
        return 0;
    }

    // The log stand-in writes to standard error, or to $RZ_LOG_FILE: without -v the plug-in's
    // lines go nowhere unless the user named a log file.
    if (!o.verbose && !std::getenv("RZ_LOG_FILE")) setenv("RZ_LOG_FILE", "/dev/null", 1);
    av_log_set_level(o.verbose ? AV_LOG_WARNING : AV_LOG_QUIET);
    std::vector<std::string> notes;

    CMediaSource source;
    if (!source.Open(o.input, error)) return Fail(error);
    OutputPlan plan;
    if (!PlanOutput(source, o, plan, notes, error)) return Fail(error);
    const VideoPlan& video = plan.video;
    const uint32_t container = plan.container;
    std::vector<SubtitlePlan> subtitlePlans;
    if (!o.noSubtitles) subtitlePlans = PlanSubtitles(source.Format(), o.output, notes);

    // The plug-in deletes whatever is at the path (an empty directory too) before it creates
    // its file: the input and directories are kept out of its reach.
    if (IsInput(o.input, o.output)) return Fail("the output " + o.output + " is the input");
    if (IsDirectory(o.output)) return Fail("cannot create " + o.output + ": it is a directory");
    // The subtitle files are replaced as the AVI is, under the same rule.
    for (const SubtitlePlan& s : subtitlePlans) {
        if (s.path == o.output)
            return Fail("the subtitles of #" + std::to_string(s.index) + " would go to " + s.path +
                        ", the output itself (--no-subtitles leaves them out)");
        if (IsInput(o.input, s.path)) return Fail("the subtitle file " + s.path + " is the input");
        if (IsDirectory(s.path)) return Fail("cannot create " + s.path + ": it is a directory");
    }
    std::wstring widePath;
    if (!ToWide(o.output, widePath)) return Fail("the output path is not valid UTF-8");

    const std::string pluginPath = o.pluginPath.empty() ? DefaultPluginPath(argv[0]) : o.pluginPath;
    PluginHost host(pluginPath);
    if (!host.Loaded()) return Fail("cannot load plug-in " + pluginPath + ": " + host.Error());
    if (!host.Symbol("GetFileFormats") || !host.Symbol("GetFileMultiStreamFormats"))
        return Fail(pluginPath +
                    " is not an mx_vore plug-in (GetFileFormats or GetFileMultiStreamFormats is "
                    "missing)");
    const bool single = plan.hostInterface == HostInterface::Single;
    const char* interfaceName = single ? "single-stream" : "multi-stream";
    const FileFormatDesc* descriptor = nullptr;
    std::string offered;
    for (const FileFormatDesc* d : host.Catalogue(plan.hostInterface)) {
        offered += (offered.empty() ? "" : " ") + Trim(d->fourcc);
        if (!descriptor && d->fourcc == container) descriptor = d;
    }
    if (!descriptor)
        return Fail("the plug-in offers no \"" + FourCCText(container) + "\" container through " +
                    "its " + interfaceName + " interface (it offers: " + offered + ")");
    // The codec lists inform the host; the plug-in stores any codec it is given.
    if (video.index >= 0 && !Listed(descriptor->videoEncs, video.fourcc))
        notes.push_back("\"" + FourCCText(video.fourcc) + "\" is not in the " + interfaceName +
                        " video list of \"" + FourCCText(container) + "\"");
    for (const AudioPlan& audio : plan.audio)
        if (!Listed(descriptor->audioEncs, audio.fourcc))
            notes.push_back("\"" + FourCCText(audio.fourcc) + "\" is not in the " + interfaceName +
                            " audio list of \"" + FourCCText(container) + "\"");

    CTranscode transcode(source, plan);
    if (!transcode.Init(error)) return Fail(error);
    CSubtitles subtitles;
    if (!subtitles.Init(source.Format(), subtitlePlans, error)) return Fail(error);
    if (!subtitles.Empty()) transcode.SetSubtitles(&subtitles);

    // The encode parameters, field by field.
    auto param = std::make_unique<EncodeParam>();
    param->noVideo = video.index < 0 ? 1 : 0;
    param->noSubpic = 1;
    param->fileFourCC = container;
    if (video.index >= 0) {
        VideoEncodeParam& v = param->videoParam;
        v.fourcc = video.fourcc;
        v.width = video.width;
        v.height = video.height;
        v.frameRate = av_q2d(video.rate);
        v.bitRate = video.bitRate;
        v.maxBitRate = video.maxBitRate;
    }
    std::vector<AudioStreamRecord> audioStreams;
    for (const AudioPlan& audio : plan.audio) {
        AudioStreamRecord& r = audioStreams.emplace_back();
        r.sourceIndex = audio.index;
        AudioEncodeParam& a = r.param;
        a.fourcc = audio.fourcc;
        a.sampleRate = audio.sampleRate;
        a.channels = audio.channels;
        a.bitRate = audio.bitRate;
        a.bitsPerSample = audio.bitsPerSample;
        CopyLanguage(audio.language, a.language, sizeof a.language / sizeof a.language[0]);
    }

    if (o.verbose) {
        std::fprintf(stderr, "vore-mux: plug-in %s, container \"%s\", %s interface\n",
                     pluginPath.c_str(), FourCCText(container).c_str(), interfaceName);
        if (video.index >= 0)
            std::fprintf(stderr, "vore-mux: video #%d %s as \"%s\" %dx%d %.3f fps: %s\n",
                         video.index, video.codecName, FourCCText(video.fourcc).c_str(),
                         video.width, video.height, av_q2d(video.rate),
                         transcode.VideoText().c_str());
        for (size_t k = 0; k < plan.audio.size(); ++k) {
            const AudioPlan& audio = plan.audio[k];
            std::fprintf(stderr, "vore-mux: audio %s as \"%s\" %d Hz %d ch %d bit/s: %s\n",
                         TrackName(audio).c_str(), FourCCText(audio.fourcc).c_str(),
                         audio.sampleRate, audio.channels, audio.bitRate,
                         transcode.AudioText(k).c_str());
        }
        for (const SubtitlePlan& s : subtitlePlans)
            std::fprintf(stderr, "vore-mux: subtitles #%d %s (%s%s) as SRT to %s\n", s.index,
                         s.codecName.c_str(),
                         s.language.empty() ? "no language" : s.language.c_str(),
                         s.isDefault ? ", the default" : "", s.path.c_str());
        for (const std::string& n : notes) std::fprintf(stderr, "vore-mux: note: %s\n", n.c_str());
    }

    CPluginFile file(descriptor, plan.hostInterface);
    if (!file.CheckSlots(error)) return Fail(error);
    if (!file.Create(widePath, *param, video.index, audioStreams))
        return Fail("cannot create " + o.output + CreateFailureReason(o.output));

    TranscodeResult result;
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    const bool ran = transcode.Run(file, g_stop, result, error);
    file.Close();
    // The subtitles of what was read, also when the run stopped early.
    std::vector<SubtitleFileResult> subtitleFiles;
    std::string subtitleError;
    const bool subtitlesWritten = subtitles.Write(plan.origin, subtitleFiles, subtitleError);
    if (!ran) return Fail(error);
    const StreamTotals& vt = result.video;
    const double seconds = result.seconds;
    int64_t handed = vt.bytes;
    for (const AudioTotals& at : result.audio) handed += at.bytes;

    // The plug-in reports no write errors; a file shorter than what was handed over tells one.
    struct stat out;
    if (stat(o.output.c_str(), &out) != 0) return Fail("cannot create " + o.output);
    if (int64_t(out.st_size) < handed)
        return Fail(o.output + " holds less than the " + std::to_string(handed) +
                    " bytes handed over (disk full?)");
    if (!subtitlesWritten) return Fail(subtitleError);

    std::string summary =
        "vore-mux: " + o.output + " (\"" + FourCCText(container) + "\", " + interfaceName + "):";
    char part[256];
    if (video.index >= 0) {
        std::snprintf(part, sizeof part, " video \"%s\" %" PRId64 " frames %" PRId64 " bytes",
                      FourCCText(video.fourcc).c_str(), vt.packets, vt.bytes);
        summary += part;
        if (vt.frames > 0) {
            std::snprintf(part, sizeof part, " (%" PRId64 " empty for dropped frames)", vt.frames);
            summary += part;
        }
    }
    for (size_t k = 0; k < plan.audio.size(); ++k) {
        const AudioPlan& audio = plan.audio[k];
        const AudioTotals& at = result.audio[k];
        if (video.index >= 0 || k > 0) summary += ";";
        std::snprintf(part, sizeof part, " audio %s \"%s\" %" PRId64 " packets",
                      TrackName(audio).c_str(), FourCCText(audio.fourcc).c_str(), at.packets);
        summary += part;
        if (audio.kind == AudioKind::Mp3 || audio.kind == AudioKind::ImaAdpcm) {
            std::snprintf(part, sizeof part, " (%" PRId64 " frames)", at.frames);
            summary += part;
        }
        std::snprintf(part, sizeof part, " %" PRId64 " bytes", at.bytes);
        summary += part;
        if (at.silentPackets > 0) {
            std::snprintf(part, sizeof part,
                          " (%" PRId64 " packets, %" PRId64 " samples, of silence in front)",
                          at.silentPackets, at.silentSamples);
            summary += part;
        }
        if (at.droppedSamples > 0) {
            std::snprintf(part, sizeof part,
                          " (%" PRId64 " packets, %" PRId64
                          " samples, before the first picture "
                          "left out)",
                          at.droppedPackets, at.droppedSamples);
            summary += part;
        }
    }
    for (size_t i = 0; i < subtitleFiles.size(); ++i)
        summary += std::string(i == 0 ? "; subtitles " : ", ") + subtitleFiles[i].path + " " +
                   std::to_string(subtitleFiles[i].cues) +
                   (subtitleFiles[i].cues == 1 ? " cue" : " cues");
    std::snprintf(part, sizeof part, "; %.3f s of output in %.3f s (%.2fx), plug-in %.4f s",
                  result.written, seconds, seconds > 0 ? result.written / seconds : 0.0,
                  file.SlotSeconds());
    summary += part;
    std::puts(summary.c_str());

    if (g_stop) return Fail("interrupted; " + o.output + " holds what was written before"), 130;
    if (!result.readError.empty())
        return Fail(o.input + ": read error (" + result.readError + "); " + o.output +
                    " holds what was read before it");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::bad_alloc&) {
        return Fail("out of memory");
    } catch (const std::exception& e) {
        return Fail(e.what());
    } catch (...) {
        return Fail("unexpected error");
    }
}
