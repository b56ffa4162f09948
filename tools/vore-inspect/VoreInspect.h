// vore-inspect: structure dump and consistency check of RIFF AVI files with the OpenDML
// extensions (super indexes, standard indexes, AVIX segments), written by any muxer; in strict
// mode, held to the exact layout of the mx_vore writer.
//
// Every read is bounded by the file size and the enclosing chunk; lists are walked with an
// explicit stack of bounded depth; all positions are 64-bit. Garbage input yields problems,
// never a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vore_inspect {

// Data chunks of one stream, in strl order (stream n owns the chunk ids "nn??").
struct StreamSummary {
    char type[5];        // strh fccType, e.g. "vids" / "auds"; "" when the stream has no strh
    char handler[5];     // strh fccHandler, non-printable bytes as '.', "" when all zero
    uint32_t chunks;     // data chunks ("nndc"/"nndb" for video, "nnwb" for audio) in all segments
    uint64_t bytes;      // sum of their payload sizes (pad bytes not counted)
    uint32_t keyChunks;  // chunks marked key: by ix## when listed there, else by idx1, else key
    std::string name;    // strn text (a track's language), "" when the stream has none
};

struct Report {
    bool ok = false;  // true when no problem was found
    // Each problem is one line: its kind first ("chunk size", "pad byte", "truncated", "unfinished"
    // (a RIFF or LIST size never set), "header", "idx1", "ix00", "key flag", "super index", "frame
    // count", "length"; in strict mode also "layout" (chunk order) and "segment size"), then the
    // file offset, the chunk, and what was expected against what was found. Strict mode lists
    // the problems of the general check first and ends each of its own with "(the mx_vore
    // layout)".
    std::vector<std::string> problems;
    uint32_t riffSegments = 0;  // RIFF chunks ("AVI " and "AVIX")
    std::vector<StreamSummary> streams;
    uint32_t idx1Entries = 0;
    // CheckFile: a writer (or a repair) holds the file's lock, so it is being written and was
    // read as it stood at that moment.
    bool beingWritten = false;
};

// What --check says of a file whose lock a writer (or a repair) holds, in front of the rest.
constexpr char kBeingWrittenNote[] =
    "being written: a writer or a repair has it open, and it was read as it stood";

struct CheckOptions {
    bool allProblems = false;  // keep every problem, not only the first
    // Holds the file to the exact layout of the mx_vore writer instead of accepting what other
    // writers do as well: chunk order, sizes and fixed header fields, packed super indexes,
    // standard indexes at the end of each movi list, idx1 in the last RIFF with offsets from
    // each segment's movi list, exact key flags, whole-file totals, segment roll-over.
    bool strict = false;
    // Strict mode: the writer's roll-over threshold (a new RIFF segment begins with the first
    // packet call made when the current one is past it) and its cap on idx1 entries. Tests
    // that change them in the writer pass the same values here.
    uint64_t segmentLimit = uint64_t{1} << 30;
    uint32_t idx1Limit = ((uint32_t{1} << 30) - (uint32_t{1} << 16)) / 16;
};

// Checks the file. Without allProblems only the first problem is kept.
Report CheckFile(const std::string& path, bool allProblems = false);
Report CheckFile(const std::string& path, const CheckOptions& options);
// The same on a file image in memory (used by fuzzing and tests).
Report CheckMemory(const uint8_t* data, size_t size, bool allProblems = false);
Report CheckMemory(const uint8_t* data, size_t size, const CheckOptions& options);

// The RIFF tree with decoded avih, strh, strf (BITMAPINFOHEADER / WAVEFORMATEX), indx, dmlh,
// and summaries of the ix## and idx1 indexes. Long runs of data chunks are abridged.
std::string Dump(const std::string& path);
std::string DumpMemory(const uint8_t* data, size_t size);

// A few lines: segments, per stream chunks / bytes / keys (and its name), idx1 entries, OK or
// the problems.
std::string Summary(const Report&);

// Payloads of the data chunks of stream streamIndex (strl order) in file order; keyFlags, when
// given, receives the key flag of each (as in StreamSummary::keyChunks). False when the file
// cannot be read, is no RIFF AVI, or has no such stream.
bool ReadStreamChunks(const std::string& path, int streamIndex,
                      std::vector<std::vector<uint8_t>>& out,
                      std::vector<bool>* keyFlags = nullptr);

// Repair of a file that mx_vore's writer began and never finished: in place, or into copyPath
// (FILE left untouched) when that is not empty. exitCode 0: repaired, or nothing to repair;
// 2: refused (not this writer's layout, nothing recoverable) or a read or write error. message
// is one line either way.
struct RepairResult {
    int exitCode = 2;
    std::string message;
};
RepairResult RepairFile(const std::string& path, const std::string& copyPath);

}  // namespace vore_inspect
