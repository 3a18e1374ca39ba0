#include "platform/sandbox/ending.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/process.h"
#include "platform/sandbox/proc.h"

namespace qv::platform {

namespace {

// A walk of /proc costs about a millisecond for each few hundred processes of the system; each
// one finds at least the processes one level further down, so a few are enough.
constexpr int MAX_WALKS = 64;
// The run's processes leave its cgroup as they end: each has been killed, but one may take long
// to end (the kernel frees what it held as it goes).
constexpr auto CGROUP_PATIENCE = std::chrono::minutes(5);

// The parent of process `pid` as /proc shows it (in the host's process namespace, where the
// run's own namespace lies below); 0 when it cannot be read.
pid_t parent_of(pid_t pid) {
    char text[1024];
    if (read_small_file(AT_FDCWD, proc_path(pid, "stat").c_str(), text, sizeof text) < 0) return 0;
    // pid (name) state ppid ...: the name may hold anything but ends at the last ')'.
    const char* at = std::strrchr(text, ')');
    if (at == nullptr || at[1] != ' ' || at[2] == '\0') return 0;
    at += 3;
    return static_cast<pid_t>(parse_number(at));
}

bool among(const std::vector<pid_t>& processes, pid_t pid) { return std::ranges::find(processes, pid) != processes.end(); }

// SIGKILL to `pid`, whose parent is one of `run`.
void kill_process_of_run(pid_t pid, const std::vector<pid_t>& run) {
    const auto pidfd = open_pidfd(pid);
    if (!pidfd) {
        // Without pidfds (before Linux 5.3): by its id, just found with its parent in the run.
        if (pidfd.error().os_code != ESRCH) ::kill(pid, SIGKILL);
        return;
    }
    // The process behind the pidfd still has its parent in the run: the id was not taken anew.
    if (among(run, parent_of(pid))) ::syscall(SYS_pidfd_send_signal, pidfd->get(), SIGKILL, nullptr, 0);
}

}  // namespace

void kill_processes_below(pid_t keeper) {
    std::vector<pid_t> run = {keeper};
    for (int walk = 0; walk < MAX_WALKS; ++walk) {
        const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (proc < 0) return;
        bool found = false;
        for_each_entry(proc, [&](const char* name) {
            const char* at = name;
            const auto pid = static_cast<pid_t>(parse_number(at));
            if (pid <= 0 || *at != '\0' || among(run, pid) || !among(run, parent_of(pid))) return true;
            kill_process_of_run(pid, run);
            run.push_back(pid);
            found = true;
            return true;
        });
        ::close(proc);
        if (!found) return;
    }
}

void reap_in_background(pid_t keeper, std::optional<CgroupLeaf> cgroup) {
    try {
        std::thread([keeper, leaf = std::move(cgroup)]() mutable {
            wait_child(keeper);
            if (leaf) leaf->remove(CGROUP_PATIENCE);
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the leaf has gone with the thread's function, the keeper is
        // waited for here.
        wait_child(keeper);
    }
}

}  // namespace qv::platform
