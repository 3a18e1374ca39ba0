#include "app/host/start_purge.h"

#include "app/host/fallback_roots.h"
#include "app/host/logs.h"
#include "engine/core/work_files.h"
#include "engine/edit/open_temp.h"
#include "platform/file.h"

namespace qv::host {

void start_purge() {
    // What any sweep of this process puts back under another name is told in the log.
    on_put_back(log_put_back);
    // The records of dead runs first: a command waits for nothing but them.
    purge_in_background([] {
        purge_dead_work(log_what_stays);
        edit::purge_stale_open_temp();
        purge_abandoned_temp_roots(platform::filetime_now());
    });
}

}  // namespace qv::host
