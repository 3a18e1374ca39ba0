// What the user's earlier runs left in the temporary folder, tidied at every start of the program
// (and of qvbridge) on a thread of its own: the window never waits for a large leftover.
#pragma once

namespace qv::host {

// The work of runs that are gone (work_files.h), open-with folders over a day old, and fallback
// roots no live process holds; what stays of an item that could not be removed whole is logged.
void start_purge();

}  // namespace qv::host
