// The 7z reader past its header CRCs down to decoding, testing and extraction: both header CRCs
// are recomputed first, so a mutation reaches the folders and coders instead of stopping at a CRC.
#include <vector>

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> input(data, data + size);
    qv::fuzz::fix_sevenz_crcs(input.data(), input.size());
    qv::fuzz::exercise_and_extract(qv::fuzz::write_scratch("input.7z", input.data(), input.size()));
    return 0;
}
