// Extraction to disk: one entry or every entry of an opened archive under a destination folder,
// with the name checks, the overwrite policy and the limits before the first byte is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "engine/archive/archive.h"
#include "base/error.h"
#include "engine/core/extract_output.h"
#include "engine/core/name_safety.h"
#include "base/types.h"

namespace qv {

// `total` is the caller's running total of declared sizes; pass the same one to every call of a
// selection so that the total-size limit covers the whole selection. `on_written` hears where
// each file entry went. A relative `dest` is taken from the current folder (absolute_destination).
Status extract_entry(OpenArchive& archive, std::uint64_t index, const std::filesystem::path& dest,
                     const ExtractOptions& options, OverwritePolicy policy, std::uint64_t& total,
                     Progress& progress, const CancelFlag& cancel, const OnFileWritten& on_written = {});

// Extracts a selection of entries with one running total. 7z decodes each solid block once for
// all the selected entries in it; the other formats go entry by entry.
Status extract_entries(OpenArchive& archive, std::span<const std::uint64_t> indices,
                       const std::filesystem::path& dest, const ExtractOptions& options, OverwritePolicy policy,
                       std::uint64_t& total, Progress& progress, const CancelFlag& cancel,
                       const OnFileWritten& on_written = {});
Status extract_all(OpenArchive& archive, const std::filesystem::path& dest, const ExtractOptions& options,
                   OverwritePolicy policy, Progress& progress, const CancelFlag& cancel,
                   const OnFileWritten& on_written = {});

// A folder entry that names the archive's root ("." or "./", as `tar -C dir -cf t.tar .` writes):
// extraction makes nothing for it, and a rewritten archive leaves it out.
bool names_archive_root(const Entry& entry);

}  // namespace qv
