// The tar family opened from a file: the compressors' decoders in front of the header walk, and
// single compressed files; entries are tested and extracted too.
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qv::fuzz::exercise_and_extract(qv::fuzz::write_scratch("input.tar", data, size));
    return 0;
}
