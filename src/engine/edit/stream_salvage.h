// Salvaging a damaged single compressed stream (gz, bz2, xz, zst): the decodable prefix of its
// content is written beside it. A stream that decodes to its end is refused as healthy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/error.h"
#include "base/types.h"
#include "engine/edit/repair_report.h"

namespace qv::edit {

// "photos.tar.gz" -> "photos.tar"; a name without a '.' after its first character gets
// ".recovered"; the first free variant when the name is taken.
std::filesystem::path stream_repair_output(const std::filesystem::path& input);

// `format` is Gz, Bz2, Xz or Zst; decoding stops after `output_limit` bytes.
Result<RepairReport> salvage_stream(const std::filesystem::path& path, ArchiveFormat format,
                                    const std::optional<std::filesystem::path>& out, Progress& progress,
                                    const CancelFlag& cancel, std::uint64_t output_limit = SALVAGE_ENTRY_LIMIT);

}  // namespace qv::edit
