// The repair on arbitrary files: it never reads or writes outside what it may, and never fails;
// whatever it repaired, in place or into a copy, is the same file, and repairing that again finds
// nothing to repair (the writer's close, run once, leaves a finished file).
//
// A complete file that the general check accepts is also cut short at a few points of its own,
// as a partial copy or download leaves it: each copy the repair finishes is accepted by the
// check too (its super indexes name only standard indexes the copy holds), and by the strict
// check where the whole file is.
//
// Input: the file image itself, written to a scratch file. The seeds are files the writer wrote
// (those of the inspector target, with one audio stream and with two and three) whole and cut
// inside movi and inside idx1, and copies of finished files of several segments cut at and just
// behind a segment's beginning; one with a 320 kbit/s MP3 track that begins late, whose block
// alignment the copies cut before it must not keep.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "VoreInspect.h"
#include "avi_fuzz_util.h"
#include "fuzz_support.h"

namespace {

// The segment limit the writer's seeds of several segments were written at (make_avi_seeds).
constexpr uint64_t kSeedSegmentLimit = 10000;

// A scratch folder for the two files, removed with them when the process ends.
struct CScratch {
    CScratch() {
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/repair_fuzz.XXXXXX";
        if (mkdtemp(&pattern[0])) dir = pattern;
        file = dir + "/in.avi";
        copy = dir + "/copy.avi";
        cut = dir + "/cut.avi";
    }
    ~CScratch() {
        std::remove(file.c_str());
        std::remove(copy.c_str());
        std::remove(cut.c_str());
        if (!dir.empty()) rmdir(dir.c_str());
    }
    std::string dir, file, copy, cut;
};

bool WriteAll(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

// Copies of a complete file cut at seven points spread over it, each repaired: what the repair
// finishes passes the general check, as the whole file did, and the strict one where the whole
// file passes that (at the seeds' segment limit or the writer's own): the file closed behind
// the chunks the copy kept is the writer's too.
void RepairCutCopies(const CScratch& scratch, const uint8_t* data, size_t size) {
    constexpr size_t kCuts = 8;
    if (size < 12 + kCuts) return;
    vore_inspect::CheckOptions strict;
    strict.strict = true;
    bool strictFile = false;
    for (const uint64_t limit : {kSeedSegmentLimit, uint64_t{1} << 30}) {
        strict.segmentLimit = limit;
        strictFile = vore_inspect::CheckMemory(data, size, strict).ok;
        if (strictFile) break;
    }
    for (size_t k = 1; k < kCuts; ++k) {
        const size_t cut = 12 + (size - 12) * k / kCuts;
        if (!WriteAll(scratch.cut, data, cut)) return;
        const vore_inspect::RepairResult r = vore_inspect::RepairFile(scratch.cut, "");
        if (r.exitCode != 0) continue;
        const vore_inspect::Report check = vore_inspect::CheckFile(scratch.cut);
        FUZZ_CHECK(check.ok);
        if (strictFile) FUZZ_CHECK(vore_inspect::CheckFile(scratch.cut, strict).ok);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const CScratch scratch;
    if (scratch.dir.empty()) return 0;
    const std::string& file = scratch.file;
    const std::string& copy = scratch.copy;
    if (!WriteAll(file, data, size)) return 0;
    std::remove(copy.c_str());
    const vore_inspect::RepairResult intoCopy = vore_inspect::RepairFile(file, copy);
    FUZZ_CHECK(intoCopy.exitCode == 0 || intoCopy.exitCode == 2);
    FUZZ_CHECK(!intoCopy.message.empty() && intoCopy.message.find('\n') == std::string::npos);
    FUZZ_CHECK(avifuzz::ReadWholeFile(file) ==
               std::vector<uint8_t>(data, data + size));  // -o: untouched
    const vore_inspect::RepairResult inPlace = vore_inspect::RepairFile(file, "");
    FUZZ_CHECK(inPlace.exitCode == intoCopy.exitCode);
    if (inPlace.exitCode != 0) {
        FUZZ_CHECK(avifuzz::ReadWholeFile(file) ==
                   std::vector<uint8_t>(data, data + size));  // refused: untouched
        return 0;
    }
    FUZZ_CHECK(avifuzz::ReadWholeFile(file) == avifuzz::ReadWholeFile(copy));
    const vore_inspect::RepairResult again = vore_inspect::RepairFile(file, "");
    FUZZ_CHECK(again.exitCode == 0 && again.message.find("nothing to repair") != std::string::npos);
    if (inPlace.message.find("nothing to repair") != std::string::npos &&
        vore_inspect::CheckMemory(data, size).ok) {
        RepairCutCopies(scratch, data, size);
    }
    return 0;
}
