/*
 * Keeps the automatic check setting in a small JSON file that is read afresh on each call, so no
 * copy is held in memory.
 */
#include "app/update/prefs.h"

#include <nlohmann/json.hpp>

#include "app/update/update_dir.h"

namespace qv::update {

namespace {

constexpr const char* PREFS_FILE = "prefs.json";

}  // namespace

bool auto_check_enabled() {
    auto text = read_update_file(update_dir() / PREFS_FILE);
    if (!text) return true;
    auto prefs = nlohmann::json::parse(*text, nullptr, false);
    // Also catches text that failed to parse, since a discarded value is not an object.
    if (!prefs.is_object()) return true;
    auto found = prefs.find("autoCheck");
    if (found == prefs.end() || !found->is_boolean()) return true;
    return found->get<bool>();
}

void set_auto_check(bool enabled) {
    auto folder = ensure_update_dir();
    if (!folder) return;
    // Built anew, not merged, so any other key in the file is lost.
    nlohmann::json prefs = {{"autoCheck", enabled}};
    (void)write_update_file(*folder / PREFS_FILE, prefs.dump());
}

}  // namespace qv::update
