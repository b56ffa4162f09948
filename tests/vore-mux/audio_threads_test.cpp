// Audio tracks on threads of their own: what their stages hand on reaches the sink in file order
// (by call, and within a call as handed on) however long each call takes on its thread, beside
// items of the demux thread's own stages; a failed call is reported as the first in file order,
// runs nothing after it but the flush; and stopping joins threads that wait on their queues or
// still hold calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "AudioThreads.h"

namespace {

// Ends the test binary when a test takes longer than `seconds`: a thread never joined hangs.
class CWatchdog {
  public:
    explicit CWatchdog(int seconds)
        : m_thread([this, seconds] {
              std::unique_lock<std::mutex> lock(m_mutex);
              if (!m_done.wait_for(lock, std::chrono::seconds(seconds),
                                   [this] { return m_over; })) {
                  std::fprintf(stderr, "hung for %d s: a thread was not joined\n", seconds);
                  std::_Exit(1);
              }
          }) {}
    ~CWatchdog() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_over = true;
        }
        m_done.notify_one();
        m_thread.join();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_over = false;
    std::thread m_thread;
};

// One released item: its call, stream and number within what the call's stage handed on.
struct Seen {
    int64_t call;
    size_t stream;
    int n;
    bool operator==(const Seen& o) const {
        return call == o.call && stream == o.stream && n == o.n;
    }
};

// How long call `call` of `stream` takes on its thread (0-300 us), and how many items it hands on
// (0-3): a fixed function, so that every run is timed differently by the threads alone.
int Micros(int64_t call, size_t stream) {
    return int((call * 7919 + int64_t(stream) * 104729) % 301);
}
int Count(int64_t call, size_t stream) { return int((call * 31 + int64_t(stream) * 17) % 4); }

StageItem Item(int64_t call, size_t stream, int n, size_t bytes = 4) {
    StageItem it;
    it.call = call;
    it.stream = stream;
    it.bytes.assign(bytes, uint8_t(n));
    it.sizes = {1, int(bytes)};
    it.samples = 1152;
    return it;
}

// A stage on a thread: sleeps its time and hands on its items, numbered; counts the packets it ran.
CAudioThread::PushCall Stage(size_t stream, std::atomic<int>& ran, int64_t failAt = -1) {
    return
        [stream, &ran, failAt](const AVPacket* p, const EmitAudioPacket& emit, std::string& error) {
            ++ran;
            const int64_t call = p->pts;
            std::this_thread::sleep_for(std::chrono::microseconds(Micros(call, stream)));
            for (int n = 0; n < Count(call, stream); ++n) {
                StageItem it = Item(call, stream, n);
                emit(it.bytes.data(), int(it.bytes.size()), it.sizes, it.samples);
            }
            if (call == failAt)
                return error = "stream " + std::to_string(stream) + " failed", false;
            return true;
        };
}

CAudioThread::FlushCall Flush(size_t stream, int64_t& flushCall, bool ok = true) {
    return [stream, &flushCall, ok](const EmitAudioPacket& emit, std::string& error) {
        StageItem it = Item(flushCall, stream, 0);
        emit(it.bytes.data(), int(it.bytes.size()), it.sizes, it.samples);
        if (!ok) error = "flush failed";
        return ok;
    };
}

struct Packet {
    Packet() : p(av_packet_alloc()) {}
    ~Packet() { av_packet_free(&p); }
    AVPacket* p;
};

// Runs `calls` calls: call c goes to stream c % 5, streams 1-3 on threads, 0 (video) and 4 (a
// copied track) on the demux thread, each handing on its Count items; then the flushes. Returns
// what the sink received; `expected` receives what every stage on the demux thread gives.
std::vector<Seen> RunFile(int64_t calls, std::vector<Seen>& expected, std::atomic<int>* ran,
                          int64_t failAt1, int64_t failAt2, int64_t& failedCall, std::string& error,
                          size_t ownBytes = 4) {
    std::vector<Seen> seen;
    expected.clear();
    CInFileOrder order(3, [&seen](StageItem& it) {
        seen.push_back(Seen{it.call, it.stream, int(it.bytes.empty() ? -1 : it.bytes[0])});
    });
    int64_t flushCalls[3] = {calls + 1, calls + 2, calls + 3};
    for (size_t k = 0; k < 3; ++k) {
        const size_t stream = k + 1;
        const int64_t failAt = stream == 1 ? failAt1 : stream == 3 ? failAt2 : -1;
        EXPECT_TRUE(
            order.Start(k, stream, Stage(stream, ran[k], failAt), Flush(stream, flushCalls[k])));
    }
    Packet packet;
    int64_t c = 0;
    for (; c < calls && order.FailedCall() < 0; ++c) {
        const size_t stream = size_t(c % 5);
        if (stream >= 1 && stream <= 3) {
            packet.p->pts = c;
            std::string e;
            EXPECT_TRUE(order.Submit(stream - 1, c, packet.p, e));
        } else {
            for (int n = 0; n < Count(c, stream); ++n) order.Add(Item(c, stream, n, ownBytes));
        }
        order.Release();
    }
    for (size_t k = 0; k < 3; ++k) order.SubmitFlush(k, calls + 1 + int64_t(k));
    order.Through(c - 1);
    order.Add(Item(calls, 0, 0));  // the video's flush
    for (size_t k = 0; k < 3; ++k) {
        order.Through(calls + 1 + int64_t(k));
        std::string e;
        EXPECT_TRUE(order.Flushed(k, e));
    }
    failedCall = order.FailedCall();
    error = order.Error();
    order.Stop();
    // What the stages on the demux thread hand on, in order, up to the first failure.
    const int64_t last = failedCall >= 0 ? c : calls;
    for (int64_t k = 0; k < last; ++k) {
        const size_t stream = size_t(k % 5);
        const bool failedBefore = (stream == 1 && failAt1 >= 0 && k > failAt1) ||
                                  (stream == 3 && failAt2 >= 0 && k > failAt2);
        if (failedBefore) continue;
        for (int n = 0; n < Count(k, stream); ++n) expected.push_back(Seen{k, stream, n});
    }
    expected.push_back(Seen{calls, 0, 0});
    for (size_t k = 0; k < 3; ++k) expected.push_back(Seen{calls + 1 + int64_t(k), k + 1, 0});
    return seen;
}

