// The audio tracks beside the video: each track whose stage encodes runs on a thread of its own
// (CAudioThread), fed its packets in file order, while the demux thread reads on and runs the
// video. What every stage hands on reaches the interleaver through CInFileOrder, in the order it
// would with every stage on the demux thread: by the source packet it came from, in file order,
// and within one packet in the order the stage handed it on. That order is the input's alone,
// never the threads' timing, so the file has the same bytes however the threads run. The
// demux thread collects a track's work only when the track holds kAudioLag packets not yet
// collected (or it holds too much itself), so where it meets a failure is the input's too.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AudioEncode.h"
#include "MediaSource.h"

// Source packets a threaded track holds handed over and not yet collected, at most: seconds of
// sound (21 s of AAC at 48 kHz, about what an MP3 encode of it takes a second for), so that
// reading runs on to the next groups of pictures for the pieces while the sound encodes, and
// little memory.
constexpr size_t kAudioLag = 1024;
// What the demux thread holds for the interleaver, at most, while a track it waits on is behind
// (it then waits for the track).
constexpr size_t kMaxWaitingItems = 1024;
constexpr size_t kMaxWaitingBytes = size_t(32) << 20;

// What a stage handed on, with the number of the call it came from: the source packet's place in
// the file (0, 1, ...), or a flush's number after them.
struct StageItem {
    int64_t call = 0;
    size_t stream = 0;  // the interleaver's
    std::vector<uint8_t> bytes;
    bool key = false;        // video: a key frame
    std::vector<int> sizes;  // audio: the frame-size array
    int64_t samples = 0;     // audio: the samples it plays
};

// One audio track's stage on a thread of its own. The demux thread hands it packets and at the
// end a flush (the calls, numbered in increasing order); the thread runs them in order and keeps
// what they hand on until the demux thread collects it. After a packet fails, the thread runs
// no more packets but still the flush, as the demux thread would.
class CAudioThread {
  public:
    using PushCall = std::function<bool(const AVPacket*, const EmitAudioPacket&, std::string&)>;
    using FlushCall = std::function<bool(const EmitAudioPacket&, std::string&)>;
    // `stream`: the interleaver's stream of the items.
    CAudioThread(size_t stream, PushCall push, FlushCall flush);
    CAudioThread(const CAudioThread&) = delete;
    CAudioThread& operator=(const CAudioThread&) = delete;
    ~CAudioThread() { Stop(); }

    // False when the system gives no thread.
    bool Start();
    // Hands over a new reference to `packet` as call `call`. False: out of memory.
    bool Submit(int64_t call, const AVPacket* packet, std::string& error);
    void SubmitFlush(int64_t call);
    // Calls handed over and not yet collected, and the first of them (INT64_MAX: none).
    size_t Outstanding() const { return m_submitted.size(); }
    int64_t Oldest() const;
    // Waits until every call up to `call` has run and moves what they handed on to the end of
    // `items`.
    void Collect(int64_t call, std::deque<StageItem>& items);
    // After Collect: the packet call that failed (-1: none) and why.
    int64_t FailedCall(std::string& error) const;
    // After the flush was collected: whether it succeeded; `error` receives why not.
    bool Flushed(std::string& error) const;
    // Drops the calls not run yet and joins the thread.
    void Stop();

  private:
    struct Call {
        int64_t call;
        PacketPtr packet;  // null: the flush
    };
    void Work();
    // Runs one call; what it hands on goes to `made`.
    bool Run(const Call& call, std::vector<StageItem>& made, std::string& error);

    const size_t m_stream;
    PushCall m_push;
    FlushCall m_flush;
    std::thread m_thread;
    std::deque<int64_t> m_submitted;  // the demux thread's own: handed over, not collected
    bool m_failedHere = false;        // the thread's own: a packet failed, run no more

    mutable std::mutex m_mutex;
    std::condition_variable m_queued;  // a call was queued, or stop
    std::condition_variable m_ran;     // a call ran
    std::deque<Call> m_calls;
    std::deque<StageItem> m_made;
    int64_t m_done = -1;  // the last call run
    bool m_waiting = false;
    bool m_stopping = false;
    int64_t m_failedCall = -1;
    std::string m_error;
    bool m_flushed = true;
    std::string m_flushError;
};

// The items of a run's stages into the interleaver (the sink) in file order: those of the demux
// thread's own stages (the video, copied tracks) added as they come, those of the tracks on
// threads collected from them.
class CInFileOrder {
  public:
    using Sink = std::function<void(StageItem& item)>;
    CInFileOrder(size_t tracks, Sink sink);
    CInFileOrder(const CInFileOrder&) = delete;
    CInFileOrder& operator=(const CInFileOrder&) = delete;
    ~CInFileOrder() { Stop(); }

    // Moves `track` onto a thread of its own, from the next call on. False when the system
    // gives no thread (the track stays on the demux thread).
    bool Start(size_t track, size_t stream, CAudioThread::PushCall push,
               CAudioThread::FlushCall flush);
    bool Threaded(size_t track) const { return m_threads[track] != nullptr; }
    // An item of a stage on the demux thread, of call `item.call` (none before the last one's).
    void Add(StageItem item);
    // Hands `packet` to the track's thread as call `call`, after collecting the track's oldest
    // call where it holds kAudioLag. False: out of memory.
    bool Submit(size_t track, int64_t call, const AVPacket* packet, std::string& error);
    void SubmitFlush(size_t track, int64_t call) { m_threads[track]->SubmitFlush(call); }
    // Hands to the sink every item no thread can still put one before; where the demux thread
    // holds too many, waits for the tracks behind.
    void Release();
    // Collects every call up to `call` (waiting for the threads) and hands on what can go.
    void Through(int64_t call);
    // The first call, in file order, that failed among those collected (-1: none), and why.
    int64_t FailedCall() const { return m_failedCall; }
    const std::string& Error() const { return m_error; }
    // A threaded track's flush, after Through collected it.
    bool Flushed(size_t track, std::string& error) const {
        return m_threads[track]->Flushed(error);
    }
    // Drops what the threads have not run yet and joins them.
    void Stop();

  private:
    // Hands on items in file order while none of a thread may still come before.
    void Push();

    Sink m_sink;
    std::vector<std::unique_ptr<CAudioThread>> m_threads;  // by track; null: on the demux thread
    std::deque<StageItem> m_own;                           // the demux thread's stages' items
    std::vector<std::deque<StageItem>> m_collected;        // by track
    size_t m_waitingItems = 0;
    size_t m_waitingBytes = 0;
    int64_t m_failedCall = -1;
    std::string m_error;
};
