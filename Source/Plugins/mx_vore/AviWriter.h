// CAviWriter: writes one RIFF AVI file with the OpenDML extensions. One instance per output file;
// the instance is the opaque handle the host holds between the single-stream calls.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Interface/Type/MetaDataInfo.h"

class CH264Repack;

constexpr uint32_t kIndexFlagKeyFrame = 0x10;  // idx1 AVIIF_KEYFRAME; every audio chunk carries it
// The writer's output buffer: a killed host loses at most these bytes and the chunk being written
// (a payload larger than the room left goes to the stream directly). Chosen with the muxing
// benchmark: 64 and 128 KiB cost tiny frames and MP3 4-6 %, 512 KiB and 1 MiB gain nothing (and
// 1 MiB passes its heap bound).
constexpr size_t kOutputBufferSize = size_t{256} << 10;
// Super-index entries reserved in each stream header; a file has at most one RIFF segment per
// entry.
constexpr int32_t kSuperIndexEntries = 256;
// Audio streams a file may hold: the eight of DVD-Video, among which stand-alone players let the
// viewer switch. Each costs only its own strl (about 4.2 KiB of header) and its chunks' entries.
constexpr uint32_t kMaxAudioStreams = 8;
// Stream n's data chunk identifier ("00dc" for video; "01wb", ... for audio) and its standard
// index identifier ("ix01", ...): the stream number in two decimal digits, which hold every
// stream a file may have.
constexpr uint32_t StreamChunkId(size_t n, bool video) {
    return MakeFourCCValue(static_cast<uint8_t>('0' + n / 10), static_cast<uint8_t>('0' + n % 10),
                           video ? 'd' : 'w', video ? 'c' : 'b');
}
constexpr uint32_t StreamIndexId(size_t n) {
    return MakeFourCCValue('i', 'x', static_cast<uint8_t>('0' + n / 10),
                           static_cast<uint8_t>('0' + n % 10));
}

// MP3 nBlockAlign (strf): written at creation as the frame's length in samples (`created`: 1152,
// 576 below 30 kHz), and raised by the first packet that writes frames (`frames` of `bytes` in
// all) to their average size where that is above 1152 bytes (320 kbit/s at 32 kHz, free format):
// readers that take nBlockAlign for the frame size then time every frame right.
constexpr int64_t Mp3BlockAlign(int64_t created, int64_t bytes, int64_t frames) {
    return frames > 0 && bytes / frames > 1152 ? bytes / frames : created;
}
// The value in its 16-bit field: held at 65535, so that it never spills into wBitsPerSample.
constexpr uint16_t Mp3BlockAlignField(int64_t blockAlign) {
    return blockAlign > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(blockAlign);
}

// One chunk's index entry, from which its 16-byte idx1 entry and its 8-byte standard-index entry
// are built as they are written: the offset of the chunk's identifier from its segment's "movi"
// list type, its payload length, and its stream (the position in the file's stream table, below
// 1 + kMaxAudioStreams) with the key-frame flag.
struct IndexEntry {
    uint32_t offset;
    uint32_t length;
    uint8_t stream;  // stream number, kEntryKeyFrame added for a key frame
};
constexpr uint8_t kEntryKeyFrame = 0x80;  // every audio chunk carries it
constexpr uint8_t kEntryStreamMask = 0x7F;

// The index entries of a file, in the order their chunks were written: 9 bytes per entry (the
// offsets, the lengths and the stream bytes of a block each in an array of their own), held in
// fixed blocks so that growing never copies the entries or holds a second array.
class CIndexEntries {
  public:
    static constexpr size_t kBlockEntries = 4096;  // 36 KiB per block
    struct Block {
        uint32_t offset[kBlockEntries];
        uint32_t length[kBlockEntries];
        uint8_t stream[kBlockEntries];
    };

