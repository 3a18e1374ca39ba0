#include "platform/sandbox/sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <arpa/inet.h>
#include <grp.h>
#include <linux/fs.h>
#include <linux/landlock.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/file.h"
#include "support/slow_file.h"
#include "support/test_support.h"

namespace qv::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

SandboxSpec child(std::vector<std::string> args, SandboxLimits limits = {}) {
    SandboxSpec job;
    job.program = QV_SANDBOX_CHILD;
    job.args = std::move(args);
    job.working_dir = std::filesystem::path(QV_SANDBOX_CHILD).parent_path();
    if (limits.wall == 0ms) limits.wall = 60s;
    job.limits = limits;
    return job;
}

SandboxRun run(const SandboxSpec& job) {
    auto result = run_sandboxed(job);
    EXPECT_TRUE(result) << result.error().display();
    return result.value_or(SandboxRun{});
}

// Gone, or a zombie waiting for init to reap it: either way it runs no more.
bool process_ended(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("State:")) return line.find('Z') != std::string::npos;
    return true;
}

TEST(Sandbox, WallTimeKillsTheChildAndItsHelper) {
    const SandboxRun r = run(child({"sleep-fork"}, {.wall = 1500ms}));
    EXPECT_EQ(r.end, SandboxEnd::TimedOut);
    EXPECT_EQ(r.status, 128 + SIGKILL);
    const pid_t helper = std::atoi(r.output.c_str());
    ASSERT_GT(helper, 0) << r.output;
    for (int i = 0; i < 200 && !process_ended(helper); ++i) ::usleep(10'000);
    EXPECT_TRUE(process_ended(helper));
}

TEST(Sandbox, CpuLimit) {
    const SandboxRun spin = run(child({"spin"}, {.cpu_seconds = 1}));
    EXPECT_EQ(spin.end, SandboxEnd::Exited);
    EXPECT_TRUE(spin.status == 128 + SIGXCPU || spin.status == 128 + SIGKILL) << spin.status;
}

TEST(Sandbox, MemoryLimit) {
    if (!sandbox_support().data_limit) GTEST_SKIP() << "a sanitizer build runs its children without a data limit";
    const SandboxRun big = run(child({"alloc", std::to_string(1ull << 30)}, {.memory_bytes = 64ull << 20}));
    EXPECT_EQ(big.output, "failed\n");
    const SandboxRun small = run(child({"alloc", std::to_string(8ull << 20)}, {.memory_bytes = 64ull << 20}));
    EXPECT_EQ(small.output, "allocated 1\n");
}

TEST(Sandbox, WritesOnlyBeneathItsScratchFolder) {
    const SandboxSupport support = sandbox_support();
    const SandboxRun inside = run(child({"write-tmp"}));
    EXPECT_EQ(inside.output, "written\n");
    if (support.landlock_abi < 1) GTEST_SKIP() << "the kernel offers no Landlock";
    test::ScratchDir outside;
    const SandboxRun r = run(child({"write", (outside / "escaped").string()}));
    EXPECT_EQ(r.output, "refused " + std::to_string(EACCES) + "\n");
    EXPECT_FALSE(std::filesystem::exists(outside / "escaped"));
}

// The checks that need Landlock skip where the sandbox finds none: where the kernel has it, the
// sandbox must find it, or they would never run. The kernel is asked for its Landlock ABI as a
// program would; its list of security modules is in securityfs, which many systems do not mount.
TEST(Sandbox, FindsLandlockWhereTheKernelHasIt) {
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1)
        GTEST_SKIP() << "the kernel offers no Landlock: asked for its ABI version, it answered " << std::strerror(errno);
    EXPECT_EQ(sandbox_support().landlock_abi, abi);
}

TEST(Sandbox, NoNetwork) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const SandboxRun r = run(child({"connect", std::to_string(ntohs(addr.sin_port))}));
    ::close(listener);
    EXPECT_TRUE(r.output.starts_with("refused")) << r.output;
}

TEST(Sandbox, ChildStartsBare) {
    // A descriptor of ours without close-on-exec must not reach the child.
    const int leak = ::dup(1);
    const SandboxRun fds = run(child({"fds"}));
    ::close(leak);
    EXPECT_EQ(fds.output, "0\n1\n2\n");
    EXPECT_EQ(run(child({"status"})).output, "NoNewPrivs:\t1\n");
    EXPECT_EQ(run(child({"exit", "7"})).status, 7);
}

TEST(Sandbox, FloodIsCutAtTheCap) {
    const SandboxRun r = run(child({"flood", std::to_string(200ull << 20)}, {.output_cap = 1ull << 20}));
    EXPECT_EQ(r.end, SandboxEnd::OutputTooLarge);
    EXPECT_LE(r.output.size(), (1ull << 20) + 65536);
    const SandboxRun whole = run(child({"flood", "300000"}, {.output_cap = 1ull << 20}));
    EXPECT_EQ(whole.end, SandboxEnd::Exited);
    EXPECT_EQ(whole.output.size(), 300000u);
}

TEST(Sandbox, LongInputArrivesWhole) {
    SandboxSpec job = child({"stdin"});
    job.input = test::random_text(1 << 20, 7);
    unsigned long sum = 0;
    for (unsigned char c : *job.input) sum = sum * 31 + c;
    EXPECT_EQ(run(job).output, fmt::format("{} {}\n", 1 << 20, sum));
    // A child that never reads its input ends the run all the same.
    SandboxSpec deaf = child({"exit", "0"});
    deaf.input = std::string(4 << 20, 'p');
    EXPECT_EQ(run(deaf).status, 0);
}

TEST(Sandbox, MissingProgramIsAStartFailure) {
    SandboxSpec job = child({});
    job.program = "/nonexistent/program";
    auto r = run_sandboxed(job);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("execve"), std::string::npos) << r.error().text;
}

// The sandbox started by a normal user (the suite runs as root): uid and gid 65534, through
// setpriv, with the preview's memory limit.
constexpr uid_t NOBODY = 65534;
constexpr std::uint64_t PREVIEW_MEMORY = 256ull << 20;

struct UserRun {
    std::string end;  // exited, timeout or cap
    int status = -1;
    std::string output;
};

std::optional<std::vector<std::string>> as_normal_user() {
    if (::geteuid() != 0) return std::vector<std::string>{};
    if (!test::have_program("setpriv")) return std::nullopt;
    return std::vector<std::string>{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
}

// How the run's host process starts.
struct RunAs {
    fs::path cgroup;            // in this cgroup (v2) folder
    bool root = false;          // as root, not as the normal user
    bool memory_tmpdir = false;  // with its temporary folder on a tmpfs of its own (needs root)
    unsigned open_files = 0;     // with no more files open at once than this (needs root)
};

// The command that runs the probe in the sandbox, started as `how` says.
std::vector<std::string> user_run_command(const std::vector<std::string>& sandbox, const std::vector<std::string>& probe,
                                          const RunAs& how) {
    std::vector<std::string> argv;
    if (how.open_files > 0) argv = {"prlimit", fmt::format("--nofile={0}:{0}", how.open_files), "--"};
    if (!how.cgroup.empty())
        argv.insert(argv.end(), {"sh", "-c", R"(echo $$ > "$0/cgroup.procs" && exec "$@")", how.cgroup.string()});
    if (how.memory_tmpdir)
        argv.insert(argv.end(), {"unshare", "--mount", "sh", "-c",
                                 R"(mount -t tmpfs -o mode=1777 tmpfs "$0" && exec "$@")", "/dev/shm"});
    if (!how.root) {
        const std::vector<std::string> become_user = *as_normal_user();
        argv.insert(argv.end(), become_user.begin(), become_user.end());
    }
    // The test process's own temporary folder is root's alone, and so may be the build folder.
    argv.insert(argv.end(), {"env", how.memory_tmpdir ? "TMPDIR=/dev/shm" : "TMPDIR=/tmp",
                             test::normal_user_program(QV_SANDBOX_RUN).string()});
    argv.insert(argv.end(), sandbox.begin(), sandbox.end());
    argv.push_back("--");
    argv.push_back(test::normal_user_program(QV_SANDBOX_CHILD).string());
    argv.insert(argv.end(), probe.begin(), probe.end());
    return argv;
}

// The run that the host's output reports.
UserRun reported_run(const std::string& output) {
    UserRun r;
    const auto line_end = output.find('\n');
    const std::string first = output.substr(0, line_end);
    const auto blank = first.find(' ');
    r.end = first.substr(0, blank);
    if (blank != std::string::npos) r.status = std::atoi(first.c_str() + blank + 1);
    if (line_end != std::string::npos) r.output = output.substr(line_end + 1);
    return r;
}

UserRun run_as_user(const std::vector<std::string>& sandbox, const std::vector<std::string>& probe,
                    const RunAs& how = {}) {
    const test::CommandResult done = test::run_command(user_run_command(sandbox, probe, how));
    EXPECT_EQ(done.status, 0) << done.output;
    return reported_run(done.output);
}

// A folder, with what is in it, that belongs to the normal user: it stands for the user's home.
// It lies in /tmp itself, where the normal user can reach it.
class UserHome {
public:
    UserHome() {
        std::string templ = "/tmp/qvtest-home-XXXXXX";
        EXPECT_NE(::mkdtemp(templ.data()), nullptr);
        path_ = templ;
        own(path_);
    }
    ~UserHome() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    UserHome(const UserHome&) = delete;
    UserHome& operator=(const UserHome&) = delete;
    const fs::path& path() const { return path_; }
    fs::path file(const std::string& name, std::string_view text) {
        const fs::path p = path_ / name;
        fs::create_directories(p.parent_path());
        test::write_file(p, text);
        for (fs::path at = p; at != path_; at = at.parent_path()) own(at);
        return p;
    }
    static void own(const fs::path& p) { EXPECT_EQ(::chown(p.c_str(), NOBODY, NOBODY), 0) << p; }

private:
    fs::path path_;
};

// A process of the normal user outside the sandbox, for the sandbox to try to signal.
class OutsideProcess {
public:
    OutsideProcess() {
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
                                     ::setresuid(NOBODY, NOBODY, NOBODY) != 0))
                ::_exit(3);
            for (;;) ::pause();
        }
    }
    ~OutsideProcess() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    bool alive() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

int listening_socket(int domain, int type, const sockaddr* at, socklen_t size) {
    const int s = ::socket(domain, type | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(s, at, size), 0) << std::strerror(errno);
    if (type == SOCK_STREAM) {
        EXPECT_EQ(::listen(s, 4), 0);
    }
    return s;
}

