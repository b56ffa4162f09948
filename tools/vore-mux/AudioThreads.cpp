/*
 * Runs audio work on one thread per track and merges the results with items made elsewhere, in the
 * order of their call numbers. CInFileOrder::Submit passes a packet to the track's CAudioThread,
 * whose Work loop runs it and tags what it makes with the call. Push gives an item to the sink
 * only when no thread still has an uncollected call at or before it; Through waits for the threads
 * where that is needed. Call numbers must be non-negative and must not fall, since only the fronts
 * of the queues are compared.
 */
#include "AudioThreads.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <system_error>
#include <utility>

namespace {

// The largest value, so a thread with nothing outstanding never sets the minimum in Push.
constexpr int64_t kNoCall = std::numeric_limits<int64_t>::max();

}  // namespace

CAudioThread::CAudioThread(size_t stream, PushCall push, FlushCall flush)
    : m_stream(stream), m_push(std::move(push)), m_flush(std::move(flush)) {}

bool CAudioThread::Start() {
    try {
        m_thread = std::thread([this] { Work(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

// Takes its own reference to the packet, so the caller may reuse the one passed in. m_submitted is
// used without the lock; Submit, SubmitFlush, Oldest and Collect therefore belong to one thread.
bool CAudioThread::Submit(int64_t call, const AVPacket* packet, std::string& error) {
    PacketPtr copy(av_packet_alloc());
    if (!copy || av_packet_ref(copy.get(), packet) < 0) return error = "out of memory", false;
    // Recorded only once the packet is held: Collect would wait forever for a call that was never
    // queued.
    m_submitted.push_back(call);
    std::lock_guard<std::mutex> lock(m_mutex);
    // The thread sleeps only on an empty queue.
    if (m_calls.empty()) m_queued.notify_one();
    m_calls.push_back(Call{call, std::move(copy)});
    return true;
}

// A call with a null packet stands for the flush.
void CAudioThread::SubmitFlush(int64_t call) {
    m_submitted.push_back(call);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_calls.empty()) m_queued.notify_one();
    m_calls.push_back(Call{call, nullptr});
}

int64_t CAudioThread::Oldest() const { return m_submitted.empty() ? kNoCall : m_submitted.front(); }

// Waits for the last submitted call up to `call`, then takes the items made so far. With 3, 7 and
// 12 submitted and `call` 9, it waits until 7 is done and leaves 12 outstanding.
void CAudioThread::Collect(int64_t call, std::deque<StageItem>& items) {
    int64_t last = -1;
    while (!m_submitted.empty() && m_submitted.front() <= call) {
        last = m_submitted.front();
        m_submitted.pop_front();
    }
    if (last < 0) return;
    std::unique_lock<std::mutex> lock(m_mutex);
    m_waiting = true;
    m_ran.wait(lock, [&] { return m_done >= last; });
    m_waiting = false;
    while (!m_made.empty() && m_made.front().call <= call) {
        items.push_back(std::move(m_made.front()));
        m_made.pop_front();
    }
}

int64_t CAudioThread::FailedCall(std::string& error) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_failedCall >= 0) error = m_error;
    return m_failedCall;
}

bool CAudioThread::Flushed(std::string& error) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_flushed) error = m_flushError;
    return m_flushed;
}

// The call being run is finished, but those still queued are dropped, as Work tests m_stopping
// before it takes another.
void CAudioThread::Stop() {
    if (!m_thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_queued.notify_one();
    }
    m_thread.join();
    m_calls.clear();
    m_submitted.clear();
}

// Runs on the worker without the lock. The bytes are copied because the encoder's packet lasts
// only as long as the callback.
bool CAudioThread::Run(const Call& call, std::vector<StageItem>& made, std::string& error) {
    const EmitAudioPacket emit = [&](uint8_t* data, int length, std::vector<int>& sizes,
                                     int64_t samples) {
        StageItem item;
        item.call = call.call;
        item.stream = m_stream;
        if (length > 0) item.bytes.assign(data, data + length);
        item.sizes = sizes;
        item.samples = samples;
        made.push_back(std::move(item));
    };
    // What would end the run on the demux thread ends this call: its error is the run's.
    try {
        return call.packet ? m_push(call.packet.get(), emit, error) : m_flush(emit, error);
    } catch (const std::bad_alloc&) {
        error = "out of memory";
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unexpected error";
    }
    return false;
}

