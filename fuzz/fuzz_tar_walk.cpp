// The tar header walk over an uncompressed tape, and the numeric field readers.
#include <span>

#include "engine/tar/header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    qv::CancelFlag cancel{false};
    (void)qv::tar::parse_tar(bytes, cancel);
    const auto field = bytes.first(size < 12 ? size : 12);
    (void)qv::tar::parse_octal(field);
    (void)qv::tar::parse_mtime(field);
    return 0;
}
