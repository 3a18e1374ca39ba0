/*
 * Decides at start-up whether an automatic check is due, runs it on a detached thread and stores
 * when it last succeeded or failed. The times live in a small JSON file in the update folder, read
 * before the decision and rewritten after the version check, so the intervals hold across program
 * runs. A failed download does not count as a failed attempt, because the time is recorded before
 * it begins.
 */
#include "app/update/auto_check.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "app/update/check.h"
#include "app/update/download.h"
#include "app/update/https_client.h"
#include "app/update/prefs.h"
#include "app/update/state.h"
#include "app/update/update_dir.h"

namespace qv::update {

namespace {

using json = nlohmann::json;

constexpr const char* RECORD_FILE = "auto-check.json";

std::uint64_t millis_member(const json& record, const char* key) {
    auto found = record.find(key);
    if (found == record.end() || !found->is_number_unsigned()) return 0;
    return found->get<std::uint64_t>();
}

void announce(const UpdateManifest& manifest) { send_update_event("available", manifest.version, &manifest.notes); }

}  // namespace

AutoCheckRecord load_auto_check_record() {
    auto text = read_update_file(update_dir() / RECORD_FILE);
    if (!text) return {};
    // Damaged text yields a discarded value instead of an exception; it is not an object, so it
    // ends as an empty record.
    json record = json::parse(*text, nullptr, false);
    if (!record.is_object()) return {};
    return {millis_member(record, "lastOk"), millis_member(record, "lastFail")};
}

void record_auto_check(bool ok, std::uint64_t now_ms) {
    auto folder = ensure_update_dir();
    if (!folder) return;
    // Loaded first so that the other of the two times survives the rewrite.
    AutoCheckRecord record = load_auto_check_record();
    (ok ? record.last_ok : record.last_fail) = now_ms;
    json text = {{"lastOk", record.last_ok}, {"lastFail", record.last_fail}};
    (void)write_update_file(*folder / RECORD_FILE, text.dump());
}

void record_auto_check(bool ok) { record_auto_check(ok, unix_millis()); }

bool auto_check_due(const AutoCheckRecord& record, std::uint64_t now_ms) {
    // With last_ok 5000 and last_fail 9000 the failure is the latest, so the next check is due at
    // 9000 + 3600000 = 3609000. Equal times count as a success.
    const bool failed_last = record.last_fail > record.last_ok;
    const std::uint64_t last = failed_last ? record.last_fail : record.last_ok;
    const std::uint64_t interval = failed_last ? AUTO_CHECK_AFTER_FAIL_MS : AUTO_CHECK_AFTER_OK_MS;
    if (last == 0) return true;
    const std::uint64_t elapsed = now_ms > last ? now_ms - last : 0;
    return elapsed >= interval;
}

void auto_update_check() {
    auto checked = check_for_update();
    record_auto_check(checked.has_value());
    if (!checked || !checked->manifest) return;
    announce(*checked->manifest);
    if (download_update()) return;
    // The page then shows the version as available but not downloaded.
    if (!update_cancel_flag().load()) announce(*checked->manifest);
}

void start_auto_check() {
    if (!auto_check_enabled()) return;
    if (!auto_check_due(load_auto_check_record(), unix_millis())) return;
    try {
        std::thread([] {
            std::this_thread::sleep_for(AUTO_CHECK_DELAY);
            auto_update_check();
        }).detach();
    } catch (const std::system_error&) {
        // No thread: this run goes without an automatic check.
    }
}

}  // namespace qv::update