    size_t size() const { return m_size; }
    IndexEntry operator[](size_t i) const {
        const Block& b = *m_blocks[i / kBlockEntries];
        const size_t k = i % kBlockEntries;
        return {b.offset[k], b.length[k], b.stream[k]};
    }
    // True when one more entry fits the blocks already held.
    bool HasRoom() const { return m_next != kBlockEntries; }
    // Makes room for one more entry; throws std::bad_alloc when it cannot.
    void ReserveOne() {
        if (!HasRoom()) AddBlock();
    }
    void PushBack(const IndexEntry& entry) {  // room made by ReserveOne
        m_block->offset[m_next] = entry.offset;
        m_block->length[m_next] = entry.length;
        m_block->stream[m_next] = entry.stream;
        ++m_next;
        ++m_size;
    }
    // Keeps the first `count` entries (count <= size) and frees the blocks behind them.
    void Truncate(size_t count);
    void Clear() { Truncate(0); }
    // Calls fn(block, from, to) for the runs of entries [from, to) of a block that make up
    // [first, last).
    template <class Fn>
    void ForEachRun(size_t first, size_t last, Fn fn) const {
        while (first < last) {
            const size_t offset = first % kBlockEntries;
            const size_t n = std::min(kBlockEntries - offset, last - first);
            fn(*m_blocks[first / kBlockEntries], offset, offset + n);
            first += n;
        }
    }

  private:
    void AddBlock();
    std::vector<std::unique_ptr<Block>> m_blocks;
    size_t m_size = 0;
    // The last block held, and where in it entry m_size goes (kBlockEntries when the blocks held
    // are full, or none is).
    Block* m_block = nullptr;
    size_t m_next = kBlockEntries;
};

// The published WAVEFORMATEX fields (18 bytes on disk, in this order), followed by room for the
// codec extension that the audio setters fill (cbSize bytes of it reach the file).
struct tWAVEFORMATEX {
    uint16_t wFormatTag;
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint32_t nAvgBytesPerSec;
    uint16_t nBlockAlign;
    uint16_t wBitsPerSample;
    uint16_t cbSize;
    uint8_t extension[12];
};

// The published BITMAPINFOHEADER fields (40 bytes on disk, in this order).
struct BITMAPINFOHEADER {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
};

// The published stream-information record; the audio setters fill fccHandler, dwScale, dwRate,
// dwSuggestedBufferSize and dwSampleSize, which the audio "strh" carries.
struct AVISTREAMINFO {
    uint32_t fccType;
    uint32_t fccHandler;
    uint32_t dwFlags;
    uint32_t dwCaps;
    uint16_t wPriority;
    uint16_t wLanguage;
    uint32_t dwScale;
    uint32_t dwRate;
    uint32_t dwStart;
    uint32_t dwLength;
    uint32_t dwInitialFrames;
    uint32_t dwSuggestedBufferSize;
    uint32_t dwQuality;
    uint32_t dwSampleSize;
    int32_t rcFrame[4];
    uint32_t dwEditCount;
    uint32_t dwFormatChangeCount;
    wchar_t szName[64];
};

// Fills an IMA ADPCM format from the channel count and sample rate of `source`. Only the eight
// combinations of 1 or 2 channels at 8000, 11025, 22050 or 44100 Hz are defined; false (and
// `output` untouched) for any other.
bool MakeWfxOutputEx(tWAVEFORMATEX* output, const tWAVEFORMATEX* source);

// One stream of the file: its header fields, its chunk and index identifiers and the counts of
// its chunks. The writer holds a table of them: the video stream is entry 0 when there is one,
// the audio streams follow in the order they were given.
struct AviStreamState {
    bool video = false;
    uint8_t number = 0;           // its position in the table, as its index entries name it
    uint32_t chunkId = 0;         // "00dc", "01wb", ...: its data chunks and its super index
    uint32_t indexId = 0;         // "ix00", "ix01", ...: its standard indexes
    int64_t indxStart = 0;        // chunk start position of its super index (0: none)
    int64_t lengthPos = 0;        // file position of its strh dwLength (0: none)
    uint32_t superIndexUsed = 0;  // super-index entries in use: standard indexes written
    uint32_t segmentChunks = 0;   // its chunks in the open segment
    // Its units in the open segment (the dwDuration of the segment's standard index): one per
    // video frame; chunks or sample frames by codec for audio. At most one per payload byte or per
    // chunk, and a segment stays below 3 GiB, so 32 bits always hold it.
    uint32_t segmentLength = 0;
    // The same over the whole file, in 64 bits; a header field that cannot hold it gets
    // 0xFFFFFFFF.
    uint64_t length = 0;

