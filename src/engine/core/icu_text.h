// ICU's converters to Unicode, with malformed input made visible: each malformed or unmapped
// sequence becomes U+FFFD and is reported, where ICU's default action would substitute quietly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// The converters the program uses, by their full ICU names (the short aliases "Big5" and
// "EUC-KR" resolve to narrower tables than the ones Windows and browsers use).
enum class IcuCodec : std::uint8_t { Gb18030, Big5Hkscs, Windows31j, Windows949, Utf16Le, Utf16Be };

struct IcuDecoded {
    std::u16string units;
    bool had_errors = false;
};

// Decodes all of `bytes` as one complete input. Safe on any thread: each thread keeps its own
// converters.
IcuDecoded icu_decode(IcuCodec codec, std::string_view bytes);

// A character that shows nothing of itself: ICU's categories Cc, Cf, Co, Cn, Zl and Zp.
bool is_unprintable(char32_t code_point);

// UTF-16 to UTF-8, a lone surrogate becoming U+FFFD.
void append_utf16(std::string& out, std::u16string_view units);

}  // namespace qv
