// Text encodings of entry names: the code pages the program knows, decoding bytes in any of them,
// and guessing which one a set of names or a single name uses. Everything here is pure: no state,
// no failure; bad bytes give U+FFFD or a different guess.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace qv {

// Values are stored by callers (the settings file keeps one); 0 to 5 are code pages.
enum class TextEncoding : std::uint8_t {
    Utf8 = 0,
    Gbk = 1,       // simplified Chinese, GB18030's four-byte sequences included
    Big5 = 2,      // traditional Chinese, with the HKSCS extension
    ShiftJis = 3,  // Japanese (Windows code page 932)
    EucKr = 4,     // Korean (Windows code page 949)
    Cp437 = 5,     // IBM PC, the ZIP format's historical default
    Auto = 6,      // no single code page: decide per name with detect_encoding
};

inline bool is_code_page(TextEncoding e) { return static_cast<std::uint8_t>(e) <= 5; }

// Decodes `bytes` in a code page. Gbk, Big5, ShiftJis and EucKr first look for a byte-order mark,
// which selects UTF-8 or UTF-16 instead. Malformed sequences become U+FFFD and set `had_errors`.
// Zero characters at the end are removed. Callers pass a code page; given Auto, the code page is
// first chosen by detect_encoding with the fallback Gbk, as every holder of Auto does.
LossyText decode_text_checked(TextEncoding encoding, std::string_view bytes);

inline std::string decode_text(TextEncoding encoding, std::string_view bytes) {
    return decode_text_checked(encoding, bytes).text;
}
inline std::string decode_text(TextEncoding encoding, std::span<const std::uint8_t> bytes) {
    return decode_text(encoding,
                       std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// UTF-16 text without its byte-order mark as UTF-8; an unpaired surrogate or a lone last byte
// becomes U+FFFD.
std::string decode_utf16_text(std::string_view bytes, bool little_endian);

// Text (UTF-8) as bytes of a code page, by the WHATWG encoders of GBK, Big5, Shift_JIS and EUC-KR;
// a character the code page lacks becomes "&#N;". Utf8, Cp437 and Auto give the UTF-8 bytes.
std::vector<std::uint8_t> encode_text(TextEncoding encoding, std::string_view text);

// One guess for all names of an archive: `names` holds them separated by line feeds. Gives a code
// page, or Auto when the names are ASCII or UTF-8 or when the guessed code page fails on one name.
TextEncoding guess_name_encoding(std::string_view names, TextEncoding fallback);

struct EncodingGuess {
    TextEncoding encoding = TextEncoding::Utf8;
    bool used_fallback = false;
    friend bool operator==(const EncodingGuess&, const EncodingGuess&) = default;
};

// The code page of one name or text; the fallback (flagged) when nothing fits.
EncodingGuess detect_encoding(std::string_view bytes, TextEncoding fallback);
inline EncodingGuess detect_encoding(std::span<const std::uint8_t> bytes, TextEncoding fallback) {
    return detect_encoding(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), fallback);
}

}  // namespace qv
