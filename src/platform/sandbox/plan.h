// The parts of a sandboxed run that the host makes before it forks, and the steps its two
// children take after the fork: the keeper (the first child), which starts the program and
// waits for it, and the program. In a process namespace of its own the keeper is the namespace's
// first process, else a subreaper that ends every descendant. After the fork only
// async-signal-safe calls run: the host may have other threads, which held locks at the clone.
#pragma once

#include <csignal>
#include <initializer_list>
#include <string_view>

#include <linux/filter.h>
#include <sys/resource.h>
#include <sys/types.h>

#include "base/error.h"
#include "platform/sandbox/memory.h"
#include "platform/unique_fd.h"

namespace qv::platform {

// Everything the children need, made before the fork.
struct ChildPlan {
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* working_dir;
    int stdin_fd;   // /dev/null or the input pipe's read end
    int output_fd;  // standard output and error
    int ruleset_fd; // -1 without Landlock
    int error_fd;   // close-on-exec; the failing step's errno goes here
    int stop_fd;    // the keeper's: end of file asks it to end the program and every descendant
    int cgroup_fd;  // the run's cgroup.procs, which the program joins; -1 without one
    int report_fd;  // the keeper's: one RunReport byte when it ended the run itself
    // The program's write end (close-on-exec) and the keeper's read end of a pipe whose end of
    // file tells the keeper that the program runs its own image: before, it is a copy of the
    // host's, whose memory is not the run's.
    int exec_write_fd, exec_read_fd;
    // The program's and the keeper's ends of the socket that takes the task listener up to the
    // keeper; -1 without the task bound.
    int program_task_socket, keeper_task_socket;
    sock_fprog filter;
    sock_fprog task_filter;  // empty without the task bound
    MemoryWatch memory;
    rlimit cpu, data, address_space, core, files;
    bool limit_cpu, limit_memory;
    bool own_pid_namespace;  // and user namespace: the namespaces come together or not at all
    pid_t host;          // the process that starts the run
    int host_pidfd;      // a pidfd of it, readable once it has ended; -1 before Linux 5.3
    pid_t keeper;        // the keeper, as the program sees it; set by the keeper
    int walk_pause_fd;   // the keeper's end of SandboxSpec::walk_pause_fds; -1 without
    KeeperPulse* pulse;  // shared with the host where the keeper counts; else null
};

// The keeper's end when the host dies, whatever it is doing: its death signal (see run_keeper). A
// signal it catches, so that it ends the run's processes before it goes.
inline constexpr int END_SIGNAL = SIGTERM;

// What the keeper reports: that it ended the run over its memory; or that every process of the run
// but itself has been ended, then one byte, the program's status, before the keeper ends (which
// may take long: its end lets go of the files it holds, see MappedScratchFiles).
enum RunReport : char { ReportOverMemory = 'M', ReportEnded = 'E' };

// The steps of the children that can fail before the program runs, as the error pipe reports them.
enum ChildStep : int {
    StepGroup = 1, StepNoNewPrivs, StepLandlock, StepLimits, StepDup, StepChdir, StepExec, StepFork, StepSeccomp,
    StepCgroup, StepTaskListener, StepListener
};
inline constexpr std::string_view STEP_NAMES[] = {"",      "setpgid", "prctl",  "landlock_restrict_self", "setrlimit",
                                                  "dup2",  "chdir",   "execve", "fork",  "seccomp",    "cgroup.procs",
                                                  "sendmsg", "seccomp listener"};

// Reports the failing step and errno on the error pipe and ends the child.
[[noreturn]] void child_fail(const ChildPlan& plan, int step);

// fork() by the bare system call: the glibc wrapper runs fork handlers, which may take locks that
// other threads of the host held at the clone.
pid_t raw_fork(unsigned long namespaces);

// Closes every descriptor but `kept` (-1 for none).
void keep_only(std::initializer_list<int> kept);

// The program's steps from the fork to its execve.
[[noreturn]] void run_program(ChildPlan& plan);
// The keeper: starts the program, waits for it, and ends the run.
[[noreturn]] void run_keeper(ChildPlan& plan);

ArchiveError step_failed(std::string_view step, int code);
// `fd` moved above the standard descriptors (closed on exec), so that the child's dup2 calls
// onto 0-2 never overwrite one another; fails with `step` when fd is -1.
Result<Fd> above_stdio(int fd, std::string_view step);

}  // namespace qv::platform
