#include "engine/core/cjk_decoders.h"

#include <optional>
#include <vector>

#include "engine/core/cjk_table_fixes.h"
#include "engine/core/icu_text.h"
#include "base/utf8.h"

namespace qv {
namespace {

// What one pointer (the position of a two-byte sequence in the code page's table) stands for;
// a zero code point means nothing.
struct Mapping {
    char32_t code_point = 0;
    char32_t combining = 0;  // Big5 has four letters with a combining mark
};
using Table = std::vector<Mapping>;

bool in(unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; }
bool is_private_use(char32_t c) { return in(c, 0xE000, 0xF8FF); }

bool is_lead(TextEncoding e, unsigned b) {
    if (e == TextEncoding::ShiftJis) return in(b, 0x81, 0x9F) || in(b, 0xE0, 0xFC);
    return in(b, 0x81, 0xFE);
}

// The pointer of a lead and a second byte, as the browsers' decoders compute it; nullopt when
// the second byte cannot follow a lead.
std::optional<std::size_t> pointer(TextEncoding e, unsigned lead, unsigned b) {
    switch (e) {
        case TextEncoding::Gbk:
            if (!in(b, 0x40, 0x7E) && !in(b, 0x80, 0xFE)) return std::nullopt;
            return (lead - 0x81) * 190 + b - (b < 0x7F ? 0x40 : 0x41);
        case TextEncoding::Big5:
            if (!in(b, 0x40, 0x7E) && !in(b, 0xA1, 0xFE)) return std::nullopt;
            return (lead - 0x81) * 157 + b - (b < 0x7F ? 0x40 : 0x62);
        case TextEncoding::ShiftJis:
            if (!in(b, 0x40, 0x7E) && !in(b, 0x80, 0xFC)) return std::nullopt;
            return (lead - (lead < 0xA0 ? 0x81 : 0xC1)) * 188 + b - (b < 0x7F ? 0x40 : 0x41);
        case TextEncoding::EucKr:
            if (!in(b, 0x41, 0xFE)) return std::nullopt;
            return (lead - 0x81) * 190 + b - 0x41;
        default:
            return std::nullopt;
    }
}

IcuCodec codec_of(TextEncoding e) {
    switch (e) {
        case TextEncoding::Big5: return IcuCodec::Big5Hkscs;
        case TextEncoding::ShiftJis: return IcuCodec::Windows31j;
        case TextEncoding::EucKr: return IcuCodec::Windows949;
        default: return IcuCodec::Gb18030;
    }
}

// The one code point ICU decodes `bytes` to cleanly; nullopt for an error or any other result.
std::optional<char32_t> icu_code_point(IcuCodec codec, std::string_view bytes) {
    const IcuDecoded d = icu_decode(codec, bytes);
    if (d.had_errors || d.units.empty() || d.units.size() > 2) return std::nullopt;
    if (d.units.size() == 1) {
        if (in(d.units[0], 0xD800, 0xDFFF)) return std::nullopt;
        return d.units[0];
    }
    if (!in(d.units[0], 0xD800, 0xDBFF) || !in(d.units[1], 0xDC00, 0xDFFF)) return std::nullopt;
    return 0x10000 + ((char32_t(d.units[0]) - 0xD800) << 10) + (d.units[1] - 0xDC00);
}

// Every two-byte sequence's character, taken from ICU once per process. The browsers' tables have
// no private-use characters for Big5 and EUC-KR (their user-defined areas are errors), and they
// are newer than ICU's in a few places, which the fixes supply.
Table build_table(TextEncoding e) {
    Table table(CJK_POINTER_COUNT);
    const IcuCodec codec = codec_of(e);
    for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
        if (!is_lead(e, lead)) continue;
        for (unsigned b = 0x40; b <= 0xFE; ++b) {
            const auto p = pointer(e, lead, b);
            if (!p) continue;
            const char bytes[2] = {static_cast<char>(lead), static_cast<char>(b)};
            const auto cp = icu_code_point(codec, std::string_view(bytes, 2));
            if (!cp || *cp < 0x80) continue;  // unmapped, or not taken as one character
            if (is_private_use(*cp) && (e == TextEncoding::Big5 || e == TextEncoding::EucKr)) continue;
            table[*p].code_point = *cp;
        }
    }
    for (const CjkTableFix& fix : cjk_table_fixes(e)) table[fix.pointer] = {fix.code_point, fix.combining};
    if (e == TextEncoding::ShiftJis) {
        // The user-defined rows F0-F9 map to the private-use area in order.
        for (std::size_t p = 8836; p <= 10715; ++p) table[p] = {static_cast<char32_t>(0xE000 + p - 8836), 0};
    }
    return table;
}

// Each table is built on its first use.
const Table& table_of(TextEncoding e) {
    switch (e) {
        case TextEncoding::Big5: {
            static const Table big5 = build_table(TextEncoding::Big5);
            return big5;
        }
        case TextEncoding::ShiftJis: {
            static const Table shift_jis = build_table(TextEncoding::ShiftJis);
            return shift_jis;
        }
        case TextEncoding::EucKr: {
            static const Table euc_kr = build_table(TextEncoding::EucKr);
            return euc_kr;
        }
        default: {
            static const Table gbk = build_table(TextEncoding::Gbk);
            return gbk;
        }
    }
}

// A byte that stands alone: its character, or nullopt when it is malformed. Leads are not asked.
std::optional<char32_t> single_byte(TextEncoding e, unsigned b) {
    if (b < 0x80) return b;
    if (e == TextEncoding::Gbk && b == 0x80) return U'\u20AC';
    if (e == TextEncoding::ShiftJis && b == 0x80) return U'\u0080';
    if (e == TextEncoding::ShiftJis && in(b, 0xA1, 0xDF)) return 0xFF61 + b - 0xA1;
    return std::nullopt;
}

}  // namespace

