#include "MediaSource.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

std::string AvErrorText(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
    return buf;
}

CMediaSource::~CMediaSource() {
    // Packets read ahead but never fetched still belong to this object.
    for (AVPacket* p : m_ahead) av_packet_free(&p);
    if (m_format) avformat_close_input(&m_format);
}

bool IsStandardInput(const std::string& path) { return path == "-"; }

std::string InputName(const std::string& path) {
    return IsStandardInput(path) ? "standard input" : path;
}

namespace {

// True when the demuxer, to open an input it cannot seek in, has read past packets it has to
// hand out: the index it needed lies behind them (an MP4 or MOV file whose "moov" follows its
// "mdat"), and a pipe cannot go back. Asked right after the header is read, before any packet:
// the index entries then are the header's own.
bool IndexBehindPackets(AVFormatContext* format) {
    if (!format->pb || (format->pb->seekable & AVIO_SEEKABLE_NORMAL)) return false;
    const int64_t here = avio_tell(format->pb);
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        AVStream* st = format->streams[i];
        if (avformat_index_get_entries_count(st) == 0) continue;
        const AVIndexEntry* first = avformat_index_get_entry(st, 0);
        if (first && first->pos >= 0 && first->pos < here) return true;
    }
    return false;
}

// True for a file that begins as an MP4 or MOV file does (an "ftyp" box) and whose top-level
// boxes hold no "moov" before they end or run past the file's end: the index such a file gets
// last is missing, as a download or a recording cut off leaves it.
bool Mp4WithoutIndex(const std::string& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f) return false;
    auto be = [](const unsigned char* p, int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 8 | p[i];
        return v;
    };
    uint64_t at = 0;
    for (bool first = true;; first = false) {
        unsigned char head[16];
        if (fseeko(f.get(), off_t(at), SEEK_SET) != 0 || std::fread(head, 1, 8, f.get()) != 8)
            return !first;
        const bool ftyp = std::memcmp(head + 4, "ftyp", 4) == 0;
        if (first && !ftyp) return false;
        if (std::memcmp(head + 4, "moov", 4) == 0) return false;
        uint64_t size = be(head, 4);
        if (size == 1) {  // a 64-bit size follows the type
            if (std::fread(head + 8, 1, 8, f.get()) != 8) return true;
            size = be(head + 8, 8);
            if (size < 16) return false;
        } else if (size == 0) {  // the box runs to the end of the file
            return true;
        } else if (size < 8) {
            return false;
        }
        if (size > (uint64_t(1) << 62)) return true;
        at += size;
    }
}

}  // namespace

bool CMediaSource::Open(const std::string& path, std::string& error) {
    m_path = path;
    // "-" is standard input, as for every Unix tool; libavformat names it "pipe:0".
    const std::string url = IsStandardInput(path) ? "pipe:0" : path;
    const std::string name = InputName(path);
    // Media typed at a terminal never comes: say so instead of waiting for it.
    if (IsStandardInput(path) && isatty(STDIN_FILENO)) {
        error = "standard input is a terminal; pipe the file in (cat film.mkv | vore-mux - ...)";
        return false;
    }
    int rc = avformat_open_input(&m_format, url.c_str(), nullptr, nullptr);
    if (rc < 0) {
        error = "cannot read " + name + ": " +
                (rc == AVERROR_INVALIDDATA && !IsStandardInput(path) && Mp4WithoutIndex(path)
                     ? "an MP4/MOV file without its index (moov), as a download or a recording "
                       "cut off before its end leaves it: its media cannot be found without one"
                     : AvErrorText(rc));
        return false;
    }
    if (IndexBehindPackets(m_format)) {
        const bool mov = std::strncmp(m_format->iformat->name, "mov,", 4) == 0;
        error = "cannot read " + name + " from a pipe: " +
                (mov ? std::string("this MP4/MOV file keeps its index (moov) behind its media")
                     : "this " + std::string(m_format->iformat->name) +
                           " file keeps its index behind its media") +
                "; give the file's name instead" +
                (mov ? ", or remux it with the index in front (ffmpeg -i in.mov -c copy "
                       "-movflags +faststart out.mp4)"
                     : "");
        return false;
    }
    rc = avformat_find_stream_info(m_format, nullptr);
    if (rc < 0) {
        error = "cannot read " + name + ": " + AvErrorText(rc);
        return false;
    }
    return true;
}

