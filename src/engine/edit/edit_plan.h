// The archive editor's save: a list of edits (delete, rename or move, new empty folder, file or
// folder from disk) and a comment change, resolved against the archive's listing into one plan
// before anything is written, then carried out by one rewrite.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/archive/create.h"
#include "base/error.h"
#include "engine/core/file_helpers.h"
#include "engine/core/work_files.h"
#include "base/types.h"
#include "engine/edit/rewrite.h"

namespace qv::edit {

struct EditOp {
    struct Delete {
        std::vector<std::uint64_t> indices;
    };
    struct Rename {
        std::uint64_t index = 0;
        std::string path;  // the entry's new full path
    };
    struct AddDir {
        std::string path;
    };
    struct AddFile {
        std::filesystem::path src;
        std::string target;
    };
    std::variant<Delete, Rename, AddDir, AddFile> value;
};

// What a delete by index removes: each selected entry, and for a selected folder every record of
// it and everything under it. A file of a selected folder's name, and another file stored under a
// selected file's name, are entries of their own and stay; so does an entry the same edit moves
// out (`moved`: index -> new name), with what a moved folder carries, unless it is selected itself,
// lies in a folder deleted inside the moved one, or its new name lies in a deleted folder too.
// Names are compared as entry keys.
struct DeleteSet {
    std::vector<std::string> paths;  // the selected names: sorted, unique, none under another
    std::vector<bool> removed;       // by listed index
    bool empty() const { return paths.empty(); }
    bool removes(std::uint64_t index) const { return index < removed.size() && removed[index]; }
};

struct EditPlan {
    DeleteSet delete_set;
    Renames renames;
    std::vector<std::string> add_targets;         // every AddFile, and every AddDir that makes a folder
    std::vector<std::string> folder_add_targets;  // AddFile of a folder: replaces the whole name
    std::vector<std::string> file_add_targets;    // AddFile of a file: replaces only a file of its name
    std::vector<InputSpec> adds;
    CommentChange comment;
};

Status apply_ops(const EditTarget& archive, const std::vector<EditOp>& ops,
                 const std::optional<std::string>& password, const ExtractLimits& limits, Progress& progress,
                 const CancelFlag& cancel, CommentChange comment);

// Steps 4 to 7 of apply_ops: the plan of `ops` over the listing. New empty folders are made
// under `folders`, which is created on the first one and owned by the caller.
Result<EditPlan> plan_edit(const std::vector<Entry>& entries, const std::vector<EditOp>& ops,
                           std::optional<WorkFolder>& folders);

Result<DeleteSet> resolve_delete_set(const std::vector<Entry>& entries, const std::vector<std::uint64_t>& indices,
                                     const std::map<std::uint64_t, std::string>& moved = {});
Status check_rename_conflicts(const std::vector<Entry>& entries, const Renames& renames, const DeleteSet& deleted);
// Only the second half of the check: a new name that is, or is above, an untouched survivor.
Status check_existing_conflicts(const std::vector<Entry>& entries, const Renames& renames, const DeleteSet& deleted);
bool keeps_entry(const EditPlan& plan, std::uint64_t index, const Entry& entry);
// The names of the edited archive by the one rule of engine/core/entry_names.h (kept_name,
// added_name): two files, a file and a folder of one name, or a name below a file, refused as a
// name already taken when the edit makes either name; an archive that already holds such a pair
// stays editable, and a file added in the place of a file of its name takes that file's place in
// it. A folder added where a file of its name stays is refused too, rather than taking that file's
// place.
Status check_final_names(const std::vector<Entry>& entries, const EditPlan& plan);

}  // namespace qv::edit
