#include "platform/process.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/unique_fd.h"

extern char** environ;

namespace qv::platform {

namespace {

struct Pipe {
    Fd read_end, write_end;
};

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(ArchiveError::last_os_error());
    Pipe p;
    p.read_end = Fd(fds[0]);
    p.write_end = Fd(fds[1]);
    return p;
}

std::vector<std::string> child_environment(const ProcessSpec& request) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view item(*e);
        const auto eq = item.find('=');
        const std::string_view name = item.substr(0, eq);
        bool replaced = false;
        for (const auto& [key, value] : request.env) replaced = replaced || name == key;
        if (!replaced) env.emplace_back(item);
    }
    for (const auto& [key, value] : request.env) env.push_back(key + "=" + value);
    return env;
}

// Kills the child's whole group (it leads its own session) and reaps it.
void kill_and_reap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    wait_child(pid);
}


// A child starts in a session of its own, with nothing blocked and the given signals back at
// their default handling.
void init_child_attributes(posix_spawnattr_t& attr, std::initializer_list<int> reset_to_default) {
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : reset_to_default) sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

// The argument vector posix_spawn takes: the program, its arguments, then a null.
std::vector<char*> spawn_argv(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Every helper is started by a thread that lives as long as the process. A child asks the
// kernel for SIGKILL when the thread that started it ends (PR_SET_PDEATHSIG), and that must be
// the end of the process, not of a worker thread: a helper then never outlives a killed program
// (bsdtar would go on writing into the destination).
class StartingThread {
public:
    // The result of `start` run on the starting thread, and the errno it left.
    static std::pair<pid_t, int> run(const std::function<pid_t()>& start) {
        // The main thread ends with the process: it starts its helpers itself, with no thread
        // added (a sandboxed preview may have no task to spare for one).
        if (::gettid() == ::getpid()) {
            const pid_t pid = start();
            return {pid, errno};
        }
        static StartingThread* const thread = new StartingThread;  // never destroyed: it serves until the end
        return thread->serve(start);
    }

private:
    struct Request {
        const std::function<pid_t()>* start;
        pid_t pid = -1;
        int error = 0;
        bool done = false;
    };

    StartingThread() {
        try {
            std::thread([this] { serve_forever(); }).detach();
            running_ = true;
        } catch (const std::system_error&) {
            // No thread to be had: children are started by their caller's thread.
        }
    }

    std::pair<pid_t, int> serve(const std::function<pid_t()>& start) {
        if (!running_) {
            const pid_t pid = start();
            return {pid, errno};
        }
        Request request{&start};
        std::unique_lock lock(mutex_);
        pending_.push_back(&request);
        wake_.notify_one();
        done_.wait(lock, [&] { return request.done; });
        return {request.pid, request.error};
    }

    [[noreturn]] void serve_forever() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !pending_.empty(); });
            Request* request = pending_.front();
            pending_.pop_front();
            lock.unlock();
            request->pid = (*request->start)();
            request->error = errno;
            lock.lock();
            request->done = true;
            done_.notify_all();
        }
    }

    bool running_ = false;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::deque<Request*> pending_;
};

// What a helper starts with, all made before the clone: the child runs system calls only.
struct HelperStart {
    const char* program;
    char* const* argv;
    char* const* envp;
    int input, output, errors;  // its standard streams
    int report;                 // where an exec failure's errno goes (closed by a successful exec)
    pid_t parent;
};

void put_at(int fd, int target) {
    if (fd == target) ::fcntl(fd, F_SETFD, 0);
    else ::dup2(fd, target);
}

[[noreturn]] void become_helper(const HelperStart& plan) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The process that started it may have ended before the request took hold.
    if (::getppid() != plan.parent) ::_exit(127);
    ::setsid();
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &default_action, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    put_at(plan.input, 0);
    put_at(plan.output, 1);
    put_at(plan.errors, 2);
    if (plan.report > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(plan.report - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(plan.report + 1), ~0u, 0u);
    ::execve(plan.program, plan.argv, plan.envp);
    const int error = errno;
    (void)!::write(plan.report, &error, sizeof error);
    ::_exit(127);
}

// Starts the helper on the starting thread; its pid, or the errno of the clone or the exec.
Result<pid_t> start_helper(HelperStart plan) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return fail(ArchiveError::last_os_error());
    Fd report_read(report[0]), report_write(report[1]);
    plan.report = report_write.get();
    plan.parent = ::getpid();
    const auto [pid, clone_error] = StartingThread::run([&] {
        // The bare system call: glibc's fork runs fork handlers, which may take locks that other
        // threads held at the clone.
        const auto child = static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr));
        if (child == 0) become_helper(plan);
        return child;
    });
    if (pid < 0) return fail(ArchiveError::io(clone_error));
    report_write.reset();
    int exec_error = 0;
    ssize_t got;
    do got = ::read(report_read.get(), &exec_error, sizeof exec_error);
    while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof exec_error)) {
        wait_child(pid);
        return fail(ArchiveError::io(exec_error));
    }
    return pid;
}

}  // namespace