    // Audio streams only.
    AudioEncodeParam audio = {};  // the host's audio block, for the life of the file
    tWAVEFORMATEX waveFormat = {};
    std::string name;               // strn text (UTF-8, without its NUL); empty: no strn
    int64_t blockAlignPos = 0;      // file position of nBlockAlign in its strf
    int32_t mp3BlockAlign = 0;      // patched into nBlockAlign at close once set
    bool mp3BlockAlignSet = false;  // the first MP3 packet has been seen
    int32_t ac3FrameSize = 1536;    // bytes by which AC-3 packets are split
    // Repair: how a resumed stream's chunks count (see ResumeLayout).
    bool resumeMp3 = false;
    // Repair of a finished file's copy: its header's patched MP3 block alignment, kept once the
    // stream's first chunks give it (0: none to match), and the bytes and frames taken so far.
    int32_t resumeMp3Patched = 0;
    int64_t resumeMp3Bytes = 0;
    int32_t resumeMp3Frames = 0;
    uint32_t resumePcmSampleSize = 0;
    // Repair: the super-index entries the file's header listed (its nEntriesInUse). Those the
    // close does not take again name standard indexes that are not on disk, and are cleared.
    uint32_t superIndexListed = 0;
};

class CAviWriter {
  public:
    CAviWriter();
    // Frees the repacker and the index arrays. A stream still open (CloseMediaFile not called)
    // is closed without finishing the file.
    ~CAviWriter();
    CAviWriter(const CAviWriter&) = delete;
    CAviWriter& operator=(const CAviWriter&) = delete;

    // Opens the file and writes the whole header. False, with one log line and no file open,
    // when the file cannot be created or the path does not fit the 2047-byte UTF-8 limit.
    bool CreateMediaFile(const wchar_t* path, const EncodeParam* param);
    // As CreateMediaFile, with the file's audio streams given apart from `param`, whose audio
    // block and noAudio are then not read: audio[0] to audio[audioCount - 1] (records of the
    // caller's, read during the call only), in stream order. False, logged, for more than
    // kMaxAudioStreams. With one audio stream the file is the one CreateMediaFile writes for it.
    bool CreateMediaFileWithAudio(const wchar_t* path, const EncodeParam* param,
                                  const AudioEncodeParam* const* audio, size_t audioCount);

    // As CreateMediaFile, on a stream opened by the caller ("w+b"-like: writable, seekable,
    // positioned at 0). The writer owns the stream from here on, also on failure, and closes it
    // at CloseMediaFile or destruction. `displayPath` (may be null) names it in log lines. The
    // audio streams, when `audio` is not null, as for CreateMediaFileWithAudio. A stream on a
    // regular file's descriptor is locked as a file the writer opens; one without a descriptor
    // (fopencookie, funopen) cannot be, and a repair cannot tell that it is being written.
    bool CreateMediaFileOnStream(FILE* stream, const wchar_t* displayPath, const EncodeParam* param,
                                 const AudioEncodeParam* const* audio = nullptr,
                                 size_t audioCount = 0);

    // Appends one video frame; the payload must be writable ("GAVI"/"havc" rewrites it in
    // place). Always 0.
    int32_t WriteVideoPacket(uint8_t* data, int32_t length, int32_t keyFrame);

    // Appends one audio packet to the first audio stream, split by codec. `frameSizes` (element 0
    // the frame count N, then N sizes) is read for "MP3 " and "APCM" only. Returns the bytes
    // written for "AC3 ", else 0.
    int32_t WriteAudioPacket(const uint8_t* data, int32_t length, const int32_t* frameSizes) {
        return WriteAudioPacketToStream(0, data, length, frameSizes);
    }
    // The same for audio stream `audioStream` (0 the first, in the order given at creation). A
    // stream the file does not hold (refused at creation, or past the last) takes nothing: 0.
    int32_t WriteAudioPacketToStream(uint32_t audioStream, const uint8_t* data, int32_t length,
                                     const int32_t* frameSizes);

    // Hands the two parameter sets to the repacker (the second one ends up first).
    void WriteXPSData(const uint8_t* first, int32_t firstLength, const uint8_t* second,
                      int32_t secondLength);

    // Writes the last indexes, idx1 and the header patches, and closes the file.
    void CloseMediaFile();

