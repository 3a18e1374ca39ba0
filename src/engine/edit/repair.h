// Repairing a damaged file: decide what it is, refuse what opens or decodes normally and the kinds
// that cannot be salvaged, and hand the rest to the ZIP, tar or single-stream salvage.
#pragma once

#include <filesystem>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/types.h"
#include "engine/edit/repair_report.h"

namespace qv::edit {

// The kind a file's first bytes suggest when detection fails.
Result<ArchiveFormat> sniff_repair_format(std::span<const std::uint8_t> head, const std::filesystem::path& path);

// Without `out` the salvager chooses a free name beside the file.
Result<RepairReport> repair_archive(const std::filesystem::path& path, const std::optional<std::filesystem::path>& out,
                                    Progress& progress, const CancelFlag& cancel);

}  // namespace qv::edit