int CMediaSource::VideoStream() const {
    AVFormatContext* f = m_format;
    int best = av_find_best_stream(f, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    // In a music file the best video stream can be the cover picture; the loop below then looks
    // for the first real one.
    if (best >= 0 && !(f->streams[best]->disposition & AV_DISPOSITION_ATTACHED_PIC)) return best;
    for (unsigned i = 0; i < f->nb_streams; ++i)
        if (f->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            !(f->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC))
            return int(i);
    return -1;
}

// Walks the streams in source order and puts a default track in front only while the list holds no
// other default. With stream 1 plain and streams 2 and 3 flagged, the list grows as 1, then 2 1,
// then 2 1 3.
std::vector<int> CMediaSource::AudioStreams() const {
    std::vector<int> tracks;
    for (unsigned i = 0; i < m_format->nb_streams; ++i) {
        const AVStream* st = m_format->streams[i];
        if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
        const bool first = (st->disposition & AV_DISPOSITION_DEFAULT) &&
                           std::none_of(tracks.begin(), tracks.end(), [this](int t) {
                               return m_format->streams[t]->disposition & AV_DISPOSITION_DEFAULT;
                           });
        tracks.insert(first ? tracks.begin() : tracks.end(), int(i));
    }
    return tracks;
}

SourceTimes CMediaSource::ScanTimes(int videoIndex, const std::vector<int>& audioIndices,
                                    size_t maxPictures) {
    SourceTimes times;
    double firstSeen = -1;
    std::vector<int> audioLeft = audioIndices;  // not seen yet
    // For the rate: the first packet's position and the span of the picture and sound packets.
    int64_t firstPos = -1;
    double firstStart = 0, lastStart = 0;
    bool timed = false;
    while (m_aheadEnd == 0) {
        AVPacket* p = av_packet_alloc();
        // `m_aheadEnd` stays 0 here, so ReadPacket goes on reading after the queued packets.
        if (!p) break;
        const int rc = av_read_frame(m_format, p);
        if (rc < 0) {
            av_packet_free(&p);
            m_aheadEnd = rc;
            break;
        }
        // Queued before the checks below, so a packet they skip still reaches ReadPacket.
        m_ahead.push_back(p);
        if (firstPos < 0 && p->pos >= 0) firstPos = p->pos;
        if (p->stream_index < 0 || unsigned(p->stream_index) >= m_format->nb_streams) continue;
        if (p->stream_index == videoIndex && times.firstPicture.empty() && p->data) {
            times.firstPicture.assign(
                p->data, p->data + std::min<size_t>(size_t(p->size), kFirstPictureBytes));
        }
        const AVStream* st = m_format->streams[p->stream_index];
        // The decode time stands in where a packet has no presentation time.
        const int64_t ts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
        if (ts == AV_NOPTS_VALUE) continue;
        const double t = double(ts) * av_q2d(st->time_base);
        if (firstSeen < 0) firstSeen = t;
        const AVMediaType type = st->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) {
            // Packets come in decode order, where presentation times can step back, so the span
            // needs the minimum and maximum, not the first and last.
            firstStart = timed ? std::min(firstStart, t) : t;
            lastStart = timed ? std::max(lastStart, t) : t;
            timed = true;
        }
        if (p->stream_index == videoIndex) {
            times.video.push_back(t);
            times.videoBytes.push_back(p->size);
        }
        const auto audio = std::find(audioLeft.begin(), audioLeft.end(), p->stream_index);
        if (audio != audioLeft.end()) {
            // Only the first timed packet of each audio stream counts towards `audioStart`.
            audioLeft.erase(audio);
            if (!times.haveAudio || t < times.audioStart) times.audioStart = t;
            times.haveAudio = true;
        }
        const bool videoDone = videoIndex < 0 || times.video.size() >= maxPictures;
        const bool audioDone = audioLeft.empty();
        // The 10 s limit ends the wait for a track that starts late or has no packets.
        if ((videoDone && audioDone) || t - firstSeen > 10) break;
    }
    ReadAheadRate(firstPos, timed ? lastStart - firstStart : 0, times);
    return times;
}