    // Repair of a file that this writer began and never finished (vore-inspect --repair). The
    // caller reads the file back: ResumeOnStream with the header's layout, then every whole data
    // chunk in file order through ResumeChunk, each later RIFF segment announced by
    // ResumeSegment, and ResumeEnd; CloseMediaFile then writes what the close adds, exactly as
    // for a file written in one go. Nothing is written before CloseMediaFile.
    struct ResumeStream {
        // Chunk start position of its super index and file position of its strh dwLength, as
        // CreateMediaFile recorded them.
        int64_t indxStart = 0;
        int64_t lengthPos = 0;
        // Audio streams: the position of nBlockAlign in the strf, and how chunks count: MP3 (the
        // block alignment is patched, from `mp3BlockAlign` as the header holds it and the
        // frame's samples `mp3FrameSamples`, its value at creation), or PCM with
        // `pcmSampleSize` bytes per sample frame (the strh dwSampleSize); any other codec counts
        // each chunk as one.
        int64_t blockAlignPos = 0;
        bool mp3 = false;
        int32_t mp3BlockAlign = 0;
        int32_t mp3FrameSamples = 0;
        // The close patched it already: kept where the stream's first chunks on disk give it (a
        // copy cut inside the stream's first packet, or before it, no longer does: the value is
        // taken again from the chunks kept).
        bool mp3BlockAlignPatched = false;
        bool pcm = false;
        uint32_t pcmSampleSize = 0;
        // The super-index entries the header lists (its nEntriesInUse, at most
        // kSuperIndexEntries). A cut copy of a finished file lists standard indexes of segments
        // it no longer holds whole: the close clears every entry it does not take again, so that
        // the super index names only what the file holds.
        uint32_t superIndexListed = 0;
    };
    struct ResumeLayout {
        bool video = false;  // streams[0] is a video stream (its strl comes first)
        // Every stream the header declares, in stream order: the video stream, then the audio
        // streams; at most 1 + kMaxAudioStreams.
        std::vector<ResumeStream> streams;
        // Chunk start positions (start_tag results) and header fields, as CreateMediaFile
        // recorded them.
        int64_t riffStart = 0;  // the RIFF "AVI " chunk
        int64_t moviStart = 0;  // its movi list
        int64_t avihFramesPos = 0;
        int64_t dmlhFramesPos = 0;
    };
    // Takes over `stream` (seekable, writable; the writer owns it from here on, also on
    // failure); `displayPath` (may be null) names it in log lines. False when the layout holds
    // more streams than a file may, or the tables cannot be set up.
    bool ResumeOnStream(FILE* stream, const wchar_t* displayPath, const ResumeLayout& layout);
    // RIFF segment 2, 3, ...: its RIFF chunk and movi list start positions. The segment before it
    // ends as at a roll-over, its standard indexes taken as already on disk: stream n's (bit n of
    // `listedIndexes`) has the next entry of its super index. The bits are the caller's reading of
    // the header, so that the close claims exactly the entries the file lists (one per stream
    // with chunks, for a file the writer ended itself).
    void ResumeSegment(int64_t riffStart, int64_t moviStart, uint32_t listedIndexes);
    // One whole data chunk of stream `stream` (its number: the position in the layout's
    // streams) whose identifier is at `position`, of `length` payload bytes. False when the
    // stream is not in the layout or the index has no room for it (out of memory).
    bool ResumeChunk(uint32_t stream, bool keyFrame, int64_t position, uint32_t length);
    // Positions the stream behind the last chunk, where the close writes. False when it cannot.
    bool ResumeEnd();
    // True once a write or seek on the stream failed (logged once).
    bool WriteFailed() const { return m_failed; }

    // Tests only: a RIFF segment rolls over once it is more than `bytes` long (1 GiB normally).
    void SetSegmentLimitForTesting(int64_t bytes);
    // Tests only: the most entries idx1 may hold.
    void SetIdx1LimitForTesting(uint32_t entries);