// A socket on a free loopback port, and the port.
std::pair<int, int> loopback_listener(int type) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int s = listening_socket(AF_INET, type, reinterpret_cast<sockaddr*>(&at), sizeof at);
    socklen_t len = sizeof at;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&at), &len);
    return {s, ntohs(at.sin_port)};
}

bool wait_until_ended(pid_t pid) {
    for (int i = 0; i < 1000 && !process_ended(pid); ++i) ::usleep(10'000);
    return process_ended(pid);
}

using Clock = std::chrono::steady_clock;

// A process below a host, as /proc shows it now.
struct RunProcess {
    pid_t parent = 0;
    bool own_session = false;  // it leads a session of its own
    std::string name;          // its command's name
};

// The text of a file of /proc; empty when its process has gone (a stream would throw then).
std::string proc_text(const fs::path& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// The processes below `pid` now.
std::map<pid_t, RunProcess> processes_below(pid_t pid) {
    std::map<pid_t, RunProcess> found;
    std::vector<pid_t> next = {pid};
    while (!next.empty()) {
        const pid_t at = next.back();
        next.pop_back();
        std::error_code ec;
        for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", at), ec)) {
            std::istringstream children(proc_text(task.path() / "children"));
            for (pid_t child; children >> child;) {
                const std::string text = proc_text(fmt::format("/proc/{}/stat", child));
                // pid (name) state ppid pgrp session ...: the name may hold anything but ends at the last ')'.
                int session = 0;
                const auto name_start = text.find('('), name_end = text.rfind(')');
                if (name_start != std::string::npos && name_end != std::string::npos) {
                    std::sscanf(text.c_str() + name_end + 1, " %*c %*d %*d %d", &session);
                    found[child].name = text.substr(name_start + 1, name_end - name_start - 1);
                }
                found[child].parent = at;
                found[child].own_session = session == child;
                next.push_back(child);
            }
        }
    }
    return found;
}

bool any_in_own_session(const std::map<pid_t, RunProcess>& run) {
    return std::ranges::any_of(run, [](const auto& process) { return process.second.own_session; });
}

// The scratch folder of a run, as the environment of its program shows it; empty when none does.
fs::path scratch_of(const std::map<pid_t, RunProcess>& run) {
    for (const auto& [pid, process] : run) {
        std::istringstream environment(proc_text(fmt::format("/proc/{}/environ", pid)));
        for (std::string item; std::getline(environment, item, '\0');)
            if (item.starts_with("TMPDIR=") && fs::path(item.substr(7)).filename().string().starts_with(
                                                   std::string(SANDBOX_SCRATCH_PREFIX)))
                return item.substr(7);
    }
    return {};
}

// Expects every process of `run` to end within `time` after `what`; kills those that do not.
void expect_ended_within(const std::map<pid_t, RunProcess>& run, std::chrono::milliseconds time, const char* what) {
    const auto ended_by = Clock::now() + time;
    const auto all_ended = [&] {
        return std::ranges::all_of(run, [](const auto& process) { return process_ended(process.first); });
    };
    while (!all_ended() && Clock::now() < ended_by) ::usleep(10'000);
    for (const auto& [pid, process] : run) {
        EXPECT_TRUE(process_ended(pid)) << pid << " (" << process.name << ")"
                                        << (process.own_session ? ", in a session of its own," : "") << " still runs "
                                        << time.count() << " ms after " << what;
        if (!process_ended(pid)) ::kill(pid, SIGKILL);
    }
}

// A host started and not waited for, in a process group of its own as a terminal's job is: its
// output is read as it comes. One that has not ended by the end of the test is killed, with what
// its run left.
class StartedHost {
public:
    explicit StartedHost(std::vector<std::string> argv) {
        const test::StartedCommand started = test::start_in_own_group(std::move(argv));
        EXPECT_GT(started.pid, 0) << std::strerror(errno);
        pid_ = started.pid;
        output_ = started.output;
    }
    ~StartedHost() {
        if (!ended_) {
            const auto run = processes_below(pid_);
            const fs::path scratch = scratch_of(run);
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            for (const auto& [pid, process] : run) ::kill(pid, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            if (!scratch.empty()) (void)remove_tree(scratch);
        }
        ::close(output_);
    }
    StartedHost(const StartedHost&) = delete;
    StartedHost& operator=(const StartedHost&) = delete;
    pid_t pid() const { return pid_; }

    // The processes of its run once `ready` holds of them, asked again and again for at most 60 s;
    // as they are then when it never does.
    template <typename Ready>
    std::map<pid_t, RunProcess> run_once(Ready ready) const {
        const auto give_up = Clock::now() + 60s;
        std::map<pid_t, RunProcess> run = processes_below(pid_);
        while (!ready(run) && Clock::now() < give_up) {
            ::usleep(2'000);
            run = processes_below(pid_);
        }
        return run;
    }
    // The run's scratch folder once its program runs; empty when it never does.
    fs::path scratch() const {
        fs::path found;
        run_once([&](const auto& run) { return !(found = scratch_of(run)).empty(); });
        return found;
    }
    // When the first line of its output (how the run ended) came, if it did by `by`.
    std::optional<Clock::time_point> answered_by(Clock::time_point by) {
        while (output_text_.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(by - Clock::now()).count();
            pollfd readable{output_, POLLIN, 0};
            if (left <= 0 || ::poll(&readable, 1, static_cast<int>(left)) <= 0 || !read_some()) return std::nullopt;
        }
        return answered_at_;
    }
    // Waits for it to stop (after a SIGTSTP): whether it did.
    bool stopped() const {
        int status = 0;
        return ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
    }
    // Waits for its end: its exit status, as with run_as_user in its report.
    UserRun finish() {
        while (read_some()) {}
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ended_ = true;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << output_text_;
        return reported_run(output_text_);
    }
    // Waits for its end without its report (it was ended by a signal).
    void reap() {
        ::waitpid(pid_, nullptr, 0);
        ended_ = true;
    }

private:
    bool read_some() {
        char buffer[4096];
        const ssize_t n = ::read(output_, buffer, sizeof buffer);
        if (n <= 0) return false;
        const bool first_line = output_text_.find('\n') == std::string::npos;
        output_text_.append(buffer, static_cast<std::size_t>(n));
        if (first_line && output_text_.find('\n') != std::string::npos) answered_at_ = Clock::now();
        return true;
    }
    pid_t pid_ = -1;
    int output_ = -1;
    std::string output_text_;
    Clock::time_point answered_at_;
    bool ended_ = false;
};

class SandboxAsUser : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!as_normal_user()) GTEST_SKIP() << "running as root without setpriv: no way to become a normal user";
    }
    // The probe under the preview's memory limit unless `sandbox` names another, with or without
    // namespaces (the parameter).
    UserRun probe(const std::vector<std::string>& args, std::vector<std::string> sandbox = {},
                  const RunAs& how = {}) {
        return run_as_user(with_defaults(std::move(sandbox)), args, how);
    }
    // The same, started and not waited for.
    std::unique_ptr<StartedHost> start_probe(const std::vector<std::string>& args,
                                             std::vector<std::string> sandbox = {}, const RunAs& how = {}) {
        return std::make_unique<StartedHost>(user_run_command(with_defaults(std::move(sandbox)), args, how));
    }
    std::vector<std::string> with_defaults(std::vector<std::string> sandbox) const {
        if (std::ranges::find(sandbox, "--memory") == sandbox.end())
            sandbox.insert(sandbox.end(), {"--memory", std::to_string(PREVIEW_MEMORY)});
        if (!GetParam()) sandbox.emplace_back("--no-namespaces");
        return sandbox;
    }
    UserHome home;
};

TEST_P(SandboxAsUser, NoSocketOfAnyKind) {
    const auto [tcp_listener, tcp_port] = loopback_listener(SOCK_STREAM);
    const auto [udp_listener, udp_port] = loopback_listener(SOCK_DGRAM);

    sockaddr_un file{};
    file.sun_family = AF_UNIX;
    const std::string socket_path = (home.path() / "agent.sock").string();
    std::strcpy(file.sun_path, socket_path.c_str());
    const int file_listener = listening_socket(AF_UNIX, SOCK_STREAM, reinterpret_cast<sockaddr*>(&file), sizeof file);
    UserHome::own(socket_path);

    sockaddr_un abstract{};
    abstract.sun_family = AF_UNIX;
    const std::string abstract_name = fmt::format("quarvel-probe-{}", ::getpid());
    std::memcpy(abstract.sun_path + 1, abstract_name.data(), abstract_name.size());
    const int abstract_listener =
        listening_socket(AF_UNIX, SOCK_STREAM, reinterpret_cast<sockaddr*>(&abstract),
                         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract_name.size()));

    const std::vector<std::string> probes[] = {
        {"udp", std::to_string(udp_port)},
        {"unix", socket_path},
        {"abstract", abstract_name},
        {"connect", std::to_string(tcp_port)},
    };
    // The filter refuses the socket itself.
    for (const auto& args : probes) {
        SCOPED_TRACE(args[0]);
        EXPECT_EQ(probe(args).output, fmt::format("refused {}\n", EACCES));
    }
    char byte;
    EXPECT_LT(::recv(udp_listener, &byte, 1, MSG_DONTWAIT), 0) << "a datagram got out";
    for (int s : {tcp_listener, udp_listener, file_listener, abstract_listener}) ::close(s);
}

TEST_P(SandboxAsUser, NoDescendantOutlivesTheRun) {
    for (const std::string how : {"exit", "wait"}) {
        SCOPED_TRACE(how);
        const UserRun r = probe({"setsid", how}, {"--wall-ms", "1500"});
        EXPECT_EQ(r.end, how == "exit" ? "exited" : "timeout");
        const pid_t helper = std::atoi(r.output.c_str());
        ASSERT_GT(helper, 0) << r.output;
        EXPECT_TRUE(wait_until_ended(helper)) << "the helper in a session of its own still runs";
    }
}

// Shared anonymous memory keeps every page written to it while any page of it stays mapped,
// which no count can see: no preview makes it, and the filter refuses it, large or small, in the
// program and in its one child.
TEST_P(SandboxAsUser, NoSharedAnonymousMemory) {
    EXPECT_EQ(probe({"shared-memory", std::to_string(16ull << 20)}).output, fmt::format("refused {}\n", EPERM));
    EXPECT_EQ(probe({"pin", "anonymous", std::to_string(16ull << 20), "1", "child"}).output,
              fmt::format("refused {}\n", EPERM));
}

