// Linked into every fuzz and replay binary: the plug-in's log lines are dropped so that a run
// of millions of inputs is not flooded by them. FUZZ_LOG=1 keeps the default log output.
#include <cstdlib>

#include "RZ_Log.h"

namespace {

void DiscardLine(const wchar_t*, void*) {}

struct QuietLog {
    QuietLog() {
        const char* keep = std::getenv("FUZZ_LOG");
        if (keep == nullptr || keep[0] != '1') RZLogSetSink(&DiscardLine, nullptr);
    }
};

const QuietLog quietLog;

}  // namespace
