/*
 * Runs closures on a fixed set of threads and on the threads that wait for their results.
 * CTaskGroup::Run puts a task in the pool's one queue; a pool thread takes it from the front in
 * Work, or a waiting thread picks out its own group's in WaitUntil. Both go through Execute, which
 * records the end and any exception in the group. One mutex, the pool's, guards the queue and the
 * groups' records, so a group must not outlive its pool.
 */
#include "WorkerPool.h"

#include <algorithm>
#include <utility>

#include "Platform.h"

int DefaultWorkers() { return UsableProcessors(); }

CWorkerPool::CWorkerPool(int workers) : m_workers(std::max(1, workers)) {
    for (int k = 1; k < m_workers; ++k) m_threads.emplace_back([this] { Work(); });
}

CWorkerPool::~CWorkerPool() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closing = true;
    }
    m_queued.notify_all();
    for (std::thread& t : m_threads) t.join();
}

void CWorkerPool::Work() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_queued.wait(lock, [this] { return m_closing || !m_queue.empty(); });
        if (m_queue.empty()) return;  // closing, nothing left
        Task task = std::move(m_queue.front());
        m_queue.pop_front();
        Execute(task, lock);
    }
}

void CWorkerPool::Execute(Task& task, std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    std::exception_ptr error;
    try {
        task.run();
    } catch (...) {
        error = std::current_exception();
    }
    task.run = nullptr;  // what the task holds goes before its end is told
    lock.lock();
    CTaskGroup& g = *task.group;
    // Once the count reaches 0 and the lock is released, the group may be destroyed, so all writes
    // to it stay under this lock.
    g.m_done[task.id] = true;
    g.m_errors[task.id] = error;
    --g.m_unfinished;
    // Waiters for different groups and tasks share this condition; waking just one could wake the
    // wrong one.
    m_finished.notify_all();
}

CTaskGroup::~CTaskGroup() {
    // Queued tasks hold a bare pointer to this group, so it must outlast them.
    std::unique_lock<std::mutex> lock(m_pool.m_mutex);
    WaitUntil(lock, [this] { return m_unfinished == 0; });
}

size_t CTaskGroup::Run(std::function<void()> task) {
    size_t id;
    {
        // All or nothing: a task that cannot be queued (no memory) leaves the group as it was,
        // never counted as unfinished.
        std::lock_guard<std::mutex> lock(m_pool.m_mutex);
        id = m_done.size();
        m_done.push_back(false);
        try {
            m_errors.emplace_back();
            try {
                m_pool.m_queue.push_back({this, id, std::move(task)});
            } catch (...) {
                m_errors.pop_back();
                throw;
            }
        } catch (...) {
            m_done.pop_back();
            throw;
        }
        ++m_unfinished;
    }
    m_pool.m_queued.notify_one();
    m_pool.m_finished.notify_all();  // a thread waiting for this group may run it
    return id;
}

template <class Done>
void CTaskGroup::WaitUntil(std::unique_lock<std::mutex>& lock, Done done) {
    while (!done()) {
        auto& queue = m_pool.m_queue;
        auto mine = std::find_if(queue.begin(), queue.end(),
                                 [this](const CWorkerPool::Task& t) { return t.group == this; });
        if (mine != queue.end()) {
            CWorkerPool::Task task = std::move(*mine);
            // Taken out before Execute releases the lock, as other threads may then change the
            // queue and invalidate the iterator.
            queue.erase(mine);
            m_pool.Execute(task, lock);
        } else {
            m_pool.m_finished.wait(lock);
        }
    }
}

void CTaskGroup::Wait(size_t id) {
    std::unique_lock<std::mutex> lock(m_pool.m_mutex);
    if (id >= m_done.size()) return;
    WaitUntil(lock, [this, id] { return bool(m_done[id]); });
    // Taking the exception out means a second Wait or a later WaitAll does not throw it again.
    if (std::exception_ptr e = std::exchange(m_errors[id], nullptr)) std::rethrow_exception(e);
}

void CTaskGroup::WaitAll() {
    std::unique_lock<std::mutex> lock(m_pool.m_mutex);
    WaitUntil(lock, [this] { return m_unfinished == 0; });
    // First by task number, not by time: if tasks 1 and 3 threw, this call throws 1's and the next
    // call 3's.
    for (std::exception_ptr& e : m_errors)
        if (e) std::rethrow_exception(std::exchange(e, nullptr));
}

void CTaskGroup::WaitFor(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(m_pool.m_mutex);
    WaitUntil(lock, done);
}
