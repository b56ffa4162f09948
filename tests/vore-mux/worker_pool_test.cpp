// The worker pool: every task runs once, a pool of one runs them in order in the waiting thread,
// tasks that wait for groups of their own never hold the pool up, and what a task throws reaches
// the thread that waits for it.
#include <gtest/gtest.h>

#include <atomic>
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
