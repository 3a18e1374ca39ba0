// The bound on a run's tasks: the program and the one process of its own it may start. Every
// new task of the program and its descendants (fork, vfork, clone, threads included) waits in
// the kernel for the keeper's answer (a seccomp user notification), and the keeper lets it be
// made only while the run holds fewer than RUN_TASKS tasks; else the call fails with EAGAIN, as
// at a process limit. Threads count because each holds kernel memory that no limit counts
// otherwise; no preview starts one.
// Each allocation of a file's blocks (fallocate) waits for the keeper's answer in the same way:
// it takes gigabytes in milliseconds, faster than any count can follow, so the keeper weighs it
// against what the scratch folder may still take before the blocks are allocated (grants.h).
#pragma once

#include <cstdint>
#include <vector>

#include <linux/filter.h>
#include <sys/types.h>

#include "base/error.h"

namespace qv::platform {

inline constexpr unsigned RUN_TASKS = 2;

// Whether this kernel lets the keeper hold a run's tasks: Linux 5.5 (a notified call that the
// keeper lets go on) with /proc listing a task's children, and a notification listener for this
// process (none under another listener's filter).
bool task_bound_available();

// The filter that sends new tasks and allocations to the keeper, made before the fork; empty
// where the bound is not available. clone3, whose flags a filter cannot see, is refused as
// missing (the C library then takes clone).
Result<std::vector<sock_filter>> make_task_filter();

enum class TaskHandOver { Sent, Refused, Failed };
// In the program, before any other filter of its own: installs the task filter and sends its
// listener to the keeper over `socket`. Refused: the kernel took no such filter; Failed: the
// listener could not be sent. Either way errno says why, and the program must not run.
TaskHandOver hand_over_task_listener(const sock_fprog& filter, int socket);

// In the keeper: the listener the program sent, or -1.
int receive_task_listener(int socket);

// A call of the run that waits for the keeper's answer: a new task, or an allocation.
struct ListenerRequest {
    std::uint64_t id = 0;
    pid_t task = 0;           // the calling task, as the keeper's process namespace names it
    bool allocation = false;  // fallocate; else a new task
    std::uint64_t bytes = 0;  // the allocation's length
};
// In the keeper, when the listener is readable: the next request; false when there was none to
// take (its task was killed meanwhile).
bool receive_request(int listener, ListenerRequest& request);
// Answers a request for a new task: made while the run holds fewer than RUN_TASKS tasks.
void answer_task_request(int listener, const ListenerRequest& request);
// Lets the call go on, or fails it with `error`.
void answer_request(int listener, const ListenerRequest& request, int error);
// Whether the request still waits for its answer: its task may have been killed, or interrupted
// by a signal (its call then comes again as a new request).
bool still_asking(int listener, const ListenerRequest& request);

}  // namespace qv::platform
