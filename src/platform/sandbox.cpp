#include "platform/sandbox.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/cgroup_leaf.h"
#include "platform/file.h"
#include "platform/sandbox_syscalls.h"
#include "platform/temp_root.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace qv::platform {

namespace {

using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer reserves terabytes of shadow memory at start-up, which any data or address
// space limit refuses: a sanitizer build starts its (equally built) children without one.
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
constexpr bool DATA_LIMIT_APPLIES = !SANITIZED;
// The tasks (processes and threads alike) of a run: the program and the one process of its own it
// may start (bsdtar). The decoders start no threads: the LZMA2 decoder runs on one, the others
// have none, and the children's leak check, which would need one, is off.
constexpr unsigned RUN_TASKS = 2;
constexpr auto DRAIN_GRACE = std::chrono::seconds(2);
// The address-space limit is the memory limit plus what the program itself maps before it
// decodes anything: its code and libraries (the ICU data alone is some 30 MiB), thread stacks and
// the reserved heap of a second malloc arena.
constexpr std::uint64_t ADDRESS_SPACE_HEADROOM = 256ull << 20;
// The namespaces a child lives in where the kernel allows: no view of the host's processes,
// network or System V objects; when its first process ends, the kernel ends every other.
constexpr unsigned long CHILD_NAMESPACES = CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWIPC;

// Landlock rights by their ABI bits; the kernel headers of older systems lack the newer ones.
constexpr std::uint64_t FS_EXECUTE = 1ull << 0;
constexpr std::uint64_t FS_WRITE_FILE = 1ull << 1;
constexpr std::uint64_t FS_READ_FILE = 1ull << 2;
constexpr std::uint64_t FS_READ_DIR = 1ull << 3;
constexpr std::uint64_t FS_REMOVE_DIR = 1ull << 4;
constexpr std::uint64_t FS_REMOVE_FILE = 1ull << 5;
constexpr std::uint64_t FS_MAKE_ALL = 0x7Full << 6;  // char, dir, reg, sock, fifo, block, sym
constexpr std::uint64_t FS_REFER = 1ull << 13;       // ABI 2
constexpr std::uint64_t FS_TRUNCATE = 1ull << 14;    // ABI 3
constexpr std::uint64_t NET_BIND_TCP = 1ull << 0;    // ABI 4
constexpr std::uint64_t NET_CONNECT_TCP = 1ull << 1;
constexpr std::uint64_t SCOPE_ABSTRACT_UNIX = 1ull << 0;  // ABI 6
constexpr std::uint64_t SCOPE_SIGNAL = 1ull << 1;
// The rights a rule on a file (not a folder) may carry.
constexpr std::uint64_t FS_FILE_RIGHTS = FS_EXECUTE | FS_WRITE_FILE | FS_READ_FILE | FS_TRUNCATE | (1ull << 15);
constexpr std::uint64_t FS_READ_RIGHTS = FS_EXECUTE | FS_READ_FILE | FS_READ_DIR;

struct RulesetAttr {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;
    std::uint64_t scoped;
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

// What the child reads besides its input: the system's programs and libraries, the loader's
// cache, time zones and the processor list.
constexpr const char* SYSTEM_READABLE[] = {"/usr", "/lib", "/lib64", "/lib32", "/libx32", "/bin", "/sbin",
                                           "/etc/ld.so.cache", "/etc/localtime", "/sys/devices/system/cpu",
                                           "/dev/zero", "/dev/urandom", "/dev/random"};

Status add_path_rule(int ruleset, const char* path, std::uint64_t rights) {
    const int opened = ::open(path, O_PATH | O_CLOEXEC);
    if (opened < 0) return {};  // what is not there needs no rule
    const Fd at(opened);
    struct stat st {};
    if (::fstat(at.get(), &st) != 0) return fail(step_failed("fstat", errno));
    if (!S_ISDIR(st.st_mode)) rights &= FS_FILE_RIGHTS;
    PathBeneathAttr beneath{rights, at.get()};
    if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) != 0)
        return fail(step_failed("landlock_add_rule", errno));
    return {};
}