TEST_P(SandboxAsUser, UsersFilesAndProcessesAreLeftAlone) {
    const fs::path file = home.file("notes.txt", "mine");
    ::chmod(file.c_str(), 0600);
    const auto before = fs::last_write_time(file);
    for (const std::string change : {"chmod", "setxattr", "utimensat"}) {
        SCOPED_TRACE(change);
        EXPECT_EQ(probe({change, file.string()}).output, fmt::format("refused {}\n", EPERM));
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(fs::last_write_time(file), before);

    // Another process of the user, and the host that runs the sandbox (which SIGUSR1 would end),
    // with this kernel's Landlock and with one that has no signal scoping.
    const OutsideProcess outside;
    for (const std::string& target : {std::to_string(outside.pid()), std::string("@host")}) {
        for (const char* abi : {"0", "2"}) {
            SCOPED_TRACE(fmt::format("{} under Landlock ABI limit {}", target, abi));
            const UserRun r = probe({"kill", target}, {"--landlock-abi", abi});
            EXPECT_EQ(r.end, "exited") << "the host did not finish its run";
            EXPECT_TRUE(r.output.starts_with("refused")) << r.output;
        }
    }
    EXPECT_TRUE(outside.alive()) << "a signal from the sandbox reached a process outside";
}

// On this kernel's Landlock ABI and as on the older ones (1: no moves between folders, 2: no
// truncation right): the user's files stay unread, unwritten and whole.
TEST_P(SandboxAsUser, ReadsOnlyWhatItIsGiven) {
    const int kernel_abi = sandbox_support().landlock_abi;
    for (const int abi : {0, 1, 2, 3}) {
        if (abi > kernel_abi) break;
        const fs::path key = home.file(".ssh/id_rsa", "PRIVATE KEY");
        const fs::path previewed = home.file("archive.zip", "PK");
        SCOPED_TRACE(fmt::format("Landlock ABI {}", abi == 0 ? kernel_abi : abi));
        const std::vector<std::string> given = {"--read", previewed.string(), "--landlock-abi", std::to_string(abi)};
        EXPECT_EQ(probe({"read", previewed.string()}, given).output, "read 2\n");
        EXPECT_EQ(probe({"devnull"}, given).output, "opened\n");
        EXPECT_EQ(probe({"write-tmp"}, given).output, "written\n");
        if (kernel_abi < 1) continue;  // without Landlock reads and writes are not limited
        EXPECT_EQ(probe({"read", key.string()}, given).output, fmt::format("refused {}\n", EACCES));
        EXPECT_EQ(probe({"write", key.string()}, given).output, fmt::format("refused {}\n", EACCES));
        for (const fs::path& file : {previewed, key})
            EXPECT_TRUE(probe({"truncate", file.string()}, given).output.starts_with("refused")) << file;
        EXPECT_EQ(test::read_file(key), "PRIVATE KEY");
        EXPECT_EQ(test::read_file(previewed), "PK");
    }
    if (kernel_abi < 1) GTEST_SKIP() << "the kernel offers no Landlock: reads are not limited";
}

int file_flags(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = -1;
    EXPECT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0) << file;
    ::close(fd);
    return flags;
}

// Opens that ask Landlock for no right, and changes of a file's flags through a descriptor: at
// this kernel's Landlock ABI and the older ones, readable or not, the file stays whole and its
// flags stay put.
TEST_P(SandboxAsUser, NoOpenForIoctlsAndNoFlagChanges) {
    const int kernel_abi = sandbox_support().landlock_abi;
    const fs::path key = home.file(".bashrc", "export SECRET=1");
    const fs::path previewed = home.file("archive.zip", "PK");
    const int key_flags = file_flags(key), previewed_flags = file_flags(previewed);
    struct Row {
        std::string mode;
        fs::path file;
        int refusal;
    };
    const Row rows[] = {
        {"open-mode3", key, EACCES},      {"open-mode3", previewed, EACCES}, {"openat2", previewed, ENOSYS},
        {"setflags", previewed, EPERM},   {"fssetxattr", previewed, EPERM},  {"fat-attributes", previewed, EPERM},
        {"verity", previewed, EPERM},
    };
    for (const int abi : {0, 1, 2, 3}) {
        if (abi > kernel_abi) break;
        const std::vector<std::string> given = {"--read", previewed.string(), "--landlock-abi", std::to_string(abi)};
        for (const Row& row : rows) {
            SCOPED_TRACE(fmt::format("{} {} under Landlock ABI {}", row.mode, row.file.filename().string(),
                                     abi == 0 ? kernel_abi : abi));
            EXPECT_EQ(probe({row.mode, row.file.string()}, given).output, fmt::format("refused {}\n", row.refusal));
        }
    }
    EXPECT_EQ(test::read_file(key), "export SECRET=1");
    EXPECT_EQ(test::read_file(previewed), "PK");
    EXPECT_EQ(file_flags(key), key_flags);
    EXPECT_EQ(file_flags(previewed), previewed_flags);
}

// Without a process namespace the filter keeps SIGIO to other processes out, whatever the
// command's upper bits (the kernel reads 32).
TEST_P(SandboxAsUser, NoSigioOwnerOutside) {
    if (GetParam()) GTEST_SKIP() << "in a process namespace of its own no other process is in view";
    const OutsideProcess outside;
    EXPECT_EQ(probe({"sigio-owner", std::to_string(outside.pid())}).output, fmt::format("refused {}\n", EPERM));
}

// Keyrings, System V and POSIX IPC, performance counters, user-mode fault handling, the execution
// domain, memory files, the clone call whose flags a filter cannot read and new namespaces;
// watches on the user's folders, handles of the user's files, locks and leases on the previewed
// file: no preview needs them.
TEST_P(SandboxAsUser, CallsNoPreviewNeedsAreRefused) {
    for (const char* call : {"add_key", "keyctl", "request_key", "shmget", "shm-stat", "msgget", "semget", "mq_open",
                             "perf_event_open", "userfaultfd", "personality", "memfd_create", "clone3",
                             "clone-newuser"}) {
        SCOPED_TRACE(call);
        EXPECT_EQ(probe({"call", call}).output, fmt::format("refused {}\n", ENOSYS));
    }
    const fs::path key = home.file(".ssh/id_rsa", "PRIVATE KEY");
    const fs::path previewed = home.file("archive.zip", "PK");
    struct Row {
        const char* call;
        fs::path file;
        int refusal;
    };
    // flock says no locks can be had, as where a file system keeps none.
    const Row on_files[] = {
        {"inotify_add_watch", key.parent_path(), ENOSYS}, {"fanotify_mark", key.parent_path(), ENOSYS},
        {"name_to_handle_at", key, ENOSYS},               {"flock", previewed, ENOLCK},
        {"ofd-lock", previewed, ENOSYS},                  {"lease", previewed, ENOSYS},
    };
    for (const auto& [call, file, refusal] : on_files) {
        SCOPED_TRACE(fmt::format("{} {}", call, file.filename().string()));
        EXPECT_EQ(probe({"call", call, file.string()}, {"--read", previewed.string()}).output,
                  fmt::format("refused {}\n", refusal));
    }
}

struct ProcessState {
    int nice = 0, policy = 0, io_priority = 0;
    cpu_set_t cpus{};
    bool operator==(const ProcessState& other) const {
        return nice == other.nice && policy == other.policy && io_priority == other.io_priority &&
               CPU_EQUAL(&cpus, &other.cpus);
    }
};

ProcessState state_of(pid_t pid) {
    constexpr int IOPRIO_WHO_PROCESS = 1;
    ProcessState state;
    errno = 0;
    state.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
    state.policy = ::sched_getscheduler(pid);
    state.io_priority = static_cast<int>(::syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, pid));
    ::sched_getaffinity(pid, sizeof state.cpus, &state.cpus);
    return state;
}

// Calls that name a process reach no other: not the host that started the run (a CPU limit of
// one second would end it), not another process of the user (its priority, CPUs, scheduling and
// I/O class would stay changed: a normal user cannot undo them), not another's process group.
TEST_P(SandboxAsUser, OtherProcessesAreLeftAlone) {
    const OutsideProcess outside;
    const ProcessState before = state_of(outside.pid());
    const std::string other = std::to_string(outside.pid());
    const std::pair<const char*, std::string> rows[] = {
        {"prlimit64", "@host"},        {"setpriority", other}, {"sched_setaffinity", other},
        {"sched_setscheduler", other}, {"ioprio_set", other},  {"setpgid", "@host"},
    };
    for (const auto& [call, target] : rows) {
        SCOPED_TRACE(fmt::format("{} on {}", call, target));
        const UserRun r = probe({"process", call, target});
        EXPECT_EQ(r.end, "exited") << "the host did not finish its run";
        EXPECT_EQ(r.output, fmt::format("refused {}\n", ENOSYS));
    }
    EXPECT_TRUE(outside.alive());
    EXPECT_TRUE(state_of(outside.pid()) == before) << "another process of the user was changed";
}

// Another program's private segment of the same user (an X client's image buffer, say): without
// an IPC namespace it is in plain view.
TEST_P(SandboxAsUser, OthersSharedMemoryIsLeftAlone) {
    const int segment = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    ASSERT_GE(segment, 0) << std::strerror(errno);
    shmid_ds owner{};
    ASSERT_EQ(::shmctl(segment, IPC_STAT, &owner), 0);
    owner.shm_perm.uid = NOBODY;
    owner.shm_perm.gid = NOBODY;
    ASSERT_EQ(::shmctl(segment, IPC_SET, &owner), 0);
    auto* bytes = static_cast<char*>(::shmat(segment, nullptr, 0));
    ASSERT_NE(bytes, reinterpret_cast<char*>(-1));
    std::strcpy(bytes, "private");
    EXPECT_EQ(probe({"shm-write", std::to_string(segment)}).output, fmt::format("refused {}\n", ENOSYS));
    EXPECT_STREQ(bytes, "private");
    ::shmdt(bytes);
    ::shmctl(segment, IPC_RMID, nullptr);
}

// The program starts no more tasks than a run admits (the program and its one process of its
// own), by fork, by posix_spawn or as threads: the one past them is refused as it is created. So
// too for a run that root starts, which the kernel's process limit would not hold.
TEST_P(SandboxAsUser, ProcessesAreBounded) {
    const unsigned tasks = sandbox_support().tasks;
    if (tasks == 0)
        GTEST_SKIP() << "nothing here holds the tasks of a run: neither the keeper (Linux 5.5, with "
                        "/proc/thread-self/children) nor a delegated cgroup";
    for (const bool root : {false, true}) {
        if (root && ::geteuid() != 0) continue;
        for (const char* how : {"helpers", "spawned", "threads"}) {
            SCOPED_TRACE(fmt::format("{} as {}", how, root ? "root" : "the normal user"));
            const UserRun r = probe({how, "6"}, {}, {.root = root});
            EXPECT_EQ(r.end, "exited");
            EXPECT_EQ(r.output, fmt::format("started {}\n", tasks - 1));
        }
    }
}

