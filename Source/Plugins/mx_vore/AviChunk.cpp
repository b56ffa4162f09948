// RIFF chunk primitives: the one path by which header and index bytes reach the stream. Integers
// are split by shifting, lowest byte first, so the file is little-endian on any host.
//
// Each byte is handed to stdio with the unlocked one-byte call (POSIX putc_unlocked): the writer
// takes the stream's lock once per header, packet and close (CStreamLock), not once per byte.
// Blocks go through fwrite, which finds that lock already held.
#include "AviWriter.h"

int64_t CAviWriter::start_tag(FILE* stream, const char* tag) {
    put_tag(stream, tag);
    put_le32(stream, 0);  // size placeholder, set by end_tag
    return ftello(stream);
}

int CAviWriter::end_tag(FILE* stream, int64_t start) {
    const int64_t here = ftello(stream);
    if (fseeko(stream, start - 4, SEEK_SET) != 0) return -1;
    put_le32(stream, static_cast<uint32_t>(here - start));
    return fseeko(stream, here, SEEK_SET);
}

void CAviWriter::put_tag(FILE* stream, const char* text) {
    for (const char* p = text; *p; ++p) putc_unlocked(static_cast<unsigned char>(*p), stream);
}

void CAviWriter::put_byte(FILE* stream, unsigned value) { putc_unlocked(value & 0xFF, stream); }

void CAviWriter::put_le16(FILE* stream, unsigned value) {
    put_byte(stream, value);
    put_byte(stream, value >> 8);
}

void CAviWriter::put_le32(FILE* stream, uint32_t value) {
    put_byte(stream, value);
    put_byte(stream, value >> 8);
    put_byte(stream, value >> 16);
    put_byte(stream, value >> 24);
}

void CAviWriter::put_le64(FILE* stream, int64_t value) {
    const uint64_t bits = static_cast<uint64_t>(value);
    put_le32(stream, static_cast<uint32_t>(bits));
    put_le32(stream, static_cast<uint32_t>(bits >> 32));
}

void CAviWriter::put_chunk_header(FILE* stream, uint32_t ckid, uint32_t size) {
    put_le32(stream, ckid);
    put_le32(stream, size);
}

void CAviWriter::put_block(FILE* stream, const void* bytes, size_t count) {
    fwrite(bytes, 1, count, stream);
}
