#include "platform/sandbox/sandbox.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/cgroup_leaf.h"
#include "platform/file.h"
#include "platform/held_folder.h"
#include "platform/process.h"
#include "platform/sandbox/ending.h"
#include "platform/sandbox/landlock.h"
#include "platform/sandbox/memory.h"
#include "platform/sandbox/plan.h"
#include "platform/sandbox/proc.h"
#include "platform/sandbox/syscalls.h"
#include "platform/sandbox/tasks.h"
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
// Descriptors of the program: it uses fewer than 10 (its input, output, archive, temporary files
// and bsdtar's pipes), and pipe buffers, which count against no memory limit, hold at most 64 KiB
// for each.
constexpr rlim_t RUN_FILES = 64;
constexpr auto DRAIN_GRACE = std::chrono::seconds(2);
// How long the host waits for the keeper to end once the host has killed every process of the run
// itself: enough for a run whose processes end at once, which the keeper then reaps, its status the
// program's. A keeper still waiting then is reaped after the answer (see end_run).
constexpr auto ENDING_GRACE = std::chrono::milliseconds(500);
// The address-space limit is the memory limit plus room for what the program maps besides its
// data: its code and libraries (the ICU data alone is some 30 MiB; the preview program needs 50
// MiB of address space, bsdtar 43, before they decode anything) and a tarball's image, mapped from
// the scratch folder once it outgrows a quarter of the data limit (a 300 MiB image needs 113 MiB
// of room at the preview's 256 MiB, an 80 MiB one 81 at the thumbnail's 64).
constexpr std::uint64_t ADDRESS_SPACE_HEADROOM = 128ull << 20;
// The namespaces a child lives in where the kernel allows: no view of the host's processes,
// network or System V objects; when its first process ends, the kernel ends every other.
constexpr unsigned long CHILD_NAMESPACES = CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWIPC;

}  // namespace

ArchiveError step_failed(std::string_view step, int code) {
    return ArchiveError::io_text(fmt::format("{} ({})", step, code));
}

Result<Fd> above_stdio(int fd, std::string_view step) {
    if (fd < 0) return fail(step_failed(step, errno));
    if (fd > 2) return Fd(fd);
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int e = errno;
    ::close(fd);
    if (moved < 0) return fail(step_failed(step, e));
    return Fd(moved);
}

namespace {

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

}  // namespace

[[noreturn]] void child_fail(const ChildPlan& plan, int step) {
    const int report[2] = {step, errno};
    (void)!::write(plan.error_fd, report, sizeof report);
    ::_exit(127);
}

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
    ::sigaction(END_SIGNAL, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The keeper may have ended before the request took hold.
    if (::getppid() != plan.keeper) ::_exit(127);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) child_fail(plan, StepNoNewPrivs);
    if (plan.ruleset_fd >= 0 && !restrict_to_ruleset(plan.ruleset_fd)) child_fail(plan, StepLandlock);
    if (plan.limit_cpu && ::setrlimit(RLIMIT_CPU, &plan.cpu) != 0) child_fail(plan, StepLimits);
    if (plan.limit_memory &&
        (::setrlimit(RLIMIT_DATA, &plan.data) != 0 || ::setrlimit(RLIMIT_AS, &plan.address_space) != 0))
        child_fail(plan, StepLimits);
    if (::setrlimit(RLIMIT_CORE, &plan.core) != 0) child_fail(plan, StepLimits);
    if (::dup2(plan.stdin_fd, 0) < 0 || ::dup2(plan.output_fd, 1) < 0 || ::dup2(plan.output_fd, 2) < 0)
        child_fail(plan, StepDup);
    if (::chdir(plan.working_dir) != 0) child_fail(plan, StepChdir);
    // The listener goes to the keeper while the program may still send it; the kernel takes the
    // strictest answer of the filters, so a refusal of the next one still wins over the keeper's.
    // The program never runs without the bound that sandbox_support() promises.
    if (plan.program_task_socket >= 0) {
        const TaskHandOver handed = hand_over_task_listener(plan.task_filter, plan.program_task_socket);
        if (handed == TaskHandOver::Refused) child_fail(plan, StepListener);
        if (handed == TaskHandOver::Failed) child_fail(plan, StepTaskListener);
    }
    // After the listener, which takes a descriptor of its own.
    if (::setrlimit(RLIMIT_NOFILE, &plan.files) != 0) child_fail(plan, StepLimits);
    // The filter is this process's own copy.
    name_own_pid(plan.filter);
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &plan.filter) != 0) child_fail(plan, StepSeccomp);
    // The error and exec pipes are close-on-exec and must stay open until execve succeeds.
    keep_only({0, 1, 2, plan.error_fd, plan.exec_write_fd});
    ::execve(plan.program, plan.argv, plan.envp);
    child_fail(plan, StepExec);
}

