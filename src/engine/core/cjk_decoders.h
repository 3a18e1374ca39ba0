// The GBK, Big5, Shift_JIS and EUC-KR decoders as web browsers run them: the byte framing and
// error handling of the WHATWG Encoding Standard over the code tables of ICU's gb18030,
// Big5-HKSCS, windows-31j and windows-949 converters. A malformed sequence becomes one U+FFFD and
// an ASCII byte in it is kept, so a damaged name keeps its '/' and '.'.
#pragma once

#include <cstddef>
#include <string_view>

#include "engine/core/encoding.h"

namespace qv {

// `encoding` is Gbk, Big5, ShiftJis or EucKr; no byte-order mark is looked for here.
LossyText decode_cjk(TextEncoding encoding, std::string_view bytes);

// The decoders' table of two-byte sequences, by pointer: the character of each (0 for none), as
// the encoders invert it. Pointers run from 0 to CJK_POINTER_COUNT - 1.
inline constexpr std::size_t CJK_POINTER_COUNT = 126 * 190;
char32_t cjk_pointer_code_point(TextEncoding encoding, std::size_t pointer);

}  // namespace qv
