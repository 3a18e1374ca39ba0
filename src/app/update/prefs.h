// The user's choice of the automatic update check, kept in "prefs.json" in the update folder.
#pragma once

namespace qv::update {

// The stored choice; true when "prefs.json" is missing or unreadable, is not a JSON object, or
// its autoCheck is missing or not a boolean.
bool auto_check_enabled();
// Stores the choice as {"autoCheck": enabled}; a failure to write is ignored.
void set_auto_check(bool enabled);

}  // namespace qv::update