namespace {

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

// The path of an open folder as /proc shows it: links resolved.
Result<std::string> shown_path(int folder) {
    std::error_code error;
    const std::filesystem::path path = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", folder), error);
    if (error) return fail(step_failed("readlink", error.value()));
    return path.native();
}

// The child's TMPDIR: a fresh private folder, held while the run lasts (a start after a killed
// host removes it once no run holds it) and removed with whatever the child left in it.
Result<HeldFolder> make_scratch_folder() {
    return HeldFolder::make_unique(QV_TRY(private_temp_root()), SANDBOX_SCRATCH_PREFIX);
}

struct UnmapPulse {
    void operator()(KeeperPulse* pulse) const {
        pulse->~KeeperPulse();
        ::munmap(pulse, sizeof(KeeperPulse));
    }
};
using SharedPulse = std::unique_ptr<KeeperPulse, UnmapPulse>;

// The keeper's pulse in memory the host and the keeper share (the program lets go of it at its
// execve).
Result<SharedPulse> shared_pulse() {
    void* at = ::mmap(nullptr, sizeof(KeeperPulse), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return fail(step_failed("mmap", errno));
    return SharedPulse(new (at) KeeperPulse);
}

// Everything a run is started with, held until it ends.
struct Launch {
    HeldFolder scratch;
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
    // The task bound: its filter, and the socket its listener goes up to the keeper by.
    std::vector<sock_filter> task_filter;
    Fd program_task_socket, keeper_task_socket;
    Pipe report;  // from the keeper: why it ended the run
    Pipe exec_signal;  // from the program to the keeper: its end of file is the program's execve
    std::uint64_t watched_memory = 0;  // the limit the keeper holds the run to; 0: none
    dev_t shared_memory_device = 0;
    bool query_mappings = false;
    Fd scratch_for_count;  // the scratch folder where the keeper counts it
    bool scratch_with_memory = false;
    std::uint64_t scratch_limit = 0;
    dev_t scratch_device = 0;
    std::string scratch_shown;  // the scratch folder's path as /proc shows it
    Fd host_pidfd;
    int host_walk_pause_fd = -1;  // SandboxSpec::walk_pause_fds
    SharedPulse pulse;  // where the keeper counts
    // The program's status, as the keeper reported it once it had ended every other process of
    // the run (ReportEnded).
    std::optional<int> reported_status;
};

// The set-up: the scratch folder, the Landlock ruleset, the pipes, the cgroup, the argument and
// environment vectors and the filter, all before the fork.
Result<Launch> prepare_launch(const SandboxSpec& job) {
    Launch launch{QV_TRY(make_scratch_folder())};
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
    launch.task_filter = QV_TRY(make_task_filter());
    launch.filter = QV_TRY(make_syscall_filter(launch.landlock_abi, !launch.task_filter.empty()));
    if (!launch.task_filter.empty()) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
            return fail(step_failed("socketpair", errno));
        launch.program_task_socket = QV_TRY(above_stdio(ends[0], "socketpair"));
        launch.keeper_task_socket = QV_TRY(above_stdio(ends[1], "socketpair"));
    }
    launch.report = QV_TRY(make_pipe(O_NONBLOCK));
    launch.exec_signal = QV_TRY(make_pipe());
    // A cgroup holds the run's memory where there is one, a tmpfs scratch folder's files with it;
    // else the keeper counts it, where /proc lets it see the run. A scratch folder on a disk the
    // keeper counts against a bound of its own wherever it can see the run.
    if (job.limits.memory_bytes > 0 && run_listing_available()) {
        const bool in_memory = QV_TRY(scratch_in_memory(launch.scratch.path()));
        if (!launch.cgroup && DATA_LIMIT_APPLIES) {
            launch.watched_memory = job.limits.memory_bytes;
            launch.shared_memory_device = QV_TRY(shared_memory_device());
            launch.scratch_with_memory = in_memory;
        }
        // The run's mappings are looked at for both: a mapping holds a scratch file wherever it lies.
        launch.query_mappings = job.mapping_queries && mapping_queries_available();
        if (!launch.scratch_with_memory && !(in_memory && launch.cgroup))
            launch.scratch_limit = job.limits.memory_bytes + ADDRESS_SPACE_HEADROOM;
        if (launch.scratch_with_memory || launch.scratch_limit > 0) {
            launch.scratch_for_count = QV_TRY(
                above_stdio(::open(launch.scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), "open"));
            struct stat st {};
            if (::fstat(launch.scratch_for_count.get(), &st) != 0) return fail(step_failed("fstat", errno));
            launch.scratch_device = st.st_dev;
            launch.scratch_shown = QV_TRY(shown_path(launch.scratch_for_count.get()));
        }
        if (launch.watched_memory > 0 || launch.scratch_for_count.get() >= 0) launch.pulse = QV_TRY(shared_pulse());
    }
    // Where the kernel has pidfd_open (Linux 5.3).
    launch.host_pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
    launch.host_walk_pause_fd = job.walk_pause_fds[0];
    return launch;
}

// The child's view of `launch`, which must stay where it is until the child has started.
ChildPlan child_plan(Launch& launch, const SandboxSpec& job) {
    const SandboxLimits& limits = job.limits;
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
    plan.report_fd = launch.report.write_end.get();
    plan.exec_write_fd = launch.exec_signal.write_end.get();
    plan.exec_read_fd = launch.exec_signal.read_end.get();
    plan.program_task_socket = launch.program_task_socket.get();
    plan.keeper_task_socket = launch.keeper_task_socket.get();
    plan.filter = {static_cast<unsigned short>(launch.filter.size()), launch.filter.data()};
    plan.task_filter = {static_cast<unsigned short>(launch.task_filter.size()), launch.task_filter.data()};
    plan.memory = {.limit = launch.watched_memory,
                   .scratch_fd = launch.scratch_for_count.get(),
                   .scratch_with_memory = launch.scratch_with_memory,
                   .scratch_limit = launch.scratch_limit,
                   .scratch_device = launch.scratch_device,
                   .scratch_path = launch.scratch_shown.c_str(),
                   .shared_memory_device = launch.shared_memory_device,
                   .query_mappings = launch.query_mappings};
    plan.limit_cpu = limits.cpu_seconds > 0;
    plan.cpu = {limits.cpu_seconds, limits.cpu_seconds + 1};
    plan.limit_memory = DATA_LIMIT_APPLIES && limits.memory_bytes > 0;
    plan.data = {limits.memory_bytes, limits.memory_bytes};
    plan.address_space = {limits.memory_bytes + ADDRESS_SPACE_HEADROOM, limits.memory_bytes + ADDRESS_SPACE_HEADROOM};
    plan.core = {0, 0};
    plan.files = {RUN_FILES, RUN_FILES};
    plan.own_pid_namespace = launch.own_pid_namespace;
    plan.host = ::getpid();
    plan.host_pidfd = launch.host_pidfd.get();
    plan.walk_pause_fd = job.walk_pause_fds[1];
    plan.pulse = launch.pulse.get();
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

// The keeper's exit status once it has ended, waited for until `until`; none while it runs.
std::optional<int> reaped_by(pid_t keeper, int pidfd, Clock::time_point until) {
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(keeper, &status, WNOHANG);
        if (ended == keeper) return exit_code(status);
        if (ended < 0 && errno != EINTR) return -1;
        if (Clock::now() >= until) return std::nullopt;
        if (pidfd >= 0) {
            pollfd keeper_end{pidfd, POLLIN, 0};
            ::poll(&keeper_end, 1, poll_timeout(until));
        } else {
            ::poll(nullptr, 0, 5);
        }
    }
}

// Ends the program and every process it started, and reaps the keeper: its exit status, which is
// the program's. A keeper that has ended leaves nothing of the run. Else the host does not rely on
// it: it asks the keeper to end the run, kills every process of the run itself, and gives the
// keeper ENDING_GRACE to end, which may take long (it waits for the program, and the kernel frees
// what a killed process held as it goes). Past that the keeper is killed where that leaves no
// process of the run unknown to the host (in a namespace of its own, every other process ends
// with it; else the host holds every one it found), else left to end the run by itself; it goes
// to `remains`, with the processes the host holds, for after the answer.
int end_run(Launch& launch, pid_t keeper, int pidfd, RunRemains& remains) {
    launch.stop.write_end.reset();
    if (auto status = reaped_by(keeper, pidfd, Clock::now())) return *status;
    // A keeper that has reported its end has ended every other process of the run: what it does
    // still is let go of its files, which may take long, after the answer.
    if (launch.reported_status) {
        remains.keeper = keeper;
        return *launch.reported_status;
    }
    // Without a pidfd the end of the output stood for the keeper's: it may be ending already.
    if (pidfd < 0)
        if (auto status = reaped_by(keeper, pidfd, Clock::now() + ENDING_GRACE / 2)) return *status;
    if (launch.cgroup) launch.cgroup->kill_all();
    const bool all_held = kill_processes_below(keeper, pidfd, launch.host_walk_pause_fd, remains.processes);
    if (auto status = reaped_by(keeper, pidfd, Clock::now() + ENDING_GRACE)) return *status;
    if (launch.own_pid_namespace || all_held) ::kill(keeper, SIGKILL);
    remains.keeper = keeper;
    return 128 + SIGKILL;
}

// What the child reported before it ran its program: the failing step and its errno.
Status await_start(Launch& launch, pid_t keeper, int pidfd, RunRemains& remains) {
    int report[2] = {0, 0};
    ssize_t got;
    do got = ::read(launch.errors.read_end.get(), report, sizeof report);
    while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof report)) return {};
    end_run(launch, keeper, pidfd, remains);
    const auto step = static_cast<std::size_t>(report[0]);
    return fail(step_failed(step < std::size(STEP_NAMES) ? STEP_NAMES[step] : "child", report[1]));
}

