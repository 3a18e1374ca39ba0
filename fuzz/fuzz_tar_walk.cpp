// The tar header walk over an uncompressed tape, and the numeric field readers. The header
// checksums are recomputed first, so a mutation of a header reaches the walk instead of failing
// the checksum check.
#include <span>
#include <vector>

#include "engine/tar/header.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> input(data, data + size);
    qv::fuzz::fix_tar_checksums(input.data(), input.size());
    const std::span<const std::uint8_t> bytes(input);
    qv::CancelFlag cancel{false};
    (void)qv::tar::parse_tar(bytes, cancel);
    const auto field = bytes.first(size < 12 ? size : 12);
    (void)qv::tar::parse_octal(field);
    (void)qv::tar::parse_mtime(field);
    return 0;
}
