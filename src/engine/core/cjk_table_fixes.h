// Where the browsers' code tables differ from ICU's: characters that ICU's tables leave out or
// still place in the private-use area.
#pragma once

#include <cstdint>
#include <span>

#include "engine/core/encoding.h"

namespace qv {

struct CjkTableFix {
    std::uint16_t pointer;  // (lead, second byte) as the decoder numbers them
    char32_t code_point;
    char32_t combining = 0;
};

std::span<const CjkTableFix> cjk_table_fixes(TextEncoding encoding);

}  // namespace qv
