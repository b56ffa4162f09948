// Index writing and finish: the OpenDML standard indexes of each segment with their super-index
// entries, the legacy idx1, the header patches, and stream-health bookkeeping.
#include <cerrno>

#include <sys/stat.h>

#include "AviWriter.h"
#include "HostLog.h"

namespace {

constexpr uint32_t kStdIndexNotKeyFrame = 0x80000000u;  // dwSize bit 31: not a key frame

}  // namespace

void CIndexEntries::AddBlock() {
    std::unique_ptr<Block> block(new Block);
    m_blocks.push_back(std::move(block));
    m_block = m_blocks.back().get();
    m_next = 0;
}

void CIndexEntries::Truncate(size_t count) {
    if (count > m_size) return;
    m_size = count;
    m_blocks.resize((count + kBlockEntries - 1) / kBlockEntries);
    // Every block kept is full but the last, in which entry `count` goes next.
    if (count % kBlockEntries == 0) {
        m_block = nullptr;
        m_next = kBlockEntries;
    } else {
        m_block = m_blocks.back().get();
        m_next = count % kBlockEntries;
    }
}

int CAviWriter::avi_write_spidx() {
    // One standard index per stream with chunks in the segment, in stream order.
    for (AviStreamState& s : m_streams) {
        if (s.segmentChunks) WriteStandardIndex(s);
    }
    StartSegmentEntries();
    return 0;
}

void CAviWriter::StartSegmentEntries() {
    // The next segment's entries start here; those past the idx1 limit were the ended segment's
    // only.
    if (m_entries.size() > m_idx1Limit) m_entries.Truncate(m_idx1Limit);
    m_segmentFirst = m_entries.size();
    for (AviStreamState& s : m_streams) s.segmentChunks = 0;
}

bool CAviWriter::TakeSuperIndexEntry(AviStreamState& stream, uint32_t& entry) {
    if (stream.indxStart == 0 || stream.superIndexUsed >= uint32_t{kSuperIndexEntries}) {
        return false;
    }
    entry = stream.superIndexUsed++;
    return true;
}

void CAviWriter::WriteStandardIndex(AviStreamState& stream) {
    const uint32_t n = stream.segmentChunks;
    const int64_t start = out_tell(m_file);
    put_le32(m_file, stream.indexId);
    put_le32(m_file, 24 + 8 * n);
    put_le16(m_file, 2);  // wLongsPerEntry
    put_byte(m_file, 0);  // bIndexSubType
    put_byte(m_file, 1);  // bIndexType: AVI_INDEX_OF_CHUNKS
    put_le32(m_file, n);  // nEntriesInUse
    put_le32(m_file, stream.chunkId);
    put_le64(m_file, m_moviStart);  // qwBaseOffset
    put_le32(m_file, 0);            // dwReserved
    // The segment's entries of this stream, in the order written, 8 bytes each straight into the
    // output buffer (handed over whenever it is full).
    const uint8_t number = stream.number;
    uint8_t* out = out_room(m_file, 8);
    using Block = CIndexEntries::Block;
    m_entries.ForEachRun(
        m_segmentFirst, m_entries.size(), [&](const Block& b, size_t k, size_t to) {
            for (; k != to; ++k) {
                if ((b.stream[k] & kEntryStreamMask) != number) continue;
                out = out_record(out, 8);
                store_le32(out, b.offset[k] + 8);  // payload position from qwBaseOffset
                store_le32(out + 4,
                           (b.length[k] & 0x7FFFFFFFu) |
                               ((b.stream[k] & kEntryKeyFrame) ? 0 : kStdIndexNotKeyFrame));
                out += 8;
            }
        });
    out_commit(out);
    const int64_t end = out_tell(m_file);
    // The super index lists the stream's standard indexes packed from entry 0, whatever segments
    // lacked chunks of the stream: readers take every entry counted by nEntriesInUse as an index
    // and lose the stream's data behind an empty one.
    uint32_t entry = 0;
    if (!TakeSuperIndexEntry(stream, entry)) return;
    if (!Seek(stream.indxStart + 4)) return;
    put_le32(m_file, stream.superIndexUsed);  // nEntriesInUse
    if (!Seek(stream.indxStart + 24 + 16 * int64_t{entry})) return;
    put_le64(m_file, start);                               // qwOffset
    put_le32(m_file, static_cast<uint32_t>(end - start));  // dwSize
    put_le32(m_file, stream.segmentLength);                // dwDuration
    Seek(end);
}

void CAviWriter::ClearUnlistedSuperIndexEntries() {
    const int64_t end = out_tell(m_file);
    bool moved = false;
    for (AviStreamState& s : m_streams) {
        if (s.indxStart == 0 || s.superIndexListed <= s.superIndexUsed) continue;
        // Readers take every entry nEntriesInUse counts for a standard index, and an entry
        // behind it must be zero: both for the entries of indexes that are no longer on disk.
        if (!Seek(s.indxStart + 4)) return;
        put_le32(m_file, s.superIndexUsed);  // nEntriesInUse
        if (!Seek(s.indxStart + 24 + 16 * int64_t{s.superIndexUsed})) return;
        for (uint32_t k = s.superIndexUsed; k < s.superIndexListed; ++k) {
            put_le64(m_file, 0);  // qwOffset
            put_le32(m_file, 0);  // dwSize
            put_le32(m_file, 0);  // dwDuration
        }
        s.superIndexListed = s.superIndexUsed;
        moved = true;
    }
    if (moved) Seek(end);
}

