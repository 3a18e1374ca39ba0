// The ZIP reader from the central directory to entry decoding, testing and extraction.
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qv::fuzz::exercise_and_extract(qv::fuzz::write_scratch("input.zip", data, size));
    return 0;
}