// A ruleset that handles every read and write right (TCP from ABI 4; signals and abstract sockets
// from ABI 6) of this kernel: the child writes only beneath `scratch` and /dev/null, and reads
// only there, in `readable`, in its program's folder and in the system's files. The child adds
// its own /proc/self before it restricts itself. None without Landlock.
Result<Fd> make_ruleset(int abi, const std::filesystem::path& scratch, const std::filesystem::path& program_folder,
                        const std::vector<std::filesystem::path>& readable) {
    if (abi < 1) return Fd{};
    std::uint64_t write_rights = FS_WRITE_FILE | FS_REMOVE_DIR | FS_REMOVE_FILE | FS_MAKE_ALL;
    if (abi >= 2) write_rights |= FS_REFER;
    if (abi >= 3) write_rights |= FS_TRUNCATE;
    const std::uint64_t all_rights = write_rights | FS_READ_RIGHTS;
    RulesetAttr attr{all_rights, abi >= 4 ? NET_BIND_TCP | NET_CONNECT_TCP : 0,
                     abi >= 6 ? SCOPE_ABSTRACT_UNIX | SCOPE_SIGNAL : 0};
    const std::size_t size = abi >= 6 ? sizeof attr : abi >= 4 ? 2 * sizeof(std::uint64_t) : sizeof(std::uint64_t);
    Fd ruleset = QV_TRY(above_stdio(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0)),
                                    "landlock_create_ruleset"));
    QV_TRY(add_path_rule(ruleset.get(), scratch.c_str(), all_rights));
    QV_TRY(add_path_rule(ruleset.get(), "/dev/null", FS_READ_FILE | FS_WRITE_FILE | (write_rights & FS_TRUNCATE)));
    for (const char* path : SYSTEM_READABLE) QV_TRY(add_path_rule(ruleset.get(), path, FS_READ_RIGHTS));
    if (!program_folder.empty()) QV_TRY(add_path_rule(ruleset.get(), program_folder.c_str(), FS_READ_RIGHTS));
    for (const auto& path : readable) QV_TRY(add_path_rule(ruleset.get(), path.c_str(), FS_READ_FILE | FS_READ_DIR));
    return ruleset;
}

std::vector<std::string> child_environment(const std::filesystem::path& scratch) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view item(*e);
        if (item.starts_with("TMPDIR=") || item.starts_with("MALLOC_ARENA_MAX=")) continue;
        if (SANITIZED && item.starts_with("ASAN_OPTIONS=")) continue;
        env.emplace_back(item);
    }
    if (SANITIZED) {
        // The leak check walks /proc by the child's own process ids, which a new PID namespace
        // without its own /proc does not show: it would end every child with a fatal error.
        const char* options = std::getenv("ASAN_OPTIONS");
        env.push_back(std::string("ASAN_OPTIONS=") + (options && *options ? std::string(options) + ":" : "") +
                      "detect_leaks=0");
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
// The keeper (the first child) starts the program and waits for it; in a process namespace of
// its own it is the namespace's first process, else a subreaper that ends every descendant.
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
    sock_fprog filter;
    rlimit cpu, data, address_space, core, tasks;
    bool limit_cpu, limit_memory;
    bool own_pid_namespace;  // and user namespace: the namespaces come together or not at all
};

[[noreturn]] void child_fail(const ChildPlan& plan, int step) {
    const int report[2] = {step, errno};
    (void)!::write(plan.error_fd, report, sizeof report);
    ::_exit(127);
}

enum ChildStep : int {
    StepGroup = 1, StepNoNewPrivs, StepLandlock, StepLimits, StepDup, StepChdir, StepExec, StepFork, StepSeccomp,
    StepCgroup
};

