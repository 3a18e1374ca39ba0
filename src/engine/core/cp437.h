// IBM PC code page 437, the ZIP format's historical name encoding, with the graphic characters
// that the original PC showed for the control bytes (0x01-0x1F and 0x7F).
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace qv {

// The code point of every byte; 0x00 stays U+0000.
extern const std::array<char16_t, 256> CP437_TABLE;

// Maps every byte through the table; never fails.
std::string decode_cp437(std::string_view bytes);

}  // namespace qv
