// The allocations of a file's blocks (fallocate) that the keeper has let go on, counted until
// each has landed where a count of the scratch folder sees it. A call let go on may wait in the
// kernel behind its file's lock (another task's slow truncation or write) for as long as that
// lock is held, holding no block meanwhile: so it stays counted, however long, until its task has
// been seen out of the call. A task is out once it makes another call that the keeper answers (a
// task makes one call at a time), or once /proc shows it in another call, in none, or ended: read
// right before a count reads the scratch folder, so that the count holds whatever the call took.
// Where the kernel does not show the keeper the task's call (it refuses the keeper the task's
// trace), the allocation stays counted until the task has ended.
//
// While a task is still in its call the count may already hold part of what the call took, which
// counted again with the grant could end a run within its bound. So an allocation that the room
// holds only once the calls still under way are out waits for them: the keeper answers it after
// a count that sees them out (or refuses it then, ending the run, where it still does not fit).
// The wait ends at the run's wall time at the latest.
//
// Nothing here allocates: the keeper is a fork of a host that may have other threads.
#pragma once

#include <cstdint>

#include <sys/types.h>

#include "platform/sandbox/tasks.h"

namespace qv::platform {

class AllocationGrants {
public:
    explicit AllocationGrants(bool own_pid_namespace) : own_pid_namespace_(own_pid_namespace) {}

    // A call of `task` (as the keeper's process namespace names it) has come to the keeper: the
    // allocation that it was let make before has returned.
    void returned(pid_t task);
    // Counts `bytes` let go on for `task`; false when no more grants can be kept track of (the
    // allocation must then not be made).
    bool grant(pid_t task, std::uint64_t bytes);
    // Right before a count reads the run: forgets the grants whose calls have returned, reading
    // /proc for each task still in one.
    void settle();
    // What the grants may still take that a count started now does not hold.
    std::uint64_t held() const;
    // Whether a task is seen in its call still: a later count will see it out.
    bool in_call() const;

private:
    struct Grant {
        pid_t task = 0;       // as the keeper names it
        pid_t host_task = 0;  // as /proc names it; 0 not known yet, -1 not to be found
        std::uint64_t bytes = 0;  // 0: returned (kept for its host id until the next count)
        bool shown = true;    // /proc shows the keeper the task's call
    };
    Grant* find(pid_t task);
    // Finds the host ids of the tasks in their calls that have none yet.
    void find_host_tasks();
    // Whether the task of `grant` is in its call still, as far as /proc tells.
    bool still_in_call(Grant& grant);

    static constexpr unsigned MAX = 8;
    Grant grants_[MAX];
    unsigned count_ = 0;
    std::uint64_t returned_ = 0;  // of the calls that have returned since the last count
    bool own_pid_namespace_;
};

// Allocations that wait for the calls under way, as the listener sent them.
class WaitingAllocations {
public:
    // False when it holds as many as it can.
    bool add(const ListenerRequest& request);
    // Drops the request of `task`, which makes a new call (the one that waited was interrupted).
    void drop(pid_t task);
    // Calls `answered` with each request; drops those for which it returns true.
    template <typename Answered>
    void answer_each(Answered answered) {
        unsigned kept = 0;
        for (unsigned i = 0; i < count_; ++i)
            if (!answered(waiting_[i])) waiting_[kept++] = waiting_[i];
        count_ = kept;
    }

private:
    static constexpr unsigned MAX = 4;
    ListenerRequest waiting_[MAX];
    unsigned count_ = 0;
};

}  // namespace qv::platform
