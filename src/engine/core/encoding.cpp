#include "engine/core/encoding.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucsdet.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>

#include "engine/core/cp437.h"

namespace qv {
namespace {

// ICU converter names. The plain aliases "Big5" and "EUC-KR" resolve to narrower tables than the
// ones Windows and browsers use, so the full names are spelled out.
enum class Converter : std::uint8_t { Gbk, Big5, ShiftJis, EucKr, Utf16Le, Utf16Be, Count };
constexpr std::array<const char*, static_cast<std::size_t>(Converter::Count)> CONVERTER_NAMES = {
    "gb18030", "Big5-HKSCS", "windows-31j", "windows-949", "UTF-16LE", "UTF-16BE",
};

struct CallbackState {
    bool had_errors = false;
    // What a lone 0x80, which ICU's table rejects, stands for: the euro sign in GBK, U+0080 in
    // Shift_JIS (as browsers decode both); 0 when it is malformed.
    UChar lone_0x80 = 0;
};

// ICU's default to-Unicode action substitutes quietly; this one writes U+FFFD and records the
// error, so callers can tell a clean decode from a lossy one.
void replacement_callback(const void* context, UConverterToUnicodeArgs* args, const char* units,
                          int32_t length, UConverterCallbackReason reason, UErrorCode* err) {
    if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to do
    auto* state = static_cast<CallbackState*>(const_cast<void*>(context));
    UChar replacement = 0xFFFD;
    if (state->lone_0x80 != 0 && length == 1 && static_cast<unsigned char>(units[0]) == 0x80) {
        replacement = state->lone_0x80;
    } else {
        state->had_errors = true;
    }
    *err = U_ZERO_ERROR;
    ucnv_cbToUWriteUChars(args, &replacement, 1, 0, err);
}

struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

// Opening a converter loads its table; each thread keeps the ones it used.
UConverter* converter(Converter which) {
    thread_local std::array<ConverterPtr, static_cast<std::size_t>(Converter::Count)> cache;
    auto& slot = cache[static_cast<std::size_t>(which)];
    if (!slot) {
        UErrorCode status = U_ZERO_ERROR;
        slot.reset(ucnv_open(CONVERTER_NAMES[static_cast<std::size_t>(which)], &status));
        if (U_FAILURE(status)) slot.reset();
    }
    return slot.get();
}

// UTF-16 from a converter to UTF-8; a lone surrogate (none should come) becomes U+FFFD.
void append_utf16(std::string& out, std::u16string_view units) {
    out.reserve(out.size() + units.size() * 3);
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t cp = units[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        append_utf8(out, cp);
    }
}

bool is_private_use(char16_t u) { return u >= 0xE000 && u <= 0xF8FF; }

// Big5-HKSCS characters that ICU's table still places in the private-use area but that have had
// their own code points since Unicode 4.1 (a few are a letter with a combining mark).
struct Big5Fix {
    char16_t private_use;
    char16_t text[3];
};
constexpr Big5Fix BIG5_PRIVATE_USE_FIXES[] = {
    {0xF303, u"\u31C0"}, {0xF304, u"\u31C1"}, {0xF305, u"\u31C2"}, {0xF306, u"\u31C3"},
    {0xF307, u"\u31C4"}, {0xF309, u"\u31C5"}, {0xF30C, u"\u31C6"}, {0xF30D, u"\u31C7"},
    {0xF310, u"\u31C8"}, {0xF312, u"\u31C9"}, {0xF313, u"\u31CA"}, {0xF314, u"\u31CB"},
    {0xF315, u"\u31CC"}, {0xF317, u"\u31CD"}, {0xF318, u"\u31CE"}, {0xF325, u"\u00CA\u0304"},
    {0xF327, u"\u00CA\u030C"}, {0xF344, u"\u00EA\u0304"}, {0xF346, u"\u00EA\u030C"},
    {0xF34A, u"\u23DA"}, {0xF34B, u"\u23DB"}, {0xF57A, u"\u9FA6"}, {0xF5A4, u"\u9FA7"},
    {0xF5AB, u"\u9FA8"}, {0xF5CC, u"\u9FA9"}, {0xF5CE, u"\u9FAA"}, {0xF5D0, u"\u9FAB"},
    {0xF5D5, u"\u9FAC"}, {0xF5EC, u"\u9FAD"}, {0xF5ED, u"\u9FAE"}, {0xF5EF, u"\u9FAF"},
    {0xF602, u"\u9FB2"}, {0xF61C, u"\u9FB3"}, {0xF7E5, u"\u31CF"}, {0xF7EB, u"\u9FB0"},
    {0xF7ED, u"\u9FB1"},
};

// Brings ICU's output in line with the browsers' decoders where the two differ in ways a name
// can show. Returns whether a malformed byte was found.
//  - windows-31j is IBM's table, which swaps the controls 0x1A, 0x1C and 0x7F; bytes below 0x80
//    are ASCII in Shift_JIS.
//  - Big5 and EUC-KR have no private-use characters: the user-defined areas, and EUC-KR's lone
//    0x80 and 0xFF, are malformed there.
bool align_with_browsers(Converter which, std::u16string& units) {
    bool malformed = false;
    switch (which) {
        case Converter::ShiftJis:
            for (char16_t& u : units) {
                if (u == 0x1C) u = 0x1A;
                else if (u == 0x7F) u = 0x1C;
                else if (u == 0x1A) u = 0x7F;
            }
            break;
        case Converter::Big5: {
            std::u16string out;
            out.reserve(units.size());
            for (char16_t u : units) {
                if (!is_private_use(u)) {
                    out.push_back(u);
                    continue;
                }
                const Big5Fix* fix = nullptr;
                for (const Big5Fix& f : BIG5_PRIVATE_USE_FIXES)
                    if (f.private_use == u) fix = &f;
                if (fix != nullptr) {
                    out.append(fix->text);
                } else {
                    out.push_back(0xFFFD);
                    malformed = true;
                }
            }
            units = std::move(out);
            break;
        }
        case Converter::EucKr:
            for (char16_t& u : units) {
                if (u == 0x80 || is_private_use(u)) {
                    u = 0xFFFD;
                    malformed = true;
                }
            }
            break;
        default:
            break;
    }
    return malformed;
}

LossyText convert(Converter which, std::string_view bytes) {
    LossyText result;
    UConverter* cnv = converter(which);
    if (cnv == nullptr) {
        // Only a broken ICU installation gets here; say so in the text rather than guess.
        if (!bytes.empty()) result.text = "\xEF\xBF\xBD";
        result.had_errors = !bytes.empty();
        return result;
    }
    CallbackState state;
    if (which == Converter::Gbk) state.lone_0x80 = 0x20AC;
    if (which == Converter::ShiftJis) state.lone_0x80 = 0x0080;
    UErrorCode status = U_ZERO_ERROR;
    ucnv_reset(cnv);
    ucnv_setToUCallBack(cnv, replacement_callback, &state, nullptr, nullptr, &status);
    // A byte yields at most two UTF-16 units (a combining pair, or a surrogate pair from four
    // bytes); the buffer still grows should a converter need more.
    std::u16string units(bytes.size() * 2 + 4, u'\0');
    std::size_t produced = 0;
    const char* source = bytes.data();
    for (;;) {
        char16_t* target = units.data() + produced;
        status = U_ZERO_ERROR;
        ucnv_toUnicode(cnv, &target, units.data() + units.size(), &source, bytes.data() + bytes.size(),
                       nullptr, true, &status);
        produced = static_cast<std::size_t>(target - units.data());
        if (status != U_BUFFER_OVERFLOW_ERROR) break;
        units.resize(units.size() * 2);
    }
    units.resize(produced);
    if (U_FAILURE(status)) state.had_errors = true;
    ucnv_reset(cnv);
    if (align_with_browsers(which, units)) state.had_errors = true;
    append_utf16(result.text, units);
    result.had_errors = state.had_errors;
    return result;
}

Converter legacy_converter(TextEncoding encoding) {
    switch (encoding) {
        case TextEncoding::Big5: return Converter::Big5;
        case TextEncoding::ShiftJis: return Converter::ShiftJis;
        case TextEncoding::EucKr: return Converter::EucKr;
        default: return Converter::Gbk;
    }
}

bool starts_with(std::string_view bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() && bytes.substr(0, prefix.size()) == prefix;
}

// A legacy code page's decoder: a byte-order mark selects UTF-8 or UTF-16 instead.
LossyText decode_legacy(TextEncoding encoding, std::string_view bytes) {
    if (starts_with(bytes, "\xEF\xBB\xBF")) return decode_utf8_lossy(bytes.substr(3));
    if (starts_with(bytes, "\xFF\xFE")) return convert(Converter::Utf16Le, bytes.substr(2));
    if (starts_with(bytes, "\xFE\xFF")) return convert(Converter::Utf16Be, bytes.substr(2));
    return convert(legacy_converter(encoding), bytes);
}

bool is_ascii(std::string_view bytes) {
    for (char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// The four code pages the detector's guesses map to; anything else is no answer.
std::optional<TextEncoding> encoding_of_charset(std::string_view name) {
    if (name == "GB18030") return TextEncoding::Gbk;
    if (name == "Big5") return TextEncoding::Big5;
    if (name == "Shift_JIS") return TextEncoding::ShiftJis;
    if (name == "EUC-KR") return TextEncoding::EucKr;
    return std::nullopt;
}

struct DetectorCloser {
    void operator()(UCharsetDetector* d) const { ucsdet_close(d); }
};

// The detector's best guess over the whole input with UTF-8 left out of the candidates: the
// highest-confidence match that is not UTF-8. nullopt when it is none of the four code pages.
std::optional<TextEncoding> detector_guess(std::string_view bytes) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCharsetDetector, DetectorCloser> detector(ucsdet_open(&status));
    if (U_FAILURE(status)) return std::nullopt;
    // ICU counts in 32 bits; the first 2 GiB of names say all there is to say.
    const auto length = static_cast<int32_t>(std::min<std::size_t>(bytes.size(), INT32_MAX));
    ucsdet_setText(detector.get(), bytes.data(), length, &status);
    int32_t count = 0;
    const UCharsetMatch** matches = ucsdet_detectAll(detector.get(), &count, &status);
    if (U_FAILURE(status) || matches == nullptr) return std::nullopt;
    for (int32_t i = 0; i < count; ++i) {
        const char* name = ucsdet_getName(matches[i], &status);
        if (U_FAILURE(status) || name == nullptr) return std::nullopt;
        if (std::strcmp(name, "UTF-8") == 0) continue;
        return encoding_of_charset(name);
    }
    return std::nullopt;
}

// Longest run of bytes in 0xA1-0xDF, Shift_JIS's half-width katakana.
std::size_t longest_katakana_run(std::string_view bytes) {
    std::size_t best = 0, run = 0;
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        run = (b >= 0xA1 && b <= 0xDF) ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}

}  // namespace

LossyText decode_text_checked(TextEncoding encoding, std::string_view bytes) {
    LossyText result;
    switch (encoding) {
        case TextEncoding::Gbk:
        case TextEncoding::Big5:
        case TextEncoding::ShiftJis:
        case TextEncoding::EucKr:
            result = decode_legacy(encoding, bytes);
            break;
        case TextEncoding::Cp437:
            result.text = decode_cp437(bytes);
            break;
        case TextEncoding::Utf8:
            result = decode_utf8_lossy(bytes);
            break;
        case TextEncoding::Auto:
        default:
            return decode_text_checked(detect_encoding(bytes, TextEncoding::Gbk).encoding, bytes);
    }
    // Names padded with zero bytes lose the padding; a zero inside the text stays.
    while (!result.text.empty() && result.text.back() == '\0') result.text.pop_back();
    return result;
}

TextEncoding guess_name_encoding(std::string_view names, TextEncoding fallback) {
    if (is_ascii(names)) return TextEncoding::Auto;
    // Info-ZIP on Linux stores UTF-8 names without the UTF-8 flag, and such bytes often decode
    // cleanly as GBK too. Names that are UTF-8 as a whole are left to the per-name decision.
    if (is_valid_utf8(names)) return TextEncoding::Auto;
    const TextEncoding candidate = detector_guess(names).value_or(fallback);
    if (candidate == TextEncoding::Utf8 || candidate == TextEncoding::Cp437 ||
        candidate == TextEncoding::Auto)
        return candidate;
    std::size_t start = 0;
    while (start <= names.size()) {
        std::size_t end = names.find('\n', start);
        if (end == std::string_view::npos) end = names.size();
        const std::string_view line = names.substr(start, end - start);
        if (!line.empty() && decode_legacy(candidate, line).had_errors) return TextEncoding::Auto;
        start = end + 1;
    }
    return candidate;
}

EncodingGuess detect_encoding(std::string_view bytes, TextEncoding fallback) {
    if (bytes.empty() || is_ascii(bytes) || is_valid_utf8(bytes)) return {TextEncoding::Utf8, false};
    if (longest_katakana_run(bytes) >= 3 && !decode_legacy(TextEncoding::ShiftJis, bytes).had_errors)
        return {TextEncoding::ShiftJis, false};
    if (auto guess = detector_guess(bytes)) {
        const LossyText decoded = decode_legacy(*guess, bytes);
        if (!decoded.had_errors && decoded.text.find("\xEF\xBF\xBD") == std::string::npos)
            return {*guess, false};
    }
    return {fallback, true};
}

}  // namespace qv
