// The pieces stage of a video encode: the timeline cut into pieces of up to three seconds, each
// encoded by an encoder of its own on the worker pool, and joined in order. It takes the place of
// CVideoEncode for the encoders PiecesRule gives it (one core each, and the same bytes side by
// side).
//  - Cuts come from the source alone, never from the number of workers: a piece starts at every
//    source key picture at least kPieceMinSeconds into the one before, and a longer span between
//    two such is cut into pieces of at most kPieceMaxSeconds, each shorter than the one before
//    (CPieceCutter). Each piece's encoder starts with a key picture and refers to nothing before
//    it (closed), so the bytes do not depend on which worker encodes which piece, nor when:
//    --jobs 1 encodes the same pieces one after another.
//  - The pictures go onto the timeline's frames as CVideoEncode places them (CPicturePlacer),
//    once for the whole file and in presentation order, so every picture keeps its frame across
//    the cuts.
//  - A source that can be read at any point (a file) is read again by the workers: the stage
//    reads only the video packets' times in the demux stage, and each run of pieces that starts
//    at a source key picture (a chain) is demuxed and decoded by its own worker from that
//    picture, so decoding runs side by side too; each piece scales its own pictures beside its
//    encoder, so the chain's worker only decodes. From a pipe the pictures are decoded and
//    scaled in the demux stage and the workers encode.
//  - A buffer the plan caps (a DivX player's 384 KiB at 4854 kbit/s) holds across the joins:
//    every piece's rate control starts from a tenth full, below where the player's buffer is
//    (it refills at the peak rate), so that its first pictures take what the rate allows; the
//    join follows the player's buffer over every picture written, and a piece that would
//    overrun it from the level the pieces before left is encoded again from that level.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Decoder.h"
#include "OutputPlan.h"
#include "Timeline.h"
#include "VideoCopy.h"
#include "VideoEncode.h"
#include "WorkerPool.h"

constexpr double kPieceMinSeconds = 2.0;
constexpr double kPieceMaxSeconds = 3.0;
// Pieces encoded whole once their pictures are in (Xvid's; all from a pipe): the last of a long
// span between two key pictures, in tenths of the others' length (a 20 s 1080p source into Xvid
// on 15 processors: 4.33 s and a 1.78 GiB peak, against 4.75 s and 1.85 GiB in pieces falling in
// length as those encoded while their group decodes).
constexpr int64_t kLastPieceShare = 7;
// The pictures a cutter may hold while it looks for the next key picture, at most (about).
constexpr double kCutWindowBytes = 1.0 * (1 << 30);

// Pictures onto the timeline's frames, in presentation order: each at the frame its time asks for
// (CFrameSequencer), or, written at a rate below the source's, the picture nearest each frame
// (CFrameDecimator); the frame the last picture ends on closes the timeline.
class CPicturePlacer {
  public:
    struct Placed {
        int64_t id;  // the caller's name of the picture
        int64_t frame;
    };
    CPicturePlacer(const CTimeline& timeline, bool dropPictures)
        : m_timeline(timeline),
          m_drop(dropPictures),
          m_sequencer(timeline),
          m_decimator(timeline) {}
    // The next picture, shown from source time `t` for `duration` seconds (0: one frame); a
    // picture placed by it goes into `placed` (the decimator places the one it held).
    void Offer(int64_t id, double t, double duration, std::vector<Placed>& placed);
    // At the end: the held picture placed.
    void Finish(std::vector<Placed>& placed);
    // Frames handed out so far (for a picture without a time of its own).
    int64_t Count() const { return m_drop ? m_decimator.Count() : m_sequencer.Count(); }
    // The frame the timeline ends on: where the last picture stops showing.
    int64_t EndFrame() const { return m_timeline.FrameAt(m_end); }
    int64_t Dropped() const { return m_decimator.Dropped(); }
    // Whether the picture `id` is held (the decimator places it once the next one is offered).
    bool Holding(int64_t id) const { return m_holding && m_held == id; }

  private:
    const CTimeline& m_timeline;
    bool m_drop;
    CFrameSequencer m_sequencer;
    CFrameDecimator m_decimator;
    bool m_holding = false;
    int64_t m_held = 0;
    double m_end = 0;
};

