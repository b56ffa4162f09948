#include "Pieces.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "MediaSource.h"

extern "C" {
#include <libavutil/imgutils.h>
}

namespace {

// Video packets held for their presentation order: more than any decoder reorders.
constexpr size_t kReorderWindow = 32;
// The decoder threads of each worker that decodes a chain: a long group of pictures is one chain,
// decoded in order, and frame threads shorten it.
constexpr int kChainDecoderThreads = 8;
// And the threads that scale the bands of its pictures where its pieces are encoded whole (where
// they are encoded as it decodes, each piece scales its own pictures beside its encoder).
constexpr int kChainScalerThreads = 4;
// The rate control's buffer level at the start of every piece, in parts of the buffer. A fresh
// rate control that believes the buffer three quarters full spends the excess on the piece's
// first pictures: heavy grain at 1080p30 (1728 kbit/s) got a key picture of 91 KB and a P picture
// of 200 KB every 2.8 s, then a ramp to the coarsest quantiser and back, 0.025 below one encoder
// for the file in SSIM. Believing it a tenth full, the first pictures take what the rate allows
// and the quantiser settles within a few pictures (the player's buffer, fuller than that, holds
// them all the more).
constexpr double kPieceStartLevel = 0.1;
// The scaled pictures the pieces not yet joined may hold, at most (about: their bytes at the
// written size), so that the peak stays well within 2 GiB.
constexpr double kPicturesAheadBytes = 1.25 * (1 << 30);
// How far reading may run ahead of the join, at most, in seconds of video: the sound read
// meanwhile waits in the interleaver for the pictures of its time, which holds about 100 s of
// MP3 (4096 packets); past that it would let the sound go first, and the file's layout would
// depend on how fast the workers are.
constexpr double kAheadSeconds = 60;
// The pictures a file's chains may have decoded and scaled ahead of their pieces' encoders, at
// most (about).
constexpr double kBacklogBytes = 0.75 * (1 << 30);
// And the decoded pictures waiting for their scalers, one a worker at most (past that the chain's
// thread scales some itself, or waits). Each chain's decoder keeps the buffers of the most
// pictures it ever had out until the chain ends: four a worker took a 120 s 1080p source into
// "DIVX" on 15 workers to 1924 MiB at its peak, one a worker to 1549 MiB, as fast.
constexpr double kUnscaledBytes = 0.25 * (1 << 30);
constexpr int kUnscaledPerWorker = 1;
// Seeks from ever further back before a chain is read from the start of the file.
constexpr int kSeekTries = 5;

struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// `picture` scaled into a picture of its own; null with the reason when that fails.
FramePtr ScaledCopy(CPictureScaler& scaler, const AVFrame* picture, std::string& error) {
    FramePtr scaled(av_frame_alloc());
    if (!scaled) {
        error = "out of memory";
        return nullptr;
    }
    if (!scaler.Allocate(scaled.get(), error) || !scaler.Scale(picture, scaled.get(), error))
        return nullptr;
    return scaled;
}

struct FormatClose {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatClose>;

bool IsKey(const AVFrame* f) {
#ifdef AV_FRAME_FLAG_KEY
    return (f->flags & AV_FRAME_FLAG_KEY) != 0;
#else
    return f->key_frame != 0;
#endif
}

double Duration(const AVFrame* f) {
#if LIBAVUTIL_VERSION_MAJOR < 58
    return double(f->pkt_duration);
#else
    return double(f->duration);
#endif
}

// The stream of `fmt` that is `like` (the same file opened again): by its number, checked by
// its id and codec.
int SameStream(const AVFormatContext* fmt, const AVStream* like) {
    auto same = [&](const AVStream* st) {
        return st->id == like->id && st->codecpar->codec_type == like->codecpar->codec_type &&
               st->codecpar->codec_id == like->codecpar->codec_id;
    };
    if (like->index < int(fmt->nb_streams) && same(fmt->streams[like->index])) return like->index;
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
        if (same(fmt->streams[i])) return int(i);
    return -1;
}

}  // namespace

void CPicturePlacer::Offer(int64_t id, double t, double duration, std::vector<Placed>& placed) {
    const double frameTime = 1 / av_q2d(m_timeline.VideoRate());
    m_end = std::max(m_end, t + (duration > 0 ? duration : frameTime));
    if (!m_drop) {
        placed.push_back({id, m_sequencer.Next(t)});
        return;
    }
    const CFrameDecimator::Step step = m_decimator.Offer(t);
    if (step.place) {
        placed.push_back({m_held, step.frame});
        m_holding = false;
    }
    if (step.hold) {
        m_held = id;
        m_holding = true;
    }
}

void CPicturePlacer::Finish(std::vector<Placed>& placed) {
    if (!m_drop) return;
    const CFrameDecimator::Step step = m_decimator.Finish(m_end);
    if (step.place) placed.push_back({m_held, step.frame});
    m_holding = false;
}

CPieceCutter::CPieceCutter(AVRational rate, int64_t window, Shape shape)
    : m_min(std::max<int64_t>(1, std::lround(av_q2d(rate) * kPieceMinSeconds))),
      m_max(std::max<int64_t>(m_min, std::lround(av_q2d(rate) * kPieceMaxSeconds))),
      m_window(std::max<int64_t>(m_max + 1, window)),
      m_shape(shape) {}

int64_t CPieceCutter::Window(AVRational rate, size_t pictureBytes) {
    const int64_t piece = std::max<int64_t>(1, std::lround(av_q2d(rate) * kPieceMaxSeconds));
    const double fit = kCutWindowBytes / double(std::max<size_t>(pictureBytes, 1));
    return std::max<int64_t>(piece + 1, int64_t(std::min(double(3 * piece), fit)));
}

void CPieceCutter::Offer(int64_t frame, bool key, std::vector<bool>& released) {
    // A picture that starts a piece goes at once: the pieces before it are known (and so is
    // the run of pieces its key picture ends, which can start decoding).
    if (m_start < 0 || (key && frame - m_start >= m_min)) {
        if (m_start >= 0) Cut(frame, released);
        m_start = frame;
        released.push_back(true);
        return;
    }
    m_held.push_back(frame);
    // No key picture within the look-ahead: one piece of the longest length.
    while (frame - m_start >= m_window) {
        const int64_t end = m_start + m_max;
        for (; m_held.front() < end; m_held.pop_front()) released.push_back(false);
        m_start = m_held.front();
        m_held.pop_front();
        released.push_back(true);
    }
}

void CPieceCutter::Finish(int64_t end, std::vector<bool>& released) {
    if (m_start >= 0) Cut(std::max(end, (m_held.empty() ? m_start : m_held.back()) + 1), released);
}

void CPieceCutter::Cut(int64_t end, std::vector<bool>& released) {
    const int64_t length = end - m_start;
    // The fewest pieces that keep the first at most m_max, and the steps a piece takes of the
    // span (`total` in all), the first `first` and, falling, each next one fewer:
    //  - Falling: n, n - 1, ..., 1, n (n + 1) / 2 in all: 2 length <= m_max (n + 1);
    //  - EvenButLast: in tenths, 10, ..., 10 and kLastPieceShare:
    //    (n - 1) 10 + kLastPieceShare >= length 10 / m_max.
    const bool falling = m_shape == Shape::Falling;
    int64_t pieces = 1;
    if (length > m_max && falling)
        for (pieces = 2; 2 * length > m_max * (pieces + 1);) ++pieces;
    else if (length > m_max)
        pieces = (10 * length - kLastPieceShare * m_max + 10 * m_max - 1) / (10 * m_max) + 1;
    const int64_t first = falling ? pieces : 10;
    const int64_t total = falling ? pieces * (pieces + 1) / 2 : 10 * (pieces - 1) + kLastPieceShare;
    int64_t next = 1;        // the piece whose start comes next
    int64_t before = first;  // the steps of the pieces before it
    for (; !m_held.empty(); m_held.pop_front()) {
        const int64_t frame = m_held.front();
        bool starts = false;
        // The boundaries in frames, rounded to the nearest; a picture on or past one starts
        // the piece (a boundary between the frames of one picture goes to the next picture).
        while (next < pieces && frame >= m_start + (2 * length * before + total) / (2 * total)) {
            starts = true;
            before += falling ? first - next : first;
            ++next;
        }
        released.push_back(starts);
    }
}

CBufferModel::CBufferModel(int64_t size, int64_t peak, AVRational rate)
    : m_size(double(size)), m_fill(double(peak) / av_q2d(rate)), m_level(double(size)) {}

bool CBufferModel::Take(size_t bytes) {
    const double bits = 8.0 * double(bytes);
    const bool held = bits <= m_level;
    m_level = std::min(m_size, std::max(0.0, m_level - bits) + m_fill);
    return held;
}

struct CPieceEncode::Picture {
    int64_t frame;
    FramePtr scaled;
    FramePtr source;  // as decoded, until scaled (a piece encoded as its chain decodes)
};

struct CPieceEncode::Piece {
    int64_t first = 0;  // the frames it writes: [first, end)
    int64_t end = 0;
    std::deque<Picture> pictures;                            // scaled, in frame order
    std::vector<std::pair<std::vector<uint8_t>, bool>> out;  // the frames encoded, key flags
    std::string error;
    std::atomic<bool> ready{false};  // encoded (or failed); set last

