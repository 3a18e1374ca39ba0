// Replacing the installed program and its `tools` folder so that a kill or a power cut at any
// moment leaves a complete, runnable installation: old program with old tools, or new with new.
//
// The sequence: the executable's backup is a hard link (a copy where links are refused); the new
// executable and tools are copied to hidden names beside them first; the tools are swapped in one
// step and the displaced tree becomes "tools.bak"; one rename then puts the new executable over
// the target. The staged tree carries a mark file until the executable is in place, so start-up
// can tell a half-done replace from a finished one and settle it either way.
//
// The hidden copies are named in the install's record (".quarvel-update.record", the user's own,
// mode 0600) before each is made, and with its identity once it is: a hidden name is removed
// only as the record names it, never because of its name alone.
//
// The helper and the tidying at start-up exclude each other through a lock file in the program
// folder: a start while an install is under way leaves it to the helper.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "app/update/file_ops.h"
#include "platform/unique_fd.h"

namespace qv::update {

inline constexpr std::string_view STAGED_MARK = ".quarvel-staged";

struct InstallPaths {
    std::filesystem::path target;        // the installed executable
    std::filesystem::path backup;        // "{name}.bak"
    std::filesystem::path tools;         // the installed tools folder
    std::filesystem::path tools_backup;  // "tools.bak"
    std::filesystem::path staged_exe;    // ".{name}.new", the new executable before its rename
    std::filesystem::path staged_tools;  // ".tools.new", the new tools before the swap
    std::filesystem::path lock;          // ".quarvel-update.lock", held by whoever changes the above
    std::filesystem::path record;        // ".quarvel-update.record", the hidden copies this user's install made
};

// Which tree a name holds: a rename keeps it, a copy does not.
struct TreeId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const TreeId&) const = default;
};
std::optional<TreeId> tree_id(const std::filesystem::path& path);

// The install lock, waited for at most `wait` (the helper, for its whole run); EWOULDBLOCK when
// another process still holds it then.
Result<platform::Fd> hold_install_lock(const InstallPaths& paths, std::chrono::milliseconds wait,
                                       std::chrono::milliseconds step);
// The install lock when it is free now; EWOULDBLOCK while an install holds it (start-up).
Result<platform::Fd> try_install_lock(const InstallPaths& paths);

// The names beside `target`; its file name defaults to "quarvel" when it is not text.
InstallPaths install_paths(const std::filesystem::path& target);

// Removes what an earlier attempt left: both backups, and the hidden copies its record names.
void clear_leftovers(const InstallPaths& paths);
// Removes the hidden copies the record names (each while it still is the copy the record says,
// or by its name where the install was cut short before it knew the copy), then the record. A
// record that is not the user's own, mode 0600, is not obeyed.
void remove_recorded_copies(const InstallPaths& paths);

// The executable's backup, as a link to the target or else a complete copy.
TextResult<void> backup_executable(const InstallPaths& paths, RetryWindow retry);
// The new executable (0755, synced) and the new tools, under their hidden names, each named in
// the record first. A hidden name another left there is never written into: the staging fails.
TextResult<void> stage_new_files(const InstallPaths& paths, const std::filesystem::path& source,
                                 const std::filesystem::path& tools);
// Swaps the staged tools with the installed ones (or moves them in when none are installed); the
// displaced tree becomes "tools.bak".
TextResult<void> swap_tools(const InstallPaths& paths, RetryWindow retry);
// The staged executable over the target, in one rename; then the staged mark goes.
TextResult<void> put_new_executable(const InstallPaths& paths, RetryWindow retry);

// Puts the old executable and tools back, each in one step, and removes the new ones and the
// hidden copies. `new_tools`: the tree the caller staged, so installed tools that are that tree
// count as new even without their mark; any other tree there is never removed. Never fails
// towards the caller; what cannot be restored is left as it is.
void rollback_update(const InstallPaths& paths, std::optional<TreeId> new_tools = std::nullopt);

// At start-up, under the install lock: a replace cut short is rolled back when the old executable
// is still in place, or finished when the new one is; the hidden copies the record names are
// removed either way.
void settle_interrupted_replace(const std::filesystem::path& executable);

}  // namespace qv::update
