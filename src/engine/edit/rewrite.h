// Every in-place edit rewrites the whole archive: the surviving entries are extracted into a
// private staging folder, a new archive of the same format is made from them and from the new
// items beside the archive under a temporary name, and one replacing move puts it in place. Until
// that move the archive file is not touched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <concepts>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/archive/create.h"
#include "engine/archive/identity.h"
#include "engine/core/entry_names.h"
#include "engine/core/work_files.h"
#include "base/error.h"
#include "engine/core/name_safety.h"
#include "base/types.h"

namespace qv::edit {

// What the new archive's comment is: Keep (the ZIP comment stays; other formats get none),
// Clear, or Set(text).
struct CommentChange {
    enum class Kind : std::uint8_t { Keep, Clear, Set };
    Kind kind = Kind::Keep;
    std::string text;  // Set only

    static CommentChange keep() { return {}; }
    static CommentChange clear() { return {Kind::Clear, {}}; }
    static CommentChange set(std::string text) { return {Kind::Set, std::move(text)}; }
};

// Whether the listed entry survives the edit.
using KeepTest = std::function<bool(std::uint64_t index, const Entry& entry)>;
// (entry index, final name); the first pair of an index counts.
using Renames = std::vector<std::pair<std::uint64_t, std::string>>;

// New content for one file entry; the bytes stay the caller's.
struct Replacement {
    std::uint64_t index = 0;
    std::span<const std::uint8_t> content;
};

// Options of every rewrite: level 6, threads 0, not solid, never split; a 7z header is encrypted
// again when it was (names the user kept secret stay so).
CreateOptions rewrite_options(ArchiveFormat format, std::optional<std::string> password,
                              std::optional<std::string> comment, bool encrypt_header);

// The archive an edit changes, and the identity of the file its caller's entry positions were
// taken from (none: whatever file the path names when the edit opens it).
struct EditTarget {
    std::filesystem::path path;
    std::optional<ArchiveIdentity> listed;

