/*
 * Copies archive entries out to randomly named folders under one temporary root, where another
 * program can open them. A finished extraction marks its files and then adds its folder to a list
 * that this process shares under a mutex. cleanup_open_temp works from that list, while the purge
 * reads the root directory itself and so also finds folders that earlier processes left behind.
 */
#include "engine/edit/open_temp.h"

#include <sys/stat.h>

#include <mutex>

#include <fmt/format.h>

#include "engine/archive/archive_ops.h"
#include "engine/archive/extract.h"
#include "engine/core/file_helpers.h"
#include "engine/core/name_safety.h"
#include "engine/core/work_files.h"
#include "platform/file.h"
#include "platform/random.h"
#include "platform/temp_root.h"
#include "platform/xattr.h"

namespace qv::edit {

namespace {

// Guards OPEN_TEMP_DIRS. It is held only while the list is changed or copied, not during work on
// the disk.
std::mutex open_temp_mutex;
std::vector<std::filesystem::path> OPEN_TEMP_DIRS;

void record(const std::filesystem::path& folder) {
    std::lock_guard lock(open_temp_mutex);
    OPEN_TEMP_DIRS.push_back(folder);
}

// The folder is not recorded here; the callers do that once its files are in place and marked.
Result<std::filesystem::path> make_extraction_folder() {
    auto root = QV_TRY(open_temp_root());
    auto folder = root / random_dir_name();
    QV_TRY(platform::create_folders(folder));
    return folder;
}

// A FILETIME tick is 100 ns, so ten million make a second.
constexpr FileTime TICKS_PER_SECOND = 10'000'000;

}  // namespace

Result<std::filesystem::path> open_temp_root() {
    auto root = QV_TRY(platform::private_temp_root());
    return root / OPEN_TEMP_FOLDER;
}

std::string random_dir_name() {
    std::uint8_t bytes[8];
    if (platform::random_bytes(bytes)) {
        static constexpr char DIGITS[] = "0123456789abcdef";
        std::string name;
        // Two digits a byte, high half first: 0xA3 gives "a3", so 8 bytes give 16 digits.
        for (auto b : bytes) {
            name.push_back(DIGITS[b >> 4]);
            name.push_back(DIGITS[b & 15]);
        }
        return name;
    }
    const FileTime now = platform::filetime_now();
    // Ticks of 100 ns times 100 are nanoseconds. A clock set before the epoch gives 0 instead of a
    // wrapped difference.
    const std::uint64_t nanos = now < UNIX_EPOCH_FILETIME ? 0 : (now - UNIX_EPOCH_FILETIME) * 100;
    return fmt::format("{:x}", nanos);
}

// The metadata is that of the item itself, not of a link's target. chmod follows links, so the
// test for a regular file keeps it from changing a file elsewhere. A mode of 0755 becomes 0644.
void mark_zone_internet(const std::filesystem::path& file) {
    (void)platform::set_extended_attribute(file, "user.Zone.Identifier", ZONE_MARK);
    // A file handed to another program is never run straight from the archive.
    if (auto meta = platform::metadata(file, false); meta && meta->kind == platform::FileKind::File)
        ::chmod(file.c_str(), meta->mode & ~static_cast<unsigned>(S_IXUSR | S_IXGRP | S_IXOTH));
}

Result<std::filesystem::path> extract_entry_to_temp(OpenArchive& archive, std::uint64_t index,
                                                    const ExtractLimits& limits, const CancelFlag& cancel) {
    const auto entries = list_entries(archive);
    QV_ENSURE(index < entries.size(), ArchiveError::no_such_entry(index));
    const Entry& entry = entries[index];
    QV_ENSURE(!entry.is_dir, ArchiveError::invalid_argument("该条目是目录"));
    // The entry "docs/a.txt" is staged as docs/a.txt, but only its last part names the final file,
    // a.txt.
    const SafeName parts = QV_TRY(sanitize_entry_name(entry.name));
    // The entry is streamed to disk under its full name in a private folder, then moved up to
    // stand alone in a fresh folder; the limits bound it as they bound extraction.
    const WorkFolder staging = QV_TRY(make_work_folder(work::OPEN_STAGING));
    const ExtractOptions options{.limits = limits, .dest = staging.path(), .links_as_files = true};
    std::uint64_t total = 0;
    NullProgress progress;
    QV_TRY(extract_entry(archive, index, staging.path(), options, OverwritePolicy::Overwrite, total, progress, cancel));
    // Made only after the extraction has succeeded, so a failed or cancelled one leaves no empty
    // folder here.
    const auto folder = QV_TRY(make_extraction_folder());
    const auto file = folder / parts.back();
    // Both in the temporary root, whose work is never waited for on disk.
    QV_TRY(platform::rename_file(QV_TRY(safe_join(staging.path(), parts)), file));
    mark_zone_internet(file);
    record(folder);
    return file;
}

Result<std::filesystem::path> extract_entries_to_temp(OpenArchive& archive, const std::vector<std::uint64_t>& indices,
                                                      const ExtractLimits& limits, const CancelFlag& cancel) {
    // A failed or cancelled extraction takes its partial tree with it; a finished one is recorded
    // for quit to remove.
    TempGuard guard(QV_TRY(make_extraction_folder()));
    const std::filesystem::path folder = guard.path();
    const auto entries = list_entries(archive);
    // One running total is passed by reference to each extraction, so it carries on from entry to
    // entry instead of starting again at zero.
    std::uint64_t total = 0;
    NullProgress progress;
    const ExtractOptions options{.limits = limits, .dest = folder, .links_as_files = true};
    for (auto index : indices) {
        QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
        QV_ENSURE(index < entries.size(), ArchiveError::no_such_entry(index));
        // A chosen directory adds nothing by itself; its files are extracted only when their own
        // indices are in the list.
        if (entries[index].is_dir) continue;
        QV_TRY(extract_entry(archive, index, folder, options, OverwritePolicy::Overwrite, total, progress, cancel));
    }
    // Mark every file below the folder, depth first; folders get no mark.
    std::vector<std::filesystem::path> stack{folder};
    while (!stack.empty()) {
        const auto current = stack.back();
        stack.pop_back();
        auto listing = read_dir_retry(current);
        if (!listing) continue;
        for (const auto& item : *listing) {
            const auto path = current / item.name;
            auto meta = platform::metadata(path, true);
            if (meta && meta->is_dir()) stack.push_back(path);
            else mark_zone_internet(path);
        }
    }
    // Hands the folder over from the guard to the list. Without the release the guard would remove
    // the finished tree on return.
    record(guard.release());
    return folder;
}

// Returns a copy taken under the lock, so the caller can walk it while other threads record
// folders.
std::vector<std::filesystem::path> open_temp_dirs() {
    std::lock_guard lock(open_temp_mutex);
    return OPEN_TEMP_DIRS;
}

void cleanup_open_temp() {
    std::vector<std::filesystem::path> folders;
    {
        std::lock_guard lock(open_temp_mutex);
        // The swap empties the list under the lock and the slow removal runs after it, so record()
        // is not held up, and a second call does not see the same folders.
        folders.swap(OPEN_TEMP_DIRS);
    }
    for (const auto& folder : folders) platform::remove_tree_quietly(folder);
}

void purge_stale_open_temp_at(const std::filesystem::path& root, FileTime now) {
    auto listing = read_dir_retry(root);
    if (!listing) return;
    for (const auto& item : *listing) {
        const auto path = root / item.name;
        const FileTime written = item.metadata.mtime;  // of the item itself, a link included
        auto target = platform::metadata(path, true);
        // Plain files and unreadable items are left alone. A time in the future is skipped too,
        // since the subtraction below needs now >= written.
        if (!target || !target->is_dir() || now < written) continue;
        // Whole seconds are compared and the limit itself is kept: 86400 seconds old stays, 86401
        // goes.
        if (static_cast<std::int64_t>((now - written) / TICKS_PER_SECOND) > STALE_OPEN_TEMP_SECS)
            platform::remove_tree_quietly(path);
    }
}

void purge_stale_open_temp() {
    auto root = open_temp_root();
    if (root) purge_stale_open_temp_at(*root, platform::filetime_now());
}

}  // namespace qv::edit
