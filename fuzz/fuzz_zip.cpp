// The ZIP reader from the central directory to entry decoding.
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qv::fuzz::exercise_archive(qv::fuzz::write_scratch("input.zip", data, size));
    return 0;
}