    // Chunk primitives. Every byte of the file goes through them, into the writer's output
    // buffer, which hands it to `stream` in whole blocks (fwrite); a block larger than the room
    // left goes to the stream directly, behind the buffered bytes. Positions are counted, not
    // asked of the stream. The buffer serves one stream at a time: given another, it first hands
    // its bytes to the one it served, then asks the new one its position once. A caller closing a
    // stream of its own calls out_flush first.
    int64_t start_tag(FILE* stream, const char* tag);  // tag, zero size; returns payload position
    // Size over the placeholder: the buffered bytes handed over, seek, write, seek back; 0, or -1
    // when the stream refused a write or seek. Position unchanged.
    int end_tag(FILE* stream, int64_t start);
    void put_tag(FILE* stream, const char* text);
    void put_byte(FILE* stream, unsigned value);
    void put_le16(FILE* stream, unsigned value);
    void put_le32(FILE* stream, uint32_t value) {  // inline: the index tables are made of these
        if (stream != m_out || kOutputBufferSize - m_outUsed < 4) return out_le32(stream, value);
        store_le32(m_outBuffer.get() + m_outUsed, value);
        m_outUsed += 4;
    }
    void put_le64(FILE* stream, int64_t value);
    // A chunk header whose size is known: the identifier (a FourCC value, lowest byte first) and
    // the size, the same 8 bytes as put_tag and put_le32.
    void put_chunk_header(FILE* stream, uint32_t ckid, uint32_t size);
    // A data chunk: put_chunk_header, the payload as one block, and a zero pad byte behind an odd
    // length (which the size does not count).
    // Inline: every packet's chunk comes this way.
    void put_chunk(FILE* stream, uint32_t ckid, const void* payload, uint32_t length) {
        const size_t pad = length & 1;
        const size_t size = 8 + size_t{length} + pad;
        if (stream != m_out || size > kOutputBufferSize - m_outUsed) {
            return out_chunk(stream, ckid, payload, length);
        }
        // The whole chunk fits: header, pad byte and payload straight into the buffer.
        uint8_t* p = m_outBuffer.get() + m_outUsed;
        m_outUsed += size;
        store_le64(p, uint64_t{length} << 32 | ckid);  // identifier first
        if (pad) p[size - 1] = 0;
        if (length) std::memcpy(p + 8, payload, length);
    }
    // A payload or table, as one block.
    void put_block(FILE* stream, const void* bytes, size_t count);
    // The position at which the next byte lands.
    int64_t out_tell(FILE* stream);
    // The buffered bytes handed over, then an absolute seek; 0, or -1 when the stream refused.
    int out_seek(FILE* stream, int64_t position);
    // The buffered bytes handed over; 0, or -1 when the stream refused them (now or before).
    int out_flush(FILE* stream);

  private:
    friend struct AviWriterTestAccess;

    bool OpenOnStream(FILE* stream, const EncodeParam* param, const AudioEncodeParam* const* audio,
                      size_t audioCount);
    // Takes the advisory lock that tells a repair the file is being written, when the stream is
    // a regular file behind a descriptor; a lock refused is logged and the writing goes on.
    void LockOutput(FILE* stream);
    // The stream table of a new file: video (unless noVideo) and the audio streams given; an
    // IMA ADPCM stream of a layout the format does not define is left out (logged).
    void BuildStreamTable(const EncodeParam* param, const AudioEncodeParam* const* audio,
                          size_t audioCount);
    // Numbers the streams of the table: chunk and index identifiers by position.
    void NumberStreams();
    void WriteFileHeader(const EncodeParam* param);
    void WriteVideoStreamList(const EncodeParam* param, AviStreamState& stream);
    void WriteAudioStreamList(AviStreamState& stream);
    void WriteOdmlList();
    void WriteEmptySuperIndex(uint32_t chunkId);
    void resetFccHandler(unsigned int& fcc);
    int32_t SetAviVideoStreamFormat(unsigned int fcc, const EncodeParam* param);

    // Audio stream formats, from the stream's own audio block.
    int32_t setAviAudioStreamFormat(tWAVEFORMATEX* wfx, AviStreamState& stream,
                                    AVISTREAMINFO& info);
    int32_t setMp3WaveFmt(tWAVEFORMATEX* wfx, AviStreamState& stream, AVISTREAMINFO& info);
    int32_t setPcmWaveFmt(tWAVEFORMATEX* wfx, AviStreamState& stream, AVISTREAMINFO& info);
    int32_t setWarWaveFmt(tWAVEFORMATEX* wfx, AviStreamState& stream, AVISTREAMINFO& info);
    int32_t setApcmWaveFmt(tWAVEFORMATEX* wfx, AviStreamState& stream, AVISTREAMINFO& info);
    int32_t setAc3WaveFmt(tWAVEFORMATEX* wfx, AviStreamState& stream, AVISTREAMINFO& info);
    static int32_t ff_gcd(int32_t a, int32_t b);
    static void getAc3FrameSize(AviStreamState& stream);

