/*
 * Holds the updater's shared record behind one mutex, hands out the busy claim and reports
 * progress and state as JSON. A task keeps its BusyClaim for as long as it works, and the claim's
 * destructor clears the flag. That destructor takes the mutex, which is not recursive, so a held
 * claim must not end while its thread has the lock.
 */
#include "app/update/state.h"

#include <atomic>
#include <utility>

#include "app/version.h"
#include "app/update/https_client.h"
#include "app/update/prefs.h"
#include "app/update/test_seams.h"
#include "app/update/update_server.h"

namespace qv::update {

using json = nlohmann::json;

UpdaterState& updater_state() {
    static UpdaterState state;
    return state;
}

std::mutex& updater_state_lock() {
    static std::mutex lock;
    return lock;
}

BusyClaim::~BusyClaim() {
    if (!held_) return;
    std::lock_guard lock(updater_state_lock());
    updater_state().busy = false;
}

TextResult<BusyClaim> claim_busy() {
    std::lock_guard lock(updater_state_lock());
    if (updater_state().busy) return std::unexpected(std::string(BUSY_TEXT));
    updater_state().busy = true;
    // The temporary claim dies while the lock is still held; the move has cleared its held_, so
    // its destructor returns early instead of locking again.
    return BusyClaim::adopt();
}

void reset_updater_state() {
    std::lock_guard lock(updater_state_lock());
    updater_state() = UpdaterState{};
    update_cancel_flag().store(false);
}

namespace {
std::atomic<UpdateEventSink> event_sink{nullptr};
}  // namespace

void set_update_event_sink(UpdateEventSink sink) { event_sink.store(sink); }

void send_update_event(std::string_view phase, std::string_view latest, const std::string* notes, std::uint64_t done,
                       std::uint64_t total) {
    json event = {
        {"event", "update"},
        {"phase", phase},
        {"version", CURRENT_VERSION},
        {"latest", latest},
    };
    if (notes) event["notes"] = *notes;
    if (done != 0 || total != 0) {
        event["done"] = done;
        event["total"] = total;
    }
    // Loaded once, so a sink replaced by nullptr between the test and the call cannot lead to a
    // null call.
    if (UpdateEventSink sink = event_sink.load()) sink(event);
}

json describe_update_state() {
    std::lock_guard lock(updater_state_lock());
    const UpdaterState& state = updater_state();
    std::error_code ec;
    // symlink_status looks at the name itself without following a link, and the error code keeps a
    // failed lookup from throwing: it just reads as not ready.
    const bool ready = state.package && std::filesystem::exists(std::filesystem::symlink_status(*state.package, ec));
    const UpdateManifest* manifest = state.manifest ? &*state.manifest : nullptr;
    return {
        {"version", CURRENT_VERSION},
        {"autoCheck", auto_check_enabled()},
        {"latest", manifest ? json(manifest->version) : json(nullptr)},
        {"notes", manifest ? manifest->notes : ""},
        {"pubDate", manifest ? manifest->pub_date : ""},
        {"size", manifest ? manifest->size : 0},
        {"ready", ready},
        {"pageUrl", manifest ? manifest->page_url : product_page_url()},
        {"busy", state.busy},
    };
}

}  // namespace qv::update
