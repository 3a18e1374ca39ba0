/*
 * Writes one, several or all entries of an open archive below a folder, whichever back end holds
 * it. 7z and bsdtar archives go to routines of their own; ZIP and tar archives share extract_one,
 * which checks the name, makes the folders, settles a conflict and checks the limits before any
 * data is written, and sets time and mark last. One running total goes by reference through these
 * calls, so the limit checks of a run share it. On the shared path the first failure ends the run,
 * and what was written before it stays.
 */
#include "engine/core/extract.h"

#include <algorithm>
#include <variant>

#include "engine/core/file_helpers.h"
#include "engine/core/paths.h"
#include "engine/sevenz/backend.h"
#include "engine/systar/backend.h"
#include "engine/tar/backend.h"
#include "engine/zip/backend.h"
#include "platform/file.h"

namespace qv {
namespace {

// This pair lets the shared template reach the Entry whether the archive lists it directly or
// inside a TarEntry.
const Entry& entry_of(const Entry& e) { return e; }
const Entry& entry_of(const tar::TarEntry& e) { return e.entry; }

// The data copy of one ZIP or tar file entry, after every check has passed.
Status write_entry_data(zip::ZipArchive& zip, std::uint64_t index, const std::filesystem::path& out,
                        Progress& progress, const CancelFlag& cancel) {
    return zip::zip_extract_entry(zip, index, out, progress, cancel);
}

Status write_entry_data(tar::TarArchive& tar, std::uint64_t index, const std::filesystem::path& out,
                        Progress& progress, const CancelFlag& cancel) {
    const auto image = QV_TRY(tar::load_tape(tar));
    return tar::tar_extract_entry(image, tar.entries[index], out, progress, cancel);
}

// The size the limits are checked against: the listed size, except for the single member of a
// compressed file, whose listed size is the compressed length; its real length is the image's.
Result<std::uint64_t> limited_size(zip::ZipArchive& zip, std::uint64_t index) { return zip.entries[index].size; }

Result<std::uint64_t> limited_size(tar::TarArchive& tar, std::uint64_t index) {
    const tar::TarEntry& member = tar.entries[index];
    // Only a whole_image member needs the tape loaded here; any other size comes from the listing.
    if (!member.whole_image) return member.entry.size;
    const auto image = QV_TRY(tar::load_tape(tar));
    return tar::tar_entry_length(image, member);
}

// A folder entry that names the destination itself ("." or "./", as GNU tar writes for the
// archive's root): there is nothing to create.
bool names_destination(const Entry& entry) {
    // A file named "." is not let through here; its name goes on to sanitize_entry_name.
    if (!entry.is_dir) return false;
    std::string_view rest = entry.name;
    while (!rest.empty()) {
        // Without a further separator find_first_of gives npos, which min turns into the length of
        // the rest.
        const std::size_t end = std::min(rest.find_first_of("/\\"), rest.size());
        const std::string_view part = rest.substr(0, end);
        if (!part.empty() && part != ".") return false;
        // Steps over the part and its separator, clamped because the last part may have none. For
        // "./" the end is 1 and 2 characters go, leaving nothing, so the answer is true; "./a"
        // stops at "a" with false.
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return true;
}

// The per-entry procedure shared by the back ends that hand over only the data copy.
template <class Archive>
Status extract_one(Archive& archive, std::uint64_t index, const std::filesystem::path& dest,
                   const ExtractOptions& options, OverwritePolicy policy, std::uint64_t& total,
                   Progress& progress, const CancelFlag& cancel) {
    QV_ENSURE(index < archive.entries.size(), ArchiveError::no_such_entry(index));
    const Entry& entry = entry_of(archive.entries[index]);
    // Comes before the name check, since such a name leaves no part to join to the destination.
    if (names_destination(entry)) return platform::create_folders(long_path(dest));
    const SafeName parts = QV_TRY(sanitize_entry_name(entry.name));
    const std::filesystem::path target = QV_TRY(safe_join(dest, parts));
    // A folder entry ends here: neither the overwrite policy nor the limits apply to it.
    if (entry.is_dir) return platform::create_folders(long_path(target));

    QV_TRY(ensure_parent_dir(target));
    const std::optional<std::filesystem::path> out = resolve_conflict(target, policy);
    // No path means the policy skips the entry. That counts as success, and as the limits come
    // later, a skipped entry never reaches them.
    if (!out) return {};
    QV_TRY(check_limits(options.limits, QV_TRY(limited_size(archive, index)), entry.packed, total));
    QV_TRY(write_entry_data(archive, index, *out, progress, cancel));
    // Follows the data, because writing would move the modification time again.
    apply_entry_metadata(*out, entry);
    return {};
}

template <class Archive>
Status extract_every_entry(Archive& archive, const std::filesystem::path& dest, const ExtractOptions& options,
                           OverwritePolicy policy, Progress& progress, const CancelFlag& cancel) {
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < archive.entries.size(); ++i) {
        // Stops between entries; the same flag is handed down for stopping within one.
        QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
        QV_TRY(extract_one(archive, i, dest, options, policy, total, progress, cancel));
    }
    progress.report(Stage::Done, 0, 0, "");
    return {};
}

}  // namespace

Status extract_entry(OpenArchive& archive, std::uint64_t index, const std::filesystem::path& dest,
                     const ExtractOptions& options, OverwritePolicy policy, std::uint64_t& total,
                     Progress& progress, const CancelFlag& cancel) {
    return std::visit(
        [&](auto& backend) -> Status {
            using T = std::decay_t<decltype(*backend)>;
            // The branches not taken are not instantiated, so the last may use overloads that
            // exist only for ZIP and tar. A new back end would land there and need its own
            // entry_of, limited_size and write_entry_data.
            if constexpr (std::is_same_v<T, sevenz::SevenZArchive>)
                return sevenz::sevenz_extract_entry(*backend, index, dest, options, policy, total, progress, cancel);
            else if constexpr (std::is_same_v<T, systar::BsdtarArchive>)
                return systar::bsdtar_extract_entry(*backend, index, dest, options, policy, total, progress, cancel);
            else
                return extract_one(*backend, index, dest, options, policy, total, progress, cancel);
        },
        archive.value);
}

// The total belongs to the caller, so several calls can count against the same limits.
Status extract_entries(OpenArchive& archive, std::span<const std::uint64_t> indices,
                       const std::filesystem::path& dest, const ExtractOptions& options, OverwritePolicy policy,
                       std::uint64_t& total, Progress& progress, const CancelFlag& cancel) {
    // 7z takes the whole list in one call; the others go index by index in the given order, and an
    // index given twice meets its own first copy under the policy.
    if (auto* sevenz = std::get_if<std::unique_ptr<sevenz::SevenZArchive>>(&archive.value))
        return sevenz::sevenz_extract_entries(**sevenz, indices, dest, options, policy, total, progress, cancel);
    for (std::uint64_t index : indices) {
        QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
        QV_TRY(extract_entry(archive, index, dest, options, policy, total, progress, cancel));
    }
    progress.report(Stage::Done, 0, 0, "");
    return {};
}

Status extract_all(OpenArchive& archive, const std::filesystem::path& dest, const ExtractOptions& options,
                   OverwritePolicy policy, Progress& progress, const CancelFlag& cancel) {
    // Checked before the folder is made, so a run cancelled beforehand leaves no new destination.
    QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
    QV_TRY(platform::create_folders(long_path(dest)));
    return std::visit(
        [&](auto& backend) -> Status {
            using T = std::decay_t<decltype(*backend)>;
            if constexpr (std::is_same_v<T, sevenz::SevenZArchive>)
                return sevenz::sevenz_extract_all(*backend, dest, options, policy, progress, cancel);
            else if constexpr (std::is_same_v<T, systar::BsdtarArchive>)
                return systar::bsdtar_extract(*backend, dest, options, policy, progress, cancel);
            else
                return extract_every_entry(*backend, dest, options, policy, progress, cancel);
        },
        archive.value);
}

void apply_entry_metadata(const std::filesystem::path& path, const Entry& entry) {
    const std::filesystem::path target = long_path(path);
    // Only regular files take the entry's time and mark; a folder keeps the time of its creation.
    const auto meta = platform::metadata(target, /*follow=*/false);
    if (!meta || meta->kind != platform::FileKind::File) return;
    // A time before the Unix epoch is raised to it. Failures here and below are dropped, as the
    // data is already written.
    if (entry.mtime) (void)platform::set_file_times(target, std::max(*entry.mtime, UNIX_EPOCH_FILETIME));
    // Bit 0 of the attributes is the read-only mark; it is set after the time, so it cannot hinder
    // that change.
    if (entry.attributes && (*entry.attributes & 1) && !entry.is_dir) (void)platform::set_read_only(target, true);
}

}  // namespace qv
