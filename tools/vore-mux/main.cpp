// vore-mux: the reference host. Reads a media file with libavformat, copies the streams the
// container takes and decodes and encodes the others (Transcode.h has the stages), and writes
// them into an AVI file through the mx_vore plug-in, driven exactly as the host transcoder
// drives it: dlopen, the catalogue, the descriptor slots, records filled field by field.
// One conversion is ConvertFile (Convert.h); main reads the command line and hands it over.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "Batch.h"
#include "Convert.h"
#include "MuxOptions.h"
#include "Platform.h"
#include "WorkerPool.h"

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

// Set by SIGINT / SIGTERM: the packet loop stops and the file is finished with what it holds.
// The handler runs on whichever thread the signal reaches (a worker, a codec's own thread) while
// the others read the flag: an atomic, lock-free so that a handler may set it.
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set in a signal handler");
std::atomic<bool> g_stop{false};
void OnStopSignal(int signal) {
    const int saved = errno;  // the interrupted code may be about to read it
    g_stop = true;
    std::signal(signal, SIG_DFL);  // a second Ctrl-C ends the program at once
    errno = saved;
}

int Run(int argc, char** argv) {
    MuxOptions o;
    std::string error;
    if (!ParseMuxOptions(argc, argv, o, error))
        return Fail(error + " (vore-mux --help shows the usage)"), kExitUsage;
    if (o.help) {
        std::fputs(MuxUsage(), stdout);
        return 0;
    }

    // The log stand-in writes to standard error, or to $RZ_LOG_FILE: without -v the plug-in's
    // lines go nowhere unless the user named a log file.
    if (!o.verbose && !std::getenv("RZ_LOG_FILE")) setenv("RZ_LOG_FILE", "/dev/null", 1);
    av_log_set_level(o.verbose ? AV_LOG_WARNING : AV_LOG_QUIET);

    ConvertContext context;
    context.pluginPath = o.pluginPath.empty() ? DefaultPluginPath(argv[0]) : o.pluginPath;
    context.stop = &g_stop;
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    // Past a file-size limit a write fails (EFBIG) and is reported like a full disk, instead of
    // the signal ending the program.
    std::signal(SIGXFSZ, SIG_IGN);
    if (IsBatch(o)) {
        std::vector<BatchItem> items;
        std::vector<std::string> notes;
        const int planned = PlanBatch(o, items, notes, error);
        if (o.verbose)
            for (const std::string& n : notes)
                std::fprintf(stderr, "vore-mux: note: %s\n", n.c_str());
        if (planned != kExitOk) return Fail(error), planned;
        // One pool for the files side by side and the pieces of each.
        CWorkerPool pool(o.jobs > 0 ? o.jobs : DefaultWorkers());
        return RunBatch(items, o, context, pool);
    }
    const ConvertResult result = ConvertFile(o.input, o.output, o, context);
    if (!result.report.empty()) std::printf("vore-mux: %s\n", result.report.c_str());
    if (!result.note.empty()) {
        std::fflush(stdout);
        std::fprintf(stderr, "vore-mux: %s\n", result.note.c_str());
    }
    if (result.status != 0) {
        std::fflush(stdout);
        Fail(result.error);
    }
    return result.status;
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