// Where pieces start, from the placed pictures in frame order and whether each is a source key
// picture. A piece starts at the first picture, and at every source key picture at least
// kPieceMinSeconds after the start before it: each group of pictures the source gives is read
// from its own key picture (a chain). A span between two such starts longer than
// kPieceMaxSeconds is cut into the fewest pieces of at most kPieceMaxSeconds, as near as the
// pictures' frames allow, of a shape that depends on when their encoders start:
//  - Falling: encoded as their group decodes, in order, so that each piece's encoder starts once
//    the decoding gets there. The later a piece starts the shorter it is, and the pieces end
//    nearer one another: n pieces fall in length by equal steps, as n, n - 1, ..., 1, the first
//    at most kPieceMaxSeconds (8.3 s between key pictures make 2.8, 2.2, 1.7, 1.1 and 0.6 s; a
//    20 s 1080p source with x265's key pictures 8.3 s apart, into "DIVX" on 15 processors:
//    1.21 s, against 1.25 s as n + 1, ..., 2, four pieces to a group, and 1.30 s cut as
//    EvenButLast).
//  - EvenButLast: encoded whole, each once its pictures are in. Equal pieces but for the last,
//    kLastPieceShare tenths as long as the others (8.3 s make 2.2, 2.2, 2.3 and 1.6 s).
// The next key picture is looked for at most `window` frames past a start; a source whose key
// pictures are further apart gets a piece of kPieceMaxSeconds there, and the look starts again
// from its end. Each picture is held until its piece is known, then released in order; one that
// starts a piece at once.
class CPieceCutter {
  public:
    enum class Shape { Falling, EvenButLast };
    CPieceCutter(AVRational rate, int64_t window, Shape shape);
    // The look-ahead for pictures of `pictureBytes` each: three pieces' length, less where that
    // many pictures would take more than kCutWindowBytes (held from a pipe), never less than
    // one piece and a frame.
    static int64_t Window(AVRational rate, size_t pictureBytes);
    // The next picture, on `frame`. `released` gets, for each picture released now (oldest
    // first), whether it starts a piece.
    void Offer(int64_t frame, bool key, std::vector<bool>& released);
    // At the end: every picture held released, the last span ending at frame `end`.
    void Finish(int64_t end, std::vector<bool>& released);

  private:
    // Releases every picture held, as the span from m_start up to frame `end` cut into pieces.
    void Cut(int64_t end, std::vector<bool>& released);

    int64_t m_min;
    int64_t m_max;
    int64_t m_window;
    Shape m_shape;
    int64_t m_start = -1;        // the frame of the picture the span held starts at (released)
    std::deque<int64_t> m_held;  // the frames of the pictures after it
};

// The player's buffer over the pictures written: filled at `peak` bits per second up to `size`
// bits, from full, a picture taken whole at its frame.
class CBufferModel {
  public:
    CBufferModel(int64_t size, int64_t peak, AVRational rate);
    double Level() const { return m_level; }
    // Takes a picture of `bytes`; false when the buffer does not hold it whole (then it is empty
    // after).
    bool Take(size_t bytes);

  private:
    double m_size;
    double m_fill;  // per frame
    double m_level;
};

class CPieceEncode {
  public:
    CPieceEncode(const CTimeline& timeline, CWorkerPool& pool);
    CPieceEncode(const CPieceEncode&) = delete;
    CPieceEncode& operator=(const CPieceEncode&) = delete;
    ~CPieceEncode();

    // `path`: the source file, which the workers read again at any point; empty: the packets
    // given to Push are decoded here. Opens one encoder to check the plan. False with a
    // one-line reason.
    bool Init(const VideoPlan& plan, const AVStream* stream, uint32_t container,
              const std::string& path, std::string& error);

    // The video packets of the source in file order; the pieces joined so far go to `emit`.
    bool Push(const AVPacket* packet, const EmitVideoFrame& emit, std::string& error);
    // No more packets: the last pieces go to the workers (Flush does it too, if not done).
    bool EndOfInput(std::string& error);
    // Every piece encoded and joined.
    bool Flush(const EmitVideoFrame& emit, std::string& error);

    std::string ModeText() const;
    int64_t DroppedPictures() const { return m_placer ? m_placer->Dropped() : 0; }
    int64_t Pieces() const { return m_joined; }
    int64_t PiecesEncodedAgain() const { return m_again; }
    int64_t EmptyPackets() const {
        return m_path.empty() ? m_decoder.EmptyPackets() : m_emptyPackets;
    }
    // Pictures placed on the timeline that reading the file again did not find (their frames
    // repeat the picture before).
    int64_t PicturesNotFound() const { return m_notFound; }

  private:
    struct Piece;
    struct Chain;
    struct Picture;

    // The placed pictures of the file-read path, in presentation order.
    void Release(bool all);
    void Placed(int64_t pts, int64_t frame);
    // The pictures decoded here (the pipe path): placed, scaled, cut.
    bool Decoded(AVFrame* picture, std::string& error);
    bool Place(AVFrame* picture, int64_t frame, std::string& error);
    // Pictures on their way through the cutter: `pts` and `key` on the file-read path, the
    // scaled picture on the pipe path.
    struct Uncut {
        int64_t frame;
        int64_t pts;
        bool key;
        AVFrame* picture;  // owned from here on
    };
    void Hold(const Uncut& picture);
    void Finish();
    void Released();
    // A piece starts at frame `frame`.
    Piece& Start(int64_t frame);
    // Hands `task` to the workers.
    template <class Task>
    void Queue(const Task& task);
    // Sets `scaler` up as m_scaler is (the size, format, turn and field written).
    bool InitLike(CPictureScaler& scaler, std::string& error) const;
    void Submit(Chain& chain);
    void SubmitPiece(Piece& piece);

