// The 7z header reader (packed headers included) and folder decoding.
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qv::fuzz::exercise_archive(qv::fuzz::write_scratch("input.7z", data, size));
    return 0;
}
