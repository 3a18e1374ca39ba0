#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace qv::platform {

// Fills `out` from the kernel's random source (getrandom(2)).
Status random_bytes(std::span<std::uint8_t> out);

}  // namespace qv::platform
