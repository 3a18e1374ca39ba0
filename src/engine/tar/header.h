// The tar header walk: turns a whole tar image held in memory into its member list. Knows
// ustar (with its name prefix), GNU long names and link names ('L', 'K'), PAX records (path,
// linkpath, size, mtime), link members, modes, and sparse members in the GNU and PAX forms.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/types.h"
#include "engine/tar/archive.h"

namespace qv::tar {

inline constexpr std::size_t BLOCK = 512;

// Every header's checksum is verified: a mismatch on the first header is UnknownFormat (the data
// is not a tar), on a later one Corrupt "tar 头部校验和错误（偏移 {}）".
Result<std::vector<TarEntry>> parse_tar(std::span<const std::uint8_t> tape, const CancelFlag& cancel);

// A 12-byte numeric header field: octal text, or GNU's base-256 form (top bit of the first byte
// set). Negative base-256 values are refused here.
Result<std::uint64_t> parse_octal(std::span<const std::uint8_t> field);

// The modification time of a header's mtime field: none for 0, else the FileTime of those Unix
// seconds (base-256 values before 1970 included; a time before 1601 or past the FileTime range
// gives none).
Result<std::optional<FileTime>> parse_mtime(std::span<const std::uint8_t> field);

// Whether a header block's checksum field holds the sum of its bytes (the field counted as
// blanks), taken unsigned or, as old writers did, signed.
bool header_checksum_matches(std::span<const std::uint8_t> block);

// A decimal u64 with an optional leading '+'.
std::optional<std::uint64_t> parse_decimal(std::string_view text);

}  // namespace qv::tar
