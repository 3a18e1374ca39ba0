/*
 * Maps formats and methods to their texts with the enum value as array index, so each table must
 * keep its enum's order.
 */
#include "base/types.h"

#include <fmt/format.h>

namespace qv {

namespace {
constexpr std::array<std::string_view, ARCHIVE_FORMAT_COUNT> FORMAT_EXTENSIONS = {
    ".zip", ".7z", ".tar", ".tar.gz", ".tar.bz2", ".tar.xz", ".tar.zst",
    ".gz", ".bz2", ".xz", ".zst", ".cab", ".rar", ".iso", ".wim",
};
// Covers kinds 0 to 10. Other is 11 and has no row, so method_name() must handle it before the
// lookup.
constexpr std::array<std::string_view, 11> METHOD_NAMES = {
    "Store", "Deflate", "Deflate64", "BZip2", "LZMA", "LZMA2", "Zstd", "PPMd", "libarchive", "AES-256", "ZipCrypto",
};
}  // namespace

std::string_view format_extension(ArchiveFormat format) {
    return FORMAT_EXTENSIONS.at(static_cast<std::size_t>(format));
}

std::string method_name(Method method) {
    if (method.kind == MethodKind::Other) return fmt::format("Method({})", method.code);
    return std::string(METHOD_NAMES.at(static_cast<std::size_t>(method.kind)));
}

}  // namespace qv
