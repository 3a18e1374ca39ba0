#include "platform/sandbox.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <utility>

#include <fcntl.h>
#include <linux/landlock.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/temp_root.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace qv::platform {

namespace {

using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer reserves terabytes of shadow memory at start-up, which any data limit refuses:
// a sanitizer build starts its (equally built) children without one.
constexpr bool DATA_LIMIT_APPLIES = false;
#else
constexpr bool DATA_LIMIT_APPLIES = true;
#endif
constexpr auto DRAIN_GRACE = std::chrono::seconds(2);

// Landlock rights by their ABI bits; the kernel headers of older systems lack the newer ones.
constexpr std::uint64_t FS_WRITE_FILE = 1ull << 1;
constexpr std::uint64_t FS_REMOVE_DIR = 1ull << 4;
constexpr std::uint64_t FS_REMOVE_FILE = 1ull << 5;
constexpr std::uint64_t FS_MAKE_ALL = 0x7Full << 6;  // char, dir, reg, sock, fifo, block, sym
constexpr std::uint64_t FS_REFER = 1ull << 13;       // ABI 2
constexpr std::uint64_t FS_TRUNCATE = 1ull << 14;    // ABI 3
constexpr std::uint64_t NET_BIND_TCP = 1ull << 0;    // ABI 4
constexpr std::uint64_t NET_CONNECT_TCP = 1ull << 1;

struct RulesetAttr {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;
};
struct PathBeneathAttr {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
} __attribute__((packed));

int landlock_abi() {
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi < 0 ? 0 : static_cast<int>(abi);
}

ArchiveError step_failed(std::string_view step, int code) {
    return ArchiveError::io_text(fmt::format("{} ({})", step, code));
}

// Every descriptor handed to the child sits at 3 or above, so the dup2 calls onto 0-2 never
// overwrite one another.
Result<Fd> above_stdio(int fd, std::string_view step) {
    if (fd < 0) return fail(step_failed(step, errno));
    if (fd > 2) return Fd(fd);
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int e = errno;
    ::close(fd);
    if (moved < 0) return fail(step_failed(step, e));
    return Fd(moved);
}

struct Pipe {
    Fd read_end, write_end;
};

Result<Pipe> make_pipe(int extra_flags = 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | extra_flags) != 0) return fail(step_failed("pipe", errno));
    Pipe p;
    p.read_end = QV_TRY(above_stdio(fds[0], "pipe"));
    p.write_end = QV_TRY(above_stdio(fds[1], "pipe"));
    return p;
}

// A ruleset that handles every write right (and TCP, from ABI 4) of this kernel and allows the
// writes beneath `scratch` only. None without Landlock.
Result<Fd> make_ruleset(const std::filesystem::path& scratch) {
    const int abi = landlock_abi();
    if (abi < 1) return Fd{};
    std::uint64_t write_rights = FS_WRITE_FILE | FS_REMOVE_DIR | FS_REMOVE_FILE | FS_MAKE_ALL;
    if (abi >= 2) write_rights |= FS_REFER;
    if (abi >= 3) write_rights |= FS_TRUNCATE;
    RulesetAttr attr{write_rights, abi >= 4 ? NET_BIND_TCP | NET_CONNECT_TCP : 0};
    const std::size_t size = abi >= 4 ? sizeof attr : sizeof attr.handled_access_fs;
    Fd ruleset = QV_TRY(above_stdio(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0)),
                                    "landlock_create_ruleset"));
    Fd folder = QV_TRY(above_stdio(::open(scratch.c_str(), O_PATH | O_CLOEXEC | O_DIRECTORY), "open scratch"));
    PathBeneathAttr beneath{write_rights, folder.get()};
    if (::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) != 0)
        return fail(step_failed("landlock_add_rule", errno));
    return ruleset;
}

std::vector<std::string> child_environment(const std::filesystem::path& scratch) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view item(*e);
        if (item.starts_with("TMPDIR=") || item.starts_with("MALLOC_ARENA_MAX=")) continue;
        env.emplace_back(item);
    }
    env.push_back("TMPDIR=" + scratch.native());
    env.push_back("MALLOC_ARENA_MAX=2");
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Everything the child needs, made before the fork: after it only async-signal-safe calls run.
struct ChildPlan {
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* working_dir;
    int stdin_fd;   // /dev/null or the input pipe's read end
    int output_fd;  // standard output and error
    int ruleset_fd; // -1 without Landlock
    int error_fd;   // close-on-exec; the failing step's errno goes here
    rlimit cpu, data, core;
    bool limit_cpu, limit_data;
};

