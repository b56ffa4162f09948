// The worker threads of one vore-mux run, shared by all its parallel work: the pieces of an
// encode, the files of a batch (each file a task that runs pieces of its own). Work is handed
// over in task groups. A thread that waits for its group runs the group's tasks that have not
// started yet itself, so it counts as one of the workers while it waits: a pool of N workers
// starts N - 1 threads, a pool of 1 runs every task in the thread that waits for it (in the order
// the tasks were given), and a task that waits for a group of its own (a file waiting for its
// pieces) never holds up the pool, however many such tasks run at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class CTaskGroup;

class CWorkerPool {
  public:
    // `workers`: at least 1 (fewer counts as 1).
    explicit CWorkerPool(int workers);
    CWorkerPool(const CWorkerPool&) = delete;
    CWorkerPool& operator=(const CWorkerPool&) = delete;
    // Every group must have been waited for (their destructors wait).
    ~CWorkerPool();

    int Workers() const { return m_workers; }

  private:
    friend class CTaskGroup;
    struct Task {
        CTaskGroup* group;
        size_t id;
        std::function<void()> run;
    };
    void Work();
    // Runs `task` and records its end in its group; with the lock held before and after.
    void Execute(Task& task, std::unique_lock<std::mutex>& lock);

    const int m_workers;
    std::mutex m_mutex;
    std::condition_variable m_queued;    // a task was queued, or the pool is closing
    std::condition_variable m_finished;  // a task finished
    std::deque<Task> m_queue;
    bool m_closing = false;
    std::vector<std::thread> m_threads;
};

// Tasks given to a pool together and waited for together, or one by one.
class CTaskGroup {
  public:
    explicit CTaskGroup(CWorkerPool& pool) : m_pool(pool) {}
    CTaskGroup(const CTaskGroup&) = delete;
    CTaskGroup& operator=(const CTaskGroup&) = delete;
    // Waits for every task (an exception a task threw is dropped here).
    ~CTaskGroup();

    // Queues `task`; returns its number in the group (0, 1, ...).
    size_t Run(std::function<void()> task);
    // Waits until task `id` has finished, running this group's queued tasks meanwhile. Rethrows
    // what the task threw.
    void Wait(size_t id);
    // Waits until every task given so far has finished. Rethrows the first exception thrown.
    void WaitAll();
    // Waits until `done` holds, running this group's queued tasks meanwhile. `done` is asked
    // again whenever a task of the pool finishes or is queued (with the pool's lock held: it
    // reads what the tasks set as atomics, and blocks on nothing).
    void WaitFor(const std::function<bool()>& done);

  private:
    friend class CWorkerPool;
    // Waits, with the pool's lock held, until `done` holds.
    template <class Done>
    void WaitUntil(std::unique_lock<std::mutex>& lock, Done done);

    CWorkerPool& m_pool;
    std::vector<bool> m_done;  // by task number; guarded by the pool's mutex
    std::vector<std::exception_ptr> m_errors;
    size_t m_unfinished = 0;
};

// The number of workers by default: the processors this process may run on.
int DefaultWorkers();