// fork() by the bare system call: the glibc wrapper runs fork handlers, which may take locks that
// other threads of the host held at the clone.
pid_t raw_fork(unsigned long namespaces) {
    return static_cast<pid_t>(::syscall(SYS_clone, namespaces | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

[[noreturn]] void run_program(ChildPlan& plan) {
    if (plan.cgroup_fd >= 0 && ::write(plan.cgroup_fd, "0", 1) != 1) child_fail(plan, StepCgroup);
    if (::setpgid(0, 0) != 0) child_fail(plan, StepGroup);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    ::sigaction(SIGCHLD, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) child_fail(plan, StepNoNewPrivs);
    if (plan.ruleset_fd >= 0) {
        // Its own /proc entry (the loader and the sanitizers read it) exists only now.
        const int self = ::open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (self >= 0) {
            PathBeneathAttr beneath{FS_READ_FILE | FS_READ_DIR, self};
            ::syscall(SYS_landlock_add_rule, plan.ruleset_fd, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0);
            ::close(self);
        }
        if (::syscall(SYS_landlock_restrict_self, plan.ruleset_fd, 0) != 0) child_fail(plan, StepLandlock);
    }
    if (plan.limit_cpu && ::setrlimit(RLIMIT_CPU, &plan.cpu) != 0) child_fail(plan, StepLimits);
    if (plan.limit_memory &&
        (::setrlimit(RLIMIT_DATA, &plan.data) != 0 || ::setrlimit(RLIMIT_AS, &plan.address_space) != 0))
        child_fail(plan, StepLimits);
    if (::setrlimit(RLIMIT_CORE, &plan.core) != 0) child_fail(plan, StepLimits);
    // Counted within its own user namespace (the keeper too), apart from the user's other
    // processes; without one the count would be of all of them.
    if (plan.own_pid_namespace && ::setrlimit(RLIMIT_NPROC, &plan.tasks) != 0) child_fail(plan, StepLimits);
    if (::dup2(plan.stdin_fd, 0) < 0 || ::dup2(plan.output_fd, 1) < 0 || ::dup2(plan.output_fd, 2) < 0)
        child_fail(plan, StepDup);
    if (::chdir(plan.working_dir) != 0) child_fail(plan, StepChdir);
    // The filter is this process's own copy.
    name_own_pid(plan.filter);
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &plan.filter) != 0) child_fail(plan, StepSeccomp);
    // The error pipe is close-on-exec and must stay open until execve succeeds.
    const int keep = plan.error_fd;
    if (keep > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u);
    ::execve(plan.program, plan.argv, plan.envp);
    child_fail(plan, StepExec);
}

int exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 127;
}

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

constexpr std::string_view STEP_NAMES[] = {"",      "setpgid", "prctl", "landlock_restrict_self", "setrlimit",
                                           "dup2",  "chdir",   "execve", "fork", "seccomp", "cgroup.procs"};

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return exit_code(status);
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

// Everything a run is started with, held until it ends.
struct Launch {
    ScratchFolder scratch;
    int landlock_abi = 0;
    Fd ruleset;
    Pipe output, errors, stop, input;
    Fd null_input;  // the standard input without bytes to feed
    std::optional<CgroupLeaf> cgroup;
    std::string program, working_dir;
    std::vector<std::string> argv_text, env_text;
    std::vector<char*> argv, envp;
    std::vector<sock_filter> filter;
    bool own_pid_namespace = false;
};