void CAviWriter::WriteIdx1() {
    const size_t n = std::min<size_t>(m_entries.size(), m_idx1Limit);
    put_tag(m_file, "idx1");
    put_le32(m_file, static_cast<uint32_t>(16 * n));
    // Each entry built straight into the output buffer (handed over whenever it is full): the
    // stream's chunk identifier, its flags, offset and length.
    uint32_t ckids[1 + kMaxAudioStreams] = {};
    for (const AviStreamState& s : m_streams) ckids[s.number] = s.chunkId;
    uint8_t* out = out_room(m_file, 16);
    using Block = CIndexEntries::Block;
    m_entries.ForEachRun(0, n, [&](const Block& b, size_t k, size_t to) {
        for (; k != to; ++k) {
            out = out_record(out, 16);
            const uint8_t tag = b.stream[k];
            store_le32(out, ckids[tag & kEntryStreamMask]);
            store_le32(out + 4, (tag & kEntryKeyFrame) ? kIndexFlagKeyFrame : 0);
            store_le32(out + 8, b.offset[k]);
            store_le32(out + 12, b.length[k]);
            out += 16;
        }
    });
    out_commit(out);
}

void CAviWriter::Patch(int64_t position, uint32_t value) {
    if (Seek(position)) put_le32(m_file, value);
}

uint32_t CAviWriter::HeaderCount(uint64_t count) {
    if (count <= 0xFFFFFFFFu) return static_cast<uint32_t>(count);
    LogOnce(m_saturated,
            L"AVI file[%s]: a stream is longer than its 32-bit header fields can count; they are "
            L"set to 0xFFFFFFFF.");
    return 0xFFFFFFFFu;
}

void CAviWriter::PatchHeader() {
    // The main header's total frames count the video frames; without video, the first audio
    // stream's length stands in. dmlh counts video frames only.
    const uint32_t firstLength = m_streams.empty() ? 0 : HeaderCount(m_streams[0].length);
    const uint32_t videoFrames = HasVideo() ? firstLength : 0;
    Patch(m_avihFramesPos, firstLength);
    if (HasVideo()) Patch(m_streams[0].lengthPos, videoFrames);
    if (m_dmlhFramesPos > 0) Patch(m_dmlhFramesPos, videoFrames);
    for (size_t i = m_audioFirst; i < m_streams.size(); ++i) {
        const AviStreamState& s = m_streams[i];
        if (s.lengthPos > 0) Patch(s.lengthPos, HeaderCount(s.length));
        // 32 bits over nBlockAlign and the wBitsPerSample behind it (0 for MP3).
        if (s.blockAlignPos > 0 && s.mp3BlockAlignSet)
            Patch(s.blockAlignPos, Mp3BlockAlignField(s.mp3BlockAlign));
    }
}

void CAviWriter::CloseMediaFile() {
    if (!m_file) return;
    if (!m_failed) {
        // Each step only while nothing has failed: writes to earlier positions may still succeed
        // after the end of the file could not be written (a size limit, a full disk), and the
        // header must not then be patched to describe data that never reached the file.
        avi_write_spidx();
        ClearUnlistedSuperIndexEntries();
        if (StreamOk()) CloseChunk(m_moviStart);
        if (StreamOk()) WriteIdx1();
        if (StreamOk()) CloseChunk(m_riffStart);
        if (StreamOk()) PatchHeader();
        if (!m_failed && out_flush(m_file) != 0) Fail(m_outError);
        StreamOk();
    }
    // Writes to a file that was unlinked while open succeed, yet nothing of it remains: a
    // failure like any other, reported once with the path.
    struct stat status;
    const int descriptor = fileno(m_file);
    if (!m_failed && descriptor >= 0 && fstat(descriptor, &status) == 0 && status.st_nlink == 0) {
        Fail(ENOENT);
    }
    if (const int error = CloseOutput()) Fail(error);
}

void CAviWriter::CloseChunk(int64_t start) {
    if (m_failed) return;  // nothing is written after a failure, sizes included
    if (end_tag(m_file, start) != 0) Fail(m_outError);
}

bool CAviWriter::Seek(int64_t position) {
    if (m_failed) return false;  // nothing is written after a failure, patches included
    if (out_seek(m_file, position) == 0) return true;
    Fail(m_outError);
    return false;
}

void CAviWriter::Fail(int error) {
    if (m_failed) return;
    m_failed = true;
    HostLog(L"Write AVI file[%s] failed with error[%d].", m_path.c_str(), error);
}

void CAviWriter::LogOnce(bool& flag, const wchar_t* format) {
    if (flag) return;
    flag = true;
    HostLog(format, m_path.c_str());
}
