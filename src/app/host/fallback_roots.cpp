/*
 * Empties each abandoned root step by step, contents first, and then tries to remove the root
 * itself.
 */
#include "app/host/fallback_roots.h"

#include <unistd.h>

#include "app/host/logs.h"
#include "app/host/recovery.h"
#include "engine/core/work_files.h"
#include "engine/edit/open_temp.h"
#include "platform/file.h"
#include "platform/temp_root.h"

namespace qv::host {

void purge_abandoned_temp_roots(FileTime now) {
    for (const auto& abandoned : platform::abandoned_private_roots()) {
        const auto& root = abandoned.path;
        purge_dead_work_at(root, now, log_what_stays);
        const auto open_with = root / edit::OPEN_TEMP_FOLDER;
        // The rmdir that follows removes only an empty folder, so anything left inside keeps both
        // the folder and its root.
        edit::purge_stale_open_temp_at(open_with, now);
        ::rmdir(open_with.c_str());
        for (auto name : {BRIDGE_LOG_NAME, PANIC_LOG_NAME}) {
            const auto log = root / name;
            auto meta = platform::metadata(log, false);
            if (!meta || meta->kind != platform::FileKind::File) continue;
            // A log whose age cannot be told stays, and so does its root.
            if (auto age = age_seconds(meta->mtime, now); age && *age > static_cast<std::uint64_t>(edit::STALE_OPEN_TEMP_SECS))
                ::unlink(log.c_str());
        }
        ::rmdir(root.c_str());
    }
}

}  // namespace qv::host
