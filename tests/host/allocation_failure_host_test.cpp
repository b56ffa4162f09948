// Running out of memory inside the plug-in: every allocation that the plug-in's own code makes
// is failed in turn, once, and each call must come back to the host with its failure value and
// a log line, never with an exception. This executable replaces the global operator new; the
// plug-in binds to it like any other host-provided allocator.
#include <gtest/gtest.h>
#include <link.h>

#if defined(__SANITIZE_ADDRESS__)
#define MX_VORE_TEST_OWN_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MX_VORE_TEST_OWN_ALLOCATOR 0
#endif
#endif
#ifndef MX_VORE_TEST_OWN_ALLOCATOR
#define MX_VORE_TEST_OWN_ALLOCATOR 1
#endif

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "support/PluginHost.h"

using namespace hostabi;

namespace {

// Address range of the loaded plug-in: only allocations made directly by its code are failed,
// not those of the log library or of the test itself.
uintptr_t g_pluginLow = 0, g_pluginHigh = 0;
bool g_armed = false;
int g_countdown = 0;  // plug-in allocations to let through before failing one
bool g_triggered = false;

void Arm(int allocationsBeforeFailure) {
    g_countdown = allocationsBeforeFailure;
    g_triggered = false;
    g_armed = true;
}
bool Disarm() {
    g_armed = false;
    return g_triggered;
}

// True when this allocation, made from `caller`, is the one to fail.
bool FailsHere(void* caller) {
    if (!g_armed) return false;
    const auto address = reinterpret_cast<uintptr_t>(caller);
    if (address < g_pluginLow || address >= g_pluginHigh || g_countdown-- != 0) return false;
    g_armed = false;
    g_triggered = true;
    return true;
}

[[maybe_unused]] void* Allocate(std::size_t n, void* caller) {
    if (FailsHere(caller)) throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

// new (std::nothrow): the failure is a null result.
[[maybe_unused]] void* AllocateOrNull(std::size_t n, void* caller) noexcept {
    return FailsHere(caller) ? nullptr : std::malloc(n ? n : 1);
}

int FindPluginRange(dl_phdr_info* info, size_t, void* data) {
    const std::string name = info->dlpi_name ? info->dlpi_name : "";
    const std::string wanted = static_cast<const char*>(data);
    if (name.size() < wanted.size() ||
        name.compare(name.size() - wanted.size(), wanted.size(), wanted) != 0) {
        return 0;
    }
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
        g_pluginLow = info->dlpi_addr + ph.p_vaddr;
        g_pluginHigh = g_pluginLow + ph.p_memsz;
    }
    return 1;
}

}  // namespace

// The address sanitizer brings its own operator new; replacing only some of its forms from an
// executable mixes the two allocators, so this test runs in the builds without it.
#if MX_VORE_TEST_OWN_ALLOCATOR
void* operator new(std::size_t n) { return Allocate(n, __builtin_return_address(0)); }
void* operator new[](std::size_t n) { return Allocate(n, __builtin_return_address(0)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return AllocateOrNull(n, __builtin_return_address(0));
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return AllocateOrNull(n, __builtin_return_address(0));
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

Record MakeParam() {
    Record param(kEncodeParamSize);
    param.Put32(kVideoFourCC, FourCC("havc"));
    param.Put32(kVideoWidth, 64);
    param.Put32(kVideoHeight, 48);
    param.PutDouble(kVideoFrameRate, 25.0);
    param.Put32(kAudioFourCC, FourCC("PCM "));
    param.Put32(kAudioSampleRate, 8000);
    param.Put32(kAudioChannels, 1);
    param.Put32(kAudioBitsPerSample, 8);
    param.Put32(kNoSubpic, 1);
    param.Put32(kFileFourCC, FourCC("GAVI"));
    return param;
}

class AllocationFailure : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!MX_VORE_TEST_OWN_ALLOCATOR) {
            GTEST_SKIP() << "the address sanitizer owns operator new in this build";
        }
        ASSERT_TRUE(m_host.Loaded()) << m_host.Error();
        const std::string path = MX_VORE_PLUGIN_PATH;
        const std::string file = path.substr(path.find_last_of('/') + 1);
        dl_iterate_phdr(&FindPluginRange, const_cast<char*>(file.c_str()));
        ASSERT_LT(g_pluginLow, g_pluginHigh);
        m_single = SingleStreamSlots::From(
            WalkCatalogue(m_host.Function<GetFileFormatsFn>("GetFileFormats")())[1]);
        m_multi = MultiStreamSlots::From(
            WalkCatalogue(m_host.Function<GetFileFormatsFn>("GetFileMultiStreamFormats")())[1]);
        ASSERT_FALSE(m_dir.Path().empty());
    }
    void TearDown() override { Disarm(); }

    PluginHost m_host{MX_VORE_PLUGIN_PATH};
    SingleStreamSlots m_single;
    MultiStreamSlots m_multi;
    avifile::TempDir m_dir;
};