    // Encoded while its chain decodes: each picture given (Give) is scaled (Scale), then
    // encoded (Drain), each step by one thread at a time, as soon as a worker is free for it.
    // Guarded by m_lock but for what the thread of a step (Running) uses meanwhile.
    enum class Step { Idle, Queued, Running };
    bool complete = false;   // every picture is in
    size_t scaledCount = 0;  // the pictures scaled (or failed to), in order
    size_t next = 0;         // the pictures handed to the encoder
    Step scale = Step::Idle;
    Step drain = Step::Idle;
    std::string chainError;                  // the chain could not decode it
    bool backlogged = false;                 // in m_backlogged
    std::unique_ptr<CPictureScaler> scaler;  // the scaling step's
    std::string scaleError;                  // the scaling step's
    std::unique_ptr<CVideoEncode> encoder;   // the drainer's
    std::string encodeError;                 // the drainer's
    // Steps queued for it and not yet ended: the join waits for them too, as a step queued
    // may find its work done by a thread that helped (and the piece finished).
    std::atomic<int> tasks{0};
};

// A run of pieces that starts at a source key picture, demuxed and decoded by one worker.
struct CPieceEncode::Chain {
    bool first = false;                                    // the first chain: read from the start
    int64_t startPts = 0;                                  // its first picture's
    int64_t endPts = std::numeric_limits<int64_t>::max();  // the next chain's
    std::vector<std::pair<int64_t, int64_t>> pictures;     // pts and frame, in order
    std::vector<Piece*> pieces;
};

CPieceEncode::CPieceEncode(const CTimeline& timeline, CWorkerPool& pool)
    : m_timeline(timeline), m_pool(pool), m_tasks(pool) {}

CPieceEncode::~CPieceEncode() {
    try {
        m_tasks.WaitAll();
    } catch (...) {  // told by the pieces' errors
    }
    av_frame_free(&m_held);
    for (Uncut& u : m_uncut) av_frame_free(&u.picture);
}

bool CPieceEncode::Init(const VideoPlan& plan, const AVStream* stream, uint32_t container,
                        const std::string& path, std::string& error) {
    m_plan = plan;
    m_plan.pieces = true;
    // The workers read the stream's parameters while the demuxer of the reading thread may
    // change them (a transport stream's new program map): they read a copy of their own.
    m_streamCopy.reset(avformat_alloc_context());
    AVStream* copy = m_streamCopy ? avformat_new_stream(m_streamCopy.get(), nullptr) : nullptr;
    if (!copy || avcodec_parameters_copy(copy->codecpar, stream->codecpar) < 0)
        return error = "out of memory", false;
    copy->index = stream->index;
    copy->id = stream->id;
    copy->time_base = stream->time_base;
    m_stream = copy;
    m_container = container;
    m_path = path;
    m_placer = std::make_unique<CPicturePlacer>(m_timeline, plan.dropPictures);
    // One encoder opened here checks the plan and names the encoder.
    CVideoEncode probe(m_timeline);
    if (!probe.InitEncoder(m_plan, stream, container, error)) return false;
    const CPictureScaler& s = probe.Scaler();
    // libxvid keeps state of its own between the encoders of a process: one encoder taking
    // pictures in turn with another in the same thread wrote other bytes than one encoder at a
    // time does. Its pieces are encoded whole, each by one thread.
    m_streaming = !m_path.empty() && probe.EncoderName() != "libxvid";
    if (!m_scaler.Init(s.Width(), s.Height(), s.Format(), s.Rotation(), s.Field(), error))
        return false;
    m_modeText = probe.ModeText() + ", in pieces of up to " +
                 std::to_string(int(kPieceMaxSeconds)) + " s on " +
                 std::to_string(m_pool.Workers()) +
                 (m_pool.Workers() == 1 ? " worker" : " workers") +
                 (m_path.empty() ? "" : ", each decoding its own");
    // The demux stage runs ahead of the join by two pieces a worker at most, and by no more than
    // kPicturesAheadBytes of pictures of the longest pieces (large pictures of a fast encoder).
    const int size = av_image_get_buffer_size(s.Format(), s.Width(), s.Height(), 1);
    const int64_t window = CPieceCutter::Window(m_timeline.VideoRate(), size_t(std::max(size, 1)));
    m_cutter = std::make_unique<CPieceCutter>(
        m_timeline.VideoRate(), window,
        m_streaming ? CPieceCutter::Shape::Falling : CPieceCutter::Shape::EvenButLast);
    const double pieceBytes = std::max(
        1.0, double(std::max(size, 1)) * av_q2d(m_timeline.VideoRate()) * kPieceMaxSeconds);
    if (plan.capBuffer > 0 && plan.capBitRate > 0)
        m_buffer =
            std::make_unique<CBufferModel>(plan.capBuffer, plan.capBitRate, m_timeline.VideoRate());
    // Pieces that hold their pictures until they are joined (from a pipe, or kept for the
    // buffer) run fewer side by side where the pictures are large; pieces encoded as their
    // chain decodes let each picture go once it is encoded, and kBacklogBytes bounds those
    // waiting for an encoder.
    // From a pipe the pictures the cutter holds while it looks ahead (up to a group of pictures
    // of 1080p, 1 GiB) come off what the pieces may hold.
    const bool holdPictures = m_path.empty() || m_buffer;
    const double aheadBytes =
        kPicturesAheadBytes - (m_path.empty() ? double(window) * std::max(size, 1) : 0.0);
    m_aheadLimit = std::max<size_t>(
        2, std::min<size_t>(2 * size_t(m_pool.Workers()) + 2,
                            holdPictures ? size_t(std::max(0.0, aheadBytes) / pieceBytes)
                                         : std::numeric_limits<size_t>::max()));
    m_pictureBytes = size_t(std::max(size, 1));
    const AVCodecParameters* par = stream->codecpar;
    const int sourceSize = par->format >= 0 ? av_image_get_buffer_size(AVPixelFormat(par->format),
                                                                       par->width, par->height, 1)
                                            : 0;
    m_sourceBytes = std::max(m_pictureBytes, size_t(std::max(sourceSize, 0)));
    m_unscaledLimit = size_t(
        std::min(kUnscaledBytes, double(kUnscaledPerWorker) * m_pool.Workers() * m_sourceBytes));
    m_aheadFrames = std::lround(av_q2d(m_timeline.VideoRate()) * kAheadSeconds);
    m_backlogLimit = size_t(kBacklogBytes);
    if (m_path.empty()) {
        m_held = av_frame_alloc();
        if (!m_held) return error = "out of memory", false;
        if (!m_decoder.Open(stream, error)) return false;
    }
    return true;
}

std::string CPieceEncode::ModeText() const { return m_modeText; }

bool CPieceEncode::Push(const AVPacket* packet, const EmitVideoFrame& emit, std::string& error) {
    if (m_path.empty()) {
        if (!m_decoder.Decode(
                packet, [&](AVFrame* picture) { return Decoded(picture, error); }, error))
            return false;
    } else if (packet->size <= 0) {
        ++m_emptyPackets;  // as the decoder passes it over: no picture
    } else {
        const int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (pts != AV_NOPTS_VALUE) {  // without a time no worker finds the picture again
            const double tb = av_q2d(m_stream->time_base);
            m_pending.push_back(
                {pts, double(packet->duration) * tb, (packet->flags & AV_PKT_FLAG_KEY) != 0});
            std::push_heap(m_pending.begin(), m_pending.end(),
                           [](const Pending& a, const Pending& b) { return a.pts > b.pts; });
            Release(false);
        }
    }
    if (!Join(false, emit, error)) return false;
    while (InFlight() > m_aheadLimit || (InFlight() > 0 && Lag() > m_aheadFrames))
        if (!Join(true, emit, error)) return false;
    return true;
}

int64_t CPieceEncode::Lag() const {
    const int64_t joined = !m_pieces.empty()  ? m_pieces.front()->first
                           : !m_uncut.empty() ? m_uncut.front().frame
                                              : m_lastFrame;
    return m_lastFrame - joined;
}

void CPieceEncode::Release(bool all) {
    const double tb = av_q2d(m_stream->time_base);
    while (m_pending.size() > kReorderWindow || (all && !m_pending.empty())) {
        std::pop_heap(m_pending.begin(), m_pending.end(),
                      [](const Pending& a, const Pending& b) { return a.pts > b.pts; });
        const Pending p = m_pending.back();
        m_pending.pop_back();
        m_keys.emplace_back(p.pts, p.key);
        m_placer->Offer(p.pts, double(p.pts) * tb, p.duration, m_placed);
        for (const CPicturePlacer::Placed& placed : m_placed) Placed(placed.id, placed.frame);
        m_placed.clear();
    }
    if (!all) return;
    m_placer->Finish(m_placed);
    for (const CPicturePlacer::Placed& placed : m_placed) Placed(placed.id, placed.frame);
    m_placed.clear();
    Finish();
}

void CPieceEncode::Hold(const Uncut& picture) {
    FramePtr owned(picture.picture);  // freed here if the queue cannot take it
    m_uncut.push_back(picture);
    owned.release();
    m_lastFrame = std::max(m_lastFrame, picture.frame);
    m_cutter->Offer(picture.frame, picture.key, m_released);
    Released();
}

void CPieceEncode::Finish() {
    m_cutter->Finish(m_placer->EndFrame(), m_released);
    Released();
}

void CPieceEncode::Released() {
    for (const bool starts : m_released) {
        const Uncut u = m_uncut.front();
        m_uncut.pop_front();
        if (u.picture) {  // the pipe path
            if (starts) Start(u.frame);
            m_pieces.back()->pictures.push_back({u.frame, FramePtr(u.picture), nullptr});
            continue;
        }
        if (starts) {
            Piece& piece = Start(u.frame);
            if (u.key || m_chains.empty()) {
                if (!m_chains.empty()) {
                    m_chains.back()->endPts = u.pts;
                    Submit(*m_chains.back());
                }
                m_chains.push_back(std::make_unique<Chain>());
                m_chains.back()->first = m_chains.size() == 1;
                m_chains.back()->startPts = u.pts;
            }
            m_chains.back()->pieces.push_back(&piece);
        }
        m_chains.back()->pictures.emplace_back(u.pts, u.frame);
    }
    m_released.clear();
}

void CPieceEncode::Placed(int64_t pts, int64_t frame) {
    // The pictures before it in presentation order that were not placed were left out.
    while (!m_keys.empty() && m_keys.front().first != pts) m_keys.pop_front();
    const bool key = !m_keys.empty() && m_keys.front().second;
    if (!m_keys.empty()) m_keys.pop_front();
    Hold({frame, pts, key, nullptr});
}

bool CPieceEncode::Decoded(AVFrame* picture, std::string& error) {
    const double tb = m_decoder.TimeBase();
    const double frameTime = 1 / av_q2d(m_timeline.VideoRate());
    const int64_t ts = picture->best_effort_timestamp;
    const double t = ts != AV_NOPTS_VALUE
                         ? double(ts) * tb
                         : m_timeline.Origin() + double(m_placer->Count()) * frameTime;
    const int64_t id = m_decoded++;
    m_placer->Offer(id, t, Duration(picture) * tb, m_placed);
    bool ok = true;
    for (const CPicturePlacer::Placed& placed : m_placed)
        if (ok) ok = Place(placed.id == id ? picture : m_held, placed.frame, error);
    m_placed.clear();
    if (ok && m_placer->Holding(id)) {
        av_frame_unref(m_held);
        if (av_frame_ref(m_held, picture) < 0) return error = "out of memory", false;
    }
    return ok;
}

bool CPieceEncode::Place(AVFrame* picture, int64_t frame, std::string& error) {
    FramePtr scaled = ScaledCopy(m_scaler, picture, error);
    if (!scaled) return false;
    Hold({frame, 0, IsKey(picture), scaled.release()});
    return true;
}

CPieceEncode::Piece& CPieceEncode::Start(int64_t frame) {
    const bool first = m_pieces.empty() && m_joined == 0;
    if (!m_pieces.empty()) {
        m_pieces.back()->end = frame;
        if (m_path.empty()) SubmitPiece(*m_pieces.back());  // its pictures are all here
    }
    m_pieces.push_back(std::make_unique<Piece>());
    Piece& piece = *m_pieces.back();
    piece.first = first ? 0 : frame;  // the first picture also shows on the frames before it
    return piece;
}

void CPieceEncode::Submit(Chain& chain) {
    m_submitted += chain.pieces.size();
    Queue([this, &chain] { DecodeChain(chain); });
}

void CPieceEncode::SubmitPiece(Piece& piece) {
    if (m_path.empty()) ++m_submitted;
    Queue([this, &piece] { EncodePiece(piece, 0); });
}

template <class Task>
void CPieceEncode::Queue(const Task& task) {
    // What cannot be queued (no memory for the task or the queue's entry) is done here and now:
    // every piece is finished, one way or another, and the join never waits for a task not
    // given.
    try {
        m_tasks.Run(std::function<void()>(task));
    } catch (const std::bad_alloc&) {
        task();
    }
}

bool CPieceEncode::InitLike(CPictureScaler& scaler, std::string& error) const {
    return scaler.Init(m_scaler.Width(), m_scaler.Height(), m_scaler.Format(), m_scaler.Rotation(),
                       m_scaler.Field(), error);
}

size_t CPieceEncode::InFlight() const { return size_t(m_submitted - m_joined); }

bool CPieceEncode::OpenEncoder(int64_t startBuffer, CVideoEncode& encoder,
                               std::string& error) const {
    VideoPlan plan = m_plan;
    plan.startBuffer =
        startBuffer > 0 ? startBuffer : int64_t(double(plan.capBuffer) * kPieceStartLevel);
    return encoder.InitEncoder(plan, m_stream, m_container, error);
}

bool CPieceEncode::DrainEncoder(Piece& piece, std::string& error) {
    if (piece.encoder) return true;
    piece.encoder = std::make_unique<CVideoEncode>(m_timeline);
    return OpenEncoder(0, *piece.encoder, error);
}

EmitVideoFrame CPieceEncode::Into(Piece& piece) {
    return [&piece](uint8_t* data, int length, bool key) {
        piece.out.emplace_back(std::vector<uint8_t>(data, data + length), key);
    };
}

void CPieceEncode::EncodePiece(Piece& piece, int64_t startBuffer) {
    std::string error;
    try {
        piece.out.clear();
        CVideoEncode encoder(m_timeline);
        const EmitVideoFrame emit = Into(piece);
        bool ok = OpenEncoder(startBuffer, encoder, error);
        for (size_t k = 0; ok && k < piece.pictures.size(); ++k)
            ok = encoder.PlaceScaled(piece.pictures[k].scaled.get(),
                                     piece.pictures[k].frame - piece.first, emit, error);
        if (ok) ok = encoder.FinishAt(piece.end - piece.first, emit, error);
        if (!ok && error.empty()) error = "the encoder failed";
    } catch (const std::bad_alloc&) {
        error = "out of memory";
    }
    // The pictures stay while the join may want the piece encoded again.
    if (!m_buffer) LetGo(piece);
    piece.error = error;
    piece.ready = true;
}

void CPieceEncode::LetGo(Piece& piece) {
    if (!m_streaming && !m_path.empty() && !piece.pictures.empty()) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_backlog -= std::min(m_backlog, piece.pictures.size() * m_pictureBytes);
    }
    piece.pictures.clear();
}

