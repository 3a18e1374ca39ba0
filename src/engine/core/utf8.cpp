/*
 * Decodes, checks and encodes UTF-8 around one strict decoder. Validation is a decode that reports
 * no errors, and the code point and UTF-16 conversions first run their input through the same
 * decoder, so their bit arithmetic needs no checks of its own.
 */
#include "engine/core/utf8.h"

#include <cstdint>

namespace qv {

// Expects a Unicode scalar value, as surrogates and values above U+10FFFF are not rejected. U+20AC
// takes the three-byte branch and becomes E2 82 AC.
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

LossyText decode_utf8_lossy(std::string_view bytes) {
    LossyText result;
    result.text.reserve(bytes.size());
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b = p[i];
        if (b < 0x80) {
            result.text.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        // Expected length and the allowed range of the second byte (Unicode table 3-7).
        std::size_t need = 0;
        // Narrowing the second byte rejects overlong forms (after E0 and F0), surrogates (after
        // ED) and values above U+10FFFF (after F4).
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) need = 1;
        else if (b == 0xE0) need = 2, lo = 0xA0;
        else if (b >= 0xE1 && b <= 0xEC) need = 2;
        else if (b == 0xED) need = 2, hi = 0x9F;
        else if (b >= 0xEE && b <= 0xEF) need = 2;
        else if (b == 0xF0) need = 3, lo = 0x90;
        else if (b >= 0xF1 && b <= 0xF3) need = 3;
        else if (b == 0xF4) need = 3, hi = 0x8F;
        std::size_t j = i + 1;
        // `need` is still 0 for a stray continuation byte or a lead that can never occur, such as
        // C0 or F5.
        bool ok = need > 0;
        for (std::size_t k = 0; ok && k < need; ++k, ++j) {
            if (j >= n) { ok = false; break; }
            const std::uint8_t c = p[j];
            const std::uint8_t l = (k == 0) ? lo : 0x80, h = (k == 0) ? hi : 0xBF;
            if (c < l || c > h) ok = false;
            if (!ok) break;
        }
        if (ok) {
            result.text.append(bytes.substr(i, need + 1));
            i += need + 1;
        } else {
            // The maximal subpart is the lead byte plus the continuation bytes that were valid.
            result.text.append("\xEF\xBF\xBD");
            result.had_errors = true;
            // `j` stops on the offending byte, which is then decoded afresh: E2 82 41 gives one
            // U+FFFD followed by "A".
            i = (j > i + 1) ? j : i + 1;
        }
    }
    return result;
}

std::u32string utf8_code_points(std::string_view text) {
    const std::string clean = decode_utf8_lossy(text).text;
    std::u32string out;
    for (std::size_t i = 0; i < clean.size();) {
        const auto lead = static_cast<unsigned char>(clean[i]);
        const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2 82
        // AC starts at 2, grows to 0x82 and ends at 0x20AC.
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
            // The remaining 20 bits are split into two halves of ten: U+1F600 leaves 0xF600, which
            // gives the units D83D and DE00.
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

}  // namespace qv
