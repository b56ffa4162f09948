// Muxing benchmark: each scenario's packets go through the plug-in's exported interface (loaded
// with dlopen, reached through the catalogue slots, as a host does) and, side by side, the same
// payload bytes go to the same kind of file with one fwrite each: the raw-write floor. Rounds
// alternate the order of the two; the median of the per-round time ratios is reported, with
// MB/s, nanoseconds per packet and the plug-in's peak heap during the file against the bound of
// the index arrays (16 bytes per chunk plus 1 MiB).
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "Scenarios.h"
#include "support/PluginHost.h"

using vorebench::Packet;
using vorebench::PacketStream;
using vorebench::Scenario;

// ---------------------------------------------------------------------------------------------
// Heap accounting: every malloc-family call of the process (the plug-in's operator new and its
// stdio buffers included) is counted by usable block size. glibc only; elsewhere the figure is
// reported as unavailable.
namespace heap {
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};
std::atomic<bool> g_enabled{false};

inline void Add(void* p) {
#if defined(__GLIBC__)
    if (!p || !g_enabled.load(std::memory_order_relaxed)) return;
    const int64_t now =
        g_live.fetch_add(int64_t(malloc_usable_size(p))) + int64_t(malloc_usable_size(p));
    int64_t peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
#else
    (void)p;
#endif
}
inline void Remove(void* p) {
#if defined(__GLIBC__)
    if (!p || !g_enabled.load(std::memory_order_relaxed)) return;
    g_live.fetch_sub(int64_t(malloc_usable_size(p)));
#else
    (void)p;
#endif
}
constexpr bool kAvailable =
#if defined(__GLIBC__)
    true;
#else
    false;
#endif
}  // namespace heap

#if defined(__GLIBC__)
extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

#define VORE_EXPORT __attribute__((visibility("default")))
// Blocks allocated before counting starts may be freed while it runs: the live figure is then a
// little low, never high, so the baseline is taken as a difference of peaks within one file.
VORE_EXPORT void* malloc(size_t n) {
    void* p = __libc_malloc(n);
    heap::Add(p);
    return p;
}
VORE_EXPORT void free(void* p) {
    heap::Remove(p);
    __libc_free(p);
}
VORE_EXPORT void* calloc(size_t a, size_t b) {
    void* p = __libc_calloc(a, b);
    heap::Add(p);
    return p;
}
VORE_EXPORT void* realloc(void* old, size_t n) {
    heap::Remove(old);
    void* p = __libc_realloc(old, n);
    heap::Add(p ? p : (n ? old : nullptr));
    return p;
}
VORE_EXPORT void* memalign(size_t a, size_t n) {
    void* p = __libc_memalign(a, n);
    heap::Add(p);
    return p;
}
VORE_EXPORT void* aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
VORE_EXPORT int posix_memalign(void** out, size_t a, size_t n) {
    void* p = memalign(a, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}
#endif

// ---------------------------------------------------------------------------------------------
namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::vector<std::string> scenarios;
    int rounds = 5;
    double scale = 1.0;
    std::string dir;
    bool muxOnly = false;  // one mux of each scenario, no floor, no timing table (callgrind)
};

struct Run {
    double seconds = 0;
    uint64_t packets = 0;
    uint64_t chunks = 0;
    uint64_t fileBytes = 0;
    int64_t peakHeap = -1;
};

uint64_t FileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// Chunks the plug-in writes for the stream: one per video frame and per MP3 frame; AC-3 and PCM
// packets of these scenarios are one chunk each.
uint64_t ChunksOf(const Packet& p) { return p.frameSizes ? uint64_t(p.frameSizes[0]) : 1; }

class Plugin {
  public:
    explicit Plugin(const std::string& path) : m_host(path) {
        if (!m_host.Loaded()) return;
        auto get = m_host.Function<GetFileFormatsFn>("GetFileFormats");
        if (get) m_catalogue = hostabi::WalkCatalogue(get());
    }
    bool Loaded() const { return m_host.Loaded() && !m_catalogue.empty(); }
    const std::string& Error() const { return m_host.Error(); }
    const unsigned char* Descriptor(uint32_t fourcc) const {
        for (const unsigned char* d : m_catalogue) {
            if (hostabi::Read32(d, hostabi::kDescFourCC) == fourcc) return d;
        }
        return nullptr;
    }

  private:
    PluginHost m_host;
    std::vector<const unsigned char*> m_catalogue;
};