[[noreturn]] void child_fail(const ChildPlan& plan, int step) {
    const int report[2] = {step, errno};
    (void)!::write(plan.error_fd, report, sizeof report);
    ::_exit(127);
}

enum ChildStep : int { StepGroup = 1, StepNoNewPrivs, StepLandlock, StepLimits, StepDup, StepChdir, StepExec };

[[noreturn]] void run_child(const ChildPlan& plan) {
    if (::setpgid(0, 0) != 0) child_fail(plan, StepGroup);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) child_fail(plan, StepNoNewPrivs);
    (void)::unshare(CLONE_NEWNET);  // refused without the right: Landlock's TCP rules still apply
    if (plan.ruleset_fd >= 0 && ::syscall(SYS_landlock_restrict_self, plan.ruleset_fd, 0) != 0)
        child_fail(plan, StepLandlock);
    if (plan.limit_cpu && ::setrlimit(RLIMIT_CPU, &plan.cpu) != 0) child_fail(plan, StepLimits);
    if (plan.limit_data && ::setrlimit(RLIMIT_DATA, &plan.data) != 0) child_fail(plan, StepLimits);
    if (::setrlimit(RLIMIT_CORE, &plan.core) != 0) child_fail(plan, StepLimits);
    if (::dup2(plan.stdin_fd, 0) < 0 || ::dup2(plan.output_fd, 1) < 0 || ::dup2(plan.output_fd, 2) < 0)
        child_fail(plan, StepDup);
    if (::chdir(plan.working_dir) != 0) child_fail(plan, StepChdir);
    // The error pipe is close-on-exec and must stay open until execve succeeds.
    const int keep = plan.error_fd;
    if (keep > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u);
    ::execve(plan.program, plan.argv, plan.envp);
    child_fail(plan, StepExec);
}

constexpr std::string_view STEP_NAMES[] = {"", "setpgid", "prctl", "landlock_restrict_self", "setrlimit",
                                           "dup2", "chdir", "execve"};

void kill_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Writes to a pipe whose reader is gone must fail with EPIPE, not end the host: SIGPIPE stays
// blocked on this thread during the run, and one raised by our writes is taken before the mask
// is restored.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigset_t pipe_only;
        ::sigemptyset(&pipe_only);
        ::sigaddset(&pipe_only, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
    }
    ~SigpipeBlock() {
        sigset_t pipe_only, pending;
        ::sigemptyset(&pipe_only);
        ::sigaddset(&pipe_only, SIGPIPE);
        ::sigpending(&pending);
        if (::sigismember(&pending, SIGPIPE) && !::sigismember(&old_, SIGPIPE)) {
            const timespec zero{0, 0};
            ::sigtimedwait(&pipe_only, nullptr, &zero);
        }
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t old_;
};

int poll_timeout(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left + 1, 0, 60'000));
}

