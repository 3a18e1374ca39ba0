// Cutting a file into numbered pieces. Every piece is written whole and synced in a folder of the
// run's own, and only then do they all take their names, so that a split that does not finish
// (failed or cancelled) leaves no piece under a final name. The pieces, and the files of the
// user's that they displace or make stale (set aside into the run's folder), are one set in the
// run's record, placed in one step for a kill: a run killed before the set stands has it undone by
// the next run writing there, or the next start (what it renamed goes while it is still what the
// record says, and what it set aside comes back), and so has a run that fails and cannot undo it
// itself (its drive failing); once it stands, what was set aside goes with the run's folder. So
// the older set or the new one stands whole.
#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/utf8.h"
#include "engine/archive/volumes.h"
#include "engine/core/work_files.h"
#include "platform/file.h"

namespace qv {
namespace {

constexpr std::size_t SPLIT_BLOCK = 1 << 20;

// Folder, stem and inner extension of the pieces named after a base path.
struct OutputBase {
    std::filesystem::path folder;
    std::string stem;
    std::string ext;
};

OutputBase output_base(const std::filesystem::path& base) {
    OutputBase out;
    const auto parent = base.parent_path();
    out.folder = parent.empty() ? std::filesystem::path(".") : parent;
    if (!base.has_filename()) {
        out.stem = "archive";
        return out;
    }
    // The name's own bytes: on this system a file name need not be valid text, and the pieces
    // keep the base's name exactly.
    const std::string name = base.filename().native();
    const auto dot = name.rfind('.');
    if (name == ".." || dot == std::string::npos || dot == 0) {
        out.stem = name;
        return out;
    }
    out.stem = name.substr(0, dot);
    out.ext = name.substr(dot + 1);
    return out;
}

std::uint64_t piece_count(std::uint64_t size, std::uint64_t volume_size) {
    return size / volume_size + (size % volume_size != 0 ? 1 : 0);
}

ArchiveError too_many_pieces(std::uint64_t count) {
    return ArchiveError::invalid_argument(
        fmt::format("分片数量过多（{} 片，上限 {} 片），请增大分片大小", count, MAX_VOLUMES));
}

void remove_quietly(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(long_path(path), ec);
}

// Whether nothing stays at `path`: removed, or gone already.
bool removed(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(long_path(path), ec);
    return !ec || ec == std::errc::no_such_file_or_directory;
}

bool path_exists(const std::filesystem::path& path) { return platform::metadata(path, false).has_value(); }

}  // namespace

namespace {

// Copies the source into its pieces, each under its final file name in `folder`; with `sync`,
// each is on disk before it is closed.
Status write_pieces(const std::filesystem::path& source, const OutputBase& out, std::uint64_t volume_size,
                    const std::filesystem::path& folder, bool sync, Progress& progress, const CancelFlag& cancel) {
    const std::uint64_t size = QV_TRY(metadata_retry(source)).size;
    const std::uint64_t count = piece_count(size, volume_size);
    File input = QV_TRY(open_file_retry(source));
    std::vector<std::uint8_t> buffer(SPLIT_BLOCK);
    std::uint64_t copied = 0;
    for (std::uint64_t index = 1; index <= count; ++index) {
        QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
        const auto at = folder / volume_part_path(out.folder, out.stem, out.ext, index).filename();
        File piece = QV_TRY(with_retry("create", at, [&] { return File::create_new(long_path(at)); }));
        std::uint64_t wanted = std::min(size - copied, volume_size);
        while (wanted > 0) {
            QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
            const auto chunk = std::span(buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(wanted, SPLIT_BLOCK)));
            const std::size_t n = QV_TRY(input.read(chunk));
            QV_ENSURE(n > 0, ArchiveError::io_text("源文件在分片过程中被截断，已取消分片（未产生分片文件）"));
            QV_TRY(piece.write_all(chunk.first(n)));
            wanted -= n;
            copied += n;
            progress.report(Stage::Split, copied, size, "");
        }
        if (sync) QV_TRY(platform::sync_file(piece.fd(), at));
        QV_TRY(piece.close());
    }
    return {};
}

// The name the folder of a split's pieces is made beside: the base's own.
std::filesystem::path base_name_path(const OutputBase& out) {
    return out.folder / (out.ext.empty() ? out.stem : out.stem + "." + out.ext);
}

// What the records of dead runs name beside the pieces (the folders of killed splits, the pieces
// they renamed), never the source or what holds it.
void remove_stale_splits(const OutputBase& out, const Metadata& source) {
    DeadWork::read().sweep_folder(long_path(out.folder), keeping_inputs({{.device = source.device, .inode = source.inode}}));
}

}  // namespace