void CPieceEncode::Give(Piece& piece, Picture picture) {
    if (!m_streaming) {
        piece.pictures.push_back(std::move(picture));
        std::lock_guard<std::mutex> hold(m_lock);
        m_backlog += m_pictureBytes;
        return;
    }
    bool queue;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        piece.pictures.push_back(std::move(picture));
        m_backlog += m_sourceBytes;
        m_unscaled += m_sourceBytes;
        if (!piece.backlogged) {
            piece.backlogged = true;
            m_backlogged.push_back(&piece);
        }
        queue = piece.scale == Piece::Step::Idle;
        if (queue) piece.scale = Piece::Step::Queued;
    }
    if (queue) QueueStep(piece, &CPieceEncode::Scale);
    // Pictures waiting for their scalers, or for their scalers and encoders, past the limit:
    // this thread takes a step of the oldest piece that has one nobody takes right now (a
    // scaling one where the decoded pictures are over theirs), or waits while others do.
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
        const bool unscaled = m_unscaled > m_unscaledLimit;
        if (!unscaled && m_backlog <= m_backlogLimit) break;
        Piece* idle = nullptr;
        void (CPieceEncode::*step)(Piece&) = nullptr;
        for (Piece* p : m_backlogged) {
            if (p->scale != Piece::Step::Running && p->scaledCount < p->pictures.size())
                step = &CPieceEncode::Scale;
            else if (!unscaled && p->drain != Piece::Step::Running && p->next < p->scaledCount)
                step = &CPieceEncode::Drain;
            if (step) {
                idle = p;
                break;
            }
        }
        if (!idle) {
            m_drained.wait(hold);
            continue;
        }
        hold.unlock();
        (this->*step)(*idle);
        hold.lock();
    }
}

