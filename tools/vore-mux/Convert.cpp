#include "Convert.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "MediaSource.h"
#include "OutputPlan.h"
#include "Platform.h"
#include "Subtitles.h"
#include "host/PluginHost.h"
#include "strconv.h"
#include "Transcode.h"
#include "WorkerPool.h"
#include "utf.h"

namespace {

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

// The plug-in's log lines, once vore-mux routes them (PluginHost::TakeLog), go where the log
// library itself puts them: to $RZ_LOG_FILE, else to standard error.
void ForwardLogLine(const wchar_t* line, void*) {
    char utf8[kUtf8PathBufferSize];
    std::string text = ConvertWideToUTF8(line, utf8);
    if (text.empty() || text.back() != '\n') text.push_back('\n');
    const char* path = std::getenv("RZ_LOG_FILE");
    if (path && *path) {
        if (FILE* f = std::fopen(path, "ab")) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
            return;
        }
    }
    std::fwrite(text.data(), 1, text.size(), stderr);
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

// The conversion itself; a failure returns its one-line reason through Fail.
class CConversion {
  public:
    CConversion(const std::string& input, const std::string& output, const MuxOptions& options,
                const ConvertContext& context)
        : m_input(input), m_output(output), o(options), m_context(context) {
        o.input = input;  // the plan names the input in its messages
        o.output = output;
    }
    void Run(ConvertResult& result);

  private:
    void Log(const std::string& line) const {
        if (m_context.log)
            m_context.log(line);
        else
            std::fprintf(stderr, "vore-mux: %s\n", line.c_str());
    }
    void Fail(ConvertResult& result, const std::string& message, int status = 1) const {
        result.status = status;
        result.error = message;
    }

