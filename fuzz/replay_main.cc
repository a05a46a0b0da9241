// Replays a fuzz target's corpus without fuzzing, in the normal test suite: each
// file under the folders given is handed once to LLVMFuzzerTestOneInput, as
// libFuzzer would hand it, in a buffer of exactly its size (so that a sanitizer
// build sees a read past its end). A target reports a fault by aborting; reaching
// the end over at least one input is the pass.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER...\n", argv[0]);
        return 2;
    }
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        std::error_code e;
        for (std::filesystem::recursive_directory_iterator it(argv[i], e), end; !e && it != end;
             it.increment(e))
            if (it->is_regular_file()) files.push_back(it->path());
        if (e) {
            std::fprintf(stderr, "replay: cannot read %s: %s\n", argv[i], e.message().c_str());
            return 1;
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "replay: no input under the folders given\n");
        return 1;
    }
    std::sort(files.begin(), files.end());
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::string data((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        if (!in.is_open()) {
            std::fprintf(stderr, "replay: cannot read %s\n", file.c_str());
            return 1;
        }
        const auto copy = std::make_unique<std::uint8_t[]>(data.size());
        if (!data.empty()) std::memcpy(copy.get(), data.data(), data.size());
        std::printf("replay: %s\n", file.c_str());
        std::fflush(stdout);  // the name stays on record if the input aborts
        LLVMFuzzerTestOneInput(copy.get(), data.size());
    }
    std::printf("replay: %zu inputs, no fault\n", files.size());
    return 0;
}
