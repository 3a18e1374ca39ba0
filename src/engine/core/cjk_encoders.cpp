// The WHATWG encoders of GBK, Big5, Shift_JIS and EUC-KR, made as the inverse of the decoders'
// tables, so that what is saved reads back the same. iconv is not used: glibc's GBK and SHIFT_JIS
// tables differ from the browsers'.
#include <array>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "engine/core/cjk_decoders.h"
#include "engine/core/encoding.h"
#include "base/utf8.h"

namespace qv {
namespace {

using ReverseTable = std::unordered_map<char32_t, std::uint16_t>;

// GB18030-2022 gave these sequences new characters; the old private-use code points still encode
// to them.
constexpr std::array<std::pair<char32_t, std::uint16_t>, 18> GBK_OLD_PRIVATE_USE = {{
    {0xE78D, 0xA6D9}, {0xE78E, 0xA6DA}, {0xE78F, 0xA6DB}, {0xE790, 0xA6DC}, {0xE791, 0xA6DD}, {0xE792, 0xA6DE},
    {0xE793, 0xA6DF}, {0xE794, 0xA6EC}, {0xE795, 0xA6ED}, {0xE796, 0xA6F3}, {0xE81E, 0xFE59}, {0xE826, 0xFE61},
    {0xE82B, 0xFE66}, {0xE82C, 0xFE67}, {0xE832, 0xFE6D}, {0xE843, 0xFE7E}, {0xE854, 0xFE90}, {0xE864, 0xFEA0},
}};

// Big5 characters listed twice whose last pointer is the one to write.
constexpr std::array<char32_t, 6> BIG5_LAST_POINTER = {0x2550, 0x255E, 0x2561, 0x256A, 0x5341, 0x5345};

// Big5 pointers below this are Hong Kong extensions, never written.
constexpr std::size_t BIG5_FIRST_ENCODED = (0xA1 - 0x81) * 157;
// Shift_JIS: the NEC-selected IBM rows (duplicates) and the user-defined rows are never written.
constexpr std::size_t SHIFT_JIS_SKIP_FIRST = 8272;
constexpr std::size_t SHIFT_JIS_SKIP_LAST = 10715;

bool pointer_is_encoded(TextEncoding e, std::size_t pointer) {
    if (e == TextEncoding::Big5) return pointer >= BIG5_FIRST_ENCODED;
    if (e == TextEncoding::ShiftJis) return pointer < SHIFT_JIS_SKIP_FIRST || pointer > SHIFT_JIS_SKIP_LAST;
    return true;
}

bool wants_last_pointer(TextEncoding e, char32_t c) {
    if (e != TextEncoding::Big5) return false;
    for (char32_t listed : BIG5_LAST_POINTER)
        if (listed == c) return true;
    return false;
}

// Character -> pointer: the first pointer of each character, or the last where the standard says so.
ReverseTable build_reverse(TextEncoding e) {
    ReverseTable reverse;
    for (std::size_t pointer = 0; pointer < CJK_POINTER_COUNT; ++pointer) {
        if (!pointer_is_encoded(e, pointer)) continue;
        const char32_t c = cjk_pointer_code_point(e, pointer);
        if (c == 0) continue;
        const auto [it, added] = reverse.try_emplace(c, static_cast<std::uint16_t>(pointer));
        if (!added && wants_last_pointer(e, c)) it->second = static_cast<std::uint16_t>(pointer);
    }
    return reverse;
}

const ReverseTable& reverse_of(TextEncoding e) {
    switch (e) {
        case TextEncoding::Big5: {
            static const ReverseTable big5 = build_reverse(TextEncoding::Big5);
            return big5;
        }
        case TextEncoding::ShiftJis: {
            static const ReverseTable shift_jis = build_reverse(TextEncoding::ShiftJis);
            return shift_jis;
        }
        case TextEncoding::EucKr: {
            static const ReverseTable euc_kr = build_reverse(TextEncoding::EucKr);
            return euc_kr;
        }
        default: {
            static const ReverseTable gbk = build_reverse(TextEncoding::Gbk);
            return gbk;
        }
    }
}

std::optional<std::size_t> find_pointer(TextEncoding e, char32_t c) {
    const ReverseTable& reverse = reverse_of(e);
    const auto it = reverse.find(c);
    if (it == reverse.end()) return std::nullopt;
    return it->second;
}

// The two bytes of a pointer, by each code page's framing.
std::array<std::uint8_t, 2> pointer_bytes(TextEncoding e, std::size_t pointer) {
    auto byte = [](std::size_t value) { return static_cast<std::uint8_t>(value); };
    switch (e) {
        case TextEncoding::Big5: {
            const std::size_t trail = pointer % 157;
            return {byte(pointer / 157 + 0x81), byte(trail + (trail < 0x3F ? 0x40 : 0x62))};
        }
        case TextEncoding::ShiftJis: {
            const std::size_t lead = pointer / 188, trail = pointer % 188;
            return {byte(lead + (lead < 0x1F ? 0x81 : 0xC1)), byte(trail + (trail < 0x3F ? 0x40 : 0x41))};
        }
        case TextEncoding::EucKr: return {byte(pointer / 190 + 0x81), byte(pointer % 190 + 0x41)};
        default: {
            const std::size_t trail = pointer % 190;
            return {byte(pointer / 190 + 0x81), byte(trail + (trail < 0x3F ? 0x40 : 0x41))};
        }
    }
}

// The standard's steps before the table: single bytes and remapped characters. Gives the bytes
// written, none to go on to the table, or an empty vector for a character to refuse.
std::optional<std::vector<std::uint8_t>> before_table(TextEncoding e, char32_t c) {
    using Bytes = std::vector<std::uint8_t>;
    if (e == TextEncoding::Gbk) {
        if (c == 0xE5E5) return Bytes{};
        if (c == 0x20AC) return Bytes{0x80};
        for (const auto& [old, bytes] : GBK_OLD_PRIVATE_USE)
            if (old == c) return Bytes{static_cast<std::uint8_t>(bytes >> 8), static_cast<std::uint8_t>(bytes & 0xFF)};
    }
    if (e == TextEncoding::ShiftJis) {
        if (c == 0x80) return Bytes{0x80};
        if (c == 0xA5) return Bytes{0x5C};
        if (c == 0x203E) return Bytes{0x7E};
        if (c >= 0xFF61 && c <= 0xFF9F) return Bytes{static_cast<std::uint8_t>(c - 0xFF61 + 0xA1)};
    }
    return std::nullopt;
}

void encode_code_point(TextEncoding e, char32_t c, std::vector<std::uint8_t>& out) {
    if (c < 0x80) {
        out.push_back(static_cast<std::uint8_t>(c));
        return;
    }
    auto refuse = [&] {
        const std::string reference = fmt::format("&#{};", static_cast<std::uint32_t>(c));
        out.insert(out.end(), reference.begin(), reference.end());
    };
    if (auto bytes = before_table(e, c)) {
        if (bytes->empty()) return refuse();
        out.insert(out.end(), bytes->begin(), bytes->end());
        return;
    }
    const char32_t lookup = e == TextEncoding::ShiftJis && c == 0x2212 ? char32_t{0xFF0D} : c;
    const auto pointer = find_pointer(e, lookup);
    if (!pointer) return refuse();
    const auto bytes = pointer_bytes(e, *pointer);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

std::vector<std::uint8_t> encode_text(TextEncoding encoding, std::string_view text) {
    const std::string valid = utf8_lossy(text);
    if (encoding != TextEncoding::Gbk && encoding != TextEncoding::Big5 && encoding != TextEncoding::ShiftJis &&
        encoding != TextEncoding::EucKr)
        return std::vector<std::uint8_t>(valid.begin(), valid.end());
    std::vector<std::uint8_t> out;
    out.reserve(valid.size());
    for (const char32_t c : utf8_code_points(valid)) encode_code_point(encoding, c, out);
    return out;
}

}  // namespace qv
