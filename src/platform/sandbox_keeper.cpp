#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/sandbox_plan.h"

namespace qv::platform {

int exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 127;
}

namespace {

// Kills the children the keeper has now; false when the kernel does not list them.
bool kill_listed_children() {
    const int list = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
    if (list < 0) return false;
    char text[4096];
    const ssize_t n = ::read(list, text, sizeof text - 1);
    ::close(list);
    if (n < 0) return false;
    long pid = 0;
    for (ssize_t i = 0; i <= n; ++i) {
        if (i < n && text[i] >= '0' && text[i] <= '9') {
            pid = pid * 10 + (text[i] - '0');
        } else if (pid > 0) {
            ::kill(static_cast<pid_t>(pid), SIGKILL);
            pid = 0;
        }
    }
    return true;
}

// As a subreaper the keeper inherits every orphan below it: killing its children again and
// again, until none is left, ends every descendant, those in sessions of their own included.
void end_descendants(pid_t program) {
    ::kill(-program, SIGKILL);
    for (;;) {
        if (!kill_listed_children()) {
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {}
            return;
        }
        if (::waitpid(-1, nullptr, 0) < 0 && errno != EINTR) return;
    }
}

void on_child_signal(int) {}

}  // namespace

[[noreturn]] void run_keeper(ChildPlan& plan) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!plan.own_pid_namespace) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    struct sigaction wake {};
    wake.sa_handler = on_child_signal;
    ::sigaction(SIGCHLD, &wake, nullptr);
    sigset_t child_only, others;
    ::sigemptyset(&child_only);
    ::sigaddset(&child_only, SIGCHLD);
    ::sigprocmask(SIG_SETMASK, &child_only, nullptr);
    ::sigemptyset(&others);

    const pid_t program = raw_fork(0);
    if (program < 0) child_fail(plan, StepFork);
    if (program == 0) run_program(plan);
    // The keeper holds nothing of the run but its stop pipe, so the output ends with the program.
    const int stop = plan.stop_fd;
    if (stop > 0) ::syscall(SYS_close_range, 0u, static_cast<unsigned>(stop - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(stop + 1), ~0u, 0u);

    int code = 127;
    bool stopping = false;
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
        pollfd wait_for{stop, POLLIN, 0};
        if (::ppoll(&wait_for, stopping ? 0 : 1, nullptr, &others) > 0 && wait_for.revents != 0) {
            ::kill(program, SIGKILL);
            stopping = true;
        }
    }
    // In a namespace of its own the kernel ends every other process of it when the keeper ends.
    if (!plan.own_pid_namespace) end_descendants(program);
    ::_exit(code);
}

}  // namespace qv::platform
