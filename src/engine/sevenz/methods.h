// The one table of 7z coder method ids: display names, the entry method they show as, and which
// decoder a step runs for them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/types.h"

namespace qv::sevenz {

enum class CoderKind : std::uint8_t {
    Copy, Lzma2, Lzma, Ppmd, Bzip2, Zstd, Deflate, Deflate64, Aes, BcjX86, Branch, Delta, Bcj2,
};

// Branch converters of the LZMA SDK, by the architecture they undo.
enum class BranchArch : std::uint8_t { None, Ppc, Ia64, Arm, Armt, Sparc, Arm64, RiscV };

struct MethodInfo {
    std::vector<std::uint8_t> id;
    std::string_view name;
    CoderKind kind;
    BranchArch arch = BranchArch::None;
    // Delta: the published form takes the property byte plus one as its distance.
    bool published_delta = false;
    // How an entry of a folder with this coder lists its method; none for filters and AES.
    std::optional<Method> entry_method = std::nullopt;
};

inline const std::vector<std::uint8_t> METHOD_COPY{0x00};
inline const std::vector<std::uint8_t> METHOD_LZMA2{0x21};
inline const std::vector<std::uint8_t> METHOD_LZMA{0x03, 0x01, 0x01};
inline const std::vector<std::uint8_t> METHOD_PPMD{0x03, 0x04, 0x01};
inline const std::vector<std::uint8_t> METHOD_BZIP2{0x04, 0x02, 0x02};
inline const std::vector<std::uint8_t> METHOD_ZSTD{0x04, 0xF7, 0x11, 0x01};
inline const std::vector<std::uint8_t> METHOD_AES{0x06, 0xF1, 0x07, 0x01};
inline const std::vector<std::uint8_t> METHOD_BCJ2{0x03, 0x03, 0x01, 0x1B};

std::span<const MethodInfo> method_table();
const MethodInfo* find_method(std::span<const std::uint8_t> id);
std::string coder_method_name(std::span<const std::uint8_t> id);

}  // namespace qv::sevenz
