// The inspector on arbitrary bytes: the general and the strict check, the summary and the dump
// never read outside the input and never fail, and the strict check reports every problem the
// general check reports (in the same order, before its own), so that strict mode can only add.
//
// Input: the file image itself. The seeds are files the writer wrote (video with PCM over two
// RIFF segments at a segment limit of 10000 bytes, MP3 audio only, video only, no stream; from
// make_avi_seeds, video beside three audio streams over three segments and two audio streams
// alone, at the same limit).
#include <cstdint>
#include <string>
#include <vector>

#include "VoreInspect.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vore_inspect::CheckOptions options;
    options.allProblems = true;
    const vore_inspect::Report lax = vore_inspect::CheckMemory(data, size, options);
    options.strict = true;
    options.segmentLimit = 10000;  // the limit the two-segment seed was written with
    const vore_inspect::Report strict = vore_inspect::CheckMemory(data, size, options);
    FUZZ_CHECK(lax.ok == lax.problems.empty() && strict.ok == strict.problems.empty());
    FUZZ_CHECK(!strict.ok || lax.ok);
    // The list is capped; below the cap the general problems come first, unchanged.
    if (strict.problems.size() < 1000) {
        FUZZ_CHECK(strict.problems.size() >= lax.problems.size());
        for (size_t i = 0; i < lax.problems.size(); ++i)
            FUZZ_CHECK(strict.problems[i] == lax.problems[i]);
    }
    FUZZ_CHECK(lax.riffSegments == strict.riffSegments &&
               lax.streams.size() == strict.streams.size());
    FUZZ_CHECK(!vore_inspect::Summary(strict).empty());
    FUZZ_CHECK(!vore_inspect::DumpMemory(data, size).empty());
    return 0;
}
