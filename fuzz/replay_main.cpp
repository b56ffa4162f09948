// Runs a fuzz target's LLVMFuzzerTestOneInput once over each given file and every file of each
// given directory (sorted, not recursive), without libFuzzer: the seed corpus as a plain test
// on any compiler. Fails when an argument does not exist or no input was found.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// A target may define LLVMFuzzerInitialize, as libFuzzer lets it; this weak definition stands in
// when it does not. (A weak undefined reference would not do: ld64 links a weak import only when
// some library defines the name.)
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int*, char***) { return 0; }

namespace fs = std::filesystem;

namespace {

bool RunFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    // An exactly sized copy, so that a read past the input is caught by AddressSanitizer.
    uint8_t* data = new uint8_t[bytes.empty() ? 1 : bytes.size()];
    std::copy(bytes.begin(), bytes.end(), data);
    std::fprintf(stderr, "running %s (%zu bytes)\n", path.c_str(), bytes.size());
    LLVMFuzzerTestOneInput(data, bytes.size());
    delete[] data;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    LLVMFuzzerInitialize(&argc, &argv);
    size_t inputs = 0;
    for (int i = 1; i < argc; ++i) {
        const fs::path arg(argv[i]);
        std::error_code ec;
        if (fs::is_directory(arg, ec)) {
            std::vector<fs::path> files;
            for (const fs::directory_entry& e : fs::directory_iterator(arg, ec))
                if (e.is_regular_file()) files.push_back(e.path());
            std::sort(files.begin(), files.end());
            for (const fs::path& f : files) {
                if (!RunFile(f)) return 1;
                ++inputs;
            }
        } else if (fs::is_regular_file(arg, ec)) {
            if (!RunFile(arg)) return 1;
            ++inputs;
        } else {
            std::fprintf(stderr, "no such file or directory: %s\n", argv[i]);
            return 1;
        }
    }
    if (inputs == 0) {
        std::fprintf(stderr, "usage: %s FILE|DIR... (no input found)\n", argv[0]);
        return 1;
    }
    std::fprintf(stderr, "%zu inputs ran without a failure\n", inputs);
    return 0;
}