void CPieceEncode::Complete(Piece& piece, const std::string& chainError) {
    if (!m_streaming) {
        if (!chainError.empty()) {
            LetGo(piece);
            piece.error = chainError;
            piece.ready = true;
            return;
        }
        // Pictures waiting for their encoders past the limit: this thread encodes the piece.
        bool over;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            over = m_backlog > m_backlogLimit;
        }
        if (over)
            EncodePiece(piece, 0);
        else
            SubmitPiece(piece);
        return;
    }
    bool queue;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        piece.complete = true;
        piece.chainError = chainError;
        if (!piece.backlogged) {  // no picture of it was found: it is drained all the same
            piece.backlogged = true;
            m_backlogged.push_back(&piece);
        }
        // With pictures still to scale, the scaling step queues the drain once they are.
        queue = piece.scaledCount == piece.pictures.size() && piece.drain == Piece::Step::Idle;
        if (queue) piece.drain = Piece::Step::Queued;
    }
    if (queue) QueueStep(piece, &CPieceEncode::Drain);
}

void CPieceEncode::QueueStep(Piece& piece, void (CPieceEncode::*step)(Piece&)) {
    ++piece.tasks;
    Queue([this, &piece, step] {
        struct Ended {  // the last the task does with the piece, however the step ends
            Piece& piece;
            ~Ended() { --piece.tasks; }
        } ended{piece};
        (this->*step)(piece);
    });
}

