// Packet writing: "00dc" video chunks, audio chunks ("01wb", "02wb", ...; "00wb", ... without
// video) split by codec, their index entries, and the roll-over into a new RIFF "AVIX" segment
// past the segment limit.
#include <cerrno>
#include <new>

#include "AviWriter.h"
#include "H264Repack.h"
#include "HostLog.h"

bool CAviWriter::RollOverIfDue() {
    if (m_position - m_riffStart <= m_segmentLimit) return true;
    return RollOver();
}

bool CAviWriter::RollOver() {
    if (m_riffCount >= kSuperIndexEntries) {
        // No super-index entry is left for another segment: end the file's growth here.
        m_stopped = true;
        HostLog(L"AVI file[%s] reached %d RIFF segments; later packets are dropped.",
                m_path.c_str(), kSuperIndexEntries);
        return false;
    }
    avi_write_spidx();
    // Past a failure no size is set and no segment begun, as at close: the sizes would describe
    // a standard index that never reached the file.
    if (!StreamOk()) return false;
    CloseChunk(m_moviStart);
    CloseChunk(m_riffStart);
    if (!StreamOk()) return false;
    const int64_t riffStart = start_tag(m_file, "RIFF");
    put_tag(m_file, "AVIX");
    const int64_t moviStart = start_tag(m_file, "LIST");
    put_tag(m_file, "movi");
    BeginSegment(riffStart, moviStart);
    m_position = out_tell(m_file);
    return StreamOk();
}

void CAviWriter::BeginSegment(int64_t riffStart, int64_t moviStart) {
    m_riffStart = riffStart;
    m_moviStart = moviStart;
    ++m_riffCount;
    for (AviStreamState& s : m_streams) s.segmentLength = 0;
}

bool CAviWriter::ReserveChunk(int64_t position, uint32_t payloadLength) {
    // A segment (its chunks and standard indexes) stays below three segment limits, so that no
    // RIFF, movi or index size can pass 32 bits; only packets split into very many chunks in one
    // call get near it. Each stream's standard index adds 32 bytes of header (room for two is
    // always kept).
    const int64_t pending = int64_t{8} * (int64_t(m_entries.size() - m_segmentFirst) + 1);
    const int64_t headers = 32 * int64_t(std::max<size_t>(m_streams.size(), 2));
    const int64_t projected =
        (position - m_riffStart) + 8 + payloadLength + (payloadLength & 1) + pending + headers;
    if (projected > 3 * m_segmentLimit) {
        LogOnce(m_chunkDropped,
                L"AVI file[%s]: a packet would take its RIFF segment past 4 GiB; the rest of it "
                L"is dropped.");
        return false;
    }
    return m_entries.HasRoom() || GrowIndex();
}

bool CAviWriter::GrowIndex() {
    try {
        m_entries.ReserveOne();
    } catch (const std::bad_alloc&) {
        // Nothing of the chunk is written yet, so the file stays consistent without it.
        HostLog(L"AVI file[%s]: out of memory for the index; a packet is dropped.", m_path.c_str());
        return false;
    }
    return true;
}

void CAviWriter::AddIndexEntry(const IndexEntry& entry, AviStreamState& stream, uint32_t duration) {
    if (m_entries.size() >= m_idx1Limit) {
        if (!m_idx1Full) NoteIdx1Full();
    }
    m_entries.PushBack(entry);  // room made by ReserveChunk
    ++stream.segmentChunks;
    stream.length += duration;
    stream.segmentLength += duration;
}

void CAviWriter::NoteIdx1Full() {
    LogOnce(m_idx1Full, L"AVI file[%s]: idx1 is full; later chunks are indexed by ix00/ix01 only.");
}

void CAviWriter::WriteChunk(uint32_t ckid, const uint8_t* payload, uint32_t length) {
    // The size is known before the payload, so the header is written final at once.
    put_chunk(m_file, ckid, payload, length);
    m_position = ChunkEnd(m_position, length);
}

// Flattened, as is WriteAudioChunk: the checks, the chunk and its index entry of every packet in
// one body, the rare paths (roll-over, a new index block, log lines) left as calls.
[[gnu::flatten]] int32_t CAviWriter::WriteVideoPacket(uint8_t* data, int32_t length,
                                                      int32_t keyFrame) {
    // A file declared without video gets no "00dc" chunk: it would read as a second stream 0.
    if (!Accepting() || !HasVideo() || length < 0 || (!data && length != 0)) return 0;
    const uint8_t* out = data;
    uint32_t outLength = static_cast<uint32_t>(length);
    // Only "GAVI"/"havc" is repacked; every other pair stores the packet as given.
    if (data && m_repack && m_repack->IsEnabled()) {
        out = m_repack->RepackH264(data, static_cast<uint32_t>(length), outLength, keyFrame);
        if (!out) {
            LogOnce(m_repackFailed,
                    L"AVI file[%s]: a video frame could not be repacked and was dropped.");
            return 0;
        }
    }
    if (!RollOverIfDue()) return 0;
    const int64_t position = m_position;
    if (!ReserveChunk(position, outLength)) return 0;
    // The same bytes a back-patched size would give.
    AviStreamState& video = m_streams[0];
    WriteChunk(video.chunkId, out, outLength);
    AddIndexEntry({static_cast<uint32_t>(position - m_moviStart), outLength,
                   static_cast<uint8_t>(video.number | (keyFrame ? kEntryKeyFrame : 0))},
                  video, 1);
    StreamOk();
    return 0;
}

