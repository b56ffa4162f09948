#include "Batch.h"

#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "MediaSource.h"
#include "Platform.h"
#include "Transcode.h"
#include "VoreInspect.h"
#include "WorkerPool.h"

namespace {

bool IsDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string BaseName(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// "out/" and "out//" are "out"; "/" stays "/".
std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string Join(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

std::pair<dev_t, ino_t> FileId(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// The same file on disk (both exist).
bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Creates the folders of `path`'s parent that are missing, as mkdir -p does.
bool MakeParents(const std::string& path, std::string& error) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string dir = path.substr(0, slash);
        if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
            error = "cannot create the folder " + dir + ": " + std::strerror(errno);
            return false;
        }
        if (!IsDirectory(dir)) {
            error = "cannot create the folder " + dir + ": a file is in the way";
            return false;
        }
    }
    return true;
}

// A folder's media files, `rel` being the path under the folder INPUT ("" at its top), sorted by
// name; sub-folders with --recursive (a symbolic link to a folder is not followed: it could
// lead back up). The output folder itself is never read, as it may lie inside.
void ScanFolder(const std::string& root, const std::string& rel, bool recursive,
                const struct stat* outputDir, std::vector<std::string>& files,
                std::vector<std::string>& notes) {
    const std::string dir = rel.empty() ? root : Join(root, rel);
    DIR* d = opendir(dir.c_str());
    if (!d) {
        notes.push_back("cannot read the folder " + dir + ": " + std::strerror(errno));
        return;
    }
    std::vector<std::string> names;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string relName = rel.empty() ? name : rel + "/" + name;
        const std::string path = Join(root, relName);
        struct stat st, lst;
        if (stat(path.c_str(), &st) != 0) continue;  // a dangling link
        if (S_ISDIR(st.st_mode)) {
            if (!recursive) {
                notes.push_back(path + ": a folder, left out (--recursive reads it)");
            } else if (name[0] == '.') {  // .git, .Trash, a player's .thumbnails
                notes.push_back(path + ": a hidden folder, left out");
            } else if (lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
                notes.push_back(path + ": a link to a folder, not followed");
            } else if (outputDir && st.st_dev == outputDir->st_dev &&
                       st.st_ino == outputDir->st_ino) {
                notes.push_back(path + ": the output folder, not read");
            } else {
                ScanFolder(root, relName, recursive, outputDir, files, notes);
            }
        } else if (!S_ISREG(st.st_mode) || !IsMediaName(name)) {
            notes.push_back(path + ": not a media file, left out");
        } else {
            files.push_back(relName);
        }
    }
}

std::string Size(int64_t bytes) {
    char buf[32];
    if (bytes < 1024)
        std::snprintf(buf, sizeof buf, "%" PRId64 " B", bytes);
    else if (bytes < 1024 * 1024)
        std::snprintf(buf, sizeof buf, "%.1f KiB", double(bytes) / 1024);
    else if (bytes < int64_t(1024) * 1024 * 1024)
        std::snprintf(buf, sizeof buf, "%.1f MiB", double(bytes) / (1024 * 1024));
    else
        std::snprintf(buf, sizeof buf, "%.2f GiB", double(bytes) / (1024 * 1024 * 1024));
    return buf;
}

// The playing time of a media file as libavformat states it; 0 when it cannot tell.
double MediaDuration(const std::string& path) {
    CMediaSource source;
    std::string error;
    if (!source.Open(path, error)) return 0;
    const AVFormatContext* fmt = source.Format();
    return fmt->duration > 0 ? double(fmt->duration) / AV_TIME_BASE : 0;
}

