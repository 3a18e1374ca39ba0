// The end of a sandboxed run, as a normal user starts it: what the host leaves for after the
// answer when a run is slow to die, and which processes the host and the keeper signal while they
// end a run whose ids other processes may take anew.
#include "platform/sandbox/sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/core/work_files.h"
#include "platform/file.h"
#include "support/slow_file.h"
#include "support/test_support.h"

namespace qv::platform::sandbox_ending {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint64_t PREVIEW_MEMORY = 256ull << 20;

// A folder of the normal user's in the temporary folder: its home, and the temporary folder of
// the hosts it starts, where their runs' scratch folders lie.
class UserHome {
public:
    UserHome() { test::give_to_normal_user(folder_.path()); }
    const fs::path& path() const { return folder_.path(); }

private:
    test::ScratchDir folder_;
};

// The command that starts sandbox_run as the normal user, with `home` as its temporary folder,
// and has it run sandbox_child with `probe`.
std::vector<std::string> host_command(const std::vector<std::string>& as_user, const std::vector<std::string>& sandbox,
                                      const std::vector<std::string>& probe) {
    std::vector<std::string> argv = as_user;
    argv.push_back(test::normal_user_program(QV_SANDBOX_RUN).string());
    argv.insert(argv.end(), sandbox.begin(), sandbox.end());
    argv.push_back("--");
    argv.push_back(test::normal_user_program(QV_SANDBOX_CHILD).string());
    argv.insert(argv.end(), probe.begin(), probe.end());
    return argv;
}

// Gone, or a zombie: either way it runs no more.
bool process_ended(pid_t pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("State:")) return line.find('Z') != std::string::npos;
    return true;
}

// A host started and not waited for, in a process group of its own: when each line of its
// output came, and when it ended. Killed with its group when the test leaves it running.
class TimedHost {
public:
    explicit TimedHost(std::vector<std::string> argv) : started_(Clock::now()) {
        const test::StartedCommand started = test::start_in_own_group(std::move(argv));
        EXPECT_GT(started.pid, 0) << std::strerror(errno);
        pid_ = started.pid;
        output_ = started.output;
    }
    ~TimedHost() {
        if (!ended_) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(output_);
    }
    TimedHost(const TimedHost&) = delete;
    TimedHost& operator=(const TimedHost&) = delete;

    // Reads its output until it ends, at most until `by`: whether it ended.
    bool end_by(Clock::time_point by) {
        std::string partial;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(by - Clock::now()).count();
            pollfd readable{output_, POLLIN, 0};
            if (left <= 0 || ::poll(&readable, 1, static_cast<int>(left)) <= 0) return false;
            char buffer[4096];
            const ssize_t n = ::read(output_, buffer, sizeof buffer);
            if (n <= 0) break;
            partial.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t end; (end = partial.find('\n')) != std::string::npos; partial.erase(0, end + 1))
                lines_.push_back({partial.substr(0, end), Clock::now()});
        }
        // Its output ends with it, or with the last process that holds the pipe.
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() >= by) return false;
            ::usleep(1'000);
        }
        ended_at_ = Clock::now();
        ended_ = true;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        return true;
    }
    struct Line {
        std::string text;
        Clock::time_point came;
    };
    const std::vector<Line>& lines() const { return lines_; }
    Clock::time_point started() const { return started_; }
    Clock::time_point ended_at() const { return ended_at_; }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::vector<Line> lines_;
    Clock::time_point started_, ended_at_;
    bool ended_ = false;
};

std::int64_t ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// What the slow program of a run leaves when it is killed: a removed file that it holds open,
// which its own end frees, or a file still named in its scratch folder, which the removal of the
// folder frees.
struct SlowLeaving {
    const char* name;
    const char* probe;  // sandbox_child's mode
};

void PrintTo(const SlowLeaving& leaving, std::ostream* out) { *out << leaving.name; }

class SandboxSlowEnd : public ::testing::TestWithParam<SlowLeaving> {};