Result<DetachedProcess> launch_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                                        const std::filesystem::path& folder, int passed) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // First, before the standard streams take their numbers (a dup2 onto itself keeps it open
    // across the exec).
    if (passed >= 0) posix_spawn_file_actions_adddup2(&actions, passed, 3);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, passed >= 0 ? 4 : 3);
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawnattr_t attr;
    init_child_attributes(attr, {SIGPIPE, SIGCHLD});

    const std::string path = program.native();
    std::vector<char*> argv = spawn_argv(path, args);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(ArchiveError::io(rc));
    DetachedProcess started;
    started.pid = pid;
    // Our own unreaped child cannot be gone yet, so this only fails for want of descriptors.
    if (auto fd = open_pidfd(pid)) started.pidfd = std::move(*fd);
    return started;
}

Result<Fd> open_pidfd(int pid) {
    // Through syscall(): glibc's <sys/pidfd.h> is not usable from C++ here.
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) return fail(ArchiveError::last_os_error());
    return Fd(static_cast<int>(fd));
}

bool wait_pidfd(const Fd& pidfd, std::chrono::milliseconds timeout) {
    pollfd waiting{pidfd.get(), POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
        if (ready >= 0) return ready > 0;
        if (errno != EINTR) return false;
    }
}

bool child_has_ended(int pid) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    // ECHILD: someone else reaped it, so it has ended too.
    return got == pid || (got < 0 && errno == ECHILD);
}

void kill_child_group(int pid) {
    if (pid <= 0) return;
    kill_and_reap(pid);
}

Result<ProcessOutput> run_process(const ProcessSpec& request, const CancelFlag* cancel) {
    if (cancel && cancelled(*cancel)) return fail(ArchiveError::cancelled());
    Pipe out = QV_TRY(make_pipe());
    Pipe err = QV_TRY(make_pipe());

    const Fd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null_input.get() < 0) return fail(ArchiveError::last_os_error());
    const std::string program = request.program.native();
    std::vector<char*> argv = spawn_argv(program, request.args);
    std::vector<std::string> env_text = child_environment(request);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t pid = QV_TRY(start_helper({.program = program.c_str(), .argv = argv.data(), .envp = envp.data(),
                                           .input = null_input.get(), .output = out.write_end.get(),
                                           .errors = err.write_end.get(), .report = -1, .parent = 0}));
    out.write_end.reset();
    err.write_end.reset();

    ProcessOutput result;
    struct Stream {
        Fd* fd;
        std::string* sink;
        bool open = true;
    };
    Stream streams[2] = {{&out.read_end, &result.out}, {&err.read_end, &result.err}};
    char buffer[65536];
    while (streams[0].open || streams[1].open) {
        pollfd fds[2];
        int count = 0;
        Stream* polled[2];
        for (auto& s : streams) {
            if (!s.open) continue;
            fds[count] = {s.fd->get(), POLLIN, 0};
            polled[count++] = &s;
        }
        const int ready = ::poll(fds, static_cast<nfds_t>(count), cancel ? 50 : -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            kill_and_reap(pid);
            return fail(ArchiveError::io(e));
        }
        if (cancel && cancelled(*cancel)) {
            kill_and_reap(pid);
            return fail(ArchiveError::cancelled());
        }
        for (int i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                polled[i]->sink->append(buffer, static_cast<std::size_t>(n));
                if (polled[i]->sink == &result.out && request.out_limit && result.out.size() >= *request.out_limit) {
                    result.out.resize(*request.out_limit);
                    result.out_cut = true;
                    ::kill(-pid, SIGKILL);
                    ::kill(pid, SIGKILL);
                    // Where it may not be signalled (in the preview sandbox) the child ends at
                    // its next write into a closed pipe.
                    out.read_end.reset();
                    err.read_end.reset();
                    result.status = wait_child(pid);
                    if (result.status < 0) return fail(ArchiveError::last_os_error());
                    return result;
                }
            } else if (n == 0) {
                polled[i]->open = false;
            } else if (errno != EINTR && errno != EAGAIN) {
                const int e = errno;
                kill_and_reap(pid);
                return fail(ArchiveError::io(e));
            }
        }
    }
    result.status = wait_child(pid);
    if (result.status < 0) return fail(ArchiveError::last_os_error());
    return result;
}

std::optional<std::filesystem::path> find_in_path_list(std::string_view path_list, std::string_view name,
                                                       PathMatch match) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    std::string_view rest = path_list;
    while (true) {
        const std::size_t end = std::min(rest.find(':'), rest.size());
        const std::string_view folder = rest.substr(0, end);
        const std::filesystem::path candidate = std::filesystem::path(folder.empty() ? "." : std::string(folder)) / name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 &&
            (match == PathMatch::AnyFile || (S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)))
            return candidate;
        if (end == rest.size()) return std::nullopt;
        rest.remove_prefix(end + 1);
    }
}

int wait_child(int pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return exit_code(status);
}

int exit_code(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
    const char* path_list = std::getenv("PATH");
    if (!path_list) return std::nullopt;
    return find_in_path_list(path_list, name, PathMatch::Executable);
}

void exit_now(int status) {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    ::_exit(status);
}

}  // namespace qv::platform