namespace {

bool cannot_swap(const ArchiveError& e) {
    return e.kind == ErrorKind::Io && (e.os_code == EINVAL || e.os_code == ENOSYS || e.os_code == EOPNOTSUPP);
}

// What a placement has changed in the user's folder, undone in reverse when a later step fails.
// What cannot be undone then (the drive failing, or turned read-only) is left to a later start:
// the set's lines stay in the record, and the work folder with what was set aside in it.
struct PlacementSteps {
    struct Step {
        std::filesystem::path final_path;
        std::filesystem::path aside;  // what stood at the name, set aside; empty: nothing did
        bool placed = false;          // a new file took the name
    };
    PlacedFiles& set;
    WorkFolder& staging;
    std::vector<Step> steps;
    bool done = false;
    PlacementSteps(PlacedFiles& set, WorkFolder& staging) : set(set), staging(staging) {}
    PlacementSteps(const PlacementSteps&) = delete;
    PlacementSteps& operator=(const PlacementSteps&) = delete;
    ~PlacementSteps() {
        if (done) return;
        bool undone = true;
        for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
            if (!step->aside.empty())
                undone = platform::rename_file(long_path(step->aside), long_path(step->final_path)).has_value() && undone;
            else if (step->placed)
                undone = removed(step->final_path) && undone;
        }
        if (undone) return;
        set.leave();
        staging.leave();
    }
};

// Moves the piece onto its final name, setting the regular file there aside in the same step, to
// the piece's own path, where the file system can swap two names; elsewhere by three renames,
// which leave the final name free only between the last two. Each step it takes goes into `undo`.
Status swap_into_place(const std::filesystem::path& piece, const std::filesystem::path& final_path,
                       PlacementSteps& undo) {
    const auto rename = [&](const std::filesystem::path& from, const std::filesystem::path& to) {
        return with_retry("replace", final_path, [&] { return platform::rename_no_replace(long_path(from), long_path(to)); });
    };
    auto swapped = with_retry("replace", final_path, [&] { return platform::exchange_paths(long_path(piece), long_path(final_path)); });
    if (swapped) {
        undo.steps.push_back({final_path, piece, true});
        return {};
    }
    if (!cannot_swap(swapped.error())) return swapped;
    std::filesystem::path moving = piece;
    moving += ".placing";
    QV_TRY(rename(piece, moving));
    QV_TRY(rename(final_path, piece));
    // The user's file is aside from here on: it goes back should the last step fail.
    undo.steps.push_back({final_path, piece, false});
    QV_TRY(rename(moving, final_path));
    undo.steps.back().placed = true;
    return {};
}

}  // namespace

Status place_staged_files(WorkFolder& staging, const std::filesystem::path& folder, const StagedFiles& files) {
    // One set for a kill: until its last write, a later start undoes it.
    PlacedFiles set(work::SPLIT_PLACED);
    // What is set aside goes into the work folder: where the record names that folder (which a
    // later start removes), it names each file before it moves, or nothing moves.
    const auto noted = [&](bool recorded) -> Status {
        QV_ENSURE(recorded || !staging.recorded(), in_work_root(ArchiveError::io(ENOSPC)));
        return {};
    };
    PlacementSteps undo(set, staging);
    std::vector<std::string> placed = files.pieces;
    placed.insert(placed.end(), files.wholes.begin(), files.wholes.end());
    // A name never points at data not yet on disk (the pieces were synced as they were written).
    for (const std::string& name : files.wholes) QV_TRY(platform::sync_path(long_path(staging.path() / name)));
    for (const std::string& name : placed) {
        const auto final_path = folder / name;
        const auto piece = staging.path() / name;
        const auto there = platform::metadata(long_path(final_path), false);
        QV_ENSURE(!there || !there->is_dir(), ArchiveError::io(EISDIR));
        const bool set_aside = there && there->kind == platform::FileKind::File;
        QV_TRY(noted(set.note(final_path, long_path(piece))));
        if (set_aside) {
            QV_TRY(noted(set.note_aside(piece, long_path(final_path))));
            QV_TRY(swap_into_place(piece, final_path, undo));
            continue;
        }
        // Anything else at the name (a link) is replaced, as a rename replaces it.
        QV_TRY(with_retry("replace", final_path, [&] { return platform::rename_file(long_path(piece), long_path(final_path)); }));
        undo.steps.push_back({final_path, std::filesystem::path(), true});
    }
    for (const std::string& name : files.stale) {
        const auto stale = folder / name;
        const auto aside = staging.path() / name;
        const auto there = platform::metadata(long_path(stale), false);
        if (!there || there->kind != platform::FileKind::File) continue;
        QV_TRY(noted(set.note_aside(aside, long_path(stale))));
        QV_TRY(with_retry("replace", stale, [&] { return platform::rename_no_replace(long_path(stale), long_path(aside)); }));
        undo.steps.push_back({stale, aside, false});
    }
    // Every new name is on disk before the set stands and the old files may go.
    if (!undo.steps.empty()) platform::sync_folder_of(long_path(folder / "."));
    undo.done = true;
    set.keep();
    return {};
}

