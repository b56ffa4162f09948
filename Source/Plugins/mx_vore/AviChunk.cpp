// RIFF chunk primitives: the one path by which the file's bytes reach the stream. Integers are
// stored lowest byte first (store_le32), so the file is little-endian on any host.
//
// The bytes collect in the writer's output buffer and reach the stream in whole blocks, one
// fwrite each, on a stream that has no buffer of its own. A payload larger than the room left
// follows the buffered bytes directly, without a copy. The writer counts positions itself; the
// stream is asked its position once, when the buffer takes it on. A write or seek the stream
// refuses is kept (its errno) and nothing more reaches that stream.
#include <cerrno>
#include <cstring>

#include "AviWriter.h"
#include "InterfaceBase/Common/Platform.h"

int64_t CAviWriter::start_tag(FILE* stream, const char* tag) {
    put_tag(stream, tag);
    put_le32(stream, 0);  // size placeholder, set by end_tag
    return out_tell(stream);
}

int CAviWriter::end_tag(FILE* stream, int64_t start) {
    const int64_t here = out_tell(stream);
    if (out_seek(stream, start - 4) != 0) return -1;
    put_le32(stream, static_cast<uint32_t>(here - start));
    return out_seek(stream, here);
}

void CAviWriter::put_tag(FILE* stream, const char* text) {
    put_block(stream, text, std::strlen(text));
}

void CAviWriter::put_byte(FILE* stream, unsigned value) {
    *out_room(stream, 1) = static_cast<uint8_t>(value);
    ++m_outUsed;
}

void CAviWriter::put_le16(FILE* stream, unsigned value) {
    uint8_t* p = out_room(stream, 2);
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
    m_outUsed += 2;
}

void CAviWriter::out_le32(FILE* stream, uint32_t value) {
    store_le32(out_room(stream, 4), value);
    m_outUsed += 4;
}

void CAviWriter::put_le64(FILE* stream, int64_t value) {
    const uint64_t bits = static_cast<uint64_t>(value);
    put_le32(stream, static_cast<uint32_t>(bits));
    put_le32(stream, static_cast<uint32_t>(bits >> 32));
}

void CAviWriter::put_chunk_header(FILE* stream, uint32_t ckid, uint32_t size) {
    store_le64(out_room(stream, 8), uint64_t{size} << 32 | ckid);  // identifier first
    m_outUsed += 8;
}

void CAviWriter::out_chunk(FILE* stream, uint32_t ckid, const void* payload, uint32_t length) {
    put_chunk_header(stream, ckid, length);
    if (length) put_block(stream, payload, length);
    if (length & 1) put_byte(stream, 0);
}

void CAviWriter::put_block(FILE* stream, const void* bytes, size_t count) {
    if (stream != m_out) out_take(stream);
    if (count <= kOutputBufferSize - m_outUsed) {
        if (count) std::memcpy(m_outBuffer.get() + m_outUsed, bytes, count);
        m_outUsed += count;
        return;
    }
    out_flush(stream);
    out_write(bytes, count);
}

int64_t CAviWriter::out_tell(FILE* stream) {
    if (stream != m_out) out_take(stream);
    return m_outBase + static_cast<int64_t>(m_outUsed);
}

int CAviWriter::out_seek(FILE* stream, int64_t position) {
    if (out_flush(stream) != 0) return -1;
    errno = 0;
    if (fseeko(stream, position, SEEK_SET) != 0) {
        m_outError = errno ? errno : EIO;
        return -1;
    }
    m_outBase = position;
    return 0;
}

int CAviWriter::out_flush(FILE* stream) {
    if (stream != m_out) out_take(stream);
    if (m_outUsed) {
        out_write(m_outBuffer.get(), m_outUsed);
        m_outUsed = 0;
    }
    return m_outError ? -1 : 0;
}

uint8_t* CAviWriter::out_room(FILE* stream, size_t n) {
    if (stream != m_out) out_take(stream);
    if (kOutputBufferSize - m_outUsed < n) out_flush(stream);
    return m_outBuffer.get() + m_outUsed;
}

void CAviWriter::out_take(FILE* stream) {
    if (m_out) out_flush(m_out);
    if (!m_outBuffer) m_outBuffer.reset(new uint8_t[kOutputBufferSize]);
    m_out = stream;
    m_outUsed = 0;
    m_outError = 0;
    errno = 0;
    m_outBase = ftello(stream);
    if (m_outBase < 0) {
        m_outBase = 0;
        m_outError = errno ? errno : EIO;
    }
}

void CAviWriter::out_write(const void* bytes, size_t count) {
    // The stream's position is behind these bytes whether or not they all got there.
    m_outBase += static_cast<int64_t>(count);
    if (m_outError) return;
    errno = 0;
    if (fwrite(bytes, 1, count, m_out) != count || fflush(m_out) != 0) {
        m_outError = errno ? errno : EIO;
    }
}

void CAviWriter::OpenOutput(FILE* stream) {
    if (!m_outBuffer) m_outBuffer.reset(new uint8_t[kOutputBufferSize]);
    // Nothing stays in stdio: what is not in the writer's buffer has reached the file.
    SetBlockOutput(stream, kOutputBufferSize);
    m_file = stream;
    out_take(stream);
}

int CAviWriter::CloseOutput() {
    if (!m_file) return 0;
    int error = 0;
    if (m_out == m_file) {
        if (out_flush(m_file) != 0) error = m_outError;
        m_out = nullptr;
        m_outUsed = 0;
    }
    errno = 0;
    if (fclose(m_file) != 0 && !error) error = errno ? errno : EIO;
    m_file = nullptr;
    return error;
}