// An output left by an earlier run is complete when it passes the check and plays for as long
// as its source: a run stopped by Ctrl-C leaves a valid file that holds only the start.
bool OutputComplete(const std::string& input, const std::string& output) {
    struct stat st;
    if (stat(output.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // A pipe or a device is read once: it is converted, never probed for the comparison.
    if (stat(input.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (!vore_inspect::CheckFile(output).ok) return false;
    const double source = MediaDuration(input);
    const double written = MediaDuration(output);
    return written > 0 && written >= source - std::max(0.25, source * 0.005);
}

// The one progress line of a batch on a terminal: files done of all, the ones being converted
// with how far each is, and the time left, each file weighed by its size (a film counts for
// more than a clip). Its own lock: files may run side by side.
class CBatchProgress {
  public:
    explicit CBatchProgress(const std::vector<BatchItem>& items)
        : m_enabled(isatty(STDERR_FILENO)), m_total(items.size()) {
        for (const BatchItem& item : items) {
            struct stat st;
            // A pipe's size is unknown: it weighs as a byte, next to nothing.
            const double bytes = stat(item.input.c_str(), &st) == 0 ? double(st.st_size) : 0;
            m_weights.push_back(std::max(1.0, bytes));
            m_work += m_weights.back();
        }
    }

    void Start(size_t item, const std::string& name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_current[item] = Current{name, 0};
        Draw();
    }
    void Update(size_t item, double position, double duration) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_current.find(item);
        if (it == m_current.end()) return;
        it->second.fraction = duration > 0 ? std::min(1.0, std::max(0.0, position / duration)) : 0;
        Draw();
    }
    // A finished item; `converted`: it ran, and counts towards the time left (a skipped one
    // leaves the work to do instead).
    void Done(size_t item, bool converted) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_current.erase(item);
        ++m_done;
        if (converted)
            m_workDone += m_weights[item];
        else
            m_work -= m_weights[item];
        Draw();
    }
    // Writes `text` (a whole line, with its line feed) to `stream` with the progress line out
    // of its way; the line comes back with the next update.
    void Print(FILE* stream, const std::string& text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        Erase();
        std::fputs(text.c_str(), stream);
        std::fflush(stream);
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        Erase();
    }

  private:
    struct Current {
        std::string name;
        double fraction;
    };

    void Erase() {
        if (!m_drawn) return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        m_drawn = false;
    }
    void Draw() {
        if (!m_enabled) return;
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
        // The share of the work done: the files converted and the parts of the current ones,
        // over every file but the ones skipped as complete.
        double done = m_workDone;
        for (const auto& c : m_current) done += c.second.fraction * m_weights[c.first];
        const double share = m_work > 0 ? std::min(1.0, done / m_work) : 1;
        std::string line = std::to_string(m_done) + "/" + std::to_string(m_total) + " done";
        if (share > 0.001 && elapsed > 1)
            line += ", " + ProgressClock(elapsed * (1 - share) / share) + " left";
        for (const auto& c : m_current) {
            char pct[16];
            std::snprintf(pct, sizeof pct, " %d%%", int(c.second.fraction * 100));
            line += "; " + c.second.name + pct;
        }
        struct winsize ws;
        size_t width = 80;
        if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 10) width = ws.ws_col;
        if (line.size() > width - 1) line.resize(width - 1);
        std::fprintf(stderr, "\r%s\033[K", line.c_str());
        std::fflush(stderr);
        m_drawn = true;
    }

    std::mutex m_mutex;
    const bool m_enabled;
    const size_t m_total;
    std::vector<double> m_weights;  // of each item: its bytes
    double m_work = 0;              // the weights of the items to convert
    double m_workDone = 0;          // of those converted
    size_t m_done = 0;
    std::map<size_t, Current> m_current;
    const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    bool m_drawn = false;
};

enum class Outcome { Converted, Skipped, Failed, Interrupted, NotStarted };

struct Row {
    Outcome outcome = Outcome::NotStarted;
    ConvertResult result;
    std::string error;
};

// The table on standard error: each input with its container, duration, size and time, or what
// became of it instead.
void PrintSummary(const std::vector<BatchItem>& items, const std::vector<Row>& rows) {
    size_t width = 5;
    for (const BatchItem& item : items) width = std::max(width, item.input.size());
    width = std::min<size_t>(width, 48);
    size_t counts[5] = {};
    for (const Row& r : rows) ++counts[size_t(r.outcome)];
    std::string text = "vore-mux: " + std::to_string(items.size()) +
                       (items.size() == 1 ? " input: " : " inputs: ") + std::to_string(counts[0]) +
                       " converted, " + std::to_string(counts[1]) + " complete already, " +
                       std::to_string(counts[2]) + " failed";
    if (counts[3] + counts[4] > 0)
        text += ", " + std::to_string(counts[3]) + " interrupted, " + std::to_string(counts[4]) +
                " not started";
    text += "\n";
    char line[256];
    std::snprintf(line, sizeof line, "  %-*s  %-9s %9s %11s %9s\n", int(width), "input",
                  "container", "duration", "size", "time");
    text += line;
    for (size_t i = 0; i < items.size(); ++i) {
        const Row& r = rows[i];
        std::string name = items[i].input;
        if (name.size() > width) name = "..." + name.substr(name.size() - (width - 3));
        std::snprintf(line, sizeof line, "  %-*s  ", int(width), name.c_str());
        text += line;
        if (r.outcome == Outcome::Converted || r.outcome == Outcome::Interrupted) {
            std::snprintf(line, sizeof line, "%-9s %9s %11s %7.1f s",
                          FourCCText(r.result.container).c_str(),
                          ProgressClock(r.result.duration).c_str(), Size(r.result.size).c_str(),
                          r.result.seconds);
            text += line;
            if (r.outcome == Outcome::Interrupted) text += "  interrupted: holds what was written";
        } else if (r.outcome == Outcome::Skipped) {
            text += "complete already: " + items[i].output + " (--overwrite converts it again)";
        } else if (r.outcome == Outcome::NotStarted) {
            text += "not started (interrupted)";
        } else {
            text += "failed: " + r.error;
        }
        text += "\n";
    }
    std::fputs(text.c_str(), stderr);
}

}  // namespace

