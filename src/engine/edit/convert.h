// Conversion: every entry of an archive is extracted into a private temporary folder and the
// extracted files and folders become the inputs of a new archive of the chosen format. The
// source is only read, and an existing target is never written over.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "engine/archive/archive.h"
#include "engine/archive/create.h"
#include "base/error.h"
#include "engine/core/name_safety.h"
#include "base/types.h"

namespace qv::edit {


// The source is extracted within `limits` (a conversion of the user's own archive passes none),
// after a check that the temporary folder has room for every entry.
Status convert_archive(const std::filesystem::path& source, const std::filesystem::path& target,
                       const CreateOptions& options, const std::optional<std::string>& password,
                       const ExtractLimits& limits, Progress& progress, const CancelFlag& cancel);

// Extracts every entry under `folder` (with `limits`) and creates the target from them; refused
// up front when the file system of `folder` has less room than the entries, and when a folder and
// a file of one name (or a name below a file) could not both be extracted.
Status convert_into(OpenArchive& archive, const std::vector<Entry>& entries, const std::filesystem::path& folder,
                    const std::filesystem::path& target, const CreateOptions& options, const ExtractLimits& limits,
                    Progress& progress, const CancelFlag& cancel);

// Walks the entries in order; an entry inside a listed folder is left to that folder's input, and
// a name given once is not given again: the extraction left one file or folder there.
struct ConvertCursor {
    std::span<const Entry> entries;
    std::set<std::string> dir_names;
    std::filesystem::path folder;
    std::size_t position = 0;
    std::set<std::string> given;
};

ConvertCursor convert_cursor(std::span<const Entry> entries, std::filesystem::path folder);
Result<std::optional<InputSpec>> next_convert_input(ConvertCursor& cursor);

}  // namespace qv::edit