TEST(AudioThreads, ItemsReachTheSinkInFileOrderWhateverTheThreadsTiming) {
    CWatchdog watchdog(120);
    // Long enough that every track holds kAudioLag calls (the demux thread then collects), run
    // twice; and with the demux thread's own items big enough that it waits for the tracks.
    for (size_t ownBytes : {size_t(4), size_t(256) << 10}) {
        for (int run = 0; run < 2; ++run) {
            std::atomic<int> ran[3] = {};
            std::vector<Seen> expected;
            int64_t failed;
            std::string error;
            const std::vector<Seen> seen =
                RunFile(int64_t(kAudioLag) * 5 * 3, expected, ran, -1, -1, failed, error, ownBytes);
            EXPECT_EQ(failed, -1);
            ASSERT_EQ(seen.size(), expected.size());
            for (size_t i = 0; i < seen.size(); ++i)
                ASSERT_TRUE(seen[i] == expected[i])
                    << "item " << i << ": call " << seen[i].call << " stream " << seen[i].stream
                    << ", expected call " << expected[i].call << " stream " << expected[i].stream;
        }
    }
}

TEST(AudioThreads, TheFirstFailureInFileOrderIsTheRunsAndItsTrackRunsOnlyItsFlushAfter) {
    CWatchdog watchdog(120);
    // Stream 3 fails at call 403, stream 1 later at call 1001: the demux thread meets stream 3's
    // failure when it collects its calls, however early stream 1's thread got to its own.
    std::atomic<int> ran[3] = {};
    std::vector<Seen> expected;
    int64_t failed;
    std::string error;
    const std::vector<Seen> seen = RunFile(5000, expected, ran, 1001, 403, failed, error);
    EXPECT_EQ(failed, 403);
    EXPECT_EQ(error, "stream 3 failed");
    // Stream 3 ran its packets up to the failed one, not one after.
    EXPECT_EQ(ran[2].load(), 403 / 5 + 1);
    // Everything handed on before the failure, in order, and every flush after.
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_TRUE(seen[i] == expected[i]) << "item " << i;
}

TEST(AudioThreads, StoppedThreadsAreJoinedWhetherTheyWaitOrStillHoldCalls) {
    CWatchdog watchdog(60);
    Packet packet;
    for (int held : {0, 50}) {
        std::atomic<int> ran{0};
        int64_t flushCall = 1000;
        {
            CInFileOrder order(2, [](StageItem&) {});
            ASSERT_TRUE(order.Start(0, 1, Stage(1, ran), Flush(1, flushCall)));
            ASSERT_TRUE(order.Start(1, 2, Stage(2, ran), Flush(2, flushCall)));
            for (int c = 0; c < held; ++c) {
                packet.p->pts = c;
                std::string e;
                ASSERT_TRUE(order.Submit(size_t(c % 2), c, packet.p, e));
            }
            // No flush: a failed write stops the run here; the destructor stops as well.
            if (held == 0) order.Stop();
        }
        EXPECT_LE(ran.load(), held);
    }
}

TEST(AudioThreads, WhatAStageThrowsOnItsThreadFailsItsCallAndAFailedFlushIsTold) {
    CWatchdog watchdog(60);
    Packet packet;
    int64_t flushCall = 2;
    CInFileOrder order(1, [](StageItem&) {});
    ASSERT_TRUE(order.Start(
        0, 1,
        [](const AVPacket* p, const EmitAudioPacket&, std::string&) -> bool {
            if (p->pts == 1) throw std::bad_alloc();
            return true;
        },
        Flush(1, flushCall, false)));
    for (int c = 0; c < 2; ++c) {
        packet.p->pts = c;
        std::string e;
        ASSERT_TRUE(order.Submit(0, c, packet.p, e));
    }
    order.SubmitFlush(0, 2);
    order.Through(2);
    EXPECT_EQ(order.FailedCall(), 1);
    EXPECT_EQ(order.Error(), "out of memory");
    std::string error;
    EXPECT_FALSE(order.Flushed(0, error));
    EXPECT_EQ(error, "flush failed");
}

}  // namespace