// Runs `call` with the k-th plug-in allocation failed, for k = 0, 1, ... until a run completes
// without reaching the failure; `check` sees each outcome. Returns the number of failed runs.
template <class Call, class Check>
int EachAllocationFails(Call call, Check check) {
    int failures = 0;
    for (int k = 0; k < 10000; ++k) {
        Arm(k);
        bool threw = false;
        try {
            call();
        } catch (...) {
            threw = true;
        }
        const bool triggered = Disarm();
        EXPECT_FALSE(threw) << "an exception reached the host at allocation " << k;
        check(triggered, k);
        if (!triggered) break;
        ++failures;
    }
    return failures;
}

TEST_F(AllocationFailure, SingleStreamCallsReturnNullOrZeroWithALine) {
    const Record param = MakeParam();
    const std::wstring path = avifile::Wide(m_dir.File("oom.avi"));
    void* handle = nullptr;
    LogCapture log;
    const int creations = EachAllocationFails(
        [&] {
            log.Clear();
            handle = m_single.create(path.c_str(), param.AsEncodeParam());
        },
        [&](bool triggered, int k) {
            if (handle) {
                m_single.close(handle, nullptr, nullptr);
            } else {
                EXPECT_TRUE(triggered) << k;
                const auto lines = log.Lines();
                ASSERT_FALSE(lines.empty()) << k;
                EXPECT_EQ(lines.back(), L"mx_avi.dll: Create media file[" + path + L"] failed");
            }
            handle = nullptr;
        });
    EXPECT_GT(creations, 0) << "no allocation of the plug-in was failed: the test saw nothing";

    // Packets, parameter sets and the close, with a failure somewhere inside each: the
    // repacker's buffer (the frame is dropped with its line), then the index (the packet is
    // dropped with its line).
    unsigned char sps[] = {0x67, 1, 2}, pps[] = {0x68, 3};
    handle = m_single.create(path.c_str(), param.AsEncodeParam());
    ASSERT_NE(handle, nullptr);
    log.Clear();
    int packetFailures = 0;
    for (int k = 0; k < 10000; ++k) {
        std::vector<unsigned char> packet = {0, 0, 0, 3, 0x65, 0xAA, 0xBB};
        const Record frame = VideoFrame(packet.data(), packet.size(), 1);
        Arm(k);
        bool threw = false;
        int result = -1;
        try {
            m_single.writeXps(handle, pps, sizeof pps, sps, sizeof sps);
            result = m_single.writeVideo(handle, frame.AsFrame());
        } catch (...) {
            threw = true;
        }
        const bool triggered = Disarm();
        EXPECT_FALSE(threw) << k;
        EXPECT_EQ(result, 0) << k;
        if (!triggered) break;
        ++packetFailures;
    }
    EXPECT_GT(packetFailures, 0) << "no allocation of the packet calls was failed";
    const std::wstring file = L"AVI file[" + path + L"]: ";
    EXPECT_EQ(log.Lines(), (std::vector<std::wstring>{
                               file + L"a video frame could not be repacked and was dropped.",
                               file + L"out of memory for the index; a packet is dropped."}));
    Arm(0);
    bool threw = false;
    try {
        m_single.close(handle, nullptr, nullptr);
    } catch (...) {
        threw = true;
    }
    Disarm();
    EXPECT_FALSE(threw);
}

