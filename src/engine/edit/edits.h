// The single edits of an opened archive, each a check of its request and then one rewrite:
// delete entries, add files and folders, set the ZIP comment, rename one entry or many, and
// replace one entry's content. Each opens the archive once, checks that it is the file the
// caller listed, and works on that file to the end (engine/edit/rewrite.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/archive/create.h"
#include "base/error.h"
#include "engine/core/name_safety.h"
#include "base/types.h"
#include "engine/edit/edit_plan.h"

namespace qv::edit {

inline constexpr std::size_t MAX_COMMENT_BYTES = 65535;

// The keep tests of delete and add as steps over the listing.
struct EntryCursor {
    const std::vector<Entry>* entries = nullptr;
    std::uint64_t position = 0;
};
std::optional<std::uint64_t> next_not_deleted(EntryCursor& cursor, const DeleteSet& deleted);

Status delete_entries(const EditTarget& archive, const std::vector<std::uint64_t>& indices,
                      const std::optional<std::string>& password, const ExtractLimits& limits, Progress& progress,
                      const CancelFlag& cancel);
Status add_paths(const EditTarget& archive, std::vector<InputSpec> items,
                 const std::optional<std::string>& password, const ExtractLimits& limits,
                 Progress& progress, const CancelFlag& cancel);
// Absent comment: the new archive has none.
Status set_comment(const EditTarget& archive, const std::optional<std::string>& comment,
                   const std::optional<std::string>& password, const ExtractLimits& limits,
                   Progress& progress, const CancelFlag& cancel);
// `name` is the entry's new last segment; its folder stays.
Status rename_entry(const EditTarget& archive, std::uint64_t index, std::string_view name,
                    const std::optional<std::string>& password, const ExtractLimits& limits,
                    Progress& progress, const CancelFlag& cancel);
// Each request gives an entry a new full path.
Status rename_batch(const EditTarget& archive,
                    const std::vector<std::pair<std::uint64_t, std::string>>& requests,
                    const std::optional<std::string>& password, const ExtractLimits& limits,
                    Progress& progress, const CancelFlag& cancel);
Status save_entry(const EditTarget& archive, std::uint64_t index, std::span<const std::uint8_t> content,
                  const std::optional<std::string>& password, const ExtractLimits& limits,
                  Progress& progress, const CancelFlag& cancel);

// The name up to and including the byte at `slash`: an entry's parent folder with its separator.
std::string_view name_parent_prefix(std::string_view name, std::size_t slash);

}  // namespace qv::edit
