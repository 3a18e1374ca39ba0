// The tar header walk: turns a whole tar image held in memory into its member list. Knows
// ustar (with its name prefix), GNU long names ('L') and PAX 'path' and 'size' records.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/core/error.h"
#include "engine/core/types.h"
#include "engine/tar/archive.h"

namespace qv::tar {

inline constexpr std::size_t BLOCK = 512;

Result<std::vector<TarEntry>> parse_tar(std::span<const std::uint8_t> tape, const CancelFlag& cancel);

// A 12-byte numeric header field: octal text, or GNU's base-256 form (top bit of the first byte
// set). Negative base-256 values are refused here.
Result<std::uint64_t> parse_octal(std::span<const std::uint8_t> field);

// The modification time of a header's mtime field: none for 0, else the FileTime of those Unix
// seconds (base-256 values before 1970 included; a time before 1601 or past the FileTime range
// gives none).
Result<std::optional<FileTime>> parse_mtime(std::span<const std::uint8_t> field);

// The text with Unicode white space removed from both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace qv::tar