// The memory a run holds, all of its processes and its scratch files together, stays within its
// limit: a run that goes past it is ended, whatever per-process limit each of its parts keeps to.
TEST_P(SandboxAsUser, TheWholeRunKeepsToItsMemoryLimit) {
    if (!sandbox_support().data_limit) GTEST_SKIP() << "a sanitizer build runs its children without a memory limit";
    const std::string block = std::to_string(160ull << 20), over = std::to_string(300ull << 20);
    struct Row {
        std::vector<std::string> probe;
        bool memory_tmpdir = false;
    };
    // Shared anonymous memory is refused (NoSharedAnonymousMemory).
    const Row rows[] = {
        {{"hold", "private", block, "both"}},
        {{"scratch", over, "linked"}, true},
        {{"scratch", over, "unlinked"}, true},
    };
    const bool own_tmpfs = ::geteuid() == 0 && test::have_program("unshare");
    for (const Row& row : rows) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(row.probe, " ")));
        if (row.memory_tmpdir && !own_tmpfs) continue;
        const UserRun r = probe(row.probe, {}, {.memory_tmpdir = row.memory_tmpdir});
        EXPECT_EQ(r.end, "memory") << r.output;
        EXPECT_EQ(r.status, 128 + SIGKILL);
    }
    // The address space that vfork lends a child (as posix_spawn does) counts once.
    const UserRun shared = probe({"share", block});
    EXPECT_EQ(shared.end, "exited");
    EXPECT_EQ(shared.output, "shared\n");
    // Pipe buffers count against no memory: the number of descriptors bounds them.
    const UserRun pipes = probe({"pipes"});
    std::size_t count = 0, bytes = 0;
    ASSERT_EQ(std::sscanf(pipes.output.c_str(), "pipes %zu bytes %zu", &count, &bytes), 2) << pipes.output;
    EXPECT_LE(bytes, 4u << 20) << count << " pipes";
    if (!own_tmpfs) GTEST_SKIP() << "only root can give a run a tmpfs of its own: scratch files were not tried";
}

// A cgroup v2 folder delegated to the normal user, as the user's service manager gives one, with
// a folder of its own below for the host: the run's leaf goes beside that.
class DelegatedCgroup {
public:
    // Empty when the kernel offers no cgroup v2 with memory and pids controllers that can be handed on.
    static std::string unavailable() {
        if (::geteuid() != 0) return "only root can delegate a cgroup for the test";
        const fs::path root = mount_point();
        if (root.empty()) return "no cgroup v2 hierarchy is mounted";
        const std::string enabled = test::read_file(root / "cgroup.subtree_control");
        if (enabled.find("memory") == std::string::npos || enabled.find("pids") == std::string::npos)
            return "the cgroup v2 hierarchy hands on no memory and pids controllers here (cgroup v1 holds them)";
        return {};
    }
    DelegatedCgroup() {
        std::string templ = (mount_point() / "qvtest-delegated-XXXXXX").string();
        // mkdtemp's mode does not matter: cgroup folders take their own.
        EXPECT_NE(::mkdtemp(templ.data()), nullptr) << std::strerror(errno);
        path_ = templ;
        test::write_file(path_ / "cgroup.subtree_control", "+memory +pids");
        fs::create_directory(path_ / "host");
        for (const fs::path& folder : {path_, path_ / "host"}) {
            UserHome::own(folder);
            for (const char* file : {"cgroup.procs", "cgroup.subtree_control", "cgroup.threads"})
                UserHome::own(folder / file);
        }
    }
    ~DelegatedCgroup() {
        std::error_code ec;
        fs::remove(path_ / "host", ec);
        fs::remove(path_, ec);
    }
    DelegatedCgroup(const DelegatedCgroup&) = delete;
    DelegatedCgroup& operator=(const DelegatedCgroup&) = delete;
    const fs::path& path() const { return path_; }
    fs::path host() const { return path_ / "host"; }
    std::size_t leaves() const {
        std::size_t count = 0;
        for (const auto& item : fs::directory_iterator(path_))
            if (item.is_directory() && item.path().filename() != "host") ++count;
        return count;
    }

private:
    static fs::path mount_point() {
        std::ifstream mounts("/proc/self/mounts");
        for (std::string device, where, type, rest; mounts >> device >> where >> type && std::getline(mounts, rest);)
            if (type == "cgroup2") return where;
        return {};
    }
    fs::path path_;
};

// Part of a delegated cgroup, the run is held to its memory limit as a whole and to the tasks it admits.
TEST_P(SandboxAsUser, DelegatedCgroupHoldsTheWholeRun) {
    if (const std::string why = DelegatedCgroup::unavailable(); !why.empty()) GTEST_SKIP() << why;
    const DelegatedCgroup cgroup;
    const std::string size = std::to_string(200ull << 20);
    // The program and its one helper, each within the per-process limit, but not together.
    // The run starts, its helper too, and the cgroup ends one of them: the program (SIGKILL) or
    // the helper before it touched all of its block.
    const UserRun both = probe({"hog", "1", size}, {}, {.cgroup = cgroup.host()});
    ASSERT_EQ(both.end, "exited") << both.output;
    ASSERT_TRUE(both.output.starts_with("forked 1\n")) << both.output;
    EXPECT_TRUE(both.status == 128 + SIGKILL || both.output == "forked 1\ntouched 0\n")
        << both.status << " " << both.output;
    EXPECT_EQ(probe({"hog", "0", size}, {}, {.cgroup = cgroup.host()}).output, "forked 0\ntouched 0\n");
    EXPECT_EQ(probe({"helpers", "6"}, {}, {.cgroup = cgroup.host()}).output, "started 1\n");
    EXPECT_EQ(cgroup.leaves(), 0u) << "a run's cgroup outlived it";
}

std::string own_namespaces() {
    std::string links;
    for (const char* kind : {"user", "pid", "net", "ipc"})
        links += fs::read_symlink(fmt::format("/proc/self/ns/{}", kind)).string() + "\n";
    return links;
}

TEST_P(SandboxAsUser, OwnNamespacesWhereTheKernelAllows) {
    if (!test::have_program("unshare")) GTEST_SKIP() << "no unshare to ask whether the user may make namespaces";
    std::vector<std::string> try_namespaces = *as_normal_user();
    try_namespaces.insert(try_namespaces.end(), {"unshare", "--user", "--pid", "--net", "--ipc", "--fork", "true"});
    const bool allowed = test::run_command(try_namespaces).status == 0;
    const std::string host = own_namespaces();
    const std::string child = probe({"namespaces"}).output;
    std::size_t shared = 0;
    for (std::size_t at = 0, next; (next = host.find('\n', at)) != std::string::npos; at = next + 1)
        if (child.find(host.substr(at, next - at + 1)) != std::string::npos) ++shared;
    EXPECT_EQ(shared, GetParam() && allowed ? 0u : 4u) << "host:\n" << host << "child:\n" << child;
}

TEST_P(SandboxAsUser, AbortIsAnAbnormalEnd) {
    const UserRun r = probe({"abort"});
    EXPECT_EQ(r.status, 128 + SIGABRT) << r.output;
    EXPECT_EQ(r.output, "");
}

// Where a run's scratch folder lies: on the disk (/tmp), or on a tmpfs of its own, as where
// TMPDIR or /tmp is one (mounting it needs root).
struct ScratchPlace {
    const char* name;
    bool memory;
};
constexpr ScratchPlace SCRATCH_PLACES[] = {{"on the disk", false}, {"on a tmpfs", true}};

bool can_mount_tmpfs() { return ::geteuid() == 0 && test::have_program("unshare"); }

// Shared objects of which one page stays mapped hold all their memory: refused where the filter
// can tell them (shared anonymous memory; /dev/zero for writing, where Landlock keeps it closed),
// else counted whole, in the program or in its one child: a run past its limit ends.
TEST_P(SandboxAsUser, PinnedSharedObjectsCountWhole) {
    if (!sandbox_support().data_limit) GTEST_SKIP() << "a sanitizer build runs its children without a memory limit";
    const std::string block = std::to_string(100ull << 20);
    const std::vector<std::string> wall = {"--wall-ms", "8000"};
    for (const ScratchPlace& place : SCRATCH_PLACES) {
        if (place.memory && !can_mount_tmpfs()) continue;
        for (const char* where : {"program", "child"}) {
            SCOPED_TRACE(fmt::format("{} scratch folder {}", where, place.name));
            EXPECT_EQ(probe({"pin", "anonymous", block, "6", where}, wall, {.memory_tmpdir = place.memory}).output,
                      fmt::format("refused {}\n", EPERM));
            const UserRun zero = probe({"pin", "zero", block, "6", where}, wall, {.memory_tmpdir = place.memory});
            if (sandbox_support().landlock_abi > 0)
                EXPECT_EQ(zero.output, fmt::format("refused {}\n", EACCES));
            else
                EXPECT_EQ(zero.end, "memory") << zero.output;
            // A file on the disk is held by the page cache, which the kernel can drop.
            if (!place.memory) continue;
            const UserRun file = probe({"pin", "file", block, "6", where}, wall, {.memory_tmpdir = true});
            EXPECT_EQ(file.end, "memory") << file.output;
        }
    }
    if (!can_mount_tmpfs()) GTEST_SKIP() << "only root can give a run a tmpfs of its own: files were not tried";
}

// Runs that end well end as exited, however their processes end: a zombie is a process gone, on
// a tmpfs as on the disk. 60 runs of a program that exits at once, one after the other.
TEST_P(SandboxAsUser, RunsThatEndWellAreNeverOverMemory) {
    if (!sandbox_support().data_limit) GTEST_SKIP() << "a sanitizer build runs its children without a memory limit";
    constexpr int RUNS = 60;
    std::string later_ends;
    for (int run = 1; run < RUNS; ++run) later_ends += "exited 0\n";
    for (const ScratchPlace& place : SCRATCH_PLACES) {
        if (place.memory && !can_mount_tmpfs()) continue;
        SCOPED_TRACE(fmt::format("scratch folder {}", place.name));
        const UserRun r = probe({"exit", "0"}, {"--runs", std::to_string(RUNS)}, {.memory_tmpdir = place.memory});
        EXPECT_EQ(r.end, "exited");
        EXPECT_EQ(r.output, later_ends);
    }
    if (!can_mount_tmpfs()) GTEST_SKIP() << "only root can give a run a tmpfs of its own: only the disk was tried";
}

