// Repair: the writer's state rebuilt from a file it began and never finished, so that the one
// close path finishes it. The caller reads the file; this only replays what the packet writer
// would have recorded for the chunks found.
#include <new>

#include "AviWriter.h"
#include "H264Repack.h"

bool CAviWriter::ResumeOnStream(FILE* stream, const wchar_t* displayPath,
                                const ResumeLayout& layout) {
    if (m_file) {
        fclose(m_file);
        m_file = nullptr;
    }
    m_path = displayPath ? displayPath : L"";
    if (!stream) return false;
    m_repack.reset();  // no packets come: the parameter sets are already in the chunks
    ResetFileState(stream);
    m_noVideo = layout.video ? 0 : 1;
    m_noAudio = layout.audio ? 0 : 1;
    m_riffStart = layout.riffStart;
    m_moviStart = layout.moviStart;
    m_videoIndxStart = layout.videoIndxStart;
    m_audioIndxStart = layout.audioIndxStart;
    m_avihFramesPos = layout.avihFramesPos;
    m_videoLengthPos = layout.videoLengthPos;
    m_audioLengthPos = layout.audioLengthPos;
    m_dmlhFramesPos = layout.dmlhFramesPos;
    m_audioBlockAlignPos = layout.audioBlockAlignPos;
    m_resumeMp3 = layout.mp3;
    m_mp3BlockAlign = layout.mp3BlockAlign;
    m_mp3BlockAlignSet = layout.mp3 && layout.mp3BlockAlignPatched;
    m_resumePcmSampleSize = layout.pcm ? layout.pcmSampleSize : 0;
    m_position = layout.moviStart + 4;  // behind the list type "movi"
    return true;
}

void CAviWriter::ResumeSegment(int64_t riffStart, int64_t moviStart) {
    // The ended segment's standard indexes reached the file before this segment began, each
    // with its super-index entry.
    uint32_t entry = 0;
    if (m_segmentVideoCount) TakeSuperIndexEntry(m_videoIndxStart, m_videoSuperIndexUsed, entry);
    if (m_segmentAudioCount) TakeSuperIndexEntry(m_audioIndxStart, m_audioSuperIndexUsed, entry);
    StartSegmentEntries();
    BeginSegment(riffStart, moviStart);
    m_position = moviStart + 4;
}

bool CAviWriter::ResumeChunk(uint32_t ckid, bool keyFrame, int64_t position, uint32_t length) {
    try {
        m_entries.ReserveOne();
    } catch (const std::bad_alloc&) {
        return false;
    }
    const bool video = ckid == MakeFourCC("00dc");
    uint32_t duration = 0;
    if (!video) {
        // The packet boundaries are gone: each MP3 chunk is taken for a packet of one frame.
        if (m_resumeMp3) NoteFirstMp3Packet(static_cast<int32_t>(length & 0x7FFFFFFF), 1);
        // 0 for any codec but PCM: each chunk counts as one.
        duration = PcmChunkFrames(m_resumePcmSampleSize, length);
    }
    // Every audio chunk is a key frame, as the packet writer marks it.
    AddIndexEntry({ckid, keyFrame || !video ? kIndexFlagKeyFrame : 0,
                   static_cast<uint32_t>(position - m_moviStart), length},
                  duration);
    m_position = ChunkEnd(position, length);
    return true;
}

bool CAviWriter::ResumeEnd() { return Seek(m_position); }
