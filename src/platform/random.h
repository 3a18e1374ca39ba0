#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace qv::platform {

// Fills `out` from the kernel's random source (getrandom(2)). For keys, salts and nonces.
Status random_bytes(std::span<std::uint8_t> out);

// The same source for the random part of temporary names, drawn a page at a time into a pool
// this process keeps (a forked child starts with an empty one): each name costs no system call.
// Never for secrets.
Status random_name_bytes(std::span<std::uint8_t> out);

}  // namespace qv::platform