bool CPieceEncode::Finished(const Piece& piece) { return piece.ready && piece.tasks == 0; }

void CPieceEncode::Scale(Piece& piece) {
    std::unique_lock<std::mutex> hold(m_lock);
    if (piece.scale == Piece::Step::Running) return;  // another thread has it
    piece.scale = Piece::Step::Running;
    while (piece.scaledCount < piece.pictures.size()) {
        Picture& picture = piece.pictures[piece.scaledCount];
        hold.unlock();
        try {
            std::string& error = piece.scaleError;
            if (error.empty() && !piece.scaler) {
                piece.scaler = std::make_unique<CPictureScaler>();
                if (!InitLike(*piece.scaler, error) && error.empty()) error = "the scaler failed";
            }
            if (error.empty())
                picture.scaled = ScaledCopy(*piece.scaler, picture.source.get(), error);
            if (!picture.scaled && error.empty()) error = "the scaler failed";
        } catch (const std::bad_alloc&) {
            piece.scaleError = "out of memory";
        }
        picture.source.reset();
        hold.lock();
        ++piece.scaledCount;
        m_backlog = m_backlog - std::min(m_backlog, m_sourceBytes) + m_pictureBytes;
        m_unscaled -= std::min(m_unscaled, m_sourceBytes);
        m_drained.notify_all();
        if (piece.drain == Piece::Step::Idle) {
            piece.drain = Piece::Step::Queued;
            hold.unlock();
            QueueStep(piece, &CPieceEncode::Drain);
            hold.lock();
        }
    }
    piece.scale = Piece::Step::Idle;
    // Every picture in and scaled: the drain finishes the piece (Complete left it to this step).
    if (piece.complete && piece.drain == Piece::Step::Idle) {
        piece.drain = Piece::Step::Queued;
        hold.unlock();
        QueueStep(piece, &CPieceEncode::Drain);
    }
}

