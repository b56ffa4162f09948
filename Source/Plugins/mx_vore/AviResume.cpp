// Repair: the writer's state rebuilt from a file it began and never finished, so that the one
// close path finishes it. The caller reads the file; this only replays what the packet writer
// would have recorded for the chunks found.
#include <algorithm>
#include <new>

#include "AviWriter.h"
#include "H264Repack.h"

bool CAviWriter::ResumeOnStream(FILE* stream, const wchar_t* displayPath,
                                const ResumeLayout& layout) {
    CloseOutput();
    m_path = displayPath ? displayPath : L"";
    if (!stream) return false;
    const size_t audioCount = layout.streams.size() - (layout.video ? 1 : 0);
    if ((layout.video && layout.streams.empty()) || audioCount > kMaxAudioStreams) {
        fclose(stream);
        return false;
    }
    m_repack.reset();  // no packets come: the parameter sets are already in the chunks
    ResetFileState(stream);
    try {
        m_streams.resize(layout.streams.size());
        OpenOutput(stream);
    } catch (const std::bad_alloc&) {
        return false;  // the stream is the writer's: closed with it
    }
    m_audioFirst = layout.video ? 1 : 0;
    for (size_t n = 0; n < m_streams.size(); ++n) {
        const ResumeStream& from = layout.streams[n];
        AviStreamState& s = m_streams[n];
        s.video = layout.video && n == 0;
        s.indxStart = from.indxStart;
        s.lengthPos = from.lengthPos;
        s.superIndexListed = std::min<uint32_t>(from.superIndexListed, kSuperIndexEntries);
        if (s.video) continue;
        m_audioStreamOf[n - m_audioFirst] = static_cast<uint8_t>(n);
        s.blockAlignPos = from.blockAlignPos;
        s.resumeMp3 = from.mp3;
        s.mp3BlockAlign = from.mp3BlockAlignPatched ? from.mp3FrameSamples : from.mp3BlockAlign;
        s.resumeMp3Patched = from.mp3 && from.mp3BlockAlignPatched ? from.mp3BlockAlign : 0;
        s.resumePcmSampleSize = from.pcm ? from.pcmSampleSize : 0;
    }
    NumberStreams();
    m_riffStart = layout.riffStart;
    m_moviStart = layout.moviStart;
    m_avihFramesPos = layout.avihFramesPos;
    m_dmlhFramesPos = layout.dmlhFramesPos;
    m_position = layout.moviStart + 4;  // behind the list type "movi"
    return true;
}

void CAviWriter::ResumeSegment(int64_t riffStart, int64_t moviStart, uint32_t listedIndexes) {
    // The ended segment's standard indexes reached the file before this segment began, each
    // with its super-index entry.
    uint32_t entry = 0;
    for (size_t n = 0; n < m_streams.size(); ++n) {
        if (listedIndexes & (uint32_t{1} << n)) TakeSuperIndexEntry(m_streams[n], entry);
    }
    StartSegmentEntries();
    BeginSegment(riffStart, moviStart);
    m_position = moviStart + 4;
}

bool CAviWriter::ResumeChunk(uint32_t stream, bool keyFrame, int64_t position, uint32_t length) {
    if (stream >= m_streams.size()) return false;
    try {
        m_entries.ReserveOne();
    } catch (const std::bad_alloc&) {
        return false;
    }
    AviStreamState& s = m_streams[stream];
    uint32_t duration = 1;
    if (!s.video) {
        if (s.resumeMp3) ResumeMp3Chunk(s, length);
        // 0 for any codec but PCM: each chunk counts as one.
        duration = PcmChunkFrames(s.resumePcmSampleSize, length);
    }
    // Every audio chunk is a key frame, as the packet writer marks it.
    AddIndexEntry({static_cast<uint32_t>(position - m_moviStart), length,
                   static_cast<uint8_t>(s.number | (keyFrame || !s.video ? kEntryKeyFrame : 0))},
                  s, duration);
    m_position = ChunkEnd(position, length);
    return true;
}

void CAviWriter::ResumeMp3Chunk(AviStreamState& s, uint32_t length) {
    if (s.mp3BlockAlignSet) return;
    // The packet boundaries are gone: each MP3 chunk is taken for a packet of one frame.
    if (!s.resumeMp3Patched) {
        NoteFirstMp3Packet(s, length, 1);
        return;
    }
    // A finished file's value holds once the first chunks, as one packet, give it.
    if (s.resumeMp3Frames == INT32_MAX) return;
    s.resumeMp3Bytes += length;
    ++s.resumeMp3Frames;
    const int64_t value = Mp3BlockAlign(s.mp3BlockAlign, s.resumeMp3Bytes, s.resumeMp3Frames);
    if (Mp3BlockAlignField(value) == s.resumeMp3Patched) {
        s.mp3BlockAlign = s.resumeMp3Patched;
        s.mp3BlockAlignSet = true;
    }
}

bool CAviWriter::ResumeEnd() {
    // A finished file's value that the chunks kept do not give (a copy cut before the stream's
    // first packet ended): what the chunks kept give as the first packet, the value at creation
    // where the stream kept none.
    for (AviStreamState& s : m_streams) {
        if (!s.resumeMp3Patched || s.mp3BlockAlignSet) continue;
        NoteFirstMp3Packet(s, s.resumeMp3Bytes, s.resumeMp3Frames);
        s.mp3BlockAlignSet = true;
    }
    return Seek(m_position);
}