// A thread that ends leaves the run as it should: joined, the program goes on.
TEST_P(SandboxAsUser, ThreadsEnd) {
    for (const ScratchPlace& place : SCRATCH_PLACES) {
        if (place.memory && !can_mount_tmpfs()) continue;
        SCOPED_TRACE(fmt::format("scratch folder {}", place.name));
        const UserRun r = probe({"join"}, {"--wall-ms", "10000"}, {.memory_tmpdir = place.memory});
        EXPECT_EQ(r.end, "exited");
        EXPECT_EQ(r.output, "joined\n");
    }
}

// Where the kernel gives no listener for the task bound (under another process's listener, as in
// a container whose manager answers some calls), sandbox_support() says no bound is held; where
// it says one is, the run holds it.
TEST_P(SandboxAsUser, TheTaskBoundIsHeldWhereItIsPromised) {
    for (const ScratchPlace& place : SCRATCH_PLACES) {
        if (place.memory && !can_mount_tmpfs()) continue;
        for (const bool outer : {false, true}) {
            // Without another listener the bound is the same wherever the scratch folder lies.
            if (!outer && place.memory) continue;
            SCOPED_TRACE(fmt::format("{} scratch folder {}", outer ? "under another listener," : "", place.name));
            std::vector<std::string> sandbox = {"--support"};
            if (outer) sandbox.emplace_back("--outer-listener");
            const UserRun r = probe({"helpers", "6"}, sandbox, {.memory_tmpdir = place.memory});
            // The first line is the bound ("tasks N"), then the run's end and its output.
            ASSERT_EQ(r.end, "tasks") << r.output;
            const auto tasks = static_cast<unsigned>(r.status);
            if (!outer) {
                EXPECT_EQ(tasks, sandbox_support().tasks);
            }
            if (tasks > 0)
                EXPECT_EQ(r.output, fmt::format("exited 0\nstarted {}\n", tasks - 1));
            else
                EXPECT_TRUE(r.output.starts_with("exited 0\nstarted ")) << r.output;
        }
        // A listener that comes after sandbox_support() promised the bound: the run does not start.
        SCOPED_TRACE(fmt::format("under a later listener, scratch folder {}", place.name));
        const UserRun later = probe({"helpers", "6"}, {"--support", "--outer-listener-later"},
                                    {.memory_tmpdir = place.memory});
        ASSERT_EQ(later.end, "tasks") << later.output;
        if (later.status > 0) {
            EXPECT_EQ(later.output, fmt::format("failed io: seccomp listener ({})\n", EBUSY));
        }
    }
}

// The keeper's own count costs a small share of a processor, however many mappings the program
// makes (each sample reads them all): 60,000 of them here, for 2 s. The run's processes took
// 0.2 to 0.5 s of processor here, 1 to 1.5 s when each sample followed the last at once.
TEST_P(SandboxAsUser, TheKeepersCountStaysCheap) {
    if (!sandbox_support().data_limit) GTEST_SKIP() << "a sanitizer build runs its children without a memory limit";
    for (const ScratchPlace& place : SCRATCH_PLACES) {
        if (place.memory && !can_mount_tmpfs()) continue;
        SCOPED_TRACE(fmt::format("scratch folder {}", place.name));
        const UserRun r =
            probe({"mappings", "30000"}, {"--wall-ms", "2000", "--processor-time"}, {.memory_tmpdir = place.memory});
        EXPECT_EQ(r.end, "timeout");
        double seconds = 2;
        ASSERT_EQ(std::sscanf(r.output.c_str(), "mapped 30000\nprocessor %lf", &seconds), 1) << r.output;
        // Making the mappings takes about 0.2 s; the keeper's samples take at most a tenth of the time.
        EXPECT_LT(seconds, 0.75) << "seconds of processor in a run of 2 s";
    }
}

// Runs built to be slow to count: the text of their mappings holds a long path many times over (a
// 29 KiB path 20,000 times, a path 4,000 folders deep 30,000 times), then they hold more than
// their limit for 2 s and end well. Whatever a count of them would cost, they are ended over
// their memory, and the host returns within the wall time and 2 s: where the kernel answers
// queries of single mappings, and where the keeper reads them as text, as before Linux 6.11.
// The chain 4,000 deep lies outside the scratch folder (given to read), where no count walks it.
TEST_P(SandboxAsUser, RunsBuiltToBeSlowToCountAreEndedInTime) {
    if (!sandbox_support().data_limit) GTEST_SKIP() << "a sanitizer build runs its children without a memory limit";
    const std::string block = std::to_string(200ull << 20), file = std::to_string(1ull << 30);
    const fs::path chain = home.path() / "chain";
    fs::create_directory(chain);
    UserHome::own(chain);
    test::make_folder_chain(chain, 4000, std::string(4096, 'b'), NOBODY);
    struct Row {
        std::vector<std::string> probe;
        bool memory_tmpdir;
        bool text = false;
    };
    const Row rows[] = {
        {{"slow-count", "120", "20000", "private", block}, false},
        {{"slow-count", "120", "20000", "scratch", file}, true},
        {{"slow-count", "4000", "30000", "private", block, chain.string()}, false},
        {{"slow-count", "120", "20000", "private", block}, false, true},
        {{"slow-count", "4000", "30000", "private", block, chain.string()}, false, true},
    };
    constexpr auto WALL = 8s;
    for (const Row& row : rows) {
        if (row.memory_tmpdir && !can_mount_tmpfs()) continue;
        SCOPED_TRACE(fmt::format("{}{}", fmt::join(row.probe, " "), row.text ? ", mappings read as text" : ""));
        std::vector<std::string> sandbox = {"--wall-ms", "8000", "--read", chain.string()};
        if (row.text) sandbox.emplace_back("--mapping-text");
        const auto started = std::chrono::steady_clock::now();
        const UserRun r = probe(row.probe, sandbox, {.memory_tmpdir = row.memory_tmpdir});
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(r.end, "memory") << r.output;
        EXPECT_LT(took, WALL + 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
    if (!can_mount_tmpfs()) GTEST_SKIP() << "only root can give a run a tmpfs of its own: scratch files were not tried";
}

// When the host dies, every process of its run ends within 2 s: the keeper, the program, and a
// process the program started in a session of its own.
TEST_P(SandboxAsUser, NothingOfARunOutlivesItsHost) {
    const auto host = start_probe({"setsid", "wait"});
    const auto run = host->run_once(any_in_own_session);
    // The scratch folder, which the killed host leaves.
    const fs::path scratch = scratch_of(run);
    ::kill(host->pid(), SIGKILL);
    host->reap();
    ASSERT_TRUE(any_in_own_session(run)) << "the program's helper in a session of its own never started";
    expect_ended_within(run, 2s, "its host was killed");
    if (!scratch.empty()) (void)remove_tree(scratch);
}

// The bytes the files of `folder` hold on the disk now.
std::uint64_t folder_bytes(const fs::path& folder) {
    std::uint64_t bytes = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0) bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
    }
    return bytes;
}

// A terminal's Ctrl-C, Ctrl-\ or hang-up (SIGINT, SIGQUIT, SIGHUP to the host's process group)
// ends the host, and every process of its run within 2 s, a process the program started in a
// session of its own included. Ctrl-Z (SIGTSTP) stops the host alone: its run stays counted while
// the host waits, and a program that writes past its scratch folder's bound meanwhile is ended
// (before its folder holds 128 MiB past the bound: a program left uncounted writes its 2 GiB and
// waits to be ended; how soon one gets past the bound is the disk's and the machine's, over 5 s on
// a loaded one, over a minute where other work keeps the disk busy).
TEST_P(SandboxAsUser, ATerminalsSignalsLeaveNothingOfTheRunUncounted) {
    constexpr std::uint64_t BOUND = PREVIEW_MEMORY + (128ull << 20), SLACK = 128ull << 20;
    for (const int signal : {SIGINT, SIGQUIT, SIGHUP}) {
        SCOPED_TRACE(sigabbrev_np(signal));
        const auto host = start_probe({"setsid", "wait"});
        const auto run = host->run_once(any_in_own_session);
        const fs::path scratch = scratch_of(run);
        ::kill(-host->pid(), signal);
        host->reap();
        ASSERT_TRUE(any_in_own_session(run)) << "the program's helper in a session of its own never started";
        expect_ended_within(run, 2s, "the signal");
        if (!scratch.empty()) (void)remove_tree(scratch);
    }
    SCOPED_TRACE("TSTP");
    const auto host = start_probe({"scratch", std::to_string(2ull << 30), "linked", "300"}, {"--wall-ms", "8000"});
    const auto run = host->run_once([](const auto& run) { return !scratch_of(run).empty(); });
    ::kill(-host->pid(), SIGTSTP);
    ASSERT_TRUE(host->stopped());
    // The program and what it started; the keeper is the host's child.
    std::map<pid_t, RunProcess> program;
    for (const auto& [pid, process] : run)
        if (process.parent != host->pid()) program.emplace(pid, process);
    ASSERT_FALSE(program.empty());
    // Until it has ended, or has got past its bound uncounted (its folder sampled); a disk that
    // other work keeps busy may give it too little of its 2 GiB to tell within two minutes.
    const fs::path scratch = scratch_of(run);
    const auto ended = [&] { return std::ranges::all_of(program, [](const auto& p) { return process_ended(p.first); }); };
    std::uint64_t held = 0;
    for (const auto give_up = Clock::now() + 120s; !ended() && held <= BOUND + SLACK && Clock::now() < give_up;
         ::usleep(10'000))
        held = folder_bytes(scratch);
    const bool slow_disk = !ended() && held <= BOUND;
    if (!ended()) {
        EXPECT_TRUE(slow_disk) << "the program still runs while the host is stopped, its folder holding "
                               << (held >> 20) << " MiB";
        for (const auto& [pid, process] : program) ::kill(pid, SIGKILL);
    }
    ::kill(-host->pid(), SIGCONT);
    const std::string end = host->finish().end;
    if (slow_disk) GTEST_SKIP() << "the program wrote " << (held >> 20) << " MiB in two minutes: too slow a disk to tell";
    EXPECT_EQ(end, "memory");
}

// Whether `pid` runs no more or is about to end: gone, a zombie, ending (past the point where a
// fatal signal takes it), or with SIGKILL pending.
bool sent_kill(pid_t pid) {
    const std::string stat = proc_text(fmt::format("/proc/{}/stat", pid));
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) return true;
    // pid (name) state ppid pgrp session tty tpgid flags ...
    char state = 0;
    unsigned long flags = 0;
    if (std::sscanf(stat.c_str() + name_end + 1, " %c %*d %*d %*d %*d %*d %lu", &state, &flags) != 2) return true;
    constexpr unsigned long PF_EXITING = 0x4;
    if (state == 'Z' || state == 'X' || (flags & PF_EXITING) != 0) return true;
    std::istringstream status(proc_text(fmt::format("/proc/{}/status", pid)));
    for (std::string line; std::getline(status, line);)
        if ((line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) &&
            (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGKILL - 1))) != 0)
            return true;
    return false;
}

