// The 7z header parser past its CRCs: both header CRCs are recomputed before the archive is read,
// so a mutation of the header reaches the parser instead of failing the CRC check.
#include <vector>

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> input(data, data + size);
    qv::fuzz::fix_sevenz_crcs(input.data(), input.size());
    qv::fuzz::exercise_archive(qv::fuzz::write_scratch("input.7z", input.data(), input.size()));
    return 0;
}
