// The tar family opened from a file: the compressors' decoders in front of the header walk, and
// single compressed files.
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qv::fuzz::exercise_archive(qv::fuzz::write_scratch("input.tar", data, size));
    return 0;
}