    // Packets.
    void ResetFileState(FILE* stream);
    bool RollOverIfDue();
    // A new segment (or the file's end at the last super-index entry), once the open one is past
    // the segment limit.
    [[gnu::noinline, gnu::cold]] bool RollOver();
    // The bookkeeping of a new segment whose RIFF chunk and movi list start there.
    void BeginSegment(int64_t riffStart, int64_t moviStart);
    // Position behind a chunk of `length` payload bytes at `position`, its pad byte included.
    static int64_t ChunkEnd(int64_t position, uint32_t length) {
        return position + 8 + length + (length & 1);
    }
    // Sample frames of a PCM chunk with `sampleSize` bytes per frame: each chunk counts as one
    // when the size is 0 (less than one byte per frame).
    static uint32_t PcmChunkFrames(uint32_t sampleSize, uint32_t length) {
        return sampleSize ? length / sampleSize : 1;
    }
    // The first MP3 packet of a stream, of `length` bytes in `frames` frames, sets its block
    // alignment.
    static void NoteFirstMp3Packet(AviStreamState& stream, int64_t bytes, int32_t frames);
    // Repair: an MP3 chunk of `length` bytes found in file order, towards its block alignment.
    static void ResumeMp3Chunk(AviStreamState& stream, uint32_t length);
    bool ReserveChunk(int64_t position, uint32_t payloadLength);
    // A new block of index entries; false (logged) when out of memory.
    [[gnu::noinline, gnu::cold]] bool GrowIndex();
    [[gnu::noinline, gnu::cold]] void NoteIdx1Full();
    // Enters a chunk of `stream` written (or found on disk) into the index and the counters.
    void AddIndexEntry(const IndexEntry& entry, AviStreamState& stream, uint32_t duration);
    void WriteChunk(uint32_t ckid, const uint8_t* payload, uint32_t length);
    bool WriteAudioChunk(AviStreamState& stream, const uint8_t* payload, uint32_t length,
                         uint32_t duration);
    int32_t WriteAc3Packet(AviStreamState& stream, const uint8_t* data, int32_t length);
    // Size in bytes of the A/52 frame at `frame` when its header is valid and the frame ends the
    // packet or is followed by a sync word; 0 otherwise.
    static int32_t Ac3FrameSizeAt(const uint8_t* frame, int32_t remaining);
    void WriteFramedPacket(AviStreamState& stream, const uint8_t* data, int32_t length,
                           const int32_t* frameSizes, bool mp3);
    void WritePcmPacket(AviStreamState& stream, const uint8_t* data, int32_t length);
    const uint8_t* FindAc3FrameStart(const uint8_t* bytes, int32_t count);

    // Indexes and finish.
    int avi_write_spidx();
    // After a segment's standard indexes: the next segment's entries start here.
    void StartSegmentEntries();
    // The next entry of the stream's super index: false when it has none (or none left).
    static bool TakeSuperIndexEntry(AviStreamState& stream, uint32_t& entry);
    // The stream's standard index of the current segment, entered as the next entry of its
    // super index.
    void WriteStandardIndex(AviStreamState& stream);
    // Repair: the super-index entries the header listed and the close did not take again,
    // cleared, with nEntriesInUse the entries taken.
    void ClearUnlistedSuperIndexEntries();
    void WriteIdx1();
    void PatchHeader();
    void Patch(int64_t position, uint32_t value);
    // A whole-file count for a 32-bit header field: 0xFFFFFFFF (logged once) when it does not fit.
    uint32_t HeaderCount(uint64_t count);

