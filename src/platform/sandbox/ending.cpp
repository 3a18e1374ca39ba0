#include "platform/sandbox/ending.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/process.h"
#include "platform/sandbox/proc.h"

namespace qv::platform {

namespace {

// A walk of /proc costs about a millisecond for each few hundred processes of the system; each
// one finds at least the processes one level further down, so a few are enough.
constexpr int MAX_WALKS = 64;
// How long what a run leaves is waited for: each of its processes has been killed, but one may
// take long to end (the kernel frees what it held as it goes).
constexpr auto ENDING_PATIENCE = std::chrono::minutes(5);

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

// Whether the process behind `pidfd` has ended (all its threads); -1 stands for one that cannot.
bool has_ended(int pidfd) {
    if (pidfd < 0) return false;
    pollfd end{pidfd, POLLIN, 0};
    return ::poll(&end, 1, 0) > 0;
}

}  // namespace

RunWalk::RunWalk(pid_t keeper, int keeper_pidfd) { members_[0] = {keeper, keeper_pidfd}; }

RunWalk::~RunWalk() {
    for (unsigned i = 1; i < count_; ++i)
        if (members_[i].pidfd >= 0) ::close(members_[i].pidfd);
}

RunWalk::Member* RunWalk::find(pid_t pid) {
    for (unsigned i = 0; i < count_; ++i)
        if (members_[i].pid == pid) return &members_[i];
    return nullptr;
}

// A process that has ended is no parent of the run any more: its children were handed on before
// its end showed, and its id may be taken anew once it is reaped.
void RunWalk::drop_ended() {
    unsigned kept = 1;
    for (unsigned i = 1; i < count_; ++i) {
        if (has_ended(members_[i].pidfd))
            ::close(members_[i].pidfd);
        else
            members_[kept++] = members_[i];
    }
    count_ = kept;
}

// A pidfd of process `pid` when it is of the run; -1 when it is not, or has ended.
int RunWalk::admit(pid_t pid) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        if (errno != ESRCH) complete_ = false;
        return -1;
    }
    // The link was read from the process behind the pidfd if that still runs after; it named the
    // member found so if that still runs after too.
    for (pid_t parent = parent_of(pid); parent > 0;) {
        const Member* member = find(parent);
        if (member == nullptr || has_ended(pidfd)) break;
        if (!has_ended(member->pidfd)) return pidfd;
        // The member ended after the link was read, or before: once its end shows, its children
        // have been handed on, so a link that still names its id names another process.
        const pid_t again = parent_of(pid);
        if (again == parent) break;
        parent = again;
    }
    ::close(pidfd);
    return -1;
}

void RunWalk::kill_all(int pause_fd, char walker) {
    for (int walk = 0; walk < MAX_WALKS; ++walk) {
        drop_ended();
        const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (proc < 0) {
            complete_ = false;
            return;
        }
        bool found = false;
        for_each_entry(proc, [&](const char* name) {
            const char* at = name;
            const auto pid = static_cast<pid_t>(parse_number(at));
            if (pid <= 0 || *at != '\0') return true;
            if (Member* member = find(pid); member != nullptr) {
                if (!has_ended(member->pidfd)) return true;
                // Its id taken anew within the walk: the member goes with the next drop.
                member->pid = 0;
            }
            const int pidfd = admit(pid);
            if (pidfd < 0) return true;
            found = true;
            pause_before_signal(pause_fd, walker, pid);
            ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
            if (count_ < MAX) {
                members_[count_++] = {pid, pidfd};
            } else {
                // Signalled, but no parent of the run in this walk: its children wait for a later one.
                ::close(pidfd);
                complete_ = false;
            }
            return true;
        });
        ::close(proc);
        if (!found) return;
    }
    complete_ = false;
}

bool kill_processes_below(pid_t keeper, int keeper_pidfd, int pause_fd, std::vector<Fd>& running) {
    RunWalk walk(keeper, keeper_pidfd);
    walk.kill_all(pause_fd, 'h');
    walk.release_running([&](int pidfd) { running.emplace_back(pidfd); });
    return walk.complete();
}

void pause_before_signal(int fd, char walker, pid_t pid) {
    if (fd < 0) return;
    const char who[2] = {walker, '\0'};
    ShortText message;
    message.add(who).add(" ").add(static_cast<std::uint64_t>(pid));
    const std::size_t size = std::strlen(message.c_str());
    if (::send(fd, message.c_str(), size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) return;
    char answer;
    while (::recv(fd, &answer, 1, 0) < 0 && errno == EINTR) {}
}

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds left_until(Clock::time_point at) {
    using std::chrono::milliseconds;
    return std::max(std::chrono::duration_cast<milliseconds>(at - Clock::now()), milliseconds(0));
}

// Waits until every process behind `pidfds` has ended, at most until `give_up`.
void await_ends(std::vector<Fd>& pidfds, Clock::time_point give_up) {
    const auto ended = [](const Fd& pidfd) { return has_ended(pidfd.get()); };
    for (std::erase_if(pidfds, ended); !pidfds.empty() && left_until(give_up).count() > 0;
         std::erase_if(pidfds, ended)) {
        // Each ends in its own time: one at a time is enough.
        pollfd end{pidfds.front().get(), POLLIN, 0};
        const auto wait = std::min<std::int64_t>(left_until(give_up).count(), 60'000);
        if (::poll(&end, 1, static_cast<int>(wait)) < 0 && errno != EINTR) return;
    }
}

}  // namespace

void finish_in_background(RunRemains remains, HeldFolder scratch) {
    std::erase_if(remains.processes, [](const Fd& pidfd) { return has_ended(pidfd.get()); });
    if (remains.keeper == 0 && remains.processes.empty() && !remains.cgroup) {
        remove_in_background(std::move(scratch));
        return;
    }
    remove_in_background_after(std::move(scratch), [left = std::move(remains)]() mutable {
        const auto give_up = Clock::now() + ENDING_PATIENCE;
        if (left.keeper > 0) wait_child(left.keeper);
        await_ends(left.processes, give_up);
        if (left.cgroup) left.cgroup->remove(left_until(give_up));
    });
}

}  // namespace qv::platform
