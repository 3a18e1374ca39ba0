// The updater's commands: state, check, download, install, cancel and the automatic-check switch.
// Their failures are the updater's plain texts, answered with code 1.
#include "app/bridge/args.h"
#include "app/bridge/commands.h"
#include "app/bridge/host_link.h"
#include "app/update/apply.h"
#include "app/update/check.h"
#include "app/update/download.h"
#include "app/update/https_client.h"
#include "app/update/prefs.h"
#include "app/update/state.h"
#include "app/update/update_server.h"

namespace qv::bridge {

using json = nlohmann::json;

void cmd_update_state(Command& c) { reply_ok(c.id, update::describe_update_state()); }

// A successful check is told twice, first as an update event and then as the reply to this
// command. A failed one sends no event from here, only the error text.
void cmd_update_check(Command& c) {
    auto checked = update::check_for_update();
    if (!checked) {
        reply_error_text(c.id, checked.error());
        return;
    }
    // Points into `checked`, which must outlive each use below. Null means the check brought no
    // manifest.
    const update::UpdateManifest* manifest = checked->manifest ? &*checked->manifest : nullptr;
    const std::string notes = manifest ? manifest->notes : "";
    // Without a manifest the reply keeps the same members: empty notes and date, size 0 and the
    // product page as `pageUrl`. `note` is null when there is none.
    json result = {
        {"upToDate", checked->up_to_date},
        {"latest", checked->latest},
        {"notes", notes},
        {"pubDate", manifest ? manifest->pub_date : ""},
        {"size", manifest ? manifest->size : 0},
        {"pageUrl", manifest ? manifest->page_url : update::product_page_url()},
        {"note", checked->note ? json(*checked->note) : json(nullptr)},
    };
    // The manifest decides which event goes out, not `up_to_date`; only "available" carries the
    // notes.
    if (manifest) update::send_update_event("available", checked->latest, &notes);
    else update::send_update_event("up-to-date", checked->latest);
    reply_ok(c.id, std::move(result));
}

// The reply waits for download_update to return, and names the version it reports.
void cmd_update_download(Command& c) {
    auto version = update::download_update();
    if (!version) {
        reply_error_text(c.id, version.error());
        return;
    }
    reply_ok(c.id, json{{"version", *version}});
}

// Success means the update was started, hence `applying` and not a finished state. The program's
// own path is the one field set here; the others keep their defaults.
void cmd_update_apply(Command& c) {
    update::ApplyEnv env;
    env.executable = host_link().program_path();
    auto started = update::apply_update(env);
    if (!started) {
        reply_error_text(c.id, started.error());
        return;
    }
    reply_ok(c.id, json{{"applying", true}});
}

// Only raises the shared flag and answers at once, without waiting for a running operation to
// notice it.
void cmd_update_cancel(Command& c) {
    update::update_cancel_flag().store(true);
    reply_ok(c.id, json{{"cancelled", true}});
}

// A missing `enabled` counts as true. The reply repeats the requested value and is not read back
// from the preferences.
void cmd_update_auto_set(Command& c) {
    const bool enabled = get_bool(c.msg, "enabled").value_or(true);
    update::set_auto_check(enabled);
    reply_ok(c.id, json{{"autoCheck", enabled}});
}

}  // namespace qv::bridge