    const std::string& m_input;
    const std::string& m_output;
    MuxOptions o;
    const ConvertContext& m_context;
};

void CConversion::Run(ConvertResult& r) {
    static const std::atomic<bool> kNever{false};
    const std::atomic<bool>& stop = m_context.stop ? *m_context.stop : kNever;
    std::string error;
    std::vector<std::string> notes;

    CMediaSource source;
    if (!source.Open(m_input, error)) return Fail(r, error);
    OutputPlan plan;
    if (!PlanOutput(source, o, m_output, plan, notes, error)) return Fail(r, error);
    const VideoPlan& video = plan.video;
    const uint32_t container = plan.container;
    r.container = container;
    std::vector<SubtitlePlan> subtitlePlans;
    if (!o.noSubtitles) subtitlePlans = PlanSubtitles(source.Format(), m_output, notes);

    // The plug-in deletes whatever is at the path (an empty directory too) before it creates
    // its file: the input and directories are kept out of its reach.
    if (IsInput(m_input, m_output)) return Fail(r, "the output " + m_output + " is the input");
    if (IsDirectory(m_output)) return Fail(r, "cannot create " + m_output + ": it is a directory");
    // The subtitle files are replaced as the AVI is, under the same rule.
    for (const SubtitlePlan& s : subtitlePlans) {
        if (s.path == m_output)
            return Fail(r, "the subtitles of #" + std::to_string(s.index) + " would go to " +
                               s.path + ", the output itself (--no-subtitles leaves them out)");
        if (IsInput(m_input, s.path))
            return Fail(r, "the subtitle file " + s.path + " is the input");
        if (IsDirectory(s.path)) return Fail(r, "cannot create " + s.path + ": it is a directory");
    }
    std::wstring widePath;
    if (!ToWide(m_output, widePath)) return Fail(r, "the output path is not valid UTF-8");

    const std::string& pluginPath = m_context.pluginPath;
    PluginHost host(pluginPath);
    if (!host.Loaded()) return Fail(r, "cannot load plug-in " + pluginPath + ": " + host.Error());
    // The plug-in names a failed write (its errno) only in its log: vore-mux reads the lines on
    // their way. With another log library the lines go where it puts them, and a failed write
    // shows in the finished file's size.
    host.TakeLog(&ForwardLogLine, nullptr);
    if (!host.Symbol("GetFileFormats") || !host.Symbol("GetFileMultiStreamFormats"))
        return Fail(r, pluginPath +
                           " is not an mx_vore plug-in (GetFileFormats or "
                           "GetFileMultiStreamFormats is missing)");
    const bool single = plan.hostInterface == HostInterface::Single;
    const char* interfaceName = single ? "single-stream" : "multi-stream";
    const FileFormatDesc* descriptor = nullptr;
    std::string offered;
    for (const FileFormatDesc* d : host.Catalogue(plan.hostInterface)) {
        offered += (offered.empty() ? "" : " ") + Trim(d->fourcc);
        if (!descriptor && d->fourcc == container) descriptor = d;
    }
    if (!descriptor)
        return Fail(r, "the plug-in offers no \"" + FourCCText(container) + "\" container " +
                           "through its " + interfaceName + " interface (it offers: " + offered +
                           ")");
    // The codec lists inform the host; the plug-in stores any codec it is given. A FourCC that
    // --vcodec or --acodec names outside the list is noted, with the list to choose from; one
    // vore-mux chose itself needs no word.
    auto unlisted = [&](const char* option, uint32_t fourcc, const EncoderEntry* list) {
        if (Listed(list, fourcc)) return;
        std::string listed;
        for (uint32_t f : CodecList(list)) listed += (listed.empty() ? "" : " ") + Trim(f);
        notes.push_back(std::string(option) + " \"" + FourCCText(fourcc) +
                        "\" is not among the codecs the plug-in lists for \"" +
                        FourCCText(container) + "\" through its " + interfaceName + " interface (" +
                        (listed.empty() ? "none" : listed) +
                        "): written as asked, though hosts that offer the list would not");
    };
    if (video.index >= 0 && o.videoFourCC && video.fourcc == o.videoFourCC)
        unlisted("--vcodec", video.fourcc, descriptor->videoEncs);
    for (const AudioPlan& audio : plan.audio)
        if (o.audioFourCC && audio.fourcc == o.audioFourCC)
            unlisted("--acodec", audio.fourcc, descriptor->audioEncs);

    std::unique_ptr<CWorkerPool> ownPool;
    if (!m_context.pool)
        ownPool = std::make_unique<CWorkerPool>(o.jobs > 0 ? o.jobs : DefaultWorkers());
    CTranscode transcode(source, plan, m_context.pool ? *m_context.pool : *ownPool);
    if (!transcode.Init(error)) return Fail(r, error);
    CSubtitles subtitles;
    if (!subtitles.Init(source.Format(), subtitlePlans, error)) return Fail(r, error);
    if (!subtitles.Empty()) transcode.SetSubtitles(&subtitles);
    if (m_context.progress) transcode.SetProgress(m_context.progress);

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
        AudioStreamRecord& rec = audioStreams.emplace_back();
        rec.sourceIndex = audio.index;
        AudioEncodeParam& a = rec.param;
        a.fourcc = audio.fourcc;
        a.sampleRate = audio.sampleRate;
        a.channels = audio.channels;
        a.bitRate = audio.bitRate;
        a.bitsPerSample = audio.bitsPerSample;
        CopyLanguage(audio.language, a.language, sizeof a.language / sizeof a.language[0]);
    }

    if (o.verbose) {
        char line[512];
        std::snprintf(line, sizeof line, "plug-in %s, container \"%s\", %s interface",
                      pluginPath.c_str(), FourCCText(container).c_str(), interfaceName);
        Log(line);
        if (video.index >= 0) {
            std::snprintf(line, sizeof line, "video #%d %s as \"%s\" %dx%d %.3f fps: %s",
                          video.index, video.codecName, FourCCText(video.fourcc).c_str(),
                          video.width, video.height, av_q2d(video.rate),
                          transcode.VideoText().c_str());
            Log(line);
        }
        for (size_t k = 0; k < plan.audio.size(); ++k) {
            const AudioPlan& audio = plan.audio[k];
            std::snprintf(line, sizeof line, "audio %s as \"%s\" %d Hz %d ch %d bit/s: %s",
                          TrackName(audio).c_str(), FourCCText(audio.fourcc).c_str(),
                          audio.sampleRate, audio.channels, audio.bitRate,
                          transcode.AudioText(k).c_str());
            Log(line);
        }
        for (const SubtitlePlan& s : subtitlePlans)
            Log("subtitles #" + std::to_string(s.index) + " " + s.codecName + " (" +
                (s.language.empty() ? "no language" : s.language) +
                (s.isDefault ? ", the default" : "") + ") as SRT to " + s.path);
        for (const std::string& n : notes) Log("note: " + n);
    }

