// How a run is ended, by the keeper and by the host's own means. A keeper may be waiting for a
// process that takes seconds to end (the kernel frees what it held as it goes), and a process the
// program started in a session of its own is the keeper's only once the program has ended. So at
// the end of a run the host kills every process below the keeper itself, then lets the keeper go.
// Ids are taken anew as processes are reaped, by any process of the user: a process is signalled
// only through a pidfd held since it was found to be of the run, and a process that has ended is
// never taken for a parent of the run. What is left to reap, to wait for and to remove waits on a
// thread of its own, not the answer: the scratch folder goes once every process of the run has
// ended (one that removed it while a killed process still freed a file of it would hold the
// temporary root's folder locked as long, and its own process from ending).
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "platform/cgroup_leaf.h"
#include "platform/held_folder.h"
#include "platform/unique_fd.h"

namespace qv::platform {

// The processes of a run found below its keeper by walks of /proc, each held by a pidfd opened
// before its parent link was read: one is taken for the run's only while a pidfd held since its
// own finding shows that the process the link names, a process of the run, still ran after the
// link was read. Fixed in size and allocation-free: the keeper walks too (a fork of a host that
// may have other threads), also in its signal handler.
class RunWalk {
public:
    static constexpr unsigned MAX = 128;
    // `keeper`, and a pidfd of it; -1 where it cannot end during the walk (the keeper itself).
    RunWalk(pid_t keeper, int keeper_pidfd);
    ~RunWalk();
    RunWalk(const RunWalk&) = delete;
    RunWalk& operator=(const RunWalk&) = delete;

    // Sends SIGKILL through its pidfd to every process of the run it finds, in a session of its
    // own or not, handed to the keeper or not yet. Walks again until a walk finds none it has not
    // signalled: a killed process starts no other, and one whose parent ends meanwhile is found
    // below the keeper on the next walk. `pause_fd` and `walker`: pause_before_signal.
    void kill_all(int pause_fd, char walker);
    // Whether every process of the run the walks met was held and signalled: false without
    // pidfds (before Linux 5.3), where descriptors ran out, or more lived at once than MAX.
    bool complete() const { return complete_; }
    // Hands the pidfd of each process found that may still run to `keep`, which owns it then.
    template <typename Keep>
    void release_running(Keep keep) {
        drop_ended();
        for (unsigned i = 1; i < count_; ++i) keep(std::exchange(members_[i].pidfd, -1));
        count_ = 1;
    }

private:
    struct Member {
        pid_t pid;
        int pidfd;
    };
    Member* find(pid_t pid);
    int admit(pid_t pid);
    void drop_ended();
    Member members_[MAX];
    unsigned count_ = 1;  // the keeper first, never dropped
    bool complete_ = true;
};

// The host's walk (RunWalk from the host, its pidfd of its child `keeper`): the pidfds of the
// processes found that may still run go to `running`. False where the walk was not complete.
bool kill_processes_below(pid_t keeper, int keeper_pidfd, int pause_fd, std::vector<Fd>& running);

// A test seam: where `fd` is a socket (SandboxSpec::walk_pause_fds), names process `pid` found
// by `walker`'s walk ('h' the host, 'k' the keeper) on it, and waits for a byte back.
// Async-signal-safe.
void pause_before_signal(int fd, char walker, pid_t pid);

// What a run leaves behind its answer.
struct RunRemains {
    pid_t keeper = 0;  // the host's child, not reaped yet; 0 once it has been
    std::vector<Fd> processes;  // pidfds of processes of the run, found by the host, that may still run
    std::optional<CgroupLeaf> cgroup;
};
// Once the keeper has been reaped, every process held has ended and the cgroup is empty and
// removed, hands the scratch folder to remove_in_background: on a thread of its own meanwhile
// (here where none can be had), counted by await_background_removals.
void finish_in_background(RunRemains remains, HeldFolder scratch);

}  // namespace qv::platform
