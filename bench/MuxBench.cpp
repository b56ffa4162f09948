// Muxing benchmark: each scenario's packets go through the plug-in's exported interface (loaded
// with dlopen, reached through the catalogue slots, as a host does) and, side by side, two floors
// write to the same kind of file: the same payload bytes with one fwrite each (the per-packet
// floor), and the finished file's own bytes from memory in 1 MiB blocks (the bulk floor: what
// writing the file costs at all). Further plug-ins (--compare, e.g. the build of an earlier
// commit) are muxed in the same rounds. Each round runs every plug-in and both floors in an order
// rotated from the round before; the medians of the per-round time ratios are reported, with
// MB/s, nanoseconds per packet and each plug-in's peak heap during the file against the bound of
// the index arrays (16 bytes per chunk plus 1 MiB).
#include <fcntl.h>
#include <sys/mman.h>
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

struct Compared {
    std::string label, path;
};

struct Options {
    std::vector<std::string> scenarios;
    std::vector<Compared> compared;  // --compare LABEL=PATH, in order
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

// The finished file, mapped read-only with every page touched, so that the bulk floor writes from
// memory.
class MappedFile {
  public:
    explicit MappedFile(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0) return;
        struct stat st;
        if (::fstat(fd, &st) == 0 && st.st_size > 0) {
            void* p = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
            if (p != MAP_FAILED) {
                m_bytes = static_cast<const uint8_t*>(p);
                m_size = size_t(st.st_size);
            }
        }
        ::close(fd);
        volatile uint8_t sink = 0;
        for (size_t at = 0; at < m_size; at += 4096) sink = sink + m_bytes[at];
    }
    ~MappedFile() {
        if (m_bytes) ::munmap(const_cast<uint8_t*>(m_bytes), m_size);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    const uint8_t* Bytes() const { return m_bytes; }
    size_t Size() const { return m_size; }

  private:
    const uint8_t* m_bytes = nullptr;
    size_t m_size = 0;
};

// First byte at which the file at `path` differs from `ref`; -1 when they are the same.
int64_t FirstDifference(const MappedFile& ref, const std::string& path) {
    const MappedFile other(path);
    const size_t n = std::min(ref.Size(), other.Size());
    for (size_t at = 0; at < n; at += 1 << 20) {
        const size_t block = std::min(size_t{1} << 20, n - at);
        if (std::memcmp(ref.Bytes() + at, other.Bytes() + at, block) == 0) continue;
        for (size_t i = at;; ++i) {
            if (ref.Bytes()[i] != other.Bytes()[i]) return int64_t(i);
        }
    }
    return ref.Size() == other.Size() ? -1 : int64_t(n);
}

bool RunBulkFloor(const MappedFile& file, const std::string& path, Run& run) {
    constexpr size_t kBlock = size_t{1} << 20;
    run = Run{};
    const auto t0 = Clock::now();
    FILE* f = std::fopen(path.c_str(), "w+b");
    if (!f) return false;
    for (size_t at = 0; at < file.Size(); at += kBlock) {
        std::fwrite(file.Bytes() + at, 1, std::min(kBlock, file.Size() - at), f);
    }
    std::fclose(f);
    const auto t1 = Clock::now();
    run.seconds = std::chrono::duration<double>(t1 - t0).count();
    run.fileBytes = FileSize(path);
    return true;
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
                 "usage: mx_vore_bench [--scenario NAME]... [--compare LABEL=PLUGIN]... "
                 "[--rounds N] [--scale F] [--dir DIR] [--mux-only]\nscenarios:");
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
        } else if (a == "--compare") {
            const char* v = value("--compare");
            if (!v) return false;
            const std::string text = v;
            const size_t eq = text.find('=');
            if (eq == std::string::npos || eq == 0 || eq + 1 == text.size()) {
                std::fprintf(stderr, "--compare takes LABEL=PLUGIN\n");
                return false;
            }
            o.compared.push_back({text.substr(0, eq), text.substr(eq + 1)});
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

// One plug-in of the run and its figures.
struct Contender {
    std::string label;
    std::unique_ptr<Plugin> plugin;
    std::vector<double> seconds, perPacket, bulk, first;  // per round: time and time ratios
    int64_t peak = 0;
    Run last;
    int64_t difference = -1;  // first byte at which its file differs from the first plug-in's
};

void PrintRow(const Scenario& s, const Contender& c, const Contender& first, bool compared) {
    const double seconds = Median(c.seconds);
    const int64_t bound = int64_t(16 * c.last.chunks) + (int64_t{1} << 20);
    char peakText[32] = "n/a", verdict[8] = "", versus[16] = "", same[48] = "";
    if (heap::kAvailable) {
        std::snprintf(peakText, sizeof peakText, "%" PRId64, c.peak);
        std::snprintf(verdict, sizeof verdict, "%s", c.peak <= bound ? "ok" : "OVER");
    }
    if (&c != &first) {
        std::snprintf(versus, sizeof versus, "%.3f", Median(c.first));
        if (c.difference < 0) {
            std::snprintf(same, sizeof same, " same bytes");
        } else {
            std::snprintf(same, sizeof same, " DIFFERENT from byte %" PRId64, c.difference);
        }
    }
    std::printf("%-15s %-10s %9" PRIu64 " %8.1f %8.0f %9.0f %8.3f %8.3f %8s %11s %11" PRId64
                " %s%s\n",
                s.name, compared ? c.label.c_str() : "", c.last.packets,
                double(c.last.fileBytes) / 1048576.0, double(c.last.fileBytes) / seconds / 1e6,
                seconds * 1e9 / double(c.last.packets), Median(c.perPacket), Median(c.bulk), versus,
                peakText, bound, verdict, same);
}

int main(int argc, char** argv) {
    Options opt;
    if (!ParseOptions(argc, argv, opt)) {
        Usage();
        return 2;
    }
    std::vector<Contender> contenders(1);
    contenders[0].label = "this";
    contenders[0].plugin = std::make_unique<Plugin>(MX_VORE_PLUGIN_PATH);
    for (const Compared& c : opt.compared) {
        contenders.emplace_back();
        contenders.back().label = c.label;
        contenders.back().plugin = std::make_unique<Plugin>(c.path);
    }
    for (size_t i = 0; i < contenders.size(); ++i) {
        if (contenders[i].plugin->Loaded()) continue;
        std::fprintf(stderr, "cannot load %s: %s\n",
                     i == 0 ? MX_VORE_PLUGIN_PATH : opt.compared[i - 1].path.c_str(),
                     contenders[i].plugin->Error().c_str());
        return 1;
    }
    const bool compared = contenders.size() > 1;
    char pattern[4096];
    std::snprintf(pattern, sizeof pattern, "%s/mx_vore_bench.XXXXXX", opt.dir.c_str());
    if (!mkdtemp(pattern)) {
        std::fprintf(stderr, "cannot create a folder in %s\n", opt.dir.c_str());
        return 1;
    }
    const std::string dir = pattern;
    const std::string muxPath = dir + "/mux.avi", floorPath = dir + "/floor.bin";
    const std::string refPath = dir + "/finished.avi";

    if (!opt.muxOnly) {
        std::printf(
            "files in %s, %d rounds, scale %g; ratios: medians of the per-round time ratios",
            opt.dir.c_str(), opt.rounds, opt.scale);
        std::printf(compared ? "; \"vs this\": time over the first plug-in's\n" : "\n");
        std::printf("%-15s %-10s %9s %8s %8s %9s %8s %8s %8s %11s %11s %s\n", "scenario",
                    compared ? "plug-in" : "", "packets", "MiB", "MB/s", "ns/packet", "/packet",
                    "/bulk", compared ? "vs this" : "", "peak heap", "bound", "heap");
    }
    int failures = 0;
    for (const std::string& name : opt.scenarios) {
        const Scenario& s = *vorebench::FindScenario(name);
        PacketStream stream(s, opt.scale);
        if (s.large) {
            // The finished file kept for the bulk floor, and one more file at a time, plus
            // headroom.
            const uint64_t need = 2 * uint64_t(double(s.targetBytes) * opt.scale) + (256ull << 20);
            if (FreeBytes(dir) < need) {
                std::printf("%-15s skipped: %s has less than %" PRIu64 " MiB free\n", s.name,
                            opt.dir.c_str(), need >> 20);
                continue;
            }
        }
        if (opt.muxOnly) {
            Run mux;
            if (!RunMux(*contenders[0].plugin, s, stream, muxPath, mux)) ++failures;
            ::unlink(muxPath.c_str());
            std::printf("%-15s packets %" PRIu64 " chunks %" PRIu64 " bytes %" PRIu64 "\n", s.name,
                        mux.packets, mux.chunks, mux.fileBytes);
            continue;
        }
        // Unrecorded warm-up (page cache, code and pools), which also leaves the finished file
        // for the bulk floor and tells whether every plug-in writes the same bytes.
        bool ok = RunMux(*contenders[0].plugin, s, stream, refPath, contenders[0].last);
        std::unique_ptr<MappedFile> finished;
        if (ok) finished = std::make_unique<MappedFile>(refPath);
        ok = ok && finished->Size() > 0;
        for (size_t i = 1; i < contenders.size() && ok; ++i) {
            Contender& c = contenders[i];
            ok = RunMux(*c.plugin, s, stream, muxPath, c.last);
            if (ok) c.difference = FirstDifference(*finished, muxPath);
            ::unlink(muxPath.c_str());
        }
        Run floor, bulk;
        std::vector<double> floorSeconds, bulkSeconds;
        ok = ok && RunFloor(stream, floorPath, floor) && RunBulkFloor(*finished, floorPath, bulk);
        ::unlink(floorPath.c_str());
        for (Contender& c : contenders) {
            c.seconds.clear();
            c.perPacket.clear();
            c.bulk.clear();
            c.first.clear();
            c.peak = 0;
        }
        // Each round runs the plug-ins, the per-packet floor and the bulk floor, its order
        // rotated by one from the round before.
        const size_t items = contenders.size() + 2;
        const int rounds = s.large ? std::min(opt.rounds, 3) : opt.rounds;
        for (int r = 0; r < rounds && ok; ++r) {
            for (size_t k = 0; k < items && ok; ++k) {
                const size_t item = (k + size_t(r)) % items;
                if (item < contenders.size()) {
                    ok =
                        RunMux(*contenders[item].plugin, s, stream, muxPath, contenders[item].last);
                    ::unlink(muxPath.c_str());
                } else if (item == contenders.size()) {
                    ok = RunFloor(stream, floorPath, floor);
                    ::unlink(floorPath.c_str());
                } else {
                    ok = RunBulkFloor(*finished, floorPath, bulk);
                    ::unlink(floorPath.c_str());
                }
            }
            if (!ok) break;
            floorSeconds.push_back(floor.seconds);
            bulkSeconds.push_back(bulk.seconds);
            for (Contender& c : contenders) {
                c.seconds.push_back(c.last.seconds);
                c.perPacket.push_back(c.last.seconds / floor.seconds);
                c.bulk.push_back(c.last.seconds / bulk.seconds);
                c.first.push_back(c.last.seconds / contenders[0].last.seconds);
                c.peak = std::max(c.peak, c.last.peakHeap);
            }
        }
        finished.reset();
        ::unlink(refPath.c_str());
        if (!ok) {
            std::printf("%-15s FAILED (a plug-in did not create the file)\n", s.name);
            ++failures;
            continue;
        }
        for (const Contender& c : contenders) PrintRow(s, c, contenders[0], compared);
        std::printf("%-15s %-10s floors: per-packet %.0f MB/s, bulk %.0f MB/s\n", s.name, "",
                    double(floor.fileBytes) / Median(floorSeconds) / 1e6,
                    double(bulk.fileBytes) / Median(bulkSeconds) / 1e6);
        std::fflush(stdout);
    }
    ::rmdir(dir.c_str());
    return failures ? 1 : 0;
}
