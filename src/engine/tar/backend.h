// What the engine core calls in the tar back end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "engine/core/error.h"
#include "engine/core/types.h"
#include "engine/tar/archive.h"

namespace qv::tar {

Result<TarArchive> open_tar_family(const std::filesystem::path& path, ArchiveFormat format, const CancelFlag& cancel);
// The decompressed tar image, loaded on first use and kept with the archive.
Result<std::span<const std::uint8_t>> load_tape(TarArchive& archive);
Status tar_extract_entry(std::span<const std::uint8_t> image, const TarEntry& entry,
                         const std::filesystem::path& output, Progress& progress, const CancelFlag& cancel);

}  // namespace qv::tar