LossyText decode_cjk(TextEncoding e, std::string_view text) {
    const Table& table = table_of(e);
    LossyText result;
    result.text.reserve(text.size() * 3 / 2);
    auto error = [&result] {
        result.text.append("\xEF\xBF\xBD");
        result.had_errors = true;
    };
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned b = bytes[i];
        if (!is_lead(e, b)) {
            if (auto cp = single_byte(e, b)) append_utf8(result.text, *cp);
            else error();
            ++i;
            continue;
        }
        if (i + 1 == n) {  // the text ends inside a sequence
            error();
            break;
        }
        const unsigned second = bytes[i + 1];
        if (e == TextEncoding::Gbk && in(second, 0x30, 0x39)) {
            // GB18030's four-byte form: lead, digit, lead, digit. When it breaks off, only the
            // first byte is spent and the rest is read again.
            if (i + 2 == n || (in(bytes[i + 2], 0x81, 0xFE) && i + 3 == n)) {
                error();
                break;
            }
            if (!in(bytes[i + 2], 0x81, 0xFE) || !in(bytes[i + 3], 0x30, 0x39)) {
                error();
                ++i;
                continue;
            }
            if (auto cp = icu_code_point(IcuCodec::Gb18030, text.substr(i, 4))) append_utf8(result.text, *cp);
            else error();
            i += 4;
            continue;
        }
        const auto p = pointer(e, b, second);
        if (p && table[*p].code_point != 0) {
            append_utf8(result.text, table[*p].code_point);
            if (table[*p].combining != 0) append_utf8(result.text, table[*p].combining);
            i += 2;
            continue;
        }
        // A sequence with no character: an ASCII second byte is read again on its own.
        error();
        i += second < 0x80 ? 1 : 2;
    }
    return result;
}

char32_t cjk_pointer_code_point(TextEncoding e, std::size_t pointer) {
    const Table& table = table_of(e);
    return pointer < table.size() && table[pointer].combining == 0 ? table[pointer].code_point : 0;
}

}  // namespace qv
