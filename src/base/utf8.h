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
// The bytes as text that shows each of them for what it is, on one line: a byte that is not part
// of valid UTF-8 as \xHH, a control character as \n, \t, \r or \xHH, the backslash doubled.
// Two different byte strings never look alike.
std::string escaped_text(std::string_view bytes);
// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t code_point);
// The code points of UTF-8 text, each invalid byte as U+FFFD.
std::u32string utf8_code_points(std::string_view text);
// Appends the UTF-16LE bytes of UTF-8 text (characters beyond U+FFFF as surrogate pairs); returns
// the number of 16-bit units appended.
std::size_t append_utf16le(std::vector<std::uint8_t>& out, std::string_view text);

// Unicode's White_Space characters: ASCII white space, NEL, NBSP, U+1680, U+2000..U+200A, the
// line and paragraph separators, U+202F, U+205F and U+3000.
bool is_white_space(char32_t code_point);
// The byte length of the white-space character that `text` starts with; 0 when it starts with
// anything else (invalid UTF-8 included).
std::size_t white_space_length(std::string_view text);
// The text without leading and trailing white space (as is_white_space tells).
std::string_view trim_white_space(std::string_view text);

// ASCII letters folded to one case; every other byte (UTF-8 included) stays as it is.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// The fields of `text` between each `separator`, empty ones kept: "a//b" gives "a", "", "b".
std::vector<std::string_view> split_fields(std::string_view text, char separator);

}  // namespace qv
