// vore-inspect FILE             prints the RIFF tree and the decoded headers and indexes
// vore-inspect --check [--strict] [-v] FILE
//                               checks the file: exit 0 when consistent, 1 with the first
//                               problem (all of them with -v), 2 for usage or unreadable file;
//                               --strict holds it to the exact layout of the mx_vore writer
// vore-inspect --repair FILE [-o COPY]
//                               finishes a file whose writer died, in place or into COPY: exit
//                               0 when repaired or complete, 2 when refused (a live writer's
//                               file among others) or on a read or write error; one line
//                               either way
// vore-inspect -h | --help       the synopsis and what each option does
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "VoreInspect.h"

namespace {

// The synopsis, printed alone to standard error for a command line that is wrong.
const char kSynopsis[] =
    "usage: vore-inspect FILE\n"
    "       vore-inspect --check [--strict] [-v] FILE\n"
    "       vore-inspect --repair FILE [-o COPY]\n";

// The whole text of --help (the man page is made from it), the options at the margin and their
// text from column 21, as vore-mux prints its own.
const char kHelp[] =
    "\n"
    "Reads a RIFF AVI file with the OpenDML extensions and prints its structure,\n"
    "checks it, or finishes a file whose writer died.\n"
    "  FILE               without an option: print the RIFF tree, the decoded headers\n"
    "                     and the indexes\n"
    "  --check            check every chunk size and pad byte, every index against\n"
    "                     the chunks and every stream's header counts: exit 0 when\n"
    "                     consistent, 1 with the first problem, 2 when FILE cannot be\n"
    "                     read; \"being written\" in front when a live writer holds it\n"
    "  --strict           with --check: hold the file to the exact layout of the\n"
    "                     mx_vore writer\n"
    "  -v                 with --check: list every problem, not only the first\n"
    "  --repair           finish a file whose writer died (killed, the disk full), in\n"
    "                     place, from the chunks that reached the disk: exit 0 when\n"
    "                     it was repaired or is complete, 2 when it is refused or a\n"
    "                     read or write fails; one line either way. A file that a\n"
    "                     live writer holds is refused, and nothing is written\n"
    "  -o COPY            with --repair: write the repaired file to COPY and leave\n"
    "                     FILE as it is\n"
    "  -h, --help         show this text\n";

int Usage() {
    std::fputs(kSynopsis, stderr);
    return 2;
}

bool Readable(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    std::fclose(f);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool check = false, verbose = false, strict = false, repair = false, hasCopy = false;
    std::string path, copy;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
            std::fputs(kSynopsis, stdout);
            std::fputs(kHelp, stdout);
            return 0;
        } else if (std::strcmp(a, "--check") == 0) {
            check = true;
        } else if (std::strcmp(a, "--strict") == 0) {
            strict = true;
        } else if (std::strcmp(a, "--repair") == 0) {
            repair = true;
        } else if (std::strcmp(a, "-o") == 0) {
            if (hasCopy || i + 1 >= argc || argv[i + 1][0] == '\0') return Usage();
            hasCopy = true;
            copy = argv[++i];
        } else if (std::strcmp(a, "-v") == 0) {
            verbose = true;
        } else if (a[0] == '-' && a[1] != '\0') {
            return Usage();
        } else if (path.empty()) {
            path = a;
        } else {
            return Usage();
        }
    }
    if (path.empty() || ((verbose || strict) && !check) || (check && repair) ||
        (hasCopy && !repair)) {
        return Usage();
    }
    if (repair) {
        const vore_inspect::RepairResult r = vore_inspect::RepairFile(path, copy);
        std::fprintf(r.exitCode == 0 ? stdout : stderr, "%s\n", r.message.c_str());
        return r.exitCode;
    }
    if (!Readable(path)) {
        std::fprintf(stderr, "vore-inspect: cannot read '%s'\n", path.c_str());
        return 2;
    }
    if (!check) {
        const std::string dump = vore_inspect::Dump(path);
        std::fwrite(dump.data(), 1, dump.size(), stdout);
        return 0;
    }
    vore_inspect::CheckOptions options;
    options.allProblems = verbose;
    options.strict = strict;
    const vore_inspect::Report r = vore_inspect::CheckFile(path, options);
    if (r.ok) {
        std::fputs(vore_inspect::Summary(r).c_str(), stdout);
        return 0;
    }
    if (verbose) {
        std::fputs(vore_inspect::Summary(r).c_str(), stdout);
    } else {
        std::printf("%s: %s%s%s\n", path.c_str(),
                    r.beingWritten ? vore_inspect::kBeingWrittenNote : "",
                    r.beingWritten ? "; " : "", r.problems.front().c_str());
    }
    return 1;
}
