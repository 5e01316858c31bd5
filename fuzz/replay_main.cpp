// Runs a fuzz target over files without libFuzzer: every regular file named on
// the command line, and every regular file inside a folder named there, is
// passed once to LLVMFuzzerTestOneInput. A broken invariant aborts the run;
// otherwise the exit status says whether any input could be read at all.
//
//     key_value_fuzz_replay fuzz/corpus/key_value fuzz/regressions/key_value
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

// Files whose names start with a dot (.gitkeep and the like) are not inputs.
bool isInput(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    return !name.empty() && name.front() != '.' && std::filesystem::is_regular_file(path);
}

std::vector<std::filesystem::path> inputsOf(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> inputs;
    if (std::filesystem::is_directory(path)) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
            if (isInput(entry.path())) {
                inputs.push_back(entry.path());
            }
        }
        std::sort(inputs.begin(), inputs.end());
    } else if (isInput(path)) {
        inputs.push_back(path);
    }
    return inputs;
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize != nullptr) {
        LLVMFuzzerInitialize(&argc, &argv);
    }
    std::size_t replayed = 0;
    bool missing = false;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path root(argv[i]);
        if (!std::filesystem::exists(root)) {
            std::fprintf(stderr, "replay: %s does not exist\n", argv[i]);
            missing = true;
            continue;
        }
        for (const auto& input : inputsOf(root)) {
            std::ifstream file(input, std::ios::binary);
            std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                                    std::istreambuf_iterator<char>());
            if (!file.eof() && file.fail()) {
                std::fprintf(stderr, "replay: cannot read %s\n", input.c_str());
                return 1;
            }
            LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                   bytes.size());
            ++replayed;
        }
    }
    std::printf("replayed %zu inputs\n", replayed);
    return (missing || replayed == 0) ? 1 : 0;
}