int32_t CAviWriter::WriteAudioPacketToStream(uint32_t audioStream, const uint8_t* data,
                                             int32_t length, const int32_t* frameSizes) {
    if (length <= 0 || !data || !Accepting() || audioStream >= kMaxAudioStreams) return 0;
    const uint8_t entry = m_audioStreamOf[audioStream];
    if (entry == kNoStream) return 0;
    AviStreamState& stream = m_streams[entry];
    if (!RollOverIfDue()) return 0;
    int32_t result = 0;
    const uint32_t fourcc = stream.audio.fourcc;
    if (fourcc == MakeFourCC("AC3 ")) {
        result = WriteAc3Packet(stream, data, length);
    } else if (fourcc == MakeFourCC("MP3 ") || fourcc == MakeFourCC("APCM")) {
        WriteFramedPacket(stream, data, length, frameSizes, fourcc == MakeFourCC("MP3 "));
    } else if (fourcc == MakeFourCC("PCM ")) {
        WritePcmPacket(stream, data, length);
    }  // "raw " and unknown codecs: header only
    StreamOk();
    return result;
}

[[gnu::flatten]] bool CAviWriter::WriteAudioChunk(AviStreamState& stream, const uint8_t* payload,
                                                  uint32_t length, uint32_t duration) {
    const int64_t position = m_position;
    if (!ReserveChunk(position, length)) return false;
    WriteChunk(stream.chunkId, payload, length);
    AddIndexEntry({static_cast<uint32_t>(position - m_moviStart), length,
                   static_cast<uint8_t>(stream.number | kEntryKeyFrame)},
                  stream, duration);
    return true;
}

const uint8_t* CAviWriter::FindAc3FrameStart(const uint8_t* bytes, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        if (bytes[i] == 0x0B && bytes[i + 1] == 0x77) return bytes + i;  // A/52 syncword
    }
    return nullptr;
}

int32_t CAviWriter::WriteAc3Packet(AviStreamState& stream, const uint8_t* data, int32_t length) {
    if (stream.ac3FrameSize > length) stream.ac3FrameSize = length;
    int32_t cur = 0, total = 0;
    while (cur < length) {
        const int32_t remaining = length - cur;
        // One chunk per AC-3 frame: each chunk counts as one frame of 1536 samples, so a packet
        // of several frames shorter than 1536 bytes must not become one chunk.
        if (const int32_t frameSize = Ac3FrameSizeAt(data + cur, remaining)) {
            if (!WriteAudioChunk(stream, data + cur, static_cast<uint32_t>(frameSize), 1)) break;
            total += frameSize;
            cur += frameSize;
            continue;
        }
        int32_t size = remaining;
        // Positions from cur + 4 whose two sync bytes both lie in the packet.
        const int32_t count = remaining - 5;
        if (count > 0) {
            const uint8_t* sync = FindAc3FrameStart(data + cur + 4, count);
            if (sync) {
                const int32_t distance = static_cast<int32_t>(sync - (data + cur));
                if (distance >= stream.ac3FrameSize) size = distance;
            }
        }
        if (!WriteAudioChunk(stream, data + cur, static_cast<uint32_t>(size), 1)) break;
        total += size;
        cur += size;
    }
    return total;
}

void CAviWriter::WriteFramedPacket(AviStreamState& stream, const uint8_t* data, int32_t length,
                                   const int32_t* frameSizes, bool mp3) {
    if (!frameSizes) return;
    const int32_t frames = frameSizes[0];
    if (frames < 1) return;
    // A packet of `length` bytes holds at most `length` frames: the list is read no further.
    const int32_t listed = frames < length ? frames : length;
    int32_t at = 0, written = 0;
    for (int32_t i = 1; i <= listed; ++i) {
        const int32_t size = frameSizes[i];
        if (size < 0 || size > length - at) {
            LogOnce(m_framesDropped,
                    L"AVI file[%s]: an audio frame-size list runs past its packet; the frames "
                    L"that do not fit are dropped.");
            break;
        }
        if (!WriteAudioChunk(stream, data + at, static_cast<uint32_t>(size), 1)) break;
        at += size;
        ++written;
    }
    // From the frames written, so that the header agrees with the chunks whatever the list said.
    if (mp3) NoteFirstMp3Packet(stream, at, written);
}

void CAviWriter::NoteFirstMp3Packet(AviStreamState& stream, int64_t bytes, int32_t frames) {
    if (stream.mp3BlockAlignSet || frames < 1) return;
    const int64_t blockAlign = Mp3BlockAlign(stream.mp3BlockAlign, bytes, frames);
    stream.mp3BlockAlign = static_cast<int32_t>(std::min<int64_t>(blockAlign, INT32_MAX));
    stream.mp3BlockAlignSet = true;
}

void CAviWriter::WritePcmPacket(AviStreamState& stream, const uint8_t* data, int32_t length) {
    const int64_t frameBytes =
        static_cast<int64_t>(stream.audio.channels) * stream.audio.bitsPerSample / 8;
    // Counted in the header's dwSampleSize (the low 32 bits of a positive size, else 0), so that
    // length and chunks agree for any host values. Below one byte per sample frame there is no
    // frame count; such a stream has dwSampleSize 0, for which readers take each chunk as one
    // unit, so the chunk counts as one.
    const uint32_t sampleSize = frameBytes > 0 ? static_cast<uint32_t>(frameBytes) : 0;
    WriteAudioChunk(stream, data, static_cast<uint32_t>(length),
                    PcmChunkFrames(sampleSize, static_cast<uint32_t>(length)));
}

void CAviWriter::WriteXPSData(const uint8_t* first, int32_t firstLength, const uint8_t* second,
                              int32_t secondLength) {
    if (m_repack) m_repack->SetSPS_PPS(first, firstLength, second, secondLength);
}