TEST_F(AllocationFailure, MultiStreamCallsReportFailureWithALine) {
    const Record param = MakeParam();
    const std::wstring path = avifile::Wide(m_dir.File("oom-multi.avi"));
    LogCapture log;

    // Context creation.
    void* context = nullptr;
    const int contextFailures = EachAllocationFails(
        [&] {
            log.Clear();
            context = m_multi.create();
        },
        [&](bool triggered, int k) {
            if (context) {
                m_multi.close(context);
                return;
            }
            EXPECT_TRUE(triggered) << k;
            EXPECT_EQ(log.Lines().back(),
                      L"mx_vore: CreateMediaFileMultiStream failed, out of memory \n");
        });
    EXPECT_GT(contextFailures, 0) << "the context allocation was never failed";

    // Stream declaration: a stream that could not be stored is reported with 0.
    context = m_multi.create();
    ASSERT_NE(context, nullptr);
    int declared = 0;
    const int refused = EachAllocationFails(
        [&] {
            log.Clear();
            const int r = m_multi.addStream(context, AV_STREAM_TYPE(kStreamVideo), 0, 0, 0,
                                            *param.AsEncodeParam());
            if (r == 1) ++declared;
            if (r == 0) {
                EXPECT_EQ(log.Lines().back(),
                          L"mx_vore:AddStreamInfoMultiStream failed, out of memory \n");
            }
        },
        [&](bool, int) {});
    EXPECT_GT(refused, 0);
    EXPECT_GE(declared, 1);

    m_multi.close(context);

    // Initialisation, each time on a fresh context with one declared stream: the Failed line
    // and 0, or the file when only the stream buffer was refused.
    bool mergedRefused = false;
    int initFailures = 0;
    for (int k = 0; k < 10000; ++k) {
        void* fresh = m_multi.create();
        ASSERT_NE(fresh, nullptr);
        ASSERT_EQ(
            m_multi.addStream(fresh, AV_STREAM_TYPE(kStreamVideo), 0, 0, 0, *param.AsEncodeParam()),
            1);
        log.Clear();
        Arm(k);
        int r = -1;
        bool threw = false;
        try {
            r = m_multi.init(fresh, FourCC("GAVI"), path.c_str(), 0);
        } catch (...) {
            threw = true;
        }
        const bool triggered = Disarm();
        EXPECT_FALSE(threw) << k;
        if (r == 0) {
            EXPECT_TRUE(triggered) << k;
            const auto lines = log.Lines();
            ASSERT_FALSE(lines.empty()) << k;
            EXPECT_EQ(lines.back(),
                      L"mx_vore: InitMediaFileMultiStream Failed,file fourcc =[GAVI] "
                      L",filename =[" +
                          path + L"]");
            mergedRefused |=
                std::find(lines.begin(), lines.end(),
                          L"mx_vore: InitMediaFileMultiStream out of memory \n") != lines.end();
        }
        if (!triggered) {  // the file is open: closed with its first allocation failed
            EXPECT_EQ(r, 1);
            Arm(0);
            m_multi.close(fresh);
            Disarm();
            break;
        }
        m_multi.close(fresh);
        ++initFailures;
    }
    EXPECT_GT(initFailures, 0) << "no allocation of the initialisation was failed";
    EXPECT_TRUE(mergedRefused) << "the merged record's allocation was never failed";
}

}  // namespace
