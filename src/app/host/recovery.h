// Tidying at start-up what an interrupted update left behind. Every failure is ignored: start-up
// goes on whatever these find.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/types.h"

namespace qv::host {

inline constexpr std::uint64_t STALE_BACKUP_SECS = 3600;
inline constexpr std::uint64_t STALE_UPDATE_FILE_SECS = 86400;

// Whole seconds from `then` to `now`; none when `then` lies in the future.
std::optional<std::uint64_t> age_seconds(FileTime then, FileTime now);

// Beside the executable, unless the update helper is installing there right now (it holds the
// install lock): a replace the update helper did not finish is rolled back or finished
// first (never a mix of old and new). Then a backup ("<name>.bak", "tools.bak") whose live item is missing is
// renamed back; one whose live item exists is removed once older than STALE_BACKUP_SECS. A
// backup's age runs from its rename (its status-change time), so a backup an update made a
// moment ago is never taken for a stale one while the update helper may still need it.
void recover_update_backups(const std::filesystem::path& executable, FileTime now);

// In the update folder: files named "apply-*" or "helper-*" older than STALE_UPDATE_FILE_SECS
// (by last-write time) are deleted. Folders are never removed.
void purge_stale_update_files(const std::filesystem::path& update_folder, FileTime now);

}  // namespace qv::host
