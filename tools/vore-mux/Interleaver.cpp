/*
 * Merges several streams into one sequence by time, with one queue for each stream. Every push
 * runs the release loop, which compares only the queue fronts, so each stream must arrive in time
 * order itself.
 */
#include "Interleaver.h"

#include <utility>

CInterleaver::CInterleaver(size_t streams, Sink sink)
    : m_queues(streams), m_sink(std::move(sink)) {}

void CInterleaver::Push(size_t stream, double time, const uint8_t* data, int length, bool key,
                        const std::vector<int>& sizes) {
    if (stream >= m_queues.size()) return;
    const size_t n = length > 0 ? size_t(length) : 0;
    Push(stream, Item{time, std::vector<uint8_t>(data, data + n), key, sizes});
}

void CInterleaver::Push(size_t stream, Item item) {
    if (stream >= m_queues.size()) return;
    // Counted before the move below, which empties the item's bytes.
    m_heldBytes += item.bytes.size();
    m_queues[stream].push_back(std::move(item));
    Release(false);
}

void CInterleaver::Release(bool all) {
    for (;;) {
        // The earliest item held; an empty stream may still bring an earlier one, so without
        // an item of every stream nothing goes unless the limits say so.
        size_t earliest = m_queues.size();
        // Recomputed on each pass: a queue at 4096 items with another one empty releases one item,
        // then holds again at 4095.
        bool someEmpty = false, full = m_heldBytes >= kMaxHeldBytes;
        for (size_t s = 0; s < m_queues.size(); ++s) {
            const std::deque<Item>& q = m_queues[s];
            if (q.empty()) {
                someEmpty = true;
                continue;
            }
            full = full || q.size() >= kMaxHeldItems;
            // With video at 0.00 and 0.04 and audio at 0.02, 0.00 and 0.02 go out; 0.04 waits, as
            // audio is now empty.
            if (earliest == m_queues.size() || q.front().time < m_queues[earliest].front().time)
                earliest = s;
        }
        if (earliest == m_queues.size()) return;
        if (!all && someEmpty && !full && m_queues.size() > 1) return;
        std::deque<Item>& q = m_queues[earliest];
        Item& it = q.front();
        if (it.time > m_written) m_written = it.time;
        // Subtracted before the sink runs, since the sink may resize the bytes.
        m_heldBytes -= it.bytes.size();
        m_sink(earliest, it);
        q.pop_front();
    }
}
