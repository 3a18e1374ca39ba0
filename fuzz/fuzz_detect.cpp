// Format detection on a file's leading and trailing bytes.
#include "engine/archive/detect.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = qv::fuzz::write_scratch("input", data, size);
    (void)qv::detect_file(path);
    (void)qv::has_zip_eocd_tail(path);
    (void)qv::is_bzip2_header(std::span<const std::uint8_t>(data, size));
    return 0;
}
