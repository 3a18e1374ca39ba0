// UTF-8 checks and the lossy decoder: every maximal invalid subpart becomes one U+FFFD, as the
// WHATWG decoder and Unicode's "best practice" do.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace qv
