/*
 * Continues a CRC-32 through zlib's crc32_z, whose length is a size_t.
 */
#include "base/bytes.h"

#include <zlib.h>

namespace qv {

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint32_t>(crc32_z(crc, bytes.data(), bytes.size()));
}

}  // namespace qv
