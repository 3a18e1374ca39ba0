// The extraction cache of an archive opened through bsdtar, and the file lookups that single
// members go through: a member is extracted alone into a private folder first, and from the whole
// archive (extracted once into the cache) when that does not produce it.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/core/file_helpers.h"
#include "engine/core/name_safety.h"
#include "engine/core/work_files.h"
#include "engine/systar/archive.h"

namespace qv::systar {

// The cache folder, extracting the whole archive into it first when none is recorded. A run that
// bsdtar ends with an error is kept when it wrote at least one file, for the members it wrote
// whole: those it named in its complaint are refused (cache_complaint_about).
Result<std::filesystem::path> ensure_extract_cache(BsdtarArchive& archive);
std::optional<std::filesystem::path> cached_extract_dir(BsdtarArchive& archive);
// What bsdtar said when it filled the cache, where it named `entry` there.
std::optional<std::string> cache_complaint_about(BsdtarArchive& archive, const Entry& entry);
// What bsdtar said when the run that filled the cache ended with an error (not of metadata alone).
std::optional<std::string> cache_failure(BsdtarArchive& archive);
// Whether a cache is recorded whose bsdtar run ended without an error.
bool cache_is_clean(BsdtarArchive& archive);
// Deletes the recorded cache folder with its contents.
void clear_extract_cache(BsdtarArchive& archive);

// The pattern that selects a member in a bsdtar run: components holding a character outside ASCII
// or a pattern character are "*" (bsdtar matches names as bytes of its own locale).
std::string member_pattern(const SafeName& parts);
std::filesystem::path join_path_parts(const std::filesystem::path& base, const SafeName& parts);
// What bsdtar's standard error says of a run that ended with an error: the file members (by
// listed name) it names as damaged, and whether it speaks only of members' metadata (times,
// modes), every member's data being whole. A line "NAME: reason", with or without its "bsdtar: "
// and a leading "./", names the member listed as NAME or whose raw name that is; bsdtar escapes
// NAME as in its listing ("b\tx"), and the line is read back the way the listing is.
struct BsdtarComplaint {
    std::set<std::string> damaged;
    bool metadata_only = false;
};
BsdtarComplaint read_complaint(std::string_view text, const std::vector<Entry>& entries);
// What a run that bsdtar ended with an error amounts to: no room where it wrote (Io with the
// system's error) when its complaint says so, else damage, Corrupt "bsdtar 解压失败: {}".
ArchiveError bsdtar_failure(std::string_view complaint);
// A run that ended with an error naming no member, after every listed member came out whole: the
// archive ends early (or breaks) past them.
ArchiveError archive_ends_early(std::string_view complaint);
// Every item below `root` that is not a folder; links are listed, never walked into.
std::vector<std::filesystem::path> walk_files(const std::filesystem::path& root);
// How many of `files` do not lie under `dest` once folder links are resolved.
std::size_t count_outside_dest(const std::filesystem::path& dest, const std::vector<std::filesystem::path>& files);

// bsdtar gives the folders it writes their stored modes (every folder of a Rock Ridge ISO made
// with `-r` is read-only, and one may be stored with no search permission at all): each folder
// below `root` is opened to its owner, so that every member it wrote can be found and moved.
void open_folders_to_owner(const std::filesystem::path& root);

// Where the member's file is under `base`: by its checked name, else by the bytes bsdtar wrote it
// under (a name that is not UTF-8, a backslash inside a name). None when neither exists.
std::optional<std::filesystem::path> find_member_file(const std::filesystem::path& base, const Entry& entry,
                                                      const SafeName& parts);

// A member's file on disk, with the private folder it may live in (removed with the object).
struct MemberFile {
    WorkFolder private_dir;
    std::filesystem::path file;
};
// Runs the single-member extraction into a fresh private folder of `kind` (unless the cache is
// already filled and `prefer_cache` is set) and falls back to the cache. With `must_be_whole`, only
// a run that ended without an error vouches for the member (a clean cache, else its own run), and
// there is no fallback: the member is about to replace a file the user had. A member bsdtar
// complained about when it filled the cache is refused with that complaint.
Result<MemberFile> locate_member(BsdtarArchive& archive, const Entry& entry, const SafeName& parts,
                                 const WorkKind& kind, bool prefer_cache, bool must_be_whole = false);

}  // namespace qv::systar