void CAudioThread::Work() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_queued.wait(lock, [&] { return m_stopping || !m_calls.empty(); });
        if (m_stopping) return;
        Call call = std::move(m_calls.front());
        m_calls.pop_front();
        lock.unlock();
        const bool flush = !call.packet;
        std::vector<StageItem> made;
        std::string error;
        // After a failed packet the later ones are not run but still count as done, so Collect
        // does not hang on them. The flush runs in either case.
        const bool ok = flush || !m_failedHere ? Run(call, made, error) : true;
        if (!ok && !flush) m_failedHere = true;
        // Releases the packet before the lock is taken again, to keep the locked part short.
        call.packet.reset();
        lock.lock();
        for (StageItem& item : made) m_made.push_back(std::move(item));
        if (!ok && flush) {
            m_flushed = false;
            m_flushError = error;
        } else if (!ok) {
            m_failedCall = call.call;
            m_error = error;
        }
        // Set under the same lock as the moves into m_made, so whoever sees this call done also
        // finds its items.
        m_done = call.call;
        if (m_waiting) m_ran.notify_one();
        if (flush) return;  // nothing comes after the flush
    }
}

CInFileOrder::CInFileOrder(size_t tracks, Sink sink)
    : m_sink(std::move(sink)), m_threads(tracks), m_collected(tracks) {}

// If the thread cannot start, the slot stays empty. Through, Push and Stop pass over it, but
// Submit must not be called for that track.
bool CInFileOrder::Start(size_t track, size_t stream, CAudioThread::PushCall push,
                         CAudioThread::FlushCall flush) {
    auto thread = std::make_unique<CAudioThread>(stream, std::move(push), std::move(flush));
    if (!thread->Start()) return false;
    m_threads[track] = std::move(thread);
    return true;
}

void CInFileOrder::Add(StageItem item) {
    ++m_waitingItems;
    m_waitingBytes += item.bytes.size();
    m_own.push_back(std::move(item));
}

bool CInFileOrder::Submit(size_t track, int64_t call, const AVPacket* packet, std::string& error) {
    CAudioThread& thread = *m_threads[track];
    // Limits how far a track runs ahead: at kAudioLag outstanding calls the oldest is waited for
    // before another is queued.
    if (thread.Outstanding() >= kAudioLag) Through(thread.Oldest());
    return thread.Submit(call, packet, error);
}

void CInFileOrder::Release() {
    Push();
    while (m_waitingItems > kMaxWaitingItems || m_waitingBytes > kMaxWaitingBytes) {
        // The earliest item held waits for the threads up to its call.
        int64_t first = kNoCall;
        if (!m_own.empty()) first = m_own.front().call;
        for (const std::deque<StageItem>& q : m_collected)
            if (!q.empty() && q.front().call < first) first = q.front().call;
        // Once the threads are collected up to this call, Push can hand on at least the earliest
        // item, so every round makes progress.
        Through(first);
    }
}

void CInFileOrder::Through(int64_t call) {
    for (size_t k = 0; k < m_threads.size(); ++k) {
        CAudioThread* thread = m_threads[k].get();
        if (!thread || thread->Oldest() > call) continue;
        std::deque<StageItem>& q = m_collected[k];
        // Only the items added by this Collect are counted; the earlier ones are in the totals
        // already.
        const size_t before = q.size();
        thread->Collect(call, q);
        for (size_t i = before; i < q.size(); ++i) {
            ++m_waitingItems;
            m_waitingBytes += q[i].bytes.size();
        }
        // Collected in file order: a failure found now comes after any found before, and of
        // those found together the first is the run's.
        std::string error;
        const int64_t failed = thread->FailedCall(error);
        if (failed >= 0 && failed <= call && (m_failedCall < 0 || failed < m_failedCall)) {
            m_failedCall = failed;
            m_error = error;
        }
    }
    Push();
}

// With threads whose oldest uncollected calls are 8 and 12, the bound is 8: items of call 7 go out
// and those of call 8 wait. For equal calls m_own goes first, then the lower track.
void CInFileOrder::Push() {
    int64_t bound = kNoCall;  // the first call a thread has not been collected for
    for (const std::unique_ptr<CAudioThread>& thread : m_threads)
        if (thread && thread->Oldest() < bound) bound = thread->Oldest();
    for (;;) {
        std::deque<StageItem>* next = m_own.empty() ? nullptr : &m_own;
        for (std::deque<StageItem>& q : m_collected)
            if (!q.empty() && (!next || q.front().call < next->front().call)) next = &q;
        if (!next || next->front().call >= bound) return;
        StageItem item = std::move(next->front());
        next->pop_front();
        --m_waitingItems;
        m_waitingBytes -= item.bytes.size();
        m_sink(item);
    }
}

// Items already collected stay in their queues; nothing more goes to the sink from here.
void CInFileOrder::Stop() {
    for (std::unique_ptr<CAudioThread>& thread : m_threads)
        if (thread) thread->Stop();
}