// The set-up: the scratch folder, the Landlock ruleset, the pipes, the cgroup, the argument and
// environment vectors and the filter, all before the fork.
Result<Launch> prepare_launch(const SandboxSpec& job) {
    Launch launch{QV_TRY(ScratchFolder::make())};
    const int kernel_abi = landlock_abi();
    launch.landlock_abi = job.landlock_abi_limit > 0 ? std::min(kernel_abi, job.landlock_abi_limit) : kernel_abi;
    launch.ruleset =
        QV_TRY(make_ruleset(launch.landlock_abi, launch.scratch.path(), job.program.parent_path(), job.readable));
    launch.output = QV_TRY(make_pipe());
    launch.errors = QV_TRY(make_pipe());
    launch.stop = QV_TRY(make_pipe());
    if (job.input) {
        launch.input = QV_TRY(make_pipe());
        if (::fcntl(launch.input.write_end.get(), F_SETFL, O_NONBLOCK) != 0) return fail(step_failed("fcntl", errno));
    } else {
        launch.null_input = QV_TRY(above_stdio(::open("/dev/null", O_RDONLY | O_CLOEXEC), "open /dev/null"));
    }
    launch.cgroup = CgroupLeaf::make({.memory_bytes = job.limits.memory_bytes, .tasks = RUN_TASKS});
    launch.program = job.program.native();
    launch.argv_text.push_back(launch.program);
    launch.argv_text.insert(launch.argv_text.end(), job.args.begin(), job.args.end());
    launch.env_text = child_environment(launch.scratch.path());
    launch.working_dir = job.working_dir.empty() ? std::string("/") : job.working_dir.native();
    // Namespaces where the kernel allows, else the keeper is a subreaper.
    launch.own_pid_namespace = job.namespaces;
    launch.filter = QV_TRY(make_syscall_filter(launch.landlock_abi));
    return launch;
}

// The child's view of `launch`, which must stay where it is until the child has started.
ChildPlan child_plan(Launch& launch, const SandboxLimits& limits) {
    launch.argv = pointers(launch.argv_text);
    launch.envp = pointers(launch.env_text);
    ChildPlan plan{};
    plan.program = launch.program.c_str();
    plan.argv = launch.argv.data();
    plan.envp = launch.envp.data();
    plan.working_dir = launch.working_dir.c_str();
    plan.stdin_fd = launch.input.read_end.get() >= 0 ? launch.input.read_end.get() : launch.null_input.get();
    plan.output_fd = launch.output.write_end.get();
    plan.ruleset_fd = launch.ruleset.get();
    plan.error_fd = launch.errors.write_end.get();
    plan.stop_fd = launch.stop.read_end.get();
    plan.cgroup_fd = launch.cgroup ? launch.cgroup->procs_fd() : -1;
    plan.filter = {static_cast<unsigned short>(launch.filter.size()), launch.filter.data()};
    plan.limit_cpu = limits.cpu_seconds > 0;
    plan.cpu = {limits.cpu_seconds, limits.cpu_seconds + 1};
    plan.limit_memory = DATA_LIMIT_APPLIES && limits.memory_bytes > 0;
    plan.data = {limits.memory_bytes, limits.memory_bytes};
    plan.address_space = {limits.memory_bytes + ADDRESS_SPACE_HEADROOM, limits.memory_bytes + ADDRESS_SPACE_HEADROOM};
    plan.core = {0, 0};
    plan.tasks = {RUN_TASKS + 1, RUN_TASKS + 1};  // and the keeper
    plan.own_pid_namespace = launch.own_pid_namespace;
    return plan;
}

// Starts the keeper in namespaces of its own; where the kernel refuses them, the fallback: a
// keeper in the host's namespaces.
Result<pid_t> start_keeper(Launch& launch, ChildPlan& plan) {
    if (plan.own_pid_namespace) {
        const pid_t pid = raw_fork(CHILD_NAMESPACES);
        if (pid == 0) run_keeper(plan);
        if (pid > 0) return pid;
        launch.own_pid_namespace = plan.own_pid_namespace = false;
    }
    const pid_t pid = raw_fork(0);
    if (pid < 0) return fail(step_failed("fork", errno));
    if (pid == 0) run_keeper(plan);
    return pid;
}

// Ends the program and every process it started: the keeper kills them when its stop pipe
// closes, and in a namespace of its own the keeper's end is theirs.
void stop_keeper(Launch& launch, pid_t keeper) {
    launch.stop.write_end.reset();
    if (launch.own_pid_namespace) ::kill(keeper, SIGKILL);
}

// What the child reported before it ran its program: the failing step and its errno.
Status await_start(Launch& launch, pid_t keeper) {
    int report[2] = {0, 0};
    ssize_t got;
    do got = ::read(launch.errors.read_end.get(), report, sizeof report);
    while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof report)) return {};
    stop_keeper(launch, keeper);
    reap(keeper);
    const auto step = static_cast<std::size_t>(report[0]);
    return fail(step_failed(step < std::size(STEP_NAMES) ? STEP_NAMES[step] : "child", report[1]));
}

