// The worker pool: every task runs once, a pool of one runs them in order in the waiting thread,
// tasks that wait for groups of their own never hold the pool up, and what a task throws reaches
// the thread that waits for it; what a task wrote, and let go of, is settled for the waiter (plain
// data, so that ThreadSanitizer, which runs these tests, fails a pool that does not hand it over).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "WorkerPool.h"

namespace {

TEST(WorkerPool, EveryTaskRunsOnceAndEachCanBeWaitedFor) {
    for (int workers : {1, 2, 8}) {
        CWorkerPool pool(workers);
        CTaskGroup group(pool);
        std::vector<std::atomic<int>> runs(100);
        for (auto& r : runs) r = 0;
        for (size_t k = 0; k < runs.size(); ++k) group.Run([&runs, k] { ++runs[k]; });
        group.Wait(37);
        EXPECT_EQ(runs[37], 1) << workers << " workers";
        group.WaitAll();
        for (size_t k = 0; k < runs.size(); ++k) EXPECT_EQ(runs[k], 1) << k;
    }
}

TEST(WorkerPool, OneWorkerRunsTheTasksInOrderInTheWaitingThread) {
    CWorkerPool pool(1);
    CTaskGroup group(pool);
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    for (int k = 0; k < 5; ++k)
        group.Run([&, k] {
            order.push_back(k);
            threads.push_back(std::this_thread::get_id());
        });
    group.Wait(2);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));  // nothing ran ahead of the one waited for
    group.WaitAll();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    for (std::thread::id t : threads) EXPECT_EQ(t, std::this_thread::get_id());
}

TEST(WorkerPool, TasksThatWaitForTheirOwnGroupsNeverHoldThePoolUp) {
    // More files than workers, each waiting for pieces of its own: with no thread to spare, each
    // file runs its pieces itself.
    for (int workers : {1, 2, 3}) {
        CWorkerPool pool(workers);
        CTaskGroup files(pool);
        std::atomic<int> pieces{0};
        for (int f = 0; f < 6; ++f)
            files.Run([&] {
                CTaskGroup own(pool);
                for (int p = 0; p < 4; ++p) own.Run([&] { ++pieces; });
                own.WaitAll();
            });
        files.WaitAll();
        EXPECT_EQ(pieces, 24) << workers << " workers";
    }
}

TEST(WorkerPool, WhatATaskWroteAndLetGoOfIsSettledForTheWaiter) {
    // As the pieces are joined: each task fills its own slot and drops what it held; the waiter
    // reads them, unguarded, once told the task finished (by Wait, or by WaitFor on a flag the
    // task set last, as a piece's ready).
    struct Held {
        explicit Held(bool* r) : released(r) {}
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        bool* released;
        ~Held() {
            std::this_thread::sleep_for(
                std::chrono::milliseconds(1));  // a waiter woken early sees it
            *released = true;
        }
    };
    for (int workers : {2, 8}) {
        CWorkerPool pool(workers);
        CTaskGroup group(pool);
        constexpr size_t kTasks = 64;
        std::vector<std::vector<int>> out(kTasks);
        std::unique_ptr<bool[]> released(new bool[kTasks]());
        std::vector<std::atomic<bool>> ready(kTasks);
        for (auto& r : ready) r = false;
        for (size_t k = 0; k < kTasks; ++k) {
            auto held = std::make_shared<Held>(&released[k]);
            group.Run([&, k, held = std::move(held)] {
                for (int v = 0; v < 100; ++v) out[k].push_back(int(k) + v);
                ready[k] = true;
            });
        }
        for (size_t k = 0; k < kTasks; ++k) {
            if (k % 2) {
                group.Wait(k);
            } else {
                group.WaitFor([&] { return ready[k].load(); });
            }
            ASSERT_EQ(out[k].size(), 100u) << k;
            EXPECT_EQ(out[k][99], int(k) + 99);
            if (k % 2) {
                EXPECT_TRUE(released[k]) << k;  // gone before its end was told
            }
        }
        group.WaitAll();
        for (size_t k = 0; k < kTasks; ++k) EXPECT_TRUE(released[k]) << k;
    }
    // A waiter already asleep when a worker's task ends (not one that finds it ended).
    CWorkerPool pool(2);
    for (int round = 0; round < 20; ++round) {
        CTaskGroup group(pool);
        bool released = false;
        std::atomic<bool> started{false};
        auto held = std::make_shared<Held>(&released);
        const size_t id = group.Run([&started, held = std::move(held)] {
            started = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        });
        while (!started) std::this_thread::yield();  // on the worker, not left for the waiter
        group.Wait(id);
        EXPECT_TRUE(released) << "round " << round;
    }
}

TEST(WorkerPool, WhatATaskThrowsReachesTheWaiter) {
    CWorkerPool pool(3);
    CTaskGroup group(pool);
    const size_t bad = group.Run([] { throw std::runtime_error("piece failed"); });
    const size_t good = group.Run([] {});
    EXPECT_NO_THROW(group.Wait(good));
    EXPECT_THROW(group.Wait(bad), std::runtime_error);
    EXPECT_NO_THROW(group.WaitAll());  // told once
}

}  // namespace