bool IsMediaName(const std::string& name) {
    static const std::set<std::string> kExtensions = {
        // video containers
        "3g2", "3gp", "asf", "avi", "divx", "dv", "f4v", "flv", "m2t", "m2ts", "m2v", "m4v", "mkv",
        "mov", "mp4", "mpeg", "mpg", "mts", "mxf", "nut", "ogm", "ogv", "qt", "rm", "rmvb", "ts",
        "vob", "webm", "wmv", "y4m",
        // raw video streams
        "264", "265", "h264", "h265", "hevc", "m4e",
        // audio
        "aac", "ac3", "aif", "aiff", "amr", "ape", "au", "caf", "dts", "eac3", "flac", "m4a", "mka",
        "mp2", "mp3", "mpa", "oga", "ogg", "opus", "ra", "tta", "w64", "wav", "wma", "wv"};
    if (name.empty() || name[0] == '.') return false;
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = name.substr(dot + 1);
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    return kExtensions.count(ext) != 0;
}

std::string OutputName(const std::string& name) {
    const size_t dot = name.rfind('.');
    return (dot == std::string::npos || dot == 0 ? name : name.substr(0, dot)) + ".avi";
}

bool IsBatch(const MuxOptions& o) {
    if (o.inputs.size() > 1 || (!o.output.empty() && o.output.back() == '/')) return true;
    if (!o.output.empty() && IsDirectory(o.output)) return true;
    for (const std::string& input : o.inputs)
        if (IsDirectory(input)) return true;
    return false;
}