    // The output stream, taken over with nothing of its own to buffer (the writer's buffer serves
    // it); throws std::bad_alloc, the stream not taken, when the buffer cannot be had. Closed with
    // the buffered bytes handed over first: 0, or the errno of the first write, seek or close the
    // stream refused.
    void OpenOutput(FILE* stream);
    int CloseOutput();
    // The output buffer (AviChunk.cpp): `n` bytes of room at its end, `n` at most its size.
    uint8_t* out_room(FILE* stream, size_t n);
    // Fixed-size records built straight in the buffer, from a pointer out_room gave: `out` when
    // `n` more bytes fit behind it, else the room found after the buffer was handed over.
    uint8_t* out_record(uint8_t* out, size_t n) {
        if (static_cast<size_t>(m_outBuffer.get() + kOutputBufferSize - out) >= n) return out;
        out_commit(out);
        return out_room(m_out, n);
    }
    // The records built up to `out` become buffered bytes.
    void out_commit(const uint8_t* out) {
        m_outUsed = static_cast<size_t>(out - m_outBuffer.get());
    }
    void out_le32(FILE* stream, uint32_t value);  // put_le32 with a flush or a stream change
    // The four (eight) bytes of `value`, lowest first: one store on a little-endian host.
    static void store_le32(uint8_t* p, uint32_t value) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        std::memcpy(p, &value, 4);
#else
        p[0] = static_cast<uint8_t>(value);
        p[1] = static_cast<uint8_t>(value >> 8);
        p[2] = static_cast<uint8_t>(value >> 16);
        p[3] = static_cast<uint8_t>(value >> 24);
#endif
    }
    static void store_le64(uint8_t* p, uint64_t value) {
        store_le32(p, static_cast<uint32_t>(value));
        store_le32(p + 4, static_cast<uint32_t>(value >> 32));
    }
    // put_chunk of a chunk that does not fit the room left, piece by piece.
    [[gnu::noinline]] void out_chunk(FILE* stream, uint32_t ckid, const void* payload,
                                     uint32_t length);
    // The buffer given to `stream`: the bytes of the one it served handed over first, the new
    // one's position asked once.
    void out_take(FILE* stream);
    // `count` bytes to m_out (fwrite, then fflush); a refusal is kept in m_outError.
    void out_write(const void* bytes, size_t count);

    // Stream health: a failed write or seek is logged once and ends all further writing.
    void CloseChunk(int64_t start);  // end_tag on the output, noting a failed seek
    bool Seek(int64_t position);
    void Fail(int error);
    // True while the stream has taken every byte handed to it; false once a write or seek failed
    // (logged once).
    bool StreamOk() {
        if (!m_failed && m_file && m_outError == 0) return true;
        Fail(m_outError);
        return false;
    }
    void LogOnce(bool& flag, const wchar_t* format);
    bool Accepting() const { return m_file && !m_failed && !m_stopped; }

    bool HasVideo() const { return m_audioFirst != 0; }
    size_t AudioStreamCount() const { return m_streams.size() - m_audioFirst; }

    FILE* m_file = nullptr;
    BITMAPINFOHEADER m_bitmapInfo = {};
    // The file's streams: video first when present (m_audioFirst 1), then the audio streams
    // (m_audioFirst 0 without video). Sized when the file is opened, never resized while it is
    // open.
    std::vector<AviStreamState> m_streams;
    size_t m_audioFirst = 0;
    // The table entry of each audio stream given at creation, in the order given; kNoStream for
    // one left out (and past the last).
    static constexpr uint8_t kNoStream = 0xFF;
    uint8_t m_audioStreamOf[kMaxAudioStreams] = {};
    std::unique_ptr<CH264Repack> m_repack;
    // Every chunk's entry: the first m_idx1Limit form idx1; those from m_segmentFirst on are the
    // current segment's. At the end of a segment the entries past the idx1 limit are dropped.
    CIndexEntries m_entries;
    size_t m_segmentFirst = 0;
    int64_t m_position = 0;  // file position behind the last chunk written (ftello would give it)
    int64_t m_riffStart = 0;
    int64_t m_hdrlStart = 0;
    int64_t m_moviStart = 0;
    int64_t m_odmlStart = 0;
    int64_t m_dmlhFramesPos = 0;
    int64_t m_avihFramesPos = 0;
    int32_t m_riffCount = 1;

    // The output buffer: kOutputBufferSize bytes, kept from file to file, holding m_outUsed
    // bytes for the stream m_out, the first of them at stream position m_outBase.
    std::unique_ptr<uint8_t[]> m_outBuffer;
    FILE* m_out = nullptr;
    size_t m_outUsed = 0;
    int64_t m_outBase = 0;
    int m_outError = 0;  // errno of the first write or seek m_out refused; nothing is written after
    std::wstring m_path;           // for log lines
    int64_t m_segmentLimit;        // roll-over threshold (1 GiB)
    uint32_t m_idx1Limit;          // most idx1 entries that keep idx1 and its RIFF below 4 GiB
    bool m_failed = false;         // a write or seek failed: nothing more is written
    bool m_stopped = false;        // no more packets taken (segment limit, out of memory)
    bool m_idx1Full = false;       // idx1 took its last entry; later chunks are in ix00/ix01 only
    bool m_chunkDropped = false;   // a chunk was dropped to keep its segment below 4 GiB
    bool m_repackFailed = false;   // the repacker could not produce a frame
    bool m_framesDropped = false;  // a frame-size list ran past its packet
    bool m_saturated = false;      // a count did not fit its 32-bit header field
};