void CPieceEncode::Drain(Piece& piece) {
    std::unique_lock<std::mutex> hold(m_lock);
    if (piece.drain == Piece::Step::Running) return;  // another thread has it
    piece.drain = Piece::Step::Running;
    const EmitVideoFrame emit = Into(piece);
    while (piece.next < piece.scaledCount) {
        Picture& picture = piece.pictures[piece.next++];
        hold.unlock();
        try {
            std::string& error = piece.encodeError;
            if (error.empty() && !picture.scaled) error = piece.scaleError;
            if (error.empty() &&
                (!DrainEncoder(piece, error) ||
                 !piece.encoder->PlaceScaled(picture.scaled.get(), picture.frame - piece.first,
                                             emit, error)) &&
                error.empty())
                error = "the encoder failed";
        } catch (const std::bad_alloc&) {
            piece.encodeError = "out of memory";
        }
        // The pictures stay while the join may want the piece encoded again.
        if (!m_buffer) picture.scaled.reset();
        hold.lock();
        m_backlog -= std::min(m_backlog, m_pictureBytes);
        m_drained.notify_all();
    }
    if (!piece.complete || piece.next < piece.pictures.size()) {
        piece.drain = Piece::Step::Idle;
        return;
    }
    m_backlogged.erase(std::find(m_backlogged.begin(), m_backlogged.end(), &piece));
    m_drained.notify_all();
    const std::string chainError = piece.chainError;
    hold.unlock();
    // The last picture is in and encoded: the piece is finished, by this thread alone.
    std::string error = !chainError.empty() ? chainError : piece.encodeError;
    try {
        // (Opened here when not one picture of it was found.)
        if (error.empty() &&
            (!DrainEncoder(piece, error) ||
             !piece.encoder->FinishAt(piece.end - piece.first, emit, error)) &&
            error.empty())
            error = "the encoder failed";
        piece.encoder.reset();
    } catch (const std::bad_alloc&) {
        error = "out of memory";
    }
    {
        // Let go under the lock (the scaling step may still look at how many pictures there
        // are), freed after it.
        std::deque<Picture> encoded;
        std::unique_ptr<CPictureScaler> scaler;
        std::lock_guard<std::mutex> lock(m_lock);
        scaler.swap(piece.scaler);
        if (!m_buffer) encoded.swap(piece.pictures);
    }
    piece.error = error;
    piece.ready = true;  // the join may take it from here on
}