// The slots of the wait loop's poll; a slot whose descriptor has gone holds -1, which poll skips.
enum PollSlot : std::size_t { OUTPUT_SLOT, INPUT_SLOT, EXIT_SLOT, REPORT_SLOT, POLL_SLOTS };

// The wait loop: feeds the input, reads the output, until the output has ended and the keeper
// with it (its exit code is the program's), the wall time is up, the output too large or the
// keeper has ended the run over its memory (its processes may take long to end: the host ends
// them itself and answers at once), or missed its counts, held up in a call (KeeperStallWatch):
// the run is then ended as over its memory, uncounted as it went on.
SandboxRun watch_run(Launch& launch, pid_t keeper, const Fd& pidfd, const SandboxSpec& job) {
    const Clock::time_point deadline = Clock::now() + job.limits.wall;
    Clock::time_point stop_at = deadline;
    SandboxRun run;
    std::string_view pending_input = job.input ? std::string_view(*job.input) : std::string_view{};
    Fd& input = launch.input.write_end;
    if (job.input && pending_input.empty()) input.reset();
    bool output_open = true, report_open = true;
    bool child_done = pidfd.get() < 0;  // without a pidfd the output's end stands for the exit
    std::optional<KeeperStallWatch> stall;
    if (launch.pulse) stall.emplace(keeper, launch.pulse.get());
    constexpr auto STALL_LOOK = std::chrono::milliseconds(MAX_SAMPLE_IDLE_MS / 2);
    Clock::time_point next_stall_look = Clock::now() + STALL_LOOK;
    char buffer[65536];
    while (output_open || !child_done) {
        if (stall && !child_done && Clock::now() >= next_stall_look) {
            if (stall->stalled()) {
                run.end = SandboxEnd::OverMemory;
                break;
            }
            next_stall_look = Clock::now() + STALL_LOOK;
        }
        if (Clock::now() >= stop_at) {
            // Past the exit of the child only an escaped helper holds the output: stop reading.
            if (!child_done || pidfd.get() < 0) run.end = SandboxEnd::TimedOut;
            break;
        }
        pollfd fds[POLL_SLOTS];
        fds[OUTPUT_SLOT] = {output_open ? launch.output.read_end.get() : -1, POLLIN, 0};
        fds[INPUT_SLOT] = {input.get(), POLLOUT, 0};
        fds[EXIT_SLOT] = {child_done ? -1 : pidfd.get(), POLLIN, 0};
        fds[REPORT_SLOT] = {report_open ? launch.report.read_end.get() : -1, POLLIN, 0};
        const int ready =
            ::poll(fds, POLL_SLOTS, poll_timeout(stall && !child_done ? std::min(stop_at, next_stall_look) : stop_at));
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
        if (fds[REPORT_SLOT].revents != 0) {
            char report[2] = {};
            const ssize_t n = ::read(launch.report.read_end.get(), report, sizeof report);
            if (n >= 1 && report[0] == ReportOverMemory) {
                run.end = SandboxEnd::OverMemory;
                break;
            }
            if (n == 2 && report[0] == ReportEnded) {
                // As good as the keeper's exit: what is left in the pipe is read, for a bounded time.
                launch.reported_status = static_cast<unsigned char>(report[1]);
                child_done = true;
                stop_at = std::min(deadline, Clock::now() + DRAIN_GRACE);
                continue;
            }
            // The keeper has ended without a report.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) report_open = false;
        }
    }
    return run;
}

}  // namespace

