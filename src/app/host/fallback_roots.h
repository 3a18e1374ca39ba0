// Temporary files of the user's runs that are gone, in their fallback roots: where another user
// took "quarvel-<uid>" in a shared temporary folder, every run works in a fresh root of its own,
// and what a killed run left there would stay for good.
#pragma once

#include "base/types.h"

namespace qv::host {

// In every fallback root that no live process holds: the start-up's own purges (held files and
// folders no process holds, open-with folders over a day old), and the logs once they are a day
// old (as long as the open-with folders, so that a crash can still be looked into); a root goes
// once empty. What stays of an item it could not remove whole is logged; other failures are
// ignored.
void purge_abandoned_temp_roots(FileTime now);

}  // namespace qv::host