// When the process started, on the steady clock, to the kernel's tick.
Clock::time_point start_of(pid_t pid) {
    const std::string stat = proc_text(fmt::format("/proc/{}/stat", pid));
    const auto name_end = stat.rfind(')');
    unsigned long long ticks = 0;
    // pid (name) state, then 18 fields before the start time.
    if (name_end != std::string::npos)
        std::sscanf(stat.c_str() + name_end + 1, " %*c%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s%*s %llu",
                    &ticks);
    timespec boot{};
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    const auto since_boot = std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec);
    const auto started = std::chrono::nanoseconds(ticks * 1'000'000'000ull / ::sysconf(_SC_CLK_TCK));
    return Clock::now() - std::chrono::duration_cast<Clock::duration>(since_boot - started);
}

// How long the disk of /tmp (where the runs' scratch folders lie) takes to free a removed file of
// `extents` one-block extents.
std::chrono::milliseconds time_to_free(long extents) { return test::time_to_free("/tmp", extents); }

// A program slow to end (it holds the last descriptor of a removed file that its disk takes
// seconds to free) and a helper it started in a session of its own, which writes on to a file of
// the scratch folder: at the wall time the host ends every process of the run itself, whatever
// they take to end, and answers within 2 s. Every one of them has been sent SIGKILL by then, none
// writes after the answer, and none is left 30 s later: what is left to reap goes on after the
// answer. A host that left the helper to a keeper stuck waiting for the program let it run on with
// no wall time and no count (it took 8 GiB of the disk); with namespaces the host waited for the
// program's end.
TEST_P(SandboxAsUser, NothingOfARunOutlivesTheAnswerWhenItsProgramIsSlowToEnd) {
    static const test::SlowFile slow = test::slow_file("/tmp");
    if (slow.freeing < 2s)
        GTEST_SKIP() << "the disk of /tmp freed a file of " << slow.extents << " extents in " << slow.freeing.count()
                     << " ms: a program that holds one is not slow to end here";
    // Given to read by its folder: a Landlock rule for the file itself would hold it, and the
    // kernel would free it after the program's end, not in it.
    const fs::path folder = home.path() / "held", held = folder / "extents";
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    ::close(test::file_of_extents(held, slow.extents));
    constexpr auto WALL = 3s;
    const auto host = start_probe({"slow-to-end", held.string()}, {"--wall-ms", "3000", "--read", folder.string()});
    const auto run = host->run_once(any_in_own_session);
    ASSERT_TRUE(any_in_own_session(run)) << "the helper in a session of its own never started";
    // The run's time starts with its keeper, the host's child, not with the host's own start.
    const auto keeper =
        std::ranges::find_if(run, [&](const auto& process) { return process.second.parent == host->pid(); });
    ASSERT_NE(keeper, run.end());
    const auto started = start_of(keeper->first);
    const fs::path scratch = scratch_of(run);
    bool holding = false;
    for (; !holding && Clock::now() < started + WALL; ::usleep(2'000)) holding = fs::exists(scratch / "holding");
    // The program holds the file alone now.
    fs::remove(held);
    const int growing = ::open((scratch / "growing").c_str(), O_RDONLY | O_CLOEXEC);
    const auto answered = host->answered_by(started + WALL + 60s);
    ASSERT_TRUE(answered) << "no answer";
    for (const auto& [pid, process] : run)
        EXPECT_TRUE(sent_kill(pid)) << pid << " (" << process.name << ")"
                                    << (process.own_session ? ", in a session of its own," : "")
                                    << " was not sent SIGKILL by the answer";
    EXPECT_LT(*answered - started, WALL + 2s)
        << std::chrono::duration_cast<std::chrono::milliseconds>(*answered - started).count() << " ms";
    struct stat at_answer {}, later {};
    EXPECT_EQ(::fstat(growing, &at_answer), 0) << "the helper never wrote";
    expect_ended_within(run, 30s, "the answer");
    ::fstat(growing, &later);
    ::close(growing);
    EXPECT_EQ(later.st_size, at_answer.st_size) << "a file of the scratch folder grew after the answer";
    EXPECT_EQ(host->finish().end, "timeout");
    if (!holding) GTEST_SKIP() << "the program had not opened the file it was to hold by the wall time";
}

// `files` empty files beside `chains` chains of folders `depth` deep, made by the normal user in
// the folder `at`, as quickly as the system calls go.
void make_users_tree(const fs::path& at, unsigned files, unsigned chains, unsigned depth) {
    const int made = test::run_as_normal_user(
        [&] {
            if (::mkdir(at.c_str(), 0700) != 0) return 1;
            const int top = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            std::string name(16, 'n');
            for (unsigned i = 0; i < files; ++i) {
                name.replace(0, 10, fmt::format("{:010}", i));
                if (::mknodat(top, name.c_str(), S_IFREG | 0600, 0) != 0) return 2;
            }
            for (unsigned chain = 0; chain < chains; ++chain) {
                int folder = ::dup(top);
                for (unsigned level = 0; level < depth && folder >= 0; ++level) {
                    name.replace(0, 10, fmt::format("c{:04}-{:04}", chain, level));
                    const int inner = ::mkdirat(folder, name.c_str(), 0700) == 0
                                          ? ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                          : -1;
                    ::close(folder);
                    folder = inner;
                }
                if (folder < 0) return 3;
                ::close(folder);
            }
            return 0;
        },
        std::chrono::seconds(120));
    ASSERT_EQ(made, 0) << "the tree " << at << " was not made";
}

// Whatever the run leaves in its scratch folder, the host answers within the wall time and 2 s,
// and the folder goes after the answer (the host here exits once it is gone). Put there while the
// program runs, more quickly than a run could make them: a wide folder of 150,000 empty files
// beside 20 chains of folders 20 deep (deeper than the removal holds folders open). A host that
// removed it before it answered took 5 to 6 s here on a loaded machine (29 s with 1,000 chains,
// listing the wide folder again after each). More names than a count walks end the run. The
// sanitized build, where the same code removes the folder, leaves this out: it would run it
// slower, in a suite that takes long already.
TEST_P(SandboxAsUser, TheHostAnswersInTimeWhateverTheScratchFolderHolds) {
    if (!sandbox_support().data_limit) GTEST_SKIP() << "the sanitized build leaves out the removal of 150,400 names";
    const fs::path tree = home.path() / "tree";
    make_users_tree(tree, 150'000, 20, 20);
    // The thumbnail's wall time, the shortest a preview has.
    constexpr auto WALL = 3s;
    const auto started = Clock::now();
    const auto host = start_probe({"idle"}, {"--wall-ms", "3000"});
    const fs::path scratch = host->scratch();
    ASSERT_FALSE(scratch.empty()) << "the program never ran";
    ASSERT_EQ(::rename(tree.c_str(), (scratch / "tree").c_str()), 0) << std::strerror(errno);
    const auto answered = host->answered_by(started + WALL + 60s);
    ASSERT_TRUE(answered) << "no answer";
    EXPECT_LT(*answered - started, WALL + 2s)
        << std::chrono::duration_cast<std::chrono::milliseconds>(*answered - started).count() << " ms";
    EXPECT_EQ(host->finish().end, "memory");
    EXPECT_FALSE(fs::exists(scratch)) << "the scratch folder stays";
}

// A chain of folders 3,000 deep with a file at its bottom, left in the scratch folder, goes with it,
// also where the host may have no more than 256 files open at once. A scratch folder that deep is
// over the limit (the count does not walk it whole).
TEST_P(SandboxAsUser, ADeepChainGoesWithTheScratchFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can lower the host's limit of open files for the test";
    const fs::path chain = home.path() / "chain";
    fs::create_directory(chain);
    UserHome::own(chain);
    test::make_folder_chain(chain, 3000, std::string(1 << 20, 'b'), NOBODY);
    const auto host = start_probe({"idle"}, {"--wall-ms", "8000"}, {.open_files = 256});
    const fs::path scratch = host->scratch();
    ASSERT_FALSE(scratch.empty()) << "the program never ran";
    ASSERT_EQ(::rename(chain.c_str(), (scratch / "chain").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(host->finish().end, "memory");
    EXPECT_FALSE(fs::exists(scratch)) << "the scratch folder stays";
}

// A scratch folder on the disk keeps to a bound of its own, counted as a tmpfs's files would be:
// the memory limit and the room the address space leaves a mapped file beside it (a tarball's
// image may outgrow the data limit: TarballsWhoseImageOutgrowsTheSandboxStillPreview). A run
// that writes past it is ended as over its memory, by a file it keeps there or one it holds
// removed.
TEST_P(SandboxAsUser, AScratchFolderOnTheDiskKeepsToItsBound) {
    for (const char* kept : {"linked", "unlinked"}) {
        SCOPED_TRACE(kept);
        const UserRun r = probe({"scratch", std::to_string(2ull << 30), kept}, {"--wall-ms", "8000"});
        EXPECT_EQ(r.end, "memory") << r.output;
        EXPECT_EQ(r.status, 128 + SIGKILL);
    }
}

// However a run holds the bytes of its scratch folder, they count against the folder's bound (its
// memory limit and 128 MiB, 144 MiB here): files made by fallocate or written (through a shared
// mapping: dirty pages of the page cache), kept by their names or removed, each left mapped by one
// page, private or shared, and closed; in the program, or in it and its one child. Two files of
// 75 MiB so (four of 40 MiB in two processes, two at a time) end the run as over its memory.
// What counts is the blocks a file holds, not its size: a sparse file of 1 GiB with 8 MiB written
// holds 8 MiB, and the run goes on. On the disk a run held 10 GiB so, where a count missed the
// removed files it only mapped.
TEST_P(SandboxAsUser, TheScratchFolderCountsHoweverItsFilesAreHeld) {
    constexpr std::uint64_t MiB = 1 << 20;
    const auto bytes = [](std::uint64_t count) { return std::to_string(count); };
    // A wall time far off: writes wait long for a disk that other runs keep busy.
    const std::vector<std::string> sandbox = {"--memory", bytes(16 * MiB), "--wall-ms", "30000"};
    std::vector<std::vector<std::string>> over;
    for (const char* made : {"fallocated", "written"})
        for (const char* kept : {"named", "removed"})
            for (const char* mapping : {"private", "shared"})
                over.push_back({"hold-files", made, kept, mapping, bytes(150 * MiB), bytes(75 * MiB)});
    over.push_back({"hold-files", "written", "removed", "shared", bytes(160 * MiB), bytes(40 * MiB), "both"});
    for (const auto& row : over) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(row, " ")));
        const UserRun r = probe(row, sandbox);
        EXPECT_EQ(r.end, "memory") << r.output;
        EXPECT_EQ(r.status, 128 + SIGKILL);
    }
    for (const char* kept : {"named", "open"}) {
        SCOPED_TRACE(fmt::format("a sparse file, {}", kept));
        const UserRun r = probe({"sparse", bytes(1024 * MiB), bytes(8 * MiB), kept}, sandbox);
        EXPECT_EQ(r.end, "exited") << r.output;
        EXPECT_TRUE(r.output.starts_with("sparse ")) << r.output;
    }
}

// fallocate takes a file's blocks faster than any count can follow (4 GiB in about 10 ms here): a
// run whose allocations would take the scratch folder past its bound (144 MiB here) is ended as
// over its memory before they are made, by one call or by many. A count alone let runs hold
// 2 to 8 GiB of the disk before it ended them.
TEST_P(SandboxAsUser, AllocationsPastTheScratchBoundAreNeverMade) {
    constexpr std::uint64_t MiB = 1 << 20, BOUND = 16 * MiB + 128 * MiB;
    const std::vector<std::string> sandbox = {"--memory", std::to_string(16 * MiB), "--wall-ms", "30000"};
    const std::vector<std::string> rows[] = {
        {"allocate", std::to_string(4096 * MiB), "1"},
        {"allocate", std::to_string(100 * MiB), "40"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(row, " ")));
        const UserRun r = probe(row, sandbox);
        EXPECT_EQ(r.end, "memory") << r.output;
        std::uint64_t allocated = 0;
        std::istringstream lines(r.output);
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("allocated ")) allocated = std::stoull(line.substr(10));
        EXPECT_LE(allocated, BOUND) << r.output;
    }
    // Where the kernel gives no listener (under another process's, as in a container whose manager
    // answers some calls), no keeper can weigh an allocation: none is made, as on a file system
    // that cannot allocate ahead.
    std::vector<std::string> unanswered = sandbox;
    unanswered.insert(unanswered.end(), {"--support", "--outer-listener"});
    const UserRun r = probe({"allocate", std::to_string(MiB), "1"}, unanswered);
    ASSERT_EQ(r.end, "tasks") << r.output;
    if (r.status == 0) {
        EXPECT_EQ(r.output, fmt::format("exited 0\nrefused {}\n", EOPNOTSUPP));
    }
}

