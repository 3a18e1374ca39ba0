// Readers shared with other command groups.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/core/encoding.h"

namespace qv::bridge {

// The largest declared entry size that `hash` reads into memory.
inline constexpr std::uint64_t HASH_MAX_BYTES = 536'870'912;
// The largest number of elements each list of a comparison carries.
inline constexpr std::size_t COMPARE_LIST_MAX = 2000;

// "utf-8", "gbk", "big5", "shift-jis", "euc-kr"; every other text is Auto.
TextEncoding parse_encoding_name(std::string_view text);

}  // namespace qv::bridge