void CPieceEncode::DecodeChain(Chain& chain) {
    std::string error;
    size_t completed = 0;  // pieces of the chain with all their pictures given
    try {
        if (!DecodeChainPictures(chain, completed, error) && error.empty())
            error = "the decoder failed";
    } catch (const std::bad_alloc&) {
        error = "out of memory";
    }
    for (; completed < chain.pieces.size(); ++completed) Complete(*chain.pieces[completed], error);
}

bool CPieceEncode::DecodeChainPictures(Chain& chain, size_t& completed, std::string& error) {
    AVFormatContext* raw = nullptr;
    int rc = avformat_open_input(&raw, m_path.c_str(), nullptr, nullptr);
    if (rc < 0) return error = "cannot read " + m_path + " again: " + AvErrorText(rc), false;
    FormatPtr fmt(raw);
    if ((fmt->ctx_flags & AVFMTCTX_NOHEADER) && avformat_find_stream_info(fmt.get(), nullptr) < 0)
        return error = "cannot read the streams of " + m_path + " again", false;
    const int index = SameStream(fmt.get(), m_stream);
    if (index < 0) return error = m_path + " read again has no such video stream", false;
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
        fmt->streams[i]->discard = int(i) == index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    CDecoder decoder;
    CPictureScaler scaler;
    if (!decoder.Open(m_stream, error, std::min(kChainDecoderThreads, m_pool.Workers())) ||
        !InitLike(scaler, error))
        return false;
    scaler.SetThreads(std::min(kChainScalerThreads, m_pool.Workers()));
    PacketPtr packet(av_packet_alloc());
    if (!packet) return error = "out of memory", false;

    // From the key picture the chain starts at: a seek that lands past it (or on no key picture
    // before the end, as in a transport stream) is tried again from further back, at last from
    // the start.
    int64_t back = 0;
    int seeks = 0;
    auto seek = [&] {
        if (chain.first && seeks == 0) {  // read from where the file starts
            seeks = kSeekTries;
        } else if (seeks >= kSeekTries) {
            const int64_t min = std::numeric_limits<int64_t>::min();
            avformat_seek_file(fmt.get(), index, min, min, min, 0);
            seeks = kSeekTries;
        } else {
            av_seek_frame(fmt.get(), index, chain.startPts - back, AVSEEK_FLAG_BACKWARD);
            back = back == 0 ? std::max<int64_t>(
                                   1, av_rescale_q(1, AVRational{1, 1}, m_stream->time_base))
                             : back * 4;
            ++seeks;
        }
    };
    seek();
    bool started = chain.first;

    size_t found = 0;   // of chain.pictures
    size_t cursor = 0;  // into chain.pictures
    bool done = false;
    auto use = [&](AVFrame* f) {
        const int64_t ts = f->best_effort_timestamp;
        if (ts == AV_NOPTS_VALUE) return true;
        if (ts >= chain.endPts) {
            done = true;
            return true;
        }
        while (cursor < chain.pictures.size() && chain.pictures[cursor].first < ts) ++cursor;
        if (cursor == chain.pictures.size() || chain.pictures[cursor].first != ts) return true;
        const int64_t frame = chain.pictures[cursor++].second;
        ++found;
        // The pieces before the one this picture is on have all their pictures.
        while (completed + 1 < chain.pieces.size() && chain.pieces[completed + 1]->first <= frame)
            Complete(*chain.pieces[completed++], std::string());
        if (m_streaming) {  // scaled beside its piece's encoder
            FramePtr source(av_frame_clone(f));
            if (!source) return error = "out of memory", false;
            Give(*chain.pieces[completed], {frame, nullptr, std::move(source)});
            return true;
        }
        FramePtr scaled = ScaledCopy(scaler, f, error);
        if (!scaled) return false;
        Give(*chain.pieces[completed], {frame, std::move(scaled), nullptr});
        return true;
    };
    while (!done) {
        rc = av_read_frame(fmt.get(), packet.get());
        if (rc == AVERROR_EOF && !started && seeks < kSeekTries) {
            seek();
            continue;
        }
        if (rc == AVERROR_EOF) break;
        if (rc < 0) return error = m_path + " read again: " + AvErrorText(rc), false;
        AVPacket* p = packet.get();
        if (p->stream_index == index && !started && (p->flags & AV_PKT_FLAG_KEY)) {
            const int64_t pts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
            if (seeks < kSeekTries && (pts == AV_NOPTS_VALUE || pts > chain.startPts)) {
                av_packet_unref(p);
                seek();
                continue;
            }
            started = true;
        }
        bool ok = true;
        if (p->stream_index == index && started) ok = decoder.Decode(p, use, error);
        av_packet_unref(p);
        if (!ok) return false;
    }
    if (!done && !decoder.Decode(nullptr, use, error)) return false;
    m_notFound += int64_t(chain.pictures.size() - found);
    return true;
}

