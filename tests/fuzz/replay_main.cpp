// replay_main.cpp: runs a fuzz target over corpus files and directories, without libFuzzer:
// the short replay that ctest runs in every build, sanitizers included under the asan preset.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz_check.h"

namespace {

void run_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    /* An exact-size heap copy, so that reading one byte past the input is caught. */
    std::vector<uint8_t> copy(bytes);
    LLVMFuzzerTestOneInput(copy.empty() ? nullptr : copy.data(), copy.size());
}

}  // namespace

int main(int argc, char **argv) {
    size_t runs = 0;
    LLVMFuzzerTestOneInput(nullptr, 0);
    for (int i = 1; i < argc; i++) {
        std::filesystem::path arg(argv[i]);
        std::error_code ec;
        if (std::filesystem::is_directory(arg, ec)) {
            std::vector<std::filesystem::path> files;
            for (const auto &e : std::filesystem::directory_iterator(arg)) {
                if (e.is_regular_file()) files.push_back(e.path());
            }
            std::sort(files.begin(), files.end());
            for (const auto &f : files) run_file(f), runs++;
        } else if (std::filesystem::is_regular_file(arg, ec)) {
            run_file(arg);
            runs++;
        } else {
            std::fprintf(stderr, "replay: no such corpus file or directory: %s\n", argv[i]);
            return 1;
        }
    }
    if (runs == 0) {
        std::fprintf(stderr, "replay: empty corpus\n");
        return 1;
    }
    std::printf("replay: %zu inputs\n", runs);
    return 0;
}
