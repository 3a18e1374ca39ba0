// Volume sets: one file cut into numbered pieces beside each other (backup.zip.001, .002, ...).
// Naming, recognising a piece by its name and its folder, joining a set into one temporary file,
// and cutting a file into pieces. Only names decide what is a piece; contents are never looked at.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "engine/core/file_helpers.h"
#include "engine/core/work_files.h"
#include "base/types.h"

namespace qv {

inline constexpr std::uint64_t MIN_VOLUME_SIZE = 1024;
inline constexpr std::uint64_t MAX_VOLUMES = 65536;

// The parsed form of a piece name: stem, inner extension (may be empty) and index.
struct VolumePart {
    std::string stem;
    std::string ext;
    std::uint64_t index = 0;
    friend bool operator==(const VolumePart&, const VolumePart&) = default;
};

using VolumeMap = std::map<std::uint64_t, std::filesystem::path>;

// The verdict on one name in its folder.
struct VolumeScan {
    struct NotVolume {};
    struct MissingFirst {
        std::string first_name;  // the file name piece 1 would have
    };
    struct Set {
        VolumeMap parts;  // index -> path, piece 1 included
    };
    std::variant<NotVolume, MissingFirst, Set> verdict;
};

// What to open after join_volumes. When a set was joined, `joined` owns the temporary file that
// `path` names and removes it when dropped (or at quit); otherwise `joined` is empty and `path` is
// the input.
struct JoinedPath {
    std::filesystem::path path;
    WorkFile joined;
    bool is_joined() const { return !joined.path().empty(); }
};

std::optional<VolumePart> parse_volume_part(std::string_view name);
// stem.ext.NNN (stem.NNN without an inner extension), the index zero-padded to three digits.
std::string volume_part_name(std::string_view stem, std::string_view ext, std::uint64_t index);
std::filesystem::path volume_part_path(const std::filesystem::path& folder, std::string_view stem,
                                       std::string_view ext, std::uint64_t index);
// The text after the last '.' is exactly three ASCII digits.
bool has_three_digit_suffix(std::string_view name);
// The name's index when it is a piece of the set stem/ext.
std::optional<std::uint64_t> is_same_volume_set(std::string_view stem, std::string_view ext,
                                                const std::filesystem::path::string_type& name);
// Every piece of the set stem/ext in the folder; an unreadable folder gives an empty map.
VolumeMap list_volume_parts(const std::filesystem::path& folder, std::string_view stem, std::string_view ext);
VolumeScan scan_volume_set(const std::filesystem::path& folder, std::string_view name);
bool is_volume_part(const std::filesystem::path& path);
// A piece of a set is joined, from piece 1, into one temporary file; any other path passes through.
Result<JoinedPath> join_volumes(const std::filesystem::path& path);

struct SplitOptions {
    std::uint64_t size_bytes = 0;
    bool remove_source = false;
    bool overwrite = false;  // allow existing pieces to be replaced
};

struct SplitResult {
    std::vector<std::filesystem::path> parts;
    std::filesystem::path base;
    std::optional<std::string> source_remove_error;
    std::uint64_t source_size = 0;
    bool source_removed = false;
};

// Cuts a freshly written archive into pieces beside it (synced, in the folder of its run's own)
// and deletes the whole; nothing happens without a volume size or when the archive fits in one
// piece.
Status split_volumes(const std::filesystem::path& archive, std::optional<std::uint64_t> volume_size,
                     Progress& progress, const CancelFlag& cancel);
// Cuts any file into pieces named after `base`, on the user's request.
Result<SplitResult> split_existing_file(const std::filesystem::path& source, const std::filesystem::path& base,
                                        const SplitOptions& options, Progress& progress, const CancelFlag& cancel);
// Writes every piece, synced, in a folder of the run's own and moves them all into place; on any
// failure no piece and no temporary file of this call remains. Pieces of an older split after the
// new last one go, while they run on without a gap and with three-digit names. Gives the pieces
// in index order.
Result<std::vector<std::filesystem::path>> write_volumes(const std::filesystem::path& source,
                                                         const std::filesystem::path& base,
                                                         std::uint64_t volume_size, Progress& progress,
                                                         const CancelFlag& cancel);

// The files of a run's work folder that go into a folder of the user's, by file name, and the
// files of that folder that go with them.
struct StagedFiles {
    std::vector<std::string> pieces;  // a volume set's pieces, whole and synced, in index order
    std::vector<std::string> wholes;  // whole files, synced before they move
    std::vector<std::string> stale;   // files of the user's folder that the new ones make stale
};
// Moves `files` from `staging`, a work folder of this run directly inside `folder`, onto their
// names there, as one set (engine/core/work_files.h, PlacedFiles). What a new file displaces, and
// then every stale file, is set aside into `staging` (under its own name), to go with it once the
// caller is done. A run killed before the set stands has it undone by the next start or the next
// run writing in the folder, so the older set or the new one stands whole; where the record names
// `staging` and cannot name a file of the set, nothing more moves (an error naming the temporary
// folder). A failure puts back what has moved; what it cannot put back (its drive failing) is left
// to a later start, with `staging` and the set's lines in the record.
Status place_staged_files(WorkFolder& staging, const std::filesystem::path& folder, const StagedFiles& files);

}  // namespace qv