// A run slow to die: its program holds a file of its scratch folder that the disk takes over 2 s
// to free (half as many extents again as one that did), and is killed at the wall time. The host
// answers, and its next run (a harmless one, started a moment later, as a user's next preview
// comes) answers within 1 s; the host, which then exits without waiting for what runs leave,
// ends within the wall time and 2 s of the slow run's start; each the more by what the machine
// adds to a harmless run's start and end, and a host's, at the time: the first run's answer came
// that long after its host's start (a sanitized build adds 0.3 to 0.8 s here, and a loaded
// machine more; a second is given at the least in a sanitized build); the host's end the more by
// the next run's own time. The scratch folder goes only once every process of the run has ended:
// removed while the killed program still freed its file, its removal held the temporary root's
// folder locked while the kernel spun (the next run answered 2.1 to 4.2 s after the slow one
// here, and the host ended 6 to 8 s after the slow run's start). A file still named is freed by
// that removal, after the host's answer and off its way to its end: a host's thread that waited
// for it held the host's exit (13 s after the slow start), and so did a sanitized build's leak
// check at the exit, which stops every thread of the process first (15 to 27 s). What such a host
// leaves, a later start removes, once a removal the host left has ended. With and without
// namespaces, one host each, at the same time.
TEST_P(SandboxSlowEnd, ASlowDyingRunCostsTheNextRunAndTheHostsExitNothing) {
    struct Host {
        bool namespaces;
        UserHome home;
        std::unique_ptr<TimedHost> timed;
    };
    Host hosts[] = {{.namespaces = true}, {.namespaces = false}};
    if (!test::as_normal_user(hosts[0].home.path()))
        GTEST_SKIP() << "running as root without setpriv: no way to become a normal user";
    const test::SlowFile slow = test::slow_file(hosts[0].home.path());
    if (slow.freeing < 2s)
        GTEST_SKIP() << "the disk of " << hosts[0].home.path() << " freed a file of " << slow.extents << " extents in "
                     << slow.freeing.count() << " ms: a program that holds one is not slow to die here";
    // Half as many extents again, so that freeing them outlasts the answer and the next run's
    // start by far wherever it varies from moment to moment.
    const long extents = std::min(slow.extents * 3 / 2, 64'000L);
    constexpr auto WALL = 3s;
    constexpr auto BETWEEN = 200ms;  // from an answer to the next run
    // A sanitized build starts and ends each process slower (its runtime maps and checks memory):
    // 0.3 to 0.8 s more for the harmless run, and for the host's exit, here.
    const Clock::duration sanitized = sandbox_support().data_limit ? 0s : 1s;
    for (Host& host : hosts) {
        std::vector<std::string> sandbox = {"--memory",     std::to_string(PREVIEW_MEMORY),
                                            "--wall-ms",    std::to_string(ms(WALL)),
                                            "--between-ms", std::to_string(ms(BETWEEN)),
                                            "--leave-removals"};
        if (!host.namespaces) sandbox.emplace_back("--no-namespaces");
        host.timed = std::make_unique<TimedHost>(
            host_command(*test::as_normal_user(host.home.path()), sandbox,
                         {"exit", "0", "--then", GetParam().probe, std::to_string(extents), "--then", "exit", "0"}));
    }
    // Each read as its output comes.
    bool ended[std::size(hosts)] = {};
    {
        std::vector<std::jthread> readers;
        for (std::size_t i = 0; i < std::size(hosts); ++i)
            readers.emplace_back([&, i] { ended[i] = hosts[i].timed->end_by(hosts[i].timed->started() + WALL + 60s); });
    }
    bool made = true;
    for (std::size_t i = 0; i < std::size(hosts); ++i) {
        const Host& host = hosts[i];
        SCOPED_TRACE(host.namespaces ? "in namespaces" : "without namespaces");
        const TimedHost& timed = *host.timed;
        ASSERT_TRUE(ended[i]) << "the host had not ended a minute after the wall time";
        // exited 0, timeout 137, holding PID SCRATCH, exited 0
        const auto& lines = timed.lines();
        const auto line = [&](std::size_t at) { return at < lines.size() ? lines[at].text : std::string(); };
        ASSERT_EQ(line(0), "exited 0");
        ASSERT_EQ(line(1), fmt::format("timeout {}", 128 + SIGKILL));
        ASSERT_EQ(line(lines.size() - 1), "exited 0");
        // What the machine adds now to a harmless run and a host's start and end.
        const auto harmless = std::max(lines[0].came - timed.started(), sanitized);
        const auto next_after = lines.back().came - lines[1].came;
        EXPECT_LT(next_after, BETWEEN + 1s + harmless)
            << "the next run, started " << ms(BETWEEN) << " ms after the slow one's answer, answered "
            << ms(next_after) << " ms after it (a harmless run and its host's start took " << ms(harmless) << " ms)";
        // The next run, harmless too, is part of the host's way to its end: its own time is the
        // machine's (that it does not wait for the slow run is checked above).
        const auto next_run = next_after - BETWEEN;
        const auto ended_after = timed.ended_at() - (lines[0].came + BETWEEN);
        EXPECT_LT(ended_after, WALL + 2s + harmless + next_run)
            << "the host ended " << ms(ended_after) << " ms after the slow run's start (a harmless run and its host's "
            << "start took " << ms(harmless) << " ms, the next run " << ms(next_run) << " ms)";
        std::istringstream holding(line(2));
        std::string word;
        pid_t program = 0;
        fs::path scratch;
        holding >> word >> program >> scratch;
        made = made && word == "holding";
        if (word != "holding") continue;
        for (const auto give_up = Clock::now() + 60s; !process_ended(program) && Clock::now() < give_up;)
            ::usleep(10'000);
        ASSERT_TRUE(process_ended(program)) << "the program still ran a minute after the answer";
        // A start passes over a folder whose removal still runs (it is held meanwhile).
        int left = 1;
        for (const auto give_up = Clock::now() + 120s; left != 0 && Clock::now() < give_up;) {
            left = test::run_as_normal_user(
                [&] {
                    purge_dead_work_at(scratch.parent_path(), filetime_now());
                    return fs::exists(scratch) ? 1 : 0;
                },
                60s);
            if (left != 0) std::this_thread::sleep_for(500ms);
        }
        EXPECT_EQ(left, 0) << "later starts left the scratch folder " << scratch << " for two minutes";
    }
    if (!made) GTEST_SKIP() << "a program had not made its file of " << extents << " extents by the wall time";
}

INSTANTIATE_TEST_SUITE_P(Sandbox, SandboxSlowEnd,
                         ::testing::Values(SlowLeaving{"RemovedFile", "hold-extents"},
                                           SlowLeaving{"NamedFile", "leave-extents"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Whose walk of a run's processes the test waits in: the host's, or the keeper's (which walks
// only without namespaces: in a process namespace of its own it ends every other process of it).
enum class Walker { Host, Keeper };

// Words of the host's command that stand for the sockets its walks pause on.
constexpr const char* HOST_PAUSES = "@host-pauses";
constexpr const char* KEEPER_PAUSES = "@keeper-pauses";

// The first child of `pid`'s first thread; 0 for none.
pid_t first_child(pid_t pid) {
    std::ifstream children(fmt::format("/proc/{}/task/{}/children", pid, pid));
    pid_t child = 0;
    children >> child;
    return child;
}

// Whether `pid` is gone within `limit`: reaped, its id free.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
    const fs::path entry = fmt::format("/proc/{}", pid);
    for (const auto give_up = Clock::now() + limit; fs::exists(entry); ::usleep(1'000))
        if (Clock::now() >= give_up) return false;
    return true;
}

// A process of the normal user outside any run, and a child of its own; both wait to be ended.
struct Outsider {
    pid_t pid = 0, child = 0;
};

// In the first process of the test's own process namespace: an outsider that takes the id
// `wanted`, which no process holds; none when others took it first, three times over.
std::optional<Outsider> take_id(pid_t wanted) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::ofstream("/proc/sys/kernel/ns_last_pid") << wanted - 1;
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return std::nullopt;
        const pid_t outsider = ::fork();
        if (outsider == 0) {
            const uid_t user = test::NORMAL_USER;
            if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
                ::setresuid(user, user, user) != 0)
                ::_exit(3);
            const pid_t child = ::fork();
            if (child == 0)
                for (;;) ::pause();
            (void)!::write(ready[1], &child, sizeof child);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        pid_t child = 0;
        (void)!::read(ready[0], &child, sizeof child);
        ::close(ready[0]);
        if (outsider == wanted && child > 0) return Outsider{outsider, child};
        ::kill(outsider, SIGKILL);
        if (child > 0) ::kill(child, SIGKILL);
        ::waitpid(outsider, nullptr, 0);
    }
    return std::nullopt;
}

// A walk of the host's or the keeper's, which waits on `socket` for the test's word to go on.
struct Paused {
    int socket;
    pid_t at = 0;  // the process it found and waits to signal; 0 while it walks
    Clock::time_point since;
    bool ever = false;  // it has waited at least once

    void take_message() {
        char message[64] = {};
        if (::recv(socket, message, sizeof message - 1, 0) <= 0) return;
        const char* blank = std::strchr(message, ' ');
        at = blank != nullptr ? std::atoi(blank + 1) : 0;
        since = Clock::now();
        ever = ever || at > 0;
    }
    bool waited_long() const { return Clock::now() >= since + 3s; }
    void go() {
        (void)!::send(socket, "g", 1, MSG_NOSIGNAL);
        at = 0;
    }
};

// In the first process of the test's own process namespace: starts the host `argv` and waits in
// `walker`'s walk at the end of its run until an outsider has taken the id of a process of the
// run: for the host, the id of the process it found, once another has killed and reaped that
// process; for the keeper, that of the child of a process it found (neither the program nor
// signalled yet), killed by the test and reaped by that process. Then what became of the
// outsider and its child once the host has ended, or why no id was taken.
std::string take_an_id_during_the_walk(Walker walker, std::vector<std::string> argv) {
    int host_socket[2], keeper_socket[2], output[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, host_socket) != 0 ||
        ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, keeper_socket) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
        return "no sockets";
    const pid_t host = ::fork();
    if (host == 0) {
        // Inherited by the host: dup() leaves close-on-exec off.
        const std::string host_pauses = std::to_string(::dup(host_socket[1]));
        const std::string keeper_pauses = std::to_string(::dup(keeper_socket[1]));
        for (std::string& word : argv)
            if (word == HOST_PAUSES) word = host_pauses;
            else if (word == KEEPER_PAUSES) word = keeper_pauses;
        ::dup2(output[1], 1);
        ::dup2(output[1], 2);
        std::vector<char*> pointers;
        for (std::string& word : argv) pointers.push_back(word.data());
        pointers.push_back(nullptr);
        ::execvp(pointers[0], pointers.data());
        ::_exit(127);
    }
    for (const int end : {host_socket[1], keeper_socket[1], output[1]}) ::close(end);
    std::optional<Outsider> outsider;
    bool tried = false;  // an id has been tried for
    std::string why_not = "no walk paused where an id could be taken";
    // Takes `id` for the outsider once no process holds it: false while one may still.
    const auto take_when_free = [&](pid_t id, const char* what, bool waited_long) {
        if (!gone_within(id, 0ms) && !waited_long) return false;
        tried = true;
        if (!gone_within(id, 0ms))
            why_not = fmt::format("process {}, {}, was not reaped within 3 s", id, what);
        else if (!(outsider = take_id(id)))
            why_not = fmt::format("other processes took the id {} first", id);
        return true;
    };
    Paused host_walk{host_socket[0]}, keeper_walk{keeper_socket[0]};
    pid_t victim = 0;  // the child the test killed for the keeper's turn
    std::string host_output;
    const auto give_up = Clock::now() + 30s;
    for (bool output_open = true; output_open;) {
        if (Clock::now() >= give_up) return "the host had not ended 30 s after its start: " + host_output;
        if (walker == Walker::Host) {
            // The keeper's end (which ends the program) waits until the host has found a process.
            if (keeper_walk.at > 0 && (host_walk.ever || keeper_walk.waited_long())) keeper_walk.go();
            if (host_walk.at > 0 &&
                (tried || take_when_free(host_walk.at, "found by the host", host_walk.waited_long())))
                host_walk.go();
        } else {
            // The host signals nothing until the keeper's turn has come.
            if (host_walk.at > 0 && (tried || host_walk.waited_long())) host_walk.go();
            const pid_t found = keeper_walk.at;
            if (found > 0 && !tried && victim == 0 && found != first_child(first_child(host)) &&
                (victim = first_child(found)) > 0)
                ::kill(victim, SIGKILL);
            if (found > 0 &&
                (victim == 0 || tried || take_when_free(victim, "killed by the test", keeper_walk.waited_long())))
                keeper_walk.go();
        }
        pollfd ready[] = {{host_socket[0], POLLIN, 0}, {keeper_socket[0], POLLIN, 0}, {output[0], POLLIN, 0}};
        if (::poll(ready, 3, 5) <= 0) continue;
        if (ready[0].revents != 0) host_walk.take_message();
        if (ready[1].revents != 0) keeper_walk.take_message();
        if (ready[2].revents != 0) {
            char buffer[4096];
            const ssize_t n = ::read(output[0], buffer, sizeof buffer);
            if (n > 0) host_output.append(buffer, static_cast<std::size_t>(n));
            output_open = n > 0;
        }
    }
    ::waitpid(host, nullptr, 0);
    if (!outsider) return why_not + "; the host said: " + host_output;
    const bool child_lives = !process_ended(outsider->child);
    const bool outsider_lives = ::waitpid(outsider->pid, nullptr, WNOHANG) == 0;
    return fmt::format("the outsider {}, its child {}", outsider_lives ? "lives" : "was killed",
                       child_lives ? "lives" : "was killed");
}

// Runs `inside` as the first process of a process namespace of the test's own with a /proc of
// its own, where it may choose the next process id: what it returned, or "skip: " and why it
// could not run there.
std::string in_own_pid_namespace(const std::function<std::string()>& inside) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return "no pipe";
    const pid_t outer = ::fork();
    if (outer == 0) {
        const auto say = [&](const std::string& text) {
            (void)!::write(report[1], text.data(), text.size());
            ::_exit(0);
        };
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            say(fmt::format("skip: no process namespace of the test's own: {}", std::strerror(errno)));
        const pid_t first = ::fork();
        if (first == 0) {
            if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
                say(fmt::format("skip: no /proc of the test's own: {}", std::strerror(errno)));
            if (::access("/proc/sys/kernel/ns_last_pid", W_OK) != 0)
                say(fmt::format("skip: the next process id cannot be chosen here: {}", std::strerror(errno)));
            say(inside());
        }
        ::waitpid(first, nullptr, 0);
        ::_exit(0);
    }
    ::close(report[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    ::waitpid(outer, nullptr, 0);
    return text;
}

class SandboxEnding : public ::testing::TestWithParam<bool> {
protected:
    // The flags that run without namespaces where the parameter says so.
    std::vector<std::string> with_path(std::vector<std::string> sandbox) const {
        if (!GetParam()) sandbox.emplace_back("--no-namespaces");
        return sandbox;
    }
};

// At the end of a run the host, and the keeper without namespaces, walk the run's processes and
// kill them. One they found may end meanwhile (killed by the other, or by the test), be reaped, and
// its id be taken by another process of the same user outside the run: a walk that kept the id
// as the run's killed that process's child, and one that signalled by the id killed that process.
// Made so in a process namespace of the test's own, which takes the id for an outsider with a
// child while a walk waits between finding a process and signalling it: the outsider and its
// child live on. The keeper's turn needs a process of the run that reaps one of its own: three
// processes, where no task bound holds (under another listener).
TEST_P(SandboxEnding, AnIdTakenAnewLeavesItsNewProcessAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may choose the next process id in a namespace of the test's own";
    const UserHome home;
    const auto as_user = test::as_normal_user(home.path());
    if (!as_user) GTEST_SKIP() << "no setpriv: no way to become a normal user";
    std::vector<Walker> walkers = {Walker::Host};
    if (!GetParam()) walkers.push_back(Walker::Keeper);
    for (const Walker walker : walkers) {
        const bool keeper = walker == Walker::Keeper;
        SCOPED_TRACE(keeper ? "the keeper's walk" : "the host's walk");
        std::vector<std::string> sandbox = {"--wall-ms", "500", "--host-walk-pauses", HOST_PAUSES,
                                            "--keeper-walk-pauses", KEEPER_PAUSES};
        if (keeper) sandbox.emplace_back("--outer-listener");
        const auto argv = host_command(*as_user, with_path(sandbox), {keeper ? "reaping-chain" : "idle"});
        const std::string found = in_own_pid_namespace([&] { return take_an_id_during_the_walk(walker, argv); });
        if (found.starts_with("skip: ")) GTEST_SKIP() << found.substr(6);
        EXPECT_EQ(found, "the outsider lives, its child lives");
    }
}

INSTANTIATE_TEST_SUITE_P(Sandbox, SandboxEnding, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Namespaces" : "Subreaper"; });

}  // namespace
}  // namespace qv::platform::sandbox_ending
