// Test seams: point the updater at a loopback server, start each test from a fresh state, and
// give the automatic check a clock. Only tests include this.
#pragma once

#include <cstdint>
#include <functional>

#include "app/update/update_server.h"

namespace qv::update {

void set_update_server(UpdateServer server);
// No manifest, no package, not busy, the cancel flag down.
void reset_updater_state();

}  // namespace qv::update