int PlanBatch(const MuxOptions& o, std::vector<BatchItem>& items, std::vector<std::string>& notes,
              std::string& error) {
    items.clear();
    const std::string outDir = WithoutTrailingSlashes(o.output);
    struct stat outStat;
    const bool outExists = stat(outDir.c_str(), &outStat) == 0;
    if (outExists && !S_ISDIR(outStat.st_mode)) {
        error = "-o " + o.output + " is a file; a batch writes into a folder";
        return kExitUsage;
    }
    // Each input with its path under the output folder.
    std::vector<std::pair<std::string, std::string>> found;
    for (const std::string& input : o.inputs) {
        if (IsStandardInput(input) || input.compare(0, 5, "pipe:") == 0) {
            error = "standard input and pipes are read alone, not in a batch (" + input + ")";
            return kExitUsage;
        }
        if (!IsDirectory(input)) {
            found.emplace_back(input, OutputName(BaseName(input)));
            continue;
        }
        const std::string root = WithoutTrailingSlashes(input);
        std::vector<std::string> files;
        ScanFolder(root, "", o.recursive, outExists ? &outStat : nullptr, files, notes);
        if (files.empty()) notes.push_back(input + ": no media file in it");
        for (const std::string& rel : files) {
            const std::string path = Join(root, rel);
            const size_t slash = rel.rfind('/');
            const std::string sub = slash == std::string::npos ? "" : rel.substr(0, slash + 1);
            const std::string out = sub + OutputName(BaseName(rel));
            // A file of the folder that is its own output (film.avi into the same folder): it
            // is there from an earlier run, not something to convert.
            if (SameFile(path, Join(outDir, out))) {
                notes.push_back(path + ": it would be its own output, left out");
                continue;
            }
            found.emplace_back(path, out);
        }
    }
    if (found.empty()) {
        error = "no media file to convert in " + o.inputs.front() +
                (o.inputs.size() > 1 ? " and the other inputs" : "");
        return kExitFailed;
    }
    // Two inputs of one name would overwrite each other's output (and subtitle files): the batch
    // is refused before anything is written, so that no run depends on the order of the inputs.
    std::map<std::string, size_t> byOutput;  // by the output's name in lower case
    for (const auto& f : found) {
        const BatchItem item{f.first, Join(outDir, f.second)};
        std::string key = item.output;
        for (char& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
        const auto known = byOutput.emplace(key, items.size());
        if (!known.second) {
            const BatchItem& first = items[known.first->second];
            error = first.input + " and " + item.input + " would both be written to " +
                    first.output + "; nothing converted (rename one, or convert them apart)";
            return kExitUsage;
        }
        items.push_back(item);
    }
    // An output that is another input (a.mkv and a.avi into their own folder) would replace it.
    std::map<std::pair<dev_t, ino_t>, size_t> inputFiles;
    struct stat st;
    for (size_t i = 0; i < items.size(); ++i)
        if (stat(items[i].input.c_str(), &st) == 0) inputFiles.emplace(FileId(st), i);
    for (size_t i = 0; i < items.size(); ++i) {
        if (stat(items[i].output.c_str(), &st) != 0) continue;
        const auto other = inputFiles.find(FileId(st));
        if (other == inputFiles.end() || other->second == i) continue;
        error = "the output of " + items[i].input + " would replace " + items[other->second].input +
                ", another input; nothing converted";
        return kExitUsage;
    }
    return kExitOk;
}

size_t FilesAtOnce(int workers, size_t files) {
    return std::min(files, size_t(std::max(1, workers / 3)));
}

int RunBatch(const std::vector<BatchItem>& items, const MuxOptions& options,
             const ConvertContext& context, CWorkerPool& pool) {
    static const std::atomic<bool> kNever{false};
    const std::atomic<bool>& stop = context.stop ? *context.stop : kNever;
    std::vector<Row> rows(items.size());
    CBatchProgress progress(items);

    const auto convert = [&](size_t i) {
        const BatchItem& item = items[i];
        Row& row = rows[i];
        if (!options.overwrite && OutputComplete(item.input, item.output)) {
            row.outcome = Outcome::Skipped;
            progress.Done(i, false);
            return;
        }
        if (stop) return;  // Ctrl-C during the check: not started, no folder made for it
        std::string error;
        if (!MakeParents(item.output, error)) {
            row.outcome = Outcome::Failed;
            row.error = error;
            progress.Done(i, false);
            return;
        }
        // This file's own context: its log lines named by its input, its progress into the line
        // of the batch, its pieces on the batch's pool.
        ConvertContext own = context;
        own.pool = &pool;  // the pieces of its encode on the workers of the batch
        const std::string name = BaseName(item.input);
        own.log = [&progress, name](const std::string& line) {
            progress.Print(stderr, "vore-mux: " + name + ": " + line + "\n");
        };
        own.progress = [&progress, i](double position, double duration) {
            progress.Update(i, position, duration);
        };
        progress.Start(i, name);
        row.result = ConvertFile(item.input, item.output, options, own);
        if (!row.result.report.empty())
            progress.Print(stdout, "vore-mux: " + row.result.report + "\n");
        if (!row.result.note.empty())
            progress.Print(stderr, "vore-mux: " + name + ": " + row.result.note + "\n");
        if (row.result.status == 0) {
            row.outcome = Outcome::Converted;
        } else if (row.result.status == kExitInterrupted && row.result.created) {
            row.outcome = Outcome::Interrupted;
        } else if (row.result.status == kExitInterrupted) {
            row.outcome = Outcome::NotStarted;
        } else {
            row.outcome = Outcome::Failed;
            row.error = row.result.error;
        }
        progress.Done(i, true);
    };
    // Each lane takes the next file until none is left or Ctrl-C came; the files of one lane
    // run one after another, the lanes side by side.
    std::atomic<size_t> next{0};
    const auto lane = [&] {
        while (!stop) {
            const size_t i = next++;
            if (i >= items.size()) return;
            try {
                convert(i);
            } catch (const std::exception& e) {  // out of memory: this file fails, not the rest
                rows[i].outcome = Outcome::Failed;
                rows[i].error = e.what();
                progress.Done(i, true);
            }
        }
    };
    {
        CTaskGroup lanes(pool);
        for (size_t k = FilesAtOnce(pool.Workers(), items.size()); k > 0; --k) lanes.Run(lane);
        lanes.WaitAll();
    }
    progress.Clear();
    std::fflush(stdout);
    PrintSummary(items, rows);

    bool failed = false, interrupted = false;
    for (const Row& r : rows) {
        failed = failed || r.outcome == Outcome::Failed;
        interrupted =
            interrupted || r.outcome == Outcome::Interrupted || r.outcome == Outcome::NotStarted;
    }
    return interrupted ? kExitInterrupted : failed ? kExitFailed : kExitOk;
}
