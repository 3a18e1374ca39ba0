// Feeds files to a harness's entry point without the fuzzing runtime: every file named on the
// command line, and every file inside each folder named, in name order. Used by the tests to
// replay the seed corpora and the saved inputs of faults found before. With "--runs N" it then
// feeds N variants of those inputs, each changed in a few places by a generator with a fixed seed,
// so that every run of the tests tries the same mutations.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes read_input(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return Bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A private copy of exactly the input's length, so that a read past its end is caught.
void feed(const Bytes& bytes) {
    Bytes input(bytes);
    LLVMFuzzerTestOneInput(input.data(), input.size());
}

// One to four changes of the kinds that break parsers: a byte set or flipped, a 32-bit field set
// to an edge value, a byte inserted or dropped, the tail cut.
Bytes mutate(Bytes input, std::mt19937& rng) {
    const int changes = 1 + static_cast<int>(rng() % 4);
    for (int c = 0; c < changes && !input.empty(); ++c) {
        const std::size_t at = rng() % input.size();
        switch (rng() % 6) {
            case 0: input[at] = static_cast<std::uint8_t>(rng()); break;
            case 1: input[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
            case 2: {
                static constexpr std::uint32_t EDGES[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFF};
                const std::uint32_t v = EDGES[rng() % std::size(EDGES)];
                for (std::size_t i = 0; i < 4 && at + i < input.size(); ++i)
                    input[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
                break;
            }
            case 3: input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
            case 4: input.erase(input.begin() + static_cast<std::ptrdiff_t>(at)); break;
            default: input.resize(at); break;
        }
    }
    return input;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t runs = 0;
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path arg(argv[i]);
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = static_cast<std::size_t>(std::strtoull(argv[++i], nullptr, 10));
        } else if (std::filesystem::is_directory(arg)) {
            std::vector<std::filesystem::path> found;
            for (const auto& item : std::filesystem::recursive_directory_iterator(arg)) {
                // Dot files only keep empty folders in the repository.
                if (item.is_regular_file() && !item.path().filename().string().starts_with('.')) {
                    found.push_back(item.path());
                }
            }
            std::sort(found.begin(), found.end());
            files.insert(files.end(), found.begin(), found.end());
        } else if (std::filesystem::is_regular_file(arg)) {
            files.push_back(arg);
        } else {
            std::fprintf(stderr, "replay: no such file or folder: %s\n", argv[i]);
            return 2;
        }
    }
    for (const auto& file : files) feed(read_input(file));
    std::mt19937 rng(20261214);
    for (std::size_t r = 0; r < runs && !files.empty(); ++r) feed(mutate(read_input(files[r % files.size()]), rng));
    std::printf("replayed %zu inputs and %zu variants\n", files.size(), files.empty() ? 0 : runs);
    return 0;
}
