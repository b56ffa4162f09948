// The repair on arbitrary files: it never reads or writes outside what it may, and never fails;
// whatever it repaired, in place or into a copy, is the same file, and repairing that again finds
// nothing to repair (the writer's close, run once, leaves a finished file).
//
// Input: the file image itself, written to a scratch file. The seeds are files the writer wrote
// (those of the inspector target, with one audio stream and with two and three) whole and cut
// inside movi and inside idx1.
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

// A scratch folder for the two files, removed with them when the process ends.
struct CScratch {
    CScratch() {
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/repair_fuzz.XXXXXX";
        if (mkdtemp(&pattern[0])) dir = pattern;
        file = dir + "/in.avi";
        copy = dir + "/copy.avi";
    }
    ~CScratch() {
        std::remove(file.c_str());
        std::remove(copy.c_str());
        if (!dir.empty()) rmdir(dir.c_str());
    }
    std::string dir, file, copy;
};

bool WriteAll(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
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
    return 0;
}
