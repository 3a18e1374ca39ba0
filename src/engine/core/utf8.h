// UTF-8 checks and the lossy decoder: every maximal invalid subpart becomes one U+FFFD, as the
// WHATWG decoder and Unicode's "best practice" do.
#pragma once

#include <string>
#include <string_view>
#include <vector>
#include <cstdint>

namespace qv {

struct LossyText {
    std::string text;
    bool had_errors = false;
};

LossyText decode_utf8_lossy(std::string_view bytes);
inline std::string utf8_lossy(std::string_view bytes) { return decode_utf8_lossy(bytes).text; }
bool is_valid_utf8(std::string_view bytes);
// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t code_point);
// The code points of UTF-8 text, each invalid byte as U+FFFD.
std::u32string utf8_code_points(std::string_view text);
// Appends the UTF-16LE bytes of UTF-8 text (characters beyond U+FFFF as surrogate pairs); returns
// the number of 16-bit units appended.
std::size_t append_utf16le(std::vector<std::uint8_t>& out, std::string_view text);

}  // namespace qv
