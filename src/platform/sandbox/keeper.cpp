#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <iterator>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process.h"
#include "platform/sandbox/ending.h"
#include "platform/sandbox/grants.h"
#include "platform/sandbox/memory.h"
#include "platform/sandbox/plan.h"
#include "platform/sandbox/proc.h"
#include "platform/sandbox/tasks.h"

namespace qv::platform {

namespace {

// Kills the children the keeper has now; false when the kernel does not list them.
bool kill_listed_children() {
    return for_each_listed_child(AT_FDCWD, "/proc/thread-self/children", [](pid_t pid) {
        ::kill(pid, SIGKILL);
        return true;
    });
}

// Kills every process below the keeper, as a walk of /proc finds them: through pidfds, never by
// an id that an ended process of the run may have left to another.
void kill_run_below(int pause_fd) {
    RunWalk walk(::getpid(), -1);
    walk.kill_all(pause_fd, 'k');
}

// As a subreaper the keeper inherits every orphan below it: once every process below it has been
// killed, reaping its children until none is left, each killed again as it comes, ends every
// descendant, those in sessions of their own included, and one the walk missed. Its children it
// kills by their ids: its own, which no other process can take before it has reaped them.
void end_descendants(int pause_fd) {
    kill_run_below(pause_fd);
    for (;;) {
        if (!kill_listed_children()) {
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {}
            return;
        }
        if (::waitpid(-1, nullptr, 0) < 0 && errno != EINTR) return;
    }
}

void on_child_signal(int) {}

// What the keeper's end on a signal needs to know.
bool ending_own_namespace = false;
int ending_pause_fd = -1;

// The keeper's end on END_SIGNAL, whatever it was doing: the host has died (the signal is its
// death signal). In a namespace of its own the kernel ends every other process of it with the
// keeper; else the keeper, their subreaper, ends them first.
void on_end_signal(int) {
    if (!ending_own_namespace) end_descendants(ending_pause_fd);
    ::_exit(128 + SIGKILL);
}

}  // namespace

void keep_only(std::initializer_list<int> kept) {
    int sorted[8];
    std::size_t n = 0;
    for (const int fd : kept) {
        if (fd < 0 || n == std::size(sorted)) continue;
        std::size_t at = n++;
        for (; at > 0 && sorted[at - 1] > fd; --at) sorted[at] = sorted[at - 1];
        sorted[at] = fd;
    }
    unsigned from = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto fd = static_cast<unsigned>(sorted[i]);
        if (fd > from) ::syscall(SYS_close_range, from, fd - 1, 0u);
        from = fd + 1;
    }
    ::syscall(SYS_close_range, from, ~0u, 0u);
}

namespace {

// Whether the host ended before the keeper's death signal took hold.
bool host_ended(const ChildPlan& plan) {
    // Outside a process namespace of its own the host is its parent; inside, no parent is in view.
    if (!plan.own_pid_namespace && ::getppid() != plan.host) return true;
    pollfd host{plan.host_pidfd, POLLIN, 0};
    return plan.host_pidfd >= 0 && ::poll(&host, 1, 0) > 0;
}

// The slots of the keeper's poll; a slot whose descriptor has gone holds -1, which poll skips.
enum KeeperSlot : std::size_t { STOP_SLOT, SOCKET_SLOT, LISTENER_SLOT, EXEC_SLOT, POLL_SLOTS };

}  // namespace

