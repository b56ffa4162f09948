// The interleaving stage of vore-mux: frames and packets of every stream, handed on in the order
// of their output time, as players read an interleaved AVI. The encoders' delays (look-ahead,
// frame threads) and the copy stages' silence in front would otherwise put seconds between a
// picture and its sound in the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

// Held items past this many in one stream, or this many bytes in all, are released even while
// a stream has nothing to set against them (a track that ends early, a long gap).
constexpr size_t kMaxHeldItems = 4096;
constexpr size_t kMaxHeldBytes = size_t(64) << 20;

class CInterleaver {
  public:
    struct Item {
        double time;  // output time, seconds
        std::vector<uint8_t> bytes;
        bool key;                // video: a key frame
        std::vector<int> sizes;  // audio: the frame-size array
    };
    // Receives each item released, with its stream; the bytes may be rewritten.
    using Sink = std::function<void(size_t stream, Item& item)>;

    // `streams` streams, numbered from 0; at equal times the lower number goes first. With one
    // stream nothing is held.
    CInterleaver(size_t streams, Sink sink);

    void Push(size_t stream, double time, const uint8_t* data, int length, bool key,
              const std::vector<int>& sizes);
    // The same, for an item whose bytes it takes over.
    void Push(size_t stream, Item item);
    // Releases everything held.
    void Finish() { Release(true); }
    // The latest output time released so far.
    double Written() const { return m_written; }

  private:
    void Release(bool all);

    std::vector<std::deque<Item>> m_queues;
    Sink m_sink;
    size_t m_heldBytes = 0;
    double m_written = 0;
};
