// Deciding which format a file holds: magic numbers first, then the ISO descriptor and a ZIP end
// record behind an executable, and only then the file name's extension. Nothing is decompressed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "base/error.h"
#include "base/types.h"
#include "platform/file.h"

namespace qv {

inline constexpr std::size_t DETECT_HEAD_BYTES = 512;
inline constexpr std::uint64_t ISO_MARKER_OFFSET = 32769;
inline constexpr std::uint64_t ZIP_TAIL_WINDOW = 66000;

// Opens the file once (no retry) and decides; an open failure is Io.
Result<ArchiveFormat> detect_file(const std::filesystem::path& path);
// The same, with the file opened through the locked-file retry.
Result<ArchiveFormat> detect_format_retry(const std::filesystem::path& path);
// Decides from the file's current position (the callers leave it at the start). `path` serves the
// tests that open the file again and the extension.
Result<ArchiveFormat> detect_format(const std::filesystem::path& path, platform::File& file);

// Whether the last 66,000 bytes hold a ZIP end-of-central-directory signature. Never fails.
bool has_zip_eocd_tail(const std::filesystem::path& path);
// A bzip2 stream header followed by the first compressed block's magic.
bool is_bzip2_header(std::span<const std::uint8_t> bytes);

}  // namespace qv
