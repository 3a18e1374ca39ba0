#include "engine/core/encoding.h"

#include <unicode/ucsdet.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>

#include "engine/core/cjk_decoders.h"
#include "engine/core/cp437.h"
#include "engine/core/icu_text.h"

namespace qv {
namespace {

LossyText decode_utf16(IcuCodec codec, std::string_view bytes) {
    const IcuDecoded decoded = icu_decode(codec, bytes);
    LossyText result;
    append_utf16(result.text, decoded.units);
    result.had_errors = decoded.had_errors;
    return result;
}

bool starts_with(std::string_view bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() && bytes.substr(0, prefix.size()) == prefix;
}

// A legacy code page's decoder: a byte-order mark selects UTF-8 or UTF-16 instead.
LossyText decode_legacy(TextEncoding encoding, std::string_view bytes) {
    if (starts_with(bytes, "\xEF\xBB\xBF")) return decode_utf8_lossy(bytes.substr(3));
    if (starts_with(bytes, "\xFF\xFE")) return decode_utf16(IcuCodec::Utf16Le, bytes.substr(2));
    if (starts_with(bytes, "\xFE\xFF")) return decode_utf16(IcuCodec::Utf16Be, bytes.substr(2));
    return decode_cjk(encoding, bytes);
}

}  // namespace

std::string decode_utf16_text(std::string_view bytes, bool little_endian) {
    return decode_utf16(little_endian ? IcuCodec::Utf16Le : IcuCodec::Utf16Be, bytes).text;
}

namespace {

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
    // Opening a detector sets up all its recognizers; each thread keeps one (setText starts over).
    thread_local std::unique_ptr<UCharsetDetector, DetectorCloser> detector;
    if (!detector) {
        detector.reset(ucsdet_open(&status));
        if (U_FAILURE(status)) {
            detector.reset();
            return std::nullopt;
        }
    }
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
