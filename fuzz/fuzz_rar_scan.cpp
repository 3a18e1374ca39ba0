// The walk over RAR4 and RAR5 block headers that finds which members are encrypted.
#include <span>

#include "engine/systar/rar_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> window(data, size);
    (void)qv::systar::scan_rar_window(window);
    std::size_t pos = 0;
    while (pos < size && qv::systar::read_rar5_vint(window, pos)) {
    }
    return 0;
}
