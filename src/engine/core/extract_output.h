// Where extracted entries land on disk: folders made without passing a symbolic link, file
// outputs that replace an existing file only once the entry has proved good, Unix permission
// bits, and the links an extraction makes after every other entry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/core/error.h"
#include "engine/core/file_helpers.h"
#include "engine/core/name_safety.h"
#include "engine/core/types.h"

namespace qv {

// Creates `folder` (a path below `dest` made by safe_join) and its missing parents; a symbolic
// link on the way is refused with Security, so nothing is ever written through one.
Status make_folders_below(const std::filesystem::path& dest, const std::filesystem::path& folder);

// The folders below the destination that one extraction run has made or checked so far. A run
// makes its links only after every other entry, so a folder it checked stays a plain folder until
// then and is not walked again; a folder the run has not seen is always checked.
class KnownFolders {
public:
    bool contains(const std::filesystem::path& folder) const { return folders_.contains(folder.native()); }
    // Records `folder` and its parents up to `dest`.
    void add(const std::filesystem::path& dest, const std::filesystem::path& folder);

private:
    std::unordered_set<std::string> folders_;
};

// make_folders_below, passing over the folders `known` holds and recording the ones it checks.
Status make_folders_below(const std::filesystem::path& dest, const std::filesystem::path& folder,
                          KnownFolders& known);

// The file an entry's data goes to. A free name is written in place; an existing file is only
// replaced once the entry has checked out: the data goes to a hidden file beside it, which
// `commit` moves over the target. Dropped without a commit, the hidden file is removed.
class FileOutput {
public:
    FileOutput(std::filesystem::path target, TempGuard temp) : target_(std::move(target)), temp_(std::move(temp)) {}
    const std::filesystem::path& write_path() const { return temp_.path().empty() ? target_ : temp_.path(); }
    const std::filesystem::path& target() const { return target_; }
    bool replaces() const { return !temp_.path().empty(); }
    Status commit();

private:
    std::filesystem::path target_;
    TempGuard temp_;
};

// Makes the target's parent folders below `dest`, then applies the overwrite policy: the output,
// or nothing when the entry is skipped. A read-only file in the way is not replaced (EACCES).
Result<std::optional<FileOutput>> prepare_file_output(const std::filesystem::path& dest,
                                                      const std::filesystem::path& target, OverwritePolicy policy);
Result<std::optional<FileOutput>> prepare_file_output(const std::filesystem::path& dest,
                                                      const std::filesystem::path& target, OverwritePolicy policy,
                                                      KnownFolders& known);

// The permission bits an extracted item gets from the entry: its stored Unix mode without the
// set-id and sticky bits, under the process's umask. Nothing for an entry without Unix bits or
// whose stored kind differs from the item's.
std::optional<unsigned> stored_permissions(const Entry& entry, bool folder);

// Gives an extracted file the entry's last-write time (never before 1970) and then its read-only
// mark. Never fails: what cannot be set is left as it is.
void apply_entry_metadata(const std::filesystem::path& path, const Entry& entry);

// The same outcome for a file the extraction creates itself: the mode to create it with (the
// umask applies as for any new file) and, once its data is written, the time set through the
// open descriptor. No call by path after the file is closed.
unsigned new_file_mode(const Entry& entry);
void apply_entry_time(platform::File& file, const Entry& entry);

// Entries made as links at the end of a run instead of being handed to a back end.
inline bool is_link_entry(const Entry& entry) { return !entry.is_dir && (entry.is_link || entry.is_hardlink); }

// One link to make: where (below the destination), and what it points to. For a hard link the
// target is the member's name in the archive.
struct LinkRequest {
    std::string name;  // the entry's name, for messages
    std::filesystem::path at;
    std::string target;
    bool hard = false;
    std::optional<FileTime> mtime;
};

// Whether a symbolic link at `at` holding `target` stays inside `dest`, resolved against the
// link's folder and through the links already below `dest`.
bool link_stays_inside(const std::filesystem::path& dest, const std::filesystem::path& at, std::string_view target);

// Makes the links in order (hard links first, then symbolic links, as given) under the policy,
// then checks every link made once more against the final tree: a link whose target leaves the
// destination is removed and refused with Security "符号链接条目默认不解出: {}".
Status make_links(const std::filesystem::path& dest, const std::vector<LinkRequest>& links, OverwritePolicy policy);

}  // namespace qv