// The counted region: everything from CreateMediaFile to the return of CloseMediaFile.
// extern "C" so that `valgrind --tool=callgrind --toggle-collect=vore_bench_mux` counts it alone.
extern "C" __attribute__((noinline)) int vore_bench_mux(const SingleStreamSlots* slots,
                                                        const wchar_t* path,
                                                        const EncodeParam* param,
                                                        PacketStream* stream, Run* run) {
    void* handle = slots->create(path, param);
    if (!handle) return 0;
    auto& sps = const_cast<std::vector<uint8_t>&>(stream->Sps());
    auto& pps = const_cast<std::vector<uint8_t>&>(stream->Pps());
    if (!sps.empty()) {
        slots->writeXps(handle, sps.data(), int(sps.size()), pps.data(), int(pps.size()));
    }
    hostabi::Record frame(hostabi::kFrameSize);
    Packet p;
    while (stream->Next(p)) {
        if (p.video) {
            frame.PutPointer(hostabi::kFrameVideoData, p.data);
            frame.Put32(hostabi::kFrameVideoLength, uint32_t(p.length));
            frame.Put32(hostabi::kFrameKeyFrame, uint32_t(p.keyFrame));
            slots->writeVideo(handle, frame.AsFrame());
        } else {
            frame.PutPointer(hostabi::kFrameAudioData, p.data);
            frame.Put32(hostabi::kFrameAudioLength, uint32_t(p.length));
            slots->writeAudio(handle, frame.AsFrame(), p.frameSizes);
        }
        ++run->packets;
        run->chunks += ChunksOf(p);
    }
    slots->close(handle, nullptr, nullptr);
    return 1;
}

bool RunMux(const Plugin& plugin, const Scenario& s, PacketStream& stream, const std::string& path,
            Run& run) {
    const unsigned char* desc = plugin.Descriptor(s.container);
    if (!desc) return false;
    const SingleStreamSlots slots = SingleStreamSlots::From(desc);
    // Allocated before counting starts, as the host's record is.
    std::unique_ptr<EncodeParam> param(new EncodeParam);
    vorebench::FillParam(s, *param);
    const std::wstring widePath = avifile::Wide(path);
    stream.Restart();
    run = Run{};
    heap::g_live = 0;
    heap::g_peak = 0;
    heap::g_enabled = true;
    const auto t0 = Clock::now();
    const int ok = vore_bench_mux(&slots, widePath.c_str(), param.get(), &stream, &run);
    const auto t1 = Clock::now();
    heap::g_enabled = false;
    run.seconds = std::chrono::duration<double>(t1 - t0).count();
    // The frame record of the loop (128 bytes) is the benchmark's own; the rest is the plug-in's.
    run.peakHeap = heap::kAvailable ? heap::g_peak.load() : -1;
    run.fileBytes = FileSize(path);
    return ok != 0;
}

bool RunFloor(PacketStream& stream, const std::string& path, Run& run) {
    stream.Restart();
    run = Run{};
    const auto t0 = Clock::now();
    FILE* f = std::fopen(path.c_str(), "w+b");
    if (!f) return false;
    Packet p;
    while (stream.Next(p)) {
        std::fwrite(p.data, 1, size_t(p.length), f);
        ++run.packets;
        run.chunks += ChunksOf(p);
    }
    std::fclose(f);
    const auto t1 = Clock::now();
    run.seconds = std::chrono::duration<double>(t1 - t0).count();
    run.fileBytes = FileSize(path);
    return true;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string DefaultDir() {
    struct stat st;
    if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0) {
        return "/dev/shm";
    }
    return "/tmp";
}

uint64_t FreeBytes(const std::string& dir) {
    struct statvfs v;
    if (::statvfs(dir.c_str(), &v) != 0) return 0;
    return uint64_t(v.f_bavail) * v.f_frsize;
}

void Usage() {
    std::fprintf(stderr,
                 "usage: mx_vore_bench [--scenario NAME]... [--rounds N] [--scale F] [--dir DIR] "
                 "[--mux-only]\nscenarios:");
    for (const Scenario& s : vorebench::Scenarios()) std::fprintf(stderr, " %s", s.name);
    std::fprintf(stderr, "\n");
}

bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", name);
                return nullptr;
            }
            return argv[++i];
        };
        if (a == "--scenario") {
            const char* v = value("--scenario");
            if (!v) return false;
            if (!vorebench::FindScenario(v)) {
                std::fprintf(stderr, "unknown scenario %s\n", v);
                return false;
            }
            o.scenarios.push_back(v);
        } else if (a == "--rounds") {
            const char* v = value("--rounds");
            if (!v) return false;
            o.rounds = std::max(1, std::atoi(v));
        } else if (a == "--scale") {
            const char* v = value("--scale");
            if (!v) return false;
            o.scale = std::atof(v);
            if (!(o.scale > 0 && o.scale <= 16)) return false;
        } else if (a == "--dir") {
            const char* v = value("--dir");
            if (!v) return false;
            o.dir = v;
        } else if (a == "--mux-only") {
            o.muxOnly = true;
        } else {
            return false;
        }
    }
    if (o.scenarios.empty()) {
        for (const Scenario& s : vorebench::Scenarios()) o.scenarios.push_back(s.name);
    }
    if (o.dir.empty()) o.dir = DefaultDir();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (!ParseOptions(argc, argv, opt)) {
        Usage();
        return 2;
    }
    Plugin plugin(MX_VORE_PLUGIN_PATH);
    if (!plugin.Loaded()) {
        std::fprintf(stderr, "cannot load %s: %s\n", MX_VORE_PLUGIN_PATH, plugin.Error().c_str());
        return 1;
    }
    char pattern[4096];
    std::snprintf(pattern, sizeof pattern, "%s/mx_vore_bench.XXXXXX", opt.dir.c_str());
    if (!mkdtemp(pattern)) {
        std::fprintf(stderr, "cannot create a folder in %s\n", opt.dir.c_str());
        return 1;
    }
    const std::string dir = pattern;
    const std::string muxPath = dir + "/mux.avi", floorPath = dir + "/floor.bin";

    if (!opt.muxOnly) {
        std::printf("files in %s, %d rounds, scale %g\n", opt.dir.c_str(), opt.rounds, opt.scale);
        std::printf("%-15s %9s %9s %8s %9s %9s %7s %11s %11s %s\n", "scenario", "packets", "MiB",
                    "mux MB/s", "floor MB/s", "ns/packet", "ratio", "peak heap", "bound", "heap");
    }
    int failures = 0;
    for (const std::string& name : opt.scenarios) {
        const Scenario& s = *vorebench::FindScenario(name);
        PacketStream stream(s, opt.scale);
        if (s.large) {
            // The plug-in's file and the floor's, one at a time, plus headroom.
            const uint64_t need = uint64_t(double(s.targetBytes) * opt.scale) + (256ull << 20);
            if (FreeBytes(dir) < need) {
                std::printf("%-15s skipped: %s has less than %" PRIu64 " MiB free\n", s.name,
                            opt.dir.c_str(), need >> 20);
                continue;
            }
        }
        Run mux, floor;
        if (opt.muxOnly) {
            if (!RunMux(plugin, s, stream, muxPath, mux)) ++failures;
            ::unlink(muxPath.c_str());
            std::printf("%-15s packets %" PRIu64 " chunks %" PRIu64 " bytes %" PRIu64 "\n", s.name,
                        mux.packets, mux.chunks, mux.fileBytes);
            continue;
        }
        const int rounds = s.large ? std::min(opt.rounds, 3) : opt.rounds;
        std::vector<double> ratios, muxTimes, floorTimes;
        int64_t peak = 0;
        bool ok = true;
        // One unrecorded warm-up pair (page cache, code and pools), then alternating rounds.
        for (int r = -1; r < rounds && ok; ++r) {
            const bool muxFirst = (r % 2) == 0;
            for (int k = 0; k < 2 && ok; ++k) {
                if ((k == 0) == muxFirst) {
                    ok = RunMux(plugin, s, stream, muxPath, mux);
                    ::unlink(muxPath.c_str());
                } else {
                    ok = RunFloor(stream, floorPath, floor);
                    ::unlink(floorPath.c_str());
                }
            }
            if (r < 0) continue;
            ratios.push_back(mux.seconds / floor.seconds);
            muxTimes.push_back(mux.seconds);
            floorTimes.push_back(floor.seconds);
            peak = std::max(peak, mux.peakHeap);
        }
        if (!ok) {
            std::printf("%-15s FAILED (the plug-in did not create the file)\n", s.name);
            ++failures;
            continue;
        }
        const double muxS = Median(muxTimes), floorS = Median(floorTimes);
        const double ratio = Median(ratios);
        const int64_t bound = int64_t(16 * mux.chunks) + (int64_t{1} << 20);
        char peakText[32] = "n/a", verdict[8] = "";
        if (heap::kAvailable) {
            std::snprintf(peakText, sizeof peakText, "%" PRId64, peak);
            std::snprintf(verdict, sizeof verdict, "%s", peak <= bound ? "ok" : "OVER");
        }
        std::printf("%-15s %9" PRIu64 " %9.1f %8.0f %9.0f %9.0f %7.3f %11s %11" PRId64 " %s\n",
                    s.name, mux.packets, double(mux.fileBytes) / 1048576.0,
                    double(mux.fileBytes) / muxS / 1e6, double(floor.fileBytes) / floorS / 1e6,
                    muxS * 1e9 / double(mux.packets), ratio, peakText, bound, verdict);
        std::fflush(stdout);
    }
    ::rmdir(dir.c_str());
    return failures ? 1 : 0;
}
