/*
 * Checks, decodes, escapes and splits UTF-8 text. One helper, sequence_length(), judges validity
 * for both the lossy decoder and the escaper, so the two agree on which bytes are bad. The
 * code-point and UTF-16 conversions run the lossy decoder first and can then trust each lead byte.
 * Trimming and splitting copy nothing: they return views, so the caller's text must outlive the
 * result.
 */
#include "base/utf8.h"

#include <cstdint>

namespace qv {

// Picks the length by range and checks nothing else, so the caller must not pass a surrogate or a
// value above U+10FFFF. U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

namespace {

// The length of the UTF-8 sequence at p[i] when it is valid, else 0; `end` is where its maximal
// valid subpart ends (Unicode table 3-7).
std::size_t sequence_length(const std::uint8_t* p, std::size_t n, std::size_t i, std::size_t& end) {
    const std::uint8_t b = p[i];
    end = i + 1;
    if (b < 0x80) return 1;
    // Expected length and the allowed range of the second byte.
    std::size_t need = 0;
    // These bounds apply to the second byte alone. The narrower ones below reject overlong forms
    // after E0 and F0, surrogates after ED, and values above U+10FFFF after F4.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b == 0xE0) need = 2, lo = 0xA0;
    else if (b >= 0xE1 && b <= 0xEC) need = 2;
    else if (b == 0xED) need = 2, hi = 0x9F;
    else if (b >= 0xEE && b <= 0xEF) need = 2;
    else if (b == 0xF0) need = 3, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) need = 3;
    else if (b == 0xF4) need = 3, hi = 0x8F;
    // A stray continuation byte, C0, C1 or F5 to FF cannot start a sequence; end is already just
    // past it, so one byte is replaced.
    if (need == 0) return 0;
    for (std::size_t k = 0; k < need; ++k, ++end) {
        if (end >= n) return 0;
        const std::uint8_t c = p[end];
        // The offending byte is left outside the subpart because it may start a character itself.
        // E2 82 41 stops with end at 41, which decodes to one U+FFFD followed by "A".
        if (c < (k == 0 ? lo : 0x80) || c > (k == 0 ? hi : 0xBF)) return 0;
    }
    return need + 1;
}

}  // namespace

LossyText decode_utf8_lossy(std::string_view bytes) {
    LossyText result;
    result.text.reserve(bytes.size());
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        std::size_t end = 0;
        if (const std::size_t length = sequence_length(p, n, i, end)) {
            result.text.append(bytes.substr(i, length));
            i += length;
        } else {
            // The maximal subpart is the lead byte plus the continuation bytes that were valid.
            result.text.append("\xEF\xBF\xBD");
            // A flag is needed because valid input may contain a real U+FFFD; is_valid_utf8()
            // could not tell the two apart from the text.
            result.had_errors = true;
            i = end;
        }
    }
    return result;
}

std::string escaped_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    const auto escape = [&](std::uint8_t b) {
        out += "\\x";
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 15]);
    };
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t end = 0;
        const std::size_t length = sequence_length(p, bytes.size(), i, end);
        const std::uint8_t b = p[i];
        if (length > 1) out.append(bytes.substr(i, length));
        else if (length == 1 && b == '\\') out += "\\\\";
        else if (length == 1 && b >= 0x20 && b != 0x7F) out.push_back(static_cast<char>(b));
        else if (b == '\n') out += "\\n";
        else if (b == '\t') out += "\\t";
        else if (b == '\r') out += "\\r";
        else escape(b);
        // Invalid input advances by one byte, not by the whole subpart, so each bad byte is shown:
        // E2 82 41 becomes \xE2\x82A.
        i += length > 0 ? length : 1;
    }
    return out;
}

std::u32string utf8_code_points(std::string_view text) {
    // After this every sequence is complete and valid, so the loop below can read continuation
    // bytes without bounds checks.
    const std::string clean = decode_utf8_lossy(text).text;
    std::u32string out;
    for (std::size_t i = 0; i < clean.size();) {
        const auto lead = static_cast<unsigned char>(clean[i]);
        const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        // The mask strips the length marker from the lead byte. For E2 82 AC the length is 3, the
        // mask 0F leaves 2, and the two continuation bytes extend it to 0x82 and then 0x20AC.
        char32_t cp = len == 1 ? lead : lead & (0xFFu >> (len + 1));
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(clean[i + k]) & 0x3F);
        out.push_back(cp);
        i += len;
    }
    return out;
}

std::size_t append_utf16le(std::vector<std::uint8_t>& out, std::string_view text) {
    std::size_t units = 0;
    auto push = [&](std::uint32_t unit) {
        out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
        ++units;
    };
    for (char32_t cp : utf8_code_points(text)) {
        if (cp >= 0x10000) {
            // The remaining 20 bits are split into two halves of ten. U+1F600 leaves 0xF600,
            // giving the units D83D and DE00, and counts as two.
            cp -= 0x10000;
            push(0xD800 + (cp >> 10));
            push(0xDC00 + (cp & 0x3FF));
        } else {
            push(cp);
        }
    }
    return units;
}

bool is_valid_utf8(std::string_view bytes) { return !decode_utf8_lossy(bytes).had_errors; }

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::size_t white_space_length(std::string_view text) {
    if (text.empty()) return 0;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::size_t length = 1;
    char32_t c = byte(0);
    // White space beyond ASCII takes two bytes with lead C2 or three with leads E1 to E3, so
    // longer sequences need no decoding. A sequence cut short by the end of the text falls through
    // to the last branch and yields 0.
    if (c >= 0xC2 && c <= 0xC3 && text.size() >= 2) {
        length = 2;
        c = ((c & 0x1F) << 6) | (byte(1) & 0x3F);
        if ((byte(1) & 0xC0) != 0x80) return 0;
    } else if (c >= 0xE1 && c <= 0xE3 && text.size() >= 3) {
        length = 3;
        c = ((c & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
        if ((byte(1) & 0xC0) != 0x80 || (byte(2) & 0xC0) != 0x80) return 0;
    } else if (c >= 0x80) {
        return 0;  // no other lead byte starts a white-space character
    }
    return is_white_space(c) ? length : 0;
}

std::string_view trim_white_space(std::string_view text) {
    while (std::size_t n = white_space_length(text)) text.remove_prefix(n);
    for (;;) {
        // Tries the last one, two and three bytes, and accepts a tail only if one white-space
        // character fills it exactly. For a text ending in C2 A0, A0 alone fails and the two bytes
        // together match.
        std::size_t n = 1;
        while (n <= 3 && n <= text.size() && white_space_length(text.substr(text.size() - n)) != n) ++n;
        if (n > 3 || n > text.size()) return text;
        text.remove_suffix(n);
    }
}

namespace {

// Bytes of multi-byte characters lie outside the letter range whether char is signed or not, so
// they are left alone.
std::string fold_ascii(std::string_view text, char from, char to) {
    std::string out(text);
    for (char& c : out)
        if (c >= from && c <= static_cast<char>(from + 25)) c = static_cast<char>(c - from + to);
    return out;
}

}  // namespace

std::string ascii_lower(std::string_view text) { return fold_ascii(text, 'A', 'a'); }
std::string ascii_upper(std::string_view text) { return fold_ascii(text, 'a', 'A'); }

std::vector<std::string_view> split_fields(std::string_view text, char separator) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    // The "<=" lets a separator at the very end produce a last empty field: "a/" gives "a" and "".
    // Empty text gives one empty field.
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        fields.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

}  // namespace qv