    CPluginFile file(descriptor, plan.hostInterface);
    if (!file.CheckSlots(error)) return Fail(r, error);
    // Stopped before anything was written: the output is left as it was.
    if (stop) return Fail(r, "interrupted; " + m_output + " was not written", 130);
    // The plug-in replaces what is at the path when it creates the file: that waits for the
    // first packet, so that a run that writes none leaves the user's file (and its subtitle
    // files) as they were.
    file.CreateOnFirstPacket(widePath, *param, video.index, audioStreams);

    TranscodeResult result;
    const bool ran = transcode.Run(file, stop, result, error);
    const bool closed = file.Close();
    r.created = file.Created();
    r.seconds = result.seconds;
    r.duration = result.written;
    if (file.CreateFailed())
        return Fail(r, "cannot create " + m_output + CreateFailureReason(m_output));
    if (!closed) {
        // The plug-in wrote nothing after the failed write; what reached the file is a crashed
        // file's, which repair finishes. Nothing more is written, the subtitles neither.
        int64_t taken = result.video.packets;
        for (const AudioTotals& a : result.audio) taken += a.packets;
        const std::string cause = std::strerror(file.WriteError());
        if (taken == 0) return Fail(r, "cannot write " + m_output + ": " + cause);
        char when[64];
        std::snprintf(when, sizeof when, " after %.2f s of output", result.written);
        struct stat st;
        const bool regular = stat(m_output.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        return Fail(r,
                    "cannot write " + m_output + when + ": " + cause +
                        (regular ? "; vore-inspect --repair " + m_output + " keeps what reached it"
                                 : std::string()));
    }
    if (!file.Created()) {
        const std::string kept = "; nothing was written";
        if (stop) return Fail(r, "interrupted; " + m_output + " was not written", 130);
        if (!ran) return Fail(r, error + kept);
        if (!result.readError.empty())
            return Fail(r, InputName(m_input) + ": read error (" + result.readError +
                               ") before the first packet" + kept);
        return Fail(r,
                    InputName(m_input) + " holds no whole packet of the streams to write" + kept);
    }
    // The subtitles of what was read, also when the run stopped early.
    std::vector<SubtitleFileResult> subtitleFiles;
    std::string subtitleError;
    const bool subtitlesWritten = subtitles.Write(plan.origin, subtitleFiles, subtitleError);
    if (o.verbose)
        for (const std::string& n : result.notes) Log("note: " + n);
    if (!ran) return Fail(r, error);
    const StreamTotals& vt = result.video;
    const double seconds = result.seconds;
    int64_t handed = vt.bytes;
    for (const AudioTotals& at : result.audio) handed += at.bytes;

    // The plug-in reports no write errors; a file shorter than what was handed over tells one.
    struct stat out;
    if (stat(m_output.c_str(), &out) != 0) return Fail(r, "cannot create " + m_output);
    r.size = int64_t(out.st_size);
    if (int64_t(out.st_size) < handed)
        return Fail(r, m_output + " holds less than the " + std::to_string(handed) +
                           " bytes handed over (disk full?)");
    if (!subtitlesWritten) return Fail(r, subtitleError);

    std::string summary = m_output + " (\"" + FourCCText(container) + "\", " + interfaceName + "):";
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
    r.report = summary;

    if (stop) return Fail(r, "interrupted; " + m_output + " holds what was written before", 130);
    if (!result.readError.empty())
        return Fail(r, InputName(m_input) + ": read error (" + result.readError + "); " + m_output +
                           " holds what was read before it");
    // A half-downloaded source: the output holds all there is, and the user learns it is not all.
    r.note = source.ShortSourceNote();
}

}  // namespace

ConvertResult ConvertFile(const std::string& input, const std::string& output,
                          const MuxOptions& options, const ConvertContext& context) {
    ConvertResult result;
    try {
        CConversion(input, output, options, context).Run(result);
    } catch (const std::bad_alloc&) {
        result.status = 1;
        result.error = "out of memory";
    } catch (const std::exception& e) {
        result.status = 1;
        result.error = e.what();
    } catch (...) {
        result.status = 1;
        result.error = "unexpected error";
    }
    return result;
}
