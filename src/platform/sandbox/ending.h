// How the host ends a run by its own means, not only through the keeper: a keeper may be waiting
// for a process that takes seconds to end (the kernel frees what it held as it goes), and a
// process the program started in a session of its own is the keeper's only once the program has
// ended. So at the end of a run the host kills every process below the keeper itself, then lets
// the keeper go: what is left to reap (and the run's cgroup to remove) waits on a thread of its
// own, not the answer.
#pragma once

#include <optional>

#include <sys/types.h>

#include "platform/cgroup_leaf.h"

namespace qv::platform {

// Sends SIGKILL to every process below `keeper` (the host's child), found by the host's own walk
// of /proc: a process whose parent is the keeper or a process already found, in a session of its
// own or not, handed to the keeper or not yet. Walks again until a walk finds none it has not
// signalled: a killed process starts no other, and one whose parent ends meanwhile is found
// below the keeper on the next walk. Signals through a pidfd where the kernel has them, so that
// a process id taken anew by a process outside the run is never signalled.
void kill_processes_below(pid_t keeper);

// Waits for the keeper (the host's child) to end, then removes the run's cgroup once the run's
// processes have left it, on a thread of its own; here where no thread can be had.
void reap_in_background(pid_t keeper, std::optional<CgroupLeaf> cgroup);

}  // namespace qv::platform