bool CPieceEncode::Join(bool wait, const EmitVideoFrame& emit, std::string& error) {
    while (!m_pieces.empty()) {
        Piece& piece = *m_pieces.front();
        const bool submitted = m_joined < m_submitted;
        if (!Finished(piece)) {
            if (!wait || !submitted) return true;
            m_tasks.WaitFor([&piece] { return Finished(piece); });
        }
        wait = false;
        if (!piece.error.empty()) {
            error = piece.error;
            return false;
        }
        if (m_buffer) {
            // The player's buffer from where the pieces before left it: a piece it does not
            // hold is encoded again from that level, and never from above where its first
            // encode started (that one believed the buffer emptier already).
            const double level = m_buffer->Level();
            CBufferModel trial = *m_buffer;
            bool holds = true;
            for (const auto& f : piece.out) holds = trial.Take(f.first.size()) && holds;
            if (!holds && !piece.pictures.empty()) {
                ++m_again;
                piece.ready = false;
                const int64_t usual = int64_t(double(m_plan.capBuffer) * kPieceStartLevel);
                EncodePiece(piece, std::max<int64_t>(1, std::min(usual, int64_t(level * 0.9))));
                if (!piece.error.empty()) {
                    error = piece.error;
                    return false;
                }
            }
            for (const auto& f : piece.out) m_buffer->Take(f.first.size());
        }
        for (auto& f : piece.out)
            emit(f.first.empty() ? &m_none : f.first.data(), int(f.first.size()), f.second);
        ++m_joined;
        m_pieces.pop_front();
    }
    return true;
}

bool CPieceEncode::EndOfInput(std::string& error) {
    if (m_ended) return m_endError.empty() || (error = m_endError, false);
    m_ended = true;
    if (m_path.empty()) {
        bool ok = m_decoder.Decode(
            nullptr, [&](AVFrame* picture) { return Decoded(picture, error); }, error);
        if (ok) m_placer->Finish(m_placed);
        for (const CPicturePlacer::Placed& placed : m_placed)
            if (ok) ok = Place(m_held, placed.frame, error);
        m_placed.clear();
        av_frame_unref(m_held);
        if (!ok) {
            m_endError = error.empty() ? "the decoder failed" : error;
            return false;
        }
        Finish();
        if (!m_pieces.empty()) {
            m_pieces.back()->end = m_placer->EndFrame();
            SubmitPiece(*m_pieces.back());
        }
    } else {
        Release(true);
        if (!m_pieces.empty()) m_pieces.back()->end = m_placer->EndFrame();
        if (!m_chains.empty()) Submit(*m_chains.back());
    }
    return true;
}

bool CPieceEncode::Flush(const EmitVideoFrame& emit, std::string& error) {
    if (!EndOfInput(error)) return false;
    while (!m_pieces.empty())
        if (!Join(true, emit, error)) return false;
    return true;
}