// The child's TMPDIR: a fresh private folder, removed with whatever the child left in it.
class ScratchFolder {
public:
    static Result<ScratchFolder> make() {
        std::string templ = (QV_TRY(private_temp_root()) / "quarvel-sandbox-XXXXXX").native();
        if (::mkdtemp(templ.data()) == nullptr) return fail(ArchiveError::last_os_error());
        return ScratchFolder(templ);
    }
    ScratchFolder(ScratchFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    ScratchFolder& operator=(ScratchFolder&&) = delete;
    ~ScratchFolder() {
        if (!path_.empty()) remove_tree_quietly(path_);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    explicit ScratchFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace

SandboxSupport sandbox_support() {
    SandboxSupport support{.landlock_abi = landlock_abi(), .data_limit = DATA_LIMIT_APPLIES};
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(::unshare(CLONE_NEWNET) == 0 ? 0 : 1);
    if (pid > 0) support.network_namespace = reap(pid) == 0;
    return support;
}

Result<SandboxRun> run_sandboxed(const SandboxSpec& job) {
    const ScratchFolder scratch = QV_TRY(ScratchFolder::make());
    const std::filesystem::path& scratch_path = scratch.path();
    Fd ruleset = QV_TRY(make_ruleset(scratch_path));
    Pipe output = QV_TRY(make_pipe());
    Pipe errors = QV_TRY(make_pipe());
    Pipe input;
    Fd null_input;
    if (job.input) {
        input = QV_TRY(make_pipe());
        if (::fcntl(input.write_end.get(), F_SETFL, O_NONBLOCK) != 0) return fail(step_failed("fcntl", errno));
    } else {
        null_input = QV_TRY(above_stdio(::open("/dev/null", O_RDONLY | O_CLOEXEC), "open /dev/null"));
    }

    const std::string program = job.program.native();
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), job.args.begin(), job.args.end());
    std::vector<char*> argv = pointers(argv_text);
    std::vector<std::string> env_text = child_environment(scratch_path);
    std::vector<char*> envp = pointers(env_text);
    const std::string working_dir = job.working_dir.empty() ? std::string("/") : job.working_dir.native();

    ChildPlan plan{};
    plan.program = program.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.working_dir = working_dir.c_str();
    plan.stdin_fd = job.input ? input.read_end.get() : null_input.get();
    plan.output_fd = output.write_end.get();
    plan.ruleset_fd = ruleset.get();
    plan.error_fd = errors.write_end.get();
    plan.limit_cpu = job.limits.cpu_seconds > 0;
    plan.cpu = {job.limits.cpu_seconds, job.limits.cpu_seconds + 1};
    plan.limit_data = DATA_LIMIT_APPLIES && job.limits.memory_bytes > 0;
    plan.data = {job.limits.memory_bytes, job.limits.memory_bytes};
    plan.core = {0, 0};

    SigpipeBlock sigpipe_block;
    const pid_t pid = ::fork();
    if (pid < 0) return fail(step_failed("fork", errno));
    if (pid == 0) run_child(plan);

    // The parent's copies of the child's ends go, so end of file means every writer has gone.
    output.write_end.reset();
    errors.write_end.reset();
    input.read_end.reset();
    null_input.reset();
    ruleset.reset();

    int report[2] = {0, 0};
    ssize_t got;
    do got = ::read(errors.read_end.get(), report, sizeof report);
    while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof report)) {
        kill_group(pid);
        reap(pid);
        const auto step = static_cast<std::size_t>(report[0]);
        return fail(step_failed(step < std::size(STEP_NAMES) ? STEP_NAMES[step] : "child", report[1]));
    }

    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    const Clock::time_point deadline = Clock::now() + job.limits.wall;
    Clock::time_point stop_at = deadline;
    SandboxRun run;
    std::string_view pending_input = job.input ? std::string_view(*job.input) : std::string_view{};
    if (job.input && pending_input.empty()) input.write_end.reset();
    bool output_open = true;
    bool child_done = pidfd.get() < 0;  // without a pidfd the output's end stands for the exit
    char buffer[65536];
    while (output_open) {
        if (Clock::now() >= stop_at) {
            // Past the exit of the child only an escaped helper holds the output: stop reading.
            if (!child_done || pidfd.get() < 0) run.end = SandboxEnd::TimedOut;
            break;
        }
        pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = {output.read_end.get(), POLLIN, 0};
        const nfds_t input_slot = input.write_end.get() >= 0 ? count : 99;
        if (input_slot != 99) fds[count++] = {input.write_end.get(), POLLOUT, 0};
        const nfds_t pid_slot = !child_done ? count : 99;
        if (pid_slot != 99) fds[count++] = {pidfd.get(), POLLIN, 0};
        const int ready = ::poll(fds, count, poll_timeout(stop_at));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        if (fds[0].revents != 0) {
            const ssize_t n = ::read(output.read_end.get(), buffer, sizeof buffer);
            if (n > 0) {
                run.output.append(buffer, static_cast<std::size_t>(n));
                if (job.limits.output_cap > 0 && run.output.size() > job.limits.output_cap) {
                    run.end = SandboxEnd::OutputTooLarge;
                    break;
                }
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                output_open = false;
            }
        }
        if (input_slot != 99 && fds[input_slot].revents != 0) {
            const ssize_t n = ::write(input.write_end.get(), pending_input.data(), pending_input.size());
            if (n > 0) pending_input.remove_prefix(static_cast<std::size_t>(n));
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || pending_input.empty()) input.write_end.reset();
        }
        if (pid_slot != 99 && fds[pid_slot].revents != 0) {
            // The child has ended: a helper it left behind must not keep the output open.
            child_done = true;
            kill_group(pid);
            stop_at = std::min(deadline, Clock::now() + DRAIN_GRACE);
        }
    }
    // The group is killed at the end of every run; nothing of it outlives the call.
    kill_group(pid);
    run.status = reap(pid);
    return run;
}

}  // namespace qv::platform