    // On the workers.
    void DecodeChain(Chain& chain);
    // Its pictures decoded and scaled into its pieces; those with all their pictures given are
    // counted in `completed`.
    bool DecodeChainPictures(Chain& chain, size_t& completed, std::string& error);
    // A piece's encoder, its rate control starting from `startBuffer` (0: the usual level).
    bool OpenEncoder(int64_t startBuffer, CVideoEncode& encoder, std::string& error) const;
    // The encoder of a piece encoded as its chain decodes, opened at its first use.
    bool DrainEncoder(Piece& piece, std::string& error);
    static EmitVideoFrame Into(Piece& piece);
    // A piece whose pictures are all in, encoded whole.
    void EncodePiece(Piece& piece, int64_t startBuffer);
    // Its pictures let go (encoded whole, or not to be encoded).
    void LetGo(Piece& piece);
    // A chain's pictures go to its pieces' encoders as they are decoded: each picture given
    // (Give) is scaled (Scale), then taken by the piece's encoder (Drain), each as soon as a
    // worker is free for it, and the piece is finished when the last is in (Complete), or the
    // chain failed (`chainError`).
    void Give(Piece& piece, Picture picture);
    void Complete(Piece& piece, const std::string& chainError);
    void Scale(Piece& piece);
    void Drain(Piece& piece);
    // Hands a step of `piece` to the workers.
    void QueueStep(Piece& piece, void (CPieceEncode::*step)(Piece&));
    // Encoded (or failed), and no step of it queued any more.
    static bool Finished(const Piece& piece);

    // Joins the pieces that are ready, in order; with `wait`, waits for the next one at least.
    bool Join(bool wait, const EmitVideoFrame& emit, std::string& error);
    size_t InFlight() const;
    // Frames between the latest picture placed and the first not yet joined.
    int64_t Lag() const;

    const CTimeline& m_timeline;
    CWorkerPool& m_pool;
    CTaskGroup m_tasks;
    VideoPlan m_plan;
    struct FormatFree {
        void operator()(AVFormatContext* f) const { avformat_free_context(f); }
    };
    std::unique_ptr<AVFormatContext, FormatFree> m_streamCopy;  // holds m_stream
    const AVStream* m_stream = nullptr;
    uint32_t m_container = 0;
    std::string m_path;  // empty: decoded here
    std::string m_modeText;
    std::unique_ptr<CPicturePlacer> m_placer;
    std::unique_ptr<CPieceCutter> m_cutter;
    std::deque<Uncut> m_uncut;
    std::vector<bool> m_released;

    // The file-read path: video packets' times waiting for their presentation order.
    struct Pending {
        int64_t pts;
        double duration;
        bool key;
    };
    std::vector<Pending> m_pending;               // a heap, by pts
    std::deque<std::pair<int64_t, bool>> m_keys;  // released: pts and key flag, not yet placed
    std::deque<std::unique_ptr<Chain>> m_chains;

    // The pipe path.
    CDecoder m_decoder;
    CPictureScaler m_scaler;
    AVFrame* m_held = nullptr;  // the picture the decimator holds
    int64_t m_decoded = 0;      // pictures decoded here

    std::deque<std::unique_ptr<Piece>> m_pieces;  // not yet joined, in order
    int64_t m_submitted = 0;  // pieces handed to the workers (in submitted chains)
    int64_t m_joined = 0;
    int64_t m_again = 0;
    int64_t m_emptyPackets = 0;
    bool m_ended = false;  // EndOfInput done
    std::string m_endError;
    std::atomic<int64_t> m_notFound{0};
    uint8_t m_none = 0;
    size_t m_aheadLimit = 2;                 // pieces handed out and not yet joined, at most
    int64_t m_aheadFrames = 0;               // Lag() waited for past this
    int64_t m_lastFrame = 0;                 // of the latest picture placed
    std::unique_ptr<CBufferModel> m_buffer;  // where the plan caps one

    // The pieces being encoded as their chains decode (else encoded whole once their pictures
    // are in).
    bool m_streaming = false;
    std::mutex m_lock;
    std::condition_variable m_drained;  // a picture given was encoded, or a piece finished
    size_t m_pictureBytes = 0;          // of a scaled picture
    size_t m_sourceBytes = 0;           // of a decoded one (at least m_pictureBytes)
    size_t m_backlog = 0;               // bytes of pictures a chain gave, not yet encoded
    size_t m_backlogLimit = 0;          // past this a chain's thread encodes, or waits
    size_t m_unscaled = 0;              // bytes of those not yet scaled
    size_t m_unscaledLimit = 0;         // past this a chain's thread scales, or waits
    std::vector<Piece*> m_backlogged;   // pieces given pictures and not finished (streaming)
    std::vector<CPicturePlacer::Placed> m_placed;
};
