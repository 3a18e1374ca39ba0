// Test seams: point the updater at a loopback server and start each test from a fresh state.
// Only tests (and the definitions themselves) include this.
#pragma once

#include "app/update/https_client.h"
#include "app/update/update_server.h"

namespace qv::update {

void set_update_server(UpdateServer server);
void set_update_deadlines(UpdateDeadlines deadlines);
// No manifest, no package, not busy, the cancel flag down.
void reset_updater_state();

}  // namespace qv::update