void CMediaSource::ReadAheadRate(int64_t firstPos, double span, SourceTimes& times) const {
    const int64_t read = m_format->pb ? avio_tell(m_format->pb) : -1;
    // Without a known position the rate stays 0, which means nothing to judge from.
    if (read <= 0) return;
    times.readAll = m_aheadEnd == AVERROR_EOF;
    double rate = 0;
    if (times.readAll && m_format->duration > 0) {
        // All of it read: its size over its duration, as libavformat rates a file (the same
        // expression, so that a pipe and the file give the same figure).
        rate = double(read) * 8.0 * AV_TIME_BASE / double(m_format->duration);
        span = double(m_format->duration) / AV_TIME_BASE;
    } else {
        // A part: the header before the first packet belongs to the whole file, not to this time.
        const int64_t bytes = read - std::max<int64_t>(firstPos, 0);
        if (bytes <= 0 || !(span > 0)) return;
        // From byte 4096 to byte 1004096 over 2 s: 1000000 * 8 / 2 = 4000000 bits per second.
        rate = double(bytes) * 8.0 / span;
    }
    // Keeps the conversion to int64_t in range; written as a negation, the test turns away NaN
    // too.
    if (!(rate < 9e18)) return;
    times.readSeconds = span;
    times.readBitRate = int64_t(rate);
}

int CMediaSource::ReadPacket(AVPacket* packet) {
    int rc = 0;
    if (!m_ahead.empty()) {
        AVPacket* p = m_ahead.front();
        m_ahead.pop_front();
        av_packet_move_ref(packet, p);
        av_packet_free(&p);
    } else if (m_aheadEnd != 0) {
        return m_aheadEnd;
    } else {
        rc = av_read_frame(m_format, packet);
    }
    if (rc == 0 && packet->stream_index >= 0 &&
        unsigned(packet->stream_index) < m_format->nb_streams) {
        // Where the picture and the sound end: a subtitle cue read may last well past them (and
        // past where a cut source stops).
        const AVStream* st = m_format->streams[packet->stream_index];
        const AVMediaType type = st->codecpar->codec_type;
        const int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (ts != AV_NOPTS_VALUE && (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO)) {
            const double end =
                double(ts + std::max<int64_t>(packet->duration, 0)) * av_q2d(st->time_base);
            m_readEnd = std::max(m_readEnd, end);
        }
    }
    return rc;
}

std::string CMediaSource::ShortSourceNote() const {
    // A duration libavformat guessed from the bit rate is no announcement of the file's.
    if (m_format->duration <= 0 ||
        m_format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE)
        return "";
    const double start =
        m_format->start_time != AV_NOPTS_VALUE ? double(m_format->start_time) / AV_TIME_BASE : 0;
    const double announced = double(m_format->duration) / AV_TIME_BASE;
    const double end = std::max(m_readEnd - start, 0.0);
    const double missing = announced - end;
    if (!(missing > kShortSourceSeconds && missing > kShortSourceShare * announced)) return "";
    char line[128];
    std::snprintf(line, sizeof line, "the source ends at %.2f s of the %.2f s it announces", end,
                  announced);
    return line;
}