// A process that keeps a processor for itself: real-time, on `cpu`, it gives the processor back
// every 20 ms for a moment, less than a count of a run takes, so that another process there waits
// for a processor again and again, as on a machine loaded far beyond its processors.
class ProcessorHog {
public:
    explicit ProcessorHog(int cpu) {
        const pid_t test = ::getpid();
        pid_ = ::fork();
        if (pid_ != 0) return;
        // It never outlives the test, nor a few minutes.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != test) ::_exit(0);
        ::alarm(300);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        const sched_param priority{.sched_priority = 1};
        if (::sched_setaffinity(0, sizeof one, &one) != 0 || ::sched_setscheduler(0, SCHED_FIFO, &priority) != 0)
            ::_exit(3);
        for (;;) {
            for (const auto until = Clock::now() + 20ms; Clock::now() < until;) {}
            const timespec moment{0, 20'000};
            ::nanosleep(&moment, nullptr);
        }
    }
    ~ProcessorHog() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ProcessorHog(const ProcessorHog&) = delete;
    ProcessorHog& operator=(const ProcessorHog&) = delete;

private:
    pid_t pid_ = -1;
};

// A good run is never ended as over its memory because its keeper waited for a processor: runs
// that hold 30 MiB for 0.6 s and end well, their keeper on a processor that a real-time process
// keeps for itself but for moments too short for a count.
TEST_P(SandboxAsUser, AGoodRunIsNeverOverMemoryWhileItsKeeperWaitsForAProcessor) {
    if (!sandbox_support().data_limit) GTEST_SKIP() << "a sanitizer build runs its children without a memory limit";
    if (::geteuid() != 0) GTEST_SKIP() << "only root can start a real-time process for the test";
    cpu_set_t allowed;
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int cpu = CPU_SETSIZE - 1;
    while (cpu > 0 && !CPU_ISSET(cpu, &allowed)) --cpu;
    const ProcessorHog hog(cpu);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    constexpr int RUNS = 3;
    for (int round = 0; round < RUNS; ++round) {
        SCOPED_TRACE(fmt::format("run {}", round + 1));
        const auto host = start_probe({"alloc", std::to_string(30 << 20), "600"}, {"--wall-ms", "8000"});
        // Once the program runs its own image, its keeper (the host's child) goes to the hog's processor.
        const auto run = host->run_once([](const auto& run) {
            return std::ranges::any_of(run, [](const auto& process) { return process.second.name == "sandbox_child"; });
        });
        for (const auto& [pid, process] : run)
            if (process.parent == host->pid()) {
                EXPECT_EQ(::sched_setaffinity(pid, sizeof one, &one), 0);
            }
        const UserRun r = host->finish();
        EXPECT_EQ(r.end, "exited") << r.output;
        EXPECT_EQ(r.output, "allocated 1\n");
    }
}

// --- Tasks with a table of descriptors of their own; allocations held up behind a file's lock ---

// A thread whose table of descriptors is not the program's, made so by clone without CLONE_FILES
// or by close_range with CLOSE_RANGE_UNSHARE, could hold files that a count reading the program's
// descriptors never sees: one writing 200 MiB into a removed file of a scratch folder whose bound
// is 144 MiB. It is never made (or the run ends over its memory). Before, such a thread held
// 600 MiB (3 GiB in a longer run) and the run ended well.
TEST_P(SandboxAsUser, NoThreadHoldsFilesOutOfTheCountsSight) {
    const std::vector<std::string> sandbox = {"--memory", std::to_string(16ull << 20), "--wall-ms", "30000"};
    for (const char* how : {"clone", "unshare"}) {
        SCOPED_TRACE(how);
        const UserRun r = probe({"own-files", how, std::to_string(200ull << 20)}, sandbox);
        if (r.end != "memory") {
            EXPECT_EQ(r.output, fmt::format("refused {}\n", ENOSYS)) << r.end;
        }
    }
}

// The bytes that a probe's lines "... allocated N" and "wrote N" add up to.
std::uint64_t bytes_reported(const std::string& output) {
    std::uint64_t total = 0;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        for (const std::string_view word : {"allocated ", "wrote "})
            if (const auto at = line.find(word); at != std::string::npos)
                total += std::stoull(line.substr(at + word.size()));
    return total;
}

// The milliseconds the probe's child held its file's lock ("held N"); -1 when it never said.
long lock_held_ms(const std::string& output) {
    const auto at = output.find("held ");
    return at == std::string::npos ? -1 : std::atol(output.c_str() + at + 5);
}

// Longer than the keeper waits for anything of its own (a second at most): an allocation held up
// behind a lock that long must still be counted.
constexpr long SLOW_LOCK_MS = 1500;

// Judges a run of "behind-lock" whose two allocations the bound does not hold together: once the
// lock was held long enough (`slow` took that long, else the test is skipped), the second was
// refused or the run ended before it was made, and what the run says it took stays within the
// bound. The second's fate is what tells: the first may still be landing when the run is ended,
// and then never says that it was made.
void expect_second_allocation_refused(const UserRun& r, std::uint64_t bound, const std::string& slow) {
    const long held = lock_held_ms(r.output);
    if (held >= 0 && held < SLOW_LOCK_MS)
        GTEST_SKIP() << slow << " in " << held << " ms: an allocation was not held up long enough here";
    EXPECT_GE(held, SLOW_LOCK_MS) << r.output;
    EXPECT_EQ(r.output.find("second allocated"), std::string::npos) << r.output;
    EXPECT_LE(bytes_reported(r.output), bound) << r.output;
    EXPECT_TRUE(r.end == "memory" || r.output.find("second refused") != std::string::npos) << r.end;
}

// How many one-block extents a file needs for its truncation on the disk of /tmp to take `time` at
// the pace a file of 2,000 shows now (a loaded disk frees each more slowly; the small file's
// pace holds a fixed cost besides, so a large one takes less): from 2,000 to 40,000.
long extents_taking(std::chrono::milliseconds time) {
    constexpr long SAMPLE = 2000;
    const auto took = std::max<std::int64_t>(time_to_free(SAMPLE).count(), 1);
    return std::clamp<long>(SAMPLE * time.count() / took, SAMPLE, 40'000);
}

// An allocation let go on stays counted until its task is seen out of the call, however long the
// file's lock holds it there. The program's allocation of 200 MiB waits behind its child's
// truncation of that file (of one-block extents, as many as a first measure gives for 6 s: on
// this disk when idle, which discards what it frees, the most it takes, 40,000, freed in under
// 3 s; their 156 MiB leave the first allocation room); then the child allocates 200 MiB of
// another file: the scratch folder's bound, 384 MiB, does not hold both. The second is refused or
// the run ends over its memory before it is made. Before, both were made (400 MiB against 384)
// once the first had waited a second.
TEST_P(SandboxAsUser, AnAllocationHeldUpBehindATruncationStaysCounted) {
    constexpr std::uint64_t MiB = 1 << 20, MEMORY = 256 * MiB, BOUND = MEMORY + 128 * MiB;
    const long extents = extents_taking(6s);
    const UserRun r = probe({"behind-lock", "truncate", std::to_string(extents), std::to_string(200 * MiB),
                             std::to_string(200 * MiB)},
                            {"--memory", std::to_string(MEMORY), "--wall-ms", "60000"});
    expect_second_allocation_refused(r, BOUND, fmt::format("the disk of /tmp truncated a file of {} extents", extents));
}

// A file of `size` bytes that the normal user may read, on the disk of /tmp and out of the page
// cache: a write from a mapping of it reads the disk one page at a time (MADV_RANDOM).
fs::path uncached_file(const fs::path& path, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << path;
    const std::string chunk(1 << 20, 'u');
    for (std::size_t left = size; left > 0; left -= std::min(left, chunk.size()))
        EXPECT_GT(::write(fd, chunk.data(), std::min(left, chunk.size())), 0);
    EXPECT_EQ(::fsync(fd), 0);
    EXPECT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    ::close(fd);
    return path;
}

// How many bytes read from the disk of /tmp one page at a time take about `time` now, as 8 MiB
// show: from 8 to 112 MiB, in whole MiB.
std::uint64_t bytes_read_by_pages_in(const fs::path& folder, std::chrono::milliseconds time) {
    constexpr std::size_t SAMPLE = 8 << 20;
    const fs::path path = uncached_file(folder / "sample", SAMPLE);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto* at = static_cast<const volatile char*>(::mmap(nullptr, SAMPLE, PROT_READ, MAP_PRIVATE, fd, 0));
    ::close(fd);
    EXPECT_NE(at, MAP_FAILED);
    if (at == MAP_FAILED) return SAMPLE;
    ::madvise(const_cast<char*>(at), SAMPLE, MADV_RANDOM);
    const auto started = Clock::now();
    for (std::size_t page = 0; page < SAMPLE; page += 4096) (void)at[page];
    const auto took = std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count(), 1);
    ::munmap(const_cast<char*>(at), SAMPLE);
    fs::remove(path);
    return std::clamp<std::uint64_t>(SAMPLE * time.count() / took >> 20, 8, 112) << 20;
}

// The same on a tmpfs scratch folder, whose files count with the run's memory (256 MiB; a
// sanitizer build, which has no memory limit, bounds them as on a disk): the child's write holds
// the lock, page by page from a file on the disk that no cache holds (as much as takes about 3 s
// by a first measure: 112 MiB on this disk when idle); the program's allocation waits for it;
// then the child allocates as much again in another file. Each is 30 MiB less than what the write
// leaves of the bound: each alone fits, not both. Before, both were made (296 MiB with 96 MiB
// written, against 256).
TEST_P(SandboxAsUser, AnAllocationHeldUpBehindAWriteStaysCounted) {
    if (!can_mount_tmpfs()) GTEST_SKIP() << "only root can give a run a tmpfs of its own";
    constexpr std::uint64_t MiB = 1 << 20, MEMORY = 256 * MiB;
    const std::uint64_t bound = sandbox_support().data_limit ? MEMORY : MEMORY + 128 * MiB;
    const std::uint64_t written = bytes_read_by_pages_in(home.path(), 3s), each = bound - written - 30 * MiB;
    const fs::path source = uncached_file(home.path() / "source", written);
    const UserRun r = probe({"behind-lock", "write", std::to_string(written), std::to_string(each),
                             std::to_string(each), source.string()},
                            {"--memory", std::to_string(MEMORY), "--wall-ms", "60000", "--read", source.string()},
                            {.memory_tmpdir = true});
    expect_second_allocation_refused(
        r, bound, fmt::format("a write of {} MiB read page by page from the disk of /tmp", written / MiB));
}

// Whether the kernel shows a process the system call its descendant is in (/proc/PID/syscall):
// Yama's ptrace_scope 2 and 3 refuse that to all but a process with CAP_SYS_PTRACE.
bool calls_of_descendants_shown() {
    std::ifstream scope("/proc/sys/kernel/yama/ptrace_scope");
    int level = 0;
    return !(scope >> level) || level < 2;
}

// What an allocation took counts once: a run that allocates 100 MiB, frees it and allocates
// 100 MiB again, by the same task or by the other, or that allocates 60 MiB by each task and
// keeps both, stays within its scratch folder's bound of 144 MiB and goes on. Where the keeper is
// not shown its run's calls, only a task's own next call tells that its allocation has returned.
TEST_P(SandboxAsUser, AllocationsWithinTheBoundGoOn) {
    constexpr std::uint64_t MiB = 1 << 20;
    const std::vector<std::string> sandbox = {"--memory", std::to_string(16 * MiB), "--wall-ms", "30000"};
    const std::vector<std::string> rows[] = {
        {"allocate-twice", std::to_string(100 * MiB), "program", "freed"},
        {"allocate-twice", std::to_string(100 * MiB), "child", "freed"},
        {"allocate-twice", std::to_string(60 * MiB), "child", "kept"},
    };
    const bool shown = calls_of_descendants_shown();
    for (const auto& row : rows) {
        if (!shown && row[2] == "child") continue;
        SCOPED_TRACE(fmt::format("{}", fmt::join(row, " ")));
        const UserRun r = probe(row, sandbox);
        EXPECT_EQ(r.end, "exited");
        EXPECT_EQ(r.output, fmt::format("allocated {0}\nallocated {0}\ndone\n", row[1]));
    }
    if (!shown)
        GTEST_SKIP() << "Yama keeps the keeper from seeing its run's calls: one task's allocation was not tried";
}

// --- A file that only the keeper holds ---

// The most that the files of `folder` held on the disk at once, sampled from outside the run
// every few milliseconds while it lasts.
class FolderPeak {
public:
    explicit FolderPeak(fs::path folder)
        : sampler_([this, folder = std::move(folder)](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  peak_ = std::max(peak_.load(), folder_bytes(folder));
                  ::usleep(5'000);
              }
          }) {}
    std::uint64_t peak() {
        sampler_.request_stop();
        sampler_.join();
        return peak_;
    }

private:
    std::atomic<std::uint64_t> peak_{0};
    std::jthread sampler_;
};

// Once the run has removed, closed and unmapped a file of its scratch folder that a count found
// mapped, the keeper's handle is the file's last reference, and the close that lets go of it
// frees the file's blocks in the closing thread: seconds for a file of many one-block extents on
// a disk that discards what it frees, as /tmp's does here (as many extents as take it 2 s, twice
// over). The keeper lets go of it only after the run, so that no count waits meanwhile: a program
// that then writes 1.5 GiB into its scratch folder (bound 384 MiB) is ended over its memory, the
// folder never holding more than the bound and what a program writes between two counts (128 MiB
// here), sampled from outside; and so is one whose two processes then touch 200 MiB each for 1.5 s
// (256 MiB). Before, the keeper freed the file at its next count: the folder held the whole
// 1.5 GiB, and the two processes ran their course and the run ended well.
TEST_P(SandboxAsUser, AFileOnlyTheKeeperHoldsHoldsUpNoCount) {
    constexpr std::uint64_t MiB = 1 << 20, BOUND = PREVIEW_MEMORY + 128 * MiB, SLACK = 128 * MiB;
    const test::SlowFile slow = test::slow_file("/tmp");
    if (slow.freeing < 2s)
        GTEST_SKIP() << "the disk of /tmp freed a file of " << slow.extents << " extents in " << slow.freeing.count()
                     << " ms: a keeper that lets go of one is not held up here";
    const std::string extents = std::to_string(std::min(slow.extents * 2, 64'000L));
    struct Row {
        const char* then;
        std::uint64_t bytes;
    };
    for (const Row row : {Row{"touch", 200 * MiB}, Row{"write", 1536 * MiB}}) {
        SCOPED_TRACE(row.then);
        if (row.then == std::string_view("touch") && !sandbox_support().data_limit) {
            std::puts("skipped: a sanitizer build runs its children without a memory limit the keeper counts");
            continue;
        }
        const auto host = start_probe({"drop-mapped", extents, row.then, std::to_string(row.bytes)},
                                      {"--wall-ms", "60000"});
        const fs::path scratch = host->scratch();
        ASSERT_FALSE(scratch.empty());
        FolderPeak folder(scratch);
        const UserRun r = host->finish();
        const std::uint64_t peak = folder.peak();
        EXPECT_EQ(r.end, "memory") << r.output;
        // Its last line comes only once it has written, or touched and held, all it was to.
        EXPECT_EQ(r.output, "") << r.end;
        EXPECT_LE(peak, BOUND + SLACK) << "the scratch folder held " << peak / MiB << " MiB";
    }
}

// However the keeper is held up in a call (the release of a reference to a file of the run that
// turns out to be the last, a lock the run holds), its counts wait with it: the host, which sees
// the keeper busy and not running for longer than a count and the wait between two may take (its
// waits for a processor aside), ends the run as over its memory. Here a tracer holds one of the
// keeper's calls for 6 s while the program writes 1.5 GiB into its scratch folder (bound 384 MiB):
// the run ends over its memory, its program never done, the folder never past the bound and a
// count's slack. Before, the program wrote on for the 6 s (1.1 GiB here) before the run ended.
TEST_P(SandboxAsUser, AKeeperHeldUpInACallEndsTheRun) {
    constexpr std::uint64_t MiB = 1 << 20, BOUND = PREVIEW_MEMORY + 128 * MiB, SLACK = 128 * MiB;
    if (::geteuid() != 0) GTEST_SKIP() << "only root may trace the keeper";
    if (!test::have_program("strace")) GTEST_SKIP() << "strace is missing";
    const auto host = start_probe({"scratch", std::to_string(1536 * MiB), "linked", "1000"}, {"--wall-ms", "60000"});
    const auto run = host->run_once([](const auto& run) { return !scratch_of(run).empty(); });
    const fs::path scratch = scratch_of(run);
    ASSERT_FALSE(scratch.empty());
    pid_t keeper = 0;
    for (const auto& [pid, process] : run)
        if (process.parent == host->pid()) keeper = pid;
    ASSERT_GT(keeper, 0);
    // The 100th close after it is attached: in a count, some 50 ms later.
    const test::StartedCommand tracer = test::start_in_own_group(
        {"strace", "-o", "/dev/null", "-e", "trace=close", "-e", "inject=close:delay_enter=6000000:when=100", "-p",
         std::to_string(keeper)});
    ASSERT_GT(tracer.pid, 0);
    FolderPeak folder(scratch);
    const UserRun r = host->finish();
    const std::uint64_t peak = folder.peak();
    ::kill(-tracer.pid, SIGKILL);
    ::waitpid(tracer.pid, nullptr, 0);
    ::close(tracer.output);
    EXPECT_EQ(r.end, "memory") << r.output;
    EXPECT_EQ(r.output, "") << r.end;
    EXPECT_LE(peak, BOUND + SLACK) << "the scratch folder held " << peak / MiB << " MiB";
}

INSTANTIATE_TEST_SUITE_P(Sandbox, SandboxAsUser, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Namespaces" : "Subreaper"; });

}  // namespace
}  // namespace qv::platform
