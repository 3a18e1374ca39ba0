#include "app/host/recovery.h"

#include <cerrno>
#include <system_error>

#include "app/update/install.h"
#include "engine/core/file_helpers.h"
#include "base/utf8.h"
#include "platform/file.h"

namespace qv::host {

namespace {

constexpr FileTime TICKS_PER_SECOND = 10'000'000;

bool older_than(FileTime then, FileTime now, std::uint64_t limit) {
    auto age = age_seconds(then, now);
    return age && *age > limit;
}

void recover_pair(const std::filesystem::path& backup, const std::filesystem::path& live, FileTime now) {
    auto backup_meta = platform::metadata(backup, false);
    if (!backup_meta) return;
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(live, ec))) {
        std::filesystem::rename(backup, live, ec);
        return;
    }
    if (older_than(backup_meta->ctime, now, STALE_BACKUP_SECS)) platform::remove_tree_quietly(backup);
}

}  // namespace

std::optional<std::uint64_t> age_seconds(FileTime then, FileTime now) {
    if (then > now) return std::nullopt;
    return (now - then) / TICKS_PER_SECOND;
}

void recover_update_backups(const std::filesystem::path& executable, FileTime now) {
    if (executable.empty() || !executable.has_parent_path()) return;
    // An install under way is the helper's alone. A lock file that cannot be made means a folder
    // this user cannot change, so no helper of this user is at work there either.
    const auto lock = update::try_install_lock(update::install_paths(executable));
    if (!lock && lock.error().os_code == EWOULDBLOCK) return;
    // A replace cut short is settled first, so the pairs below see a consistent installation.
    update::settle_interrupted_replace(executable);
    const auto folder = executable.parent_path();
    std::string name = executable.filename().string();
    if (name.empty() || !is_valid_utf8(name)) name = "quarvel";
    recover_pair(folder / (name + ".bak"), executable, now);
    recover_pair(folder / "tools.bak", folder / "tools", now);
}

void purge_stale_update_files(const std::filesystem::path& update_folder, FileTime now) {
    auto entries = read_dir_retry(update_folder);
    if (!entries) return;
    for (const auto& entry : *entries) {
        if (!entry.name.starts_with("apply-") && !entry.name.starts_with("helper-")) continue;
        if (entry.metadata.is_dir()) continue;
        if (!older_than(entry.metadata.mtime, now, STALE_UPDATE_FILE_SECS)) continue;
        std::error_code ec;
        std::filesystem::remove(update_folder / entry.name, ec);
    }
}

}  // namespace qv::host