Result<std::vector<std::filesystem::path>> write_volumes(const std::filesystem::path& source,
                                                         const std::filesystem::path& base,
                                                         std::uint64_t volume_size, Progress& progress,
                                                         const CancelFlag& cancel) {
    QV_ENSURE(volume_size > 0, ArchiveError::invalid_argument("分片大小过小（最小 1KB）"));
    const OutputBase out = output_base(base);
    const std::uint64_t count = piece_count(QV_TRY(metadata_retry(source)).size, volume_size);
    WorkFolder staging = QV_TRY(make_work_folder_beside(base_name_path(out), work::SPLIT_STAGING));
    QV_TRY(write_pieces(source, out, volume_size, staging.path(), /*sync=*/true, progress, cancel));

    // Every piece is whole and on disk: they take their names, and all go again if one cannot.
    StagedFiles files;
    std::vector<std::filesystem::path> parts;
    for (std::uint64_t index = 1; index <= count; ++index) {
        parts.push_back(volume_part_path(out.folder, out.stem, out.ext, index));
        files.pieces.push_back(parts.back().filename().native());
    }
    // Pieces of an older split after the new last one, while they run on without a gap.
    const VolumeMap older = list_volume_parts(out.folder, utf8_lossy(out.stem), utf8_lossy(out.ext));
    for (std::uint64_t k = count + 1;; ++k) {
        const auto it = older.find(k);
        if (it == older.end() || !has_three_digit_suffix(path_to_lossy_string(it->second.filename()))) break;
        files.stale.push_back(it->second.filename().native());
    }
    QV_TRY(place_staged_files(staging, out.folder, files));
    return parts;
}

Status split_volumes(const std::filesystem::path& archive, std::optional<std::uint64_t> volume_size,
                     Progress& progress, const CancelFlag& cancel) {
    if (!volume_size) return {};
    QV_ENSURE(*volume_size >= MIN_VOLUME_SIZE, ArchiveError::invalid_argument("分卷大小过小（最小 1KB）"));
    const std::uint64_t size = QV_TRY(metadata_retry(archive)).size;
    if (size <= *volume_size) return {};
    const std::uint64_t count = piece_count(size, *volume_size);
    QV_ENSURE(count <= MAX_VOLUMES, too_many_pieces(count));
    // The archive lies in a folder of its run's own already, which goes with everything in it if
    // the run fails: the pieces are written and synced beside it under their names, so that their
    // moves into place are renames alone.
    const OutputBase out = output_base(archive);
    QV_TRY(write_pieces(archive, out, *volume_size, out.folder, /*sync=*/true, progress, cancel));
    remove_quietly(archive);
    return {};
}

Result<SplitResult> split_existing_file(const std::filesystem::path& source, const std::filesystem::path& base,
                                        const SplitOptions& options, Progress& progress, const CancelFlag& cancel) {
    QV_ENSURE(options.size_bytes >= MIN_VOLUME_SIZE, ArchiveError::invalid_argument("分片大小过小（最小 1KB）"));
    const Metadata meta = QV_TRY(metadata_retry(source));
    QV_ENSURE(!meta.is_dir(), ArchiveError::invalid_argument("无法对文件夹分片"));
    const OutputBase out = output_base(base);
    if (source.has_filename()) {
        const auto parent = source.parent_path();
        const VolumeScan scan = scan_volume_set(parent.empty() ? std::filesystem::path(".") : parent,
                                                utf8_lossy(source.filename().native()));
        QV_ENSURE(std::holds_alternative<VolumeScan::NotVolume>(scan.verdict),
                  ArchiveError::invalid_argument("该文件已经是分片，无法再次分片"));
    }
    SplitResult result;
    result.base = base;
    result.source_size = meta.size;
    if (meta.size <= options.size_bytes) return result;
    const std::uint64_t count = piece_count(meta.size, options.size_bytes);
    QV_ENSURE(count <= MAX_VOLUMES, too_many_pieces(count));
    remove_stale_splits(out, meta);
    for (std::uint64_t index = 1; index <= count; ++index) {
        const auto piece = volume_part_path(out.folder, out.stem, out.ext, index);
        // A piece may never take the source's own name: moving it into place would destroy the source.
        if (auto there = platform::metadata(piece, true); there && there->device == meta.device && there->inode == meta.inode)
            return fail(ArchiveError::invalid_argument("分片文件已存在: " + path_to_lossy_string(piece)));
        if (!options.overwrite && path_exists(piece))
            return fail(ArchiveError::invalid_argument("分片文件已存在: " + path_to_lossy_string(piece)));
    }
    result.parts = QV_TRY(write_volumes(source, base, options.size_bytes, progress, cancel));
    if (options.remove_source) {
        std::error_code ec;
        // A source that vanished meanwhile was not removed by us: that is reported too.
        if (!std::filesystem::remove(long_path(source), ec) && !ec)
            ec = std::make_error_code(std::errc::no_such_file_or_directory);
        if (ec) result.source_remove_error = ec.message();
        else result.source_removed = true;
    }
    return result;
}

}  // namespace qv