    EditTarget(std::filesystem::path archive, std::optional<ArchiveIdentity> identity)
        : path(std::move(archive)), listed(std::move(identity)) {}
    // Any path: the file it names when the edit opens it.
    template <class Path>
        requires std::constructible_from<std::filesystem::path, const Path&>
    EditTarget(const Path& archive) : path(archive) {}
};

// The archive an edit works on, opened once: its listing, every entry it stages and the file the
// new archive replaces are this file, the one the caller listed.
struct EditSource {
    std::filesystem::path path;  // the real file: through a symbolic link, the file it names
    OpenArchive archive;
    ArchiveIdentity identity;
};

// "{archive}: 压缩包已被其他程序修改，请重新打开后再保存": the archive is no longer the file that was
// listed. Said of the file, not as a wrong argument: the user did nothing wrong.
ArchiveError archive_changed(const std::filesystem::path& archive);
// "{archive}: 正被其他程序占用，请稍后再保存": another program holds a lock on the archive, unchanged.
ArchiveError archive_in_use(const std::filesystem::path& archive);
// "{archive}: 压缩包是只读的，不能保存修改": a save never replaces a read-only archive (one marked
// so, or that this user may not write), as zip and 7-Zip refuse to, and as a system that marks
// files read-only refuses the replacing move.
ArchiveError archive_read_only(const std::filesystem::path& archive);

// Opens the target once; refuses (archive_changed) when it is not the file that was listed.
Result<EditSource> open_edit_source(const EditTarget& target, const std::optional<std::string>& password,
                                    const CancelFlag& cancel);

// Puts `output` in the place of the source's file. The exclusive lock that every Quarvel process
// takes on the archive itself (on a descriptor of it, so nothing new appears beside the user's
// files) is held from the last check that the path still names the listed file, unchanged, until
// the new file has its name: of two edits of one archive, one lands and the other is refused
// (archive_changed), and nothing is written over a change another program made. A lock another
// program holds is waited for as long as the locked-file retry waits, and then the archive is in
// use (archive_in_use). The new file takes the permission bits the archive has under the lock;
// an archive read-only by then is not replaced (archive_read_only).
Status commit_over_source(WorkFile& output, const EditSource& source, const CancelFlag& cancel);

// The kept entries are staged within `limits`; the edits of the user's own archive pass none.
// A staging folder on a file system with less room than the entries to stage is refused before
// anything is extracted.
Status rewrite_archive(EditSource& source, const std::optional<std::string>& password, const ExtractLimits& limits,
                       const KeepTest& keep, const Renames& renames, std::vector<InputSpec> adds,
                       CommentChange comment, std::optional<Replacement> replacement, Progress& progress,
                       const CancelFlag& cancel);

// The rewrite that keeps every entry, with renames, adds, a comment change and a replacement.
Status rewrite_with_renames(EditSource& source, const std::optional<std::string>& password,
                            const ExtractLimits& limits, Progress& progress, const CancelFlag& cancel,
                            std::optional<Replacement> replacement, std::vector<InputSpec> adds, const Renames& renames,
                            CommentChange comment);

// What a folder entry stores that its staged copy does not keep: the walk gives a folder staged
// afresh the time of the rewrite, and the extraction gives it its owner's read, write and search
// bits (engine/core/extract_output.h).
struct StoredFolder {
    std::optional<FileTime> mtime;
    std::optional<unsigned> permissions;  // as extracted (stored_permissions), before the owner's bits
};
StoredFolder stored_folder(const Entry& entry);
// Each item that is a folder named in `stored` (trimmed name -> its entry's) takes those back.
void restore_folder_metadata(std::vector<InputItem>& items, const std::map<std::string, StoredFolder>& stored);

// How the rule of engine/core/entry_names.h sees the names of an edited archive: a kept entry
// under its final name (`renamed`, else its listed name), made by the edit when renamed or when
// the new archive stores it otherwise than the old one ("d\\f" as "d/f"); an addition, made by
// the edit unless it is a file in the place of a listed file of its name (`listed_files`: their
// keys).
NamedEntry kept_name(const Entry& entry, const std::string* renamed);
NamedEntry added_name(std::string_view name, bool is_dir, const std::set<std::string>& listed_files);

// Refuses, with the sizes in its message, when the file system of `folder` has less room than
// `bytes`: an edit or a conversion then stops before it fills the disk.
Status ensure_room_to_stage(const std::filesystem::path& folder, std::uint64_t bytes);


// ---- kept entries as inputs of create_archive ----------------------------------------------
//
// Each kept entry is staged under a folder of its own, named by its index, so that two entries
// whose names come out equal after the name check never overwrite each other. A kept directory
// is given as one folder input, and an entry whose listed name and final name both continue the
// directory's names by the same remainder is extracted into that directory's folder and left to
// its walk. Every other kept entry (renamed within or out of a kept folder, an odd name, a second
// entry of one name) is staged alone and given an input of its own, so every kept entry reaches
// the new archive exactly once, under its final name. Entries that meet nothing of another staged
// tree share one subfolder, so that an archive is mostly extracted in one pass (a solid 7z block
// is then decoded once, not once per entry).

struct KeptEntry {
    std::uint64_t index = 0;
    Entry entry;
};

// The staging subfolder shared by every entry that can be staged under its own name without
// meeting another; the rest get a subfolder named by their root's index.
inline constexpr std::uint64_t SHARED_ROOT = ~std::uint64_t{0};

struct KeptPlacement {
    std::uint64_t index = 0;
    std::uint64_t root = 0;  // the staging subfolder the entry is extracted under
    std::string final_name;  // trailing '/' removed
    bool own_input = true;   // false: brought by the walk of its root's folder
};

// Placements of the kept entries, in the order given.
std::vector<KeptPlacement> place_kept_entries(const std::vector<KeptEntry>& kept, const Renames& renames);
// The folder an entry is extracted into: staging/shared or staging/<root>.
std::filesystem::path staging_dest(const std::filesystem::path& staging, const KeptPlacement& placement);

struct KeptInputCursor {
    const std::vector<KeptEntry>* kept = nullptr;
    const std::vector<KeptPlacement>* placements = nullptr;
    std::filesystem::path staging;
    std::size_t position = 0;
};
// The next input of the kept entries, or nothing at the end.
Result<std::optional<InputSpec>> next_kept_input(KeptInputCursor& cursor);

}  // namespace qv::edit