// The slots of the wait loop's poll; a slot whose descriptor has gone holds -1, which poll skips.
enum PollSlot : std::size_t { OUTPUT_SLOT, INPUT_SLOT, EXIT_SLOT, POLL_SLOTS };

// The wait loop: feeds the input, reads the output, until the output has ended and the keeper
// with it (its exit code is the program's), the wall time is up or the output too large.
SandboxRun watch_run(Launch& launch, pid_t keeper, const SandboxSpec& job) {
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, keeper, 0)));
    const Clock::time_point deadline = Clock::now() + job.limits.wall;
    Clock::time_point stop_at = deadline;
    SandboxRun run;
    std::string_view pending_input = job.input ? std::string_view(*job.input) : std::string_view{};
    Fd& input = launch.input.write_end;
    if (job.input && pending_input.empty()) input.reset();
    bool output_open = true;
    bool child_done = pidfd.get() < 0;  // without a pidfd the output's end stands for the exit
    char buffer[65536];
    while (output_open || !child_done) {
        if (Clock::now() >= stop_at) {
            // Past the exit of the child only an escaped helper holds the output: stop reading.
            if (!child_done || pidfd.get() < 0) run.end = SandboxEnd::TimedOut;
            break;
        }
        pollfd fds[POLL_SLOTS];
        fds[OUTPUT_SLOT] = {output_open ? launch.output.read_end.get() : -1, POLLIN, 0};
        fds[INPUT_SLOT] = {input.get(), POLLOUT, 0};
        fds[EXIT_SLOT] = {child_done ? -1 : pidfd.get(), POLLIN, 0};
        const int ready = ::poll(fds, POLL_SLOTS, poll_timeout(stop_at));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        if (fds[OUTPUT_SLOT].revents != 0) {
            const ssize_t n = ::read(launch.output.read_end.get(), buffer, sizeof buffer);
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
        if (fds[INPUT_SLOT].revents != 0) {
            const ssize_t n = ::write(input.get(), pending_input.data(), pending_input.size());
            if (n > 0) pending_input.remove_prefix(static_cast<std::size_t>(n));
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || pending_input.empty()) input.reset();
        }
        if (fds[EXIT_SLOT].revents != 0) {
            // The keeper has ended, and every process of the run with it: what is left in the
            // pipe is read, for a bounded time all the same.
            child_done = true;
            stop_at = std::min(deadline, Clock::now() + DRAIN_GRACE);
        }
    }
    return run;
}

}  // namespace

SandboxSupport sandbox_support() {
    SandboxSupport support{.landlock_abi = landlock_abi(), .data_limit = DATA_LIMIT_APPLIES, .tasks = RUN_TASKS};
    const pid_t pid = raw_fork(CHILD_NAMESPACES);
    if (pid == 0) ::_exit(0);
    if (pid > 0) support.namespaces = reap(pid) == 0;
    return support;
}

Result<SandboxRun> run_sandboxed(const SandboxSpec& job) {
    Launch launch = QV_TRY(prepare_launch(job));
    ChildPlan plan = child_plan(launch, job.limits);
    SigpipeBlock sigpipe_block;
    const pid_t keeper = QV_TRY(start_keeper(launch, plan));
    // The parent's copies of the child's ends go, so end of file means every writer has gone.
    launch.output.write_end.reset();
    launch.errors.write_end.reset();
    launch.stop.read_end.reset();
    launch.input.read_end.reset();
    launch.null_input.reset();
    launch.ruleset.reset();
    QV_TRY(await_start(launch, keeper));
    SandboxRun run = watch_run(launch, keeper, job);
    // Nothing of the run outlives the call.
    stop_keeper(launch, keeper);
    run.status = reap(keeper);
    return run;
}

}  // namespace qv::platform