[[noreturn]] void run_keeper(ChildPlan& plan) {
    // Out of the host's process group, out of a terminal's reach: its Ctrl-C, Ctrl-\, hang-up or
    // Ctrl-Z stops or ends the host alone, whose end (or request) then ends the run, or leaves it
    // counted while the host waits.
    if (::setpgid(0, 0) != 0) child_fail(plan, StepGroup);
    // Ending on a signal it catches, the keeper ends the whole run also when the host dies.
    ending_own_namespace = plan.own_pid_namespace;
    ending_pause_fd = plan.walk_pause_fd;
    struct sigaction end {};
    end.sa_handler = on_end_signal;
    ::sigfillset(&end.sa_mask);
    ::sigaction(END_SIGNAL, &end, nullptr);
    if (!plan.own_pid_namespace) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ::prctl(PR_SET_PDEATHSIG, END_SIGNAL);
    if (host_ended(plan)) ::_exit(127);
    struct sigaction wake {};
    wake.sa_handler = on_child_signal;
    ::sigaction(SIGCHLD, &wake, nullptr);
    // The end signal waits while the program is forked, until the keeper knows its id.
    sigset_t child_only, forking, others;
    ::sigemptyset(&child_only);
    ::sigaddset(&child_only, SIGCHLD);
    forking = child_only;
    ::sigaddset(&forking, END_SIGNAL);
    ::sigprocmask(SIG_SETMASK, &forking, nullptr);
    ::sigemptyset(&others);

    plan.keeper = ::getpid();
    const pid_t program = raw_fork(0);
    if (program < 0) child_fail(plan, StepFork);
    if (program == 0) run_program(plan);
    ::sigprocmask(SIG_SETMASK, &child_only, nullptr);
    // The keeper holds nothing of the program's, so the output ends with the program.
    keep_only({plan.stop_fd, plan.keeper_task_socket, plan.report_fd, plan.memory.scratch_fd, plan.exec_read_fd,
               plan.walk_pause_fd});
    MappedScratchFiles mapped_files;

    int code = 127;
    bool stopping = false;
    int task_socket = plan.keeper_task_socket, listener = -1, exec_signal = plan.exec_read_fd;
    // The memory watch starts once the program runs its own image.
    bool watching = false;
    std::int64_t next_sample = 0, next_look = 0;  // the next count, and the next look at the mappings
    constexpr std::int64_t SAMPLE_NS = std::int64_t{MEMORY_SAMPLE_MS} * 1'000'000;
    constexpr std::int64_t MAX_IDLE_NS = std::int64_t{MAX_SAMPLE_IDLE_MS} * 1'000'000;
    // Every process of the run, not only the program: the keeper may wait long for the program to
    // end, and one it started in a session of its own becomes the keeper's only then.
    const auto end_run = [&] {
        // Its own child, not reaped yet (the wait below ends once it is): the id is the program's.
        pause_before_signal(plan.walk_pause_fd, 'k', program);
        ::kill(program, SIGKILL);
        if (plan.own_pid_namespace)
            ::kill(-1, SIGKILL);  // every process of the namespace but the keeper
        else
            kill_run_below(plan.walk_pause_fd);
        stopping = true;
    };
    const auto end_over_memory = [&] {
        const char report = ReportOverMemory;
        (void)!::write(plan.report_fd, &report, 1);
        end_run();
    };
    // What the scratch folder may still take: the last count's room (none before the first), less
    // what the allocations let go on may take that the count does not hold (grants.h).
    std::uint64_t counted_room = 0;
    AllocationGrants grants(plan.own_pid_namespace);
    WaitingAllocations waiting;
    const auto fits = [&](std::uint64_t bytes) {
        const std::uint64_t held = grants.held();
        return counted_room >= held && bytes <= counted_room - held;
    };
    // An allocation is made while the room holds it. One that it does not hold waits for the next
    // count (files freed and calls out since the last may have made room), and then for the calls
    // still under way; one past the room then ends the run before a block of it is taken.
    // ALLOCATION_WAITS, or the call's error (0: made).
    constexpr int ALLOCATION_WAITS = -1;
    const auto weigh_allocation = [&](const ListenerRequest& request, bool just_counted) {
        if (stopping) return ENOSPC;
        if (plan.memory.scratch_fd < 0) return 0;  // no folder the keeper bounds
        if (fits(request.bytes) && grants.grant(request.task, request.bytes)) return 0;
        if (!just_counted || grants.in_call()) return ALLOCATION_WAITS;
        end_over_memory();
        return ENOSPC;
    };
    const auto answer_allocation = [&](const ListenerRequest& request) {
        int error = weigh_allocation(request, false);
        if (error == ALLOCATION_WAITS && waiting.add(request)) return;
        if (error == ALLOCATION_WAITS) {
            end_over_memory();
            error = ENOSPC;
        }
        answer_request(listener, request, error);
    };
    for (;;) {
        int status = 0;
        pid_t ended;
        bool program_ended = false;
        while ((ended = ::waitpid(-1, &status, WNOHANG)) > 0)
            if (ended == program) {
                code = exit_code(status);
                program_ended = true;
            }
        if (program_ended) break;
        pollfd fds[POLL_SLOTS];
        fds[STOP_SLOT] = {stopping ? -1 : plan.stop_fd, POLLIN, 0};
        fds[SOCKET_SLOT] = {task_socket, POLLIN, 0};
        fds[LISTENER_SLOT] = {listener, POLLIN, 0};
        fds[EXEC_SLOT] = {exec_signal, POLLIN, 0};
        const bool sampling = watching && !stopping;
        const std::int64_t wait_ns = sampling ? std::max<std::int64_t>(next_sample - monotonic_ns(), 0) : 0;
        const timespec wait{static_cast<time_t>(wait_ns / 1'000'000'000), static_cast<long>(wait_ns % 1'000'000'000)};
        if (plan.pulse != nullptr) plan.pulse->busy_since.store(0, std::memory_order_relaxed);
        const int ready = ::ppoll(fds, POLL_SLOTS, sampling ? &wait : nullptr, &others);
        if (plan.pulse != nullptr && sampling)
            plan.pulse->busy_since.store(std::max<std::int64_t>(monotonic_ns(), 1), std::memory_order_relaxed);
        if (ready > 0) {
            if (fds[STOP_SLOT].revents != 0) end_run();
            if (fds[SOCKET_SLOT].revents != 0) {
                listener = receive_task_listener(task_socket);
                ::close(task_socket);
                task_socket = -1;
            }
            if ((fds[LISTENER_SLOT].revents & POLLIN) != 0) {
                ListenerRequest request;
                if (receive_request(listener, request)) {
                    // A task that asks again has returned from its last call.
                    grants.returned(request.task);
                    waiting.drop(request.task);
                    if (request.allocation)
                        answer_allocation(request);
                    else
                        answer_task_request(listener, request);
                }
            } else if (fds[LISTENER_SLOT].revents != 0) {
                // No task of the run is left to ask.
                ::close(listener);
                listener = -1;
            }
            if (fds[EXEC_SLOT].revents != 0) {
                ::close(exec_signal);
                exec_signal = -1;
                watching = plan.memory.limit > 0 || plan.memory.scratch_fd >= 0;
                next_sample = next_look = monotonic_ns();
            }
        }
        if (watching && !stopping && monotonic_ns() >= next_sample) {
            const std::int64_t started = monotonic_ns(), cpu_before = processor_ns();
            const bool look = started >= next_look;
            grants.settle();
            const RunCount count = count_run(plan.memory, list_run_processes(), mapped_files, cpu_before, look);
            if (count.over) end_over_memory();
            counted_room = count.scratch_room;
            // The allocations that waited for calls under way, weighed again against this count.
            waiting.answer_each([&](const ListenerRequest& request) {
                if (!still_asking(listener, request)) return true;
                const int error = weigh_allocation(request, true);
                if (error == ALLOCATION_WAITS) return false;
                answer_request(listener, request, error);
                return true;
            });
            // A run of many mappings makes each look at them dearer: the keeper's share of a
            // processor stays small, within a bound on the wait; the rest of the count stays cheap.
            const auto wait = [&](std::int64_t cost) {
                return monotonic_ns() + std::clamp(cost * SAMPLE_IDLE_FACTOR, SAMPLE_NS, MAX_IDLE_NS);
            };
            next_sample = wait(processor_ns() - cpu_before - count.mappings_cost_ns);
            if (look) next_look = wait(count.mappings_cost_ns);
        }
    }
    if (plan.pulse != nullptr) plan.pulse->busy_since.store(0, std::memory_order_relaxed);
    // In a namespace of its own every other process of it ends (the kernel ends any left when the
    // keeper ends, but only once the keeper has let go of its files).
    if (plan.own_pid_namespace)
        ::kill(-1, SIGKILL);
    else
        end_descendants(plan.walk_pause_fd);
    // The host answers with this; the files the keeper holds go with its end, after the answer.
    const char ended[2] = {ReportEnded, static_cast<char>(code)};
    (void)!::write(plan.report_fd, ended, sizeof ended);
    ::_exit(code);
}

}  // namespace qv::platform