SandboxSupport sandbox_support() {
    SandboxSupport support{.landlock_abi = landlock_abi(),
                           .data_limit = DATA_LIMIT_APPLIES,
                           .tasks = task_bound_available() || delegated_cgroup_available() ? RUN_TASKS : 0};
    const pid_t pid = raw_fork(CHILD_NAMESPACES);
    if (pid == 0) ::_exit(0);
    if (pid > 0) support.namespaces = wait_child(pid) == 0;
    return support;
}

Result<SandboxRun> run_sandboxed(const SandboxSpec& job) {
    Launch launch = QV_TRY(prepare_launch(job));
    ChildPlan plan = child_plan(launch, job);
    SigpipeBlock sigpipe_block;
    const pid_t keeper = QV_TRY(start_keeper(launch, plan));
    // The parent's copies of the child's ends go, so end of file means every writer has gone.
    launch.output.write_end.reset();
    launch.errors.write_end.reset();
    launch.stop.read_end.reset();
    launch.input.read_end.reset();
    launch.null_input.reset();
    launch.ruleset.reset();
    launch.program_task_socket.reset();
    launch.keeper_task_socket.reset();
    launch.report.write_end.reset();
    launch.exec_signal = {};
    launch.scratch_for_count.reset();
    launch.host_pidfd.reset();
    // Where the kernel has pidfd_open (Linux 5.3).
    const Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, keeper, 0)));
    RunRemains remains;
    const Status started = await_start(launch, keeper, pidfd.get(), remains);
    SandboxRun run;
    if (started) {
        run = watch_run(launch, keeper, pidfd, job);
        run.status = end_run(launch, keeper, pidfd.get(), remains);
        char report = 0;
        if (run.end == SandboxEnd::Exited && ::read(launch.report.read_end.get(), &report, 1) == 1 &&
            report == ReportOverMemory)
            run.end = SandboxEnd::OverMemory;
    }
    // Every process of the run has been killed, but some may take long to end, and the run may
    // have left more than a removal goes through in a moment: the rest comes after the answer.
    remains.cgroup = std::exchange(launch.cgroup, std::nullopt);
    finish_in_background(std::move(remains), std::move(launch.scratch));
    QV_TRY(started);
    return run;
}

}  // namespace qv::platform
