// Runs one program under run_sandboxed and prints how it ended, so that the sandbox tests can
// start it as a normal user (the suite itself runs as root).
//
//   sandbox_run [--memory BYTES] [--cpu SECONDS] [--wall-ms MS] [--read PATH]... [--no-namespaces]
//               [--landlock-abi N] [--input TEXT] [--outer-listener | --outer-listener-later]
//               [--support] [--runs N] [--processor-time] [--mapping-text] [--leave-removals]
//               [--host-walk-pauses FD] [--keeper-walk-pauses FD] [--between-ms MS]
//               -- PROGRAM ARGS... [--then ARGS...]...
//
// An argument "@host" of the program becomes this process's id. Prints "end STATUS" on the first
// line (end: exited, timeout, cap or memory), then the program's output, as soon as the run has
// ended; "failed MESSAGE" for a run that could not start. Each "--then" starts a further run of
// the same program with the arguments after it, MS milliseconds after the one before has been
// reported (--between-ms; 0 by default), as a user's next preview comes. It exits
// once what its runs left is removed (--leave-removals: at once after the last report, as a host
// that does not wait for that). --host-walk-pauses and --keeper-walk-pauses give the sockets
// (inherited descriptors) of SandboxSpec::walk_pause_fds. --outer-listener first
// puts this process under a seccomp filter with a notification listener, as a container's manager
// may (--outer-listener-later: only once sandbox_support() has said what it holds, so that
// the run meets the listener it was not told of); --support prints "tasks N" (what sandbox_support() says of the task bound) before all else;
// --runs runs the program N times, one after the other, each printed so; --processor-time prints
// "processor S" last, the seconds of processor that the run's processes took (the keeper's own
// count among them); --mapping-text has the keeper read the run's mappings as text, as on a
// kernel that answers no queries of single mappings.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <linux/filter.h>
#include <poll.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/held_folder.h"
#include "platform/sandbox/sandbox.h"

namespace {

// A filter that lets every call through, with a listener that this process keeps open.
bool install_outer_listener() {
    sock_filter allow_all = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    sock_fprog filter{1, &allow_all};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter) >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    qv::platform::SandboxSpec job;
    job.limits.wall = std::chrono::seconds(60);
    bool support = false, listener_later = false, leave_removals = false;
    long runs = 1, between_ms = 0;
    bool processor_time = false;
    int i = 1;
    for (; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--") break;
        if (flag == "--no-namespaces") {
            job.namespaces = false;
            --i;
        } else if (flag == "--outer-listener") {
            if (!install_outer_listener()) return 3;
            --i;
        } else if (flag == "--outer-listener-later") {
            listener_later = true;
            --i;
        } else if (flag == "--support") {
            support = true;
            --i;
        } else if (flag == "--mapping-text") {
            job.mapping_queries = false;
            --i;
        } else if (flag == "--processor-time") {
            processor_time = true;
            --i;
        } else if (flag == "--leave-removals") {
            leave_removals = true;
            --i;
        } else if (flag == "--host-walk-pauses")
            job.walk_pause_fds[0] = std::atoi(argv[i + 1]);
        else if (flag == "--keeper-walk-pauses")
            job.walk_pause_fds[1] = std::atoi(argv[i + 1]);
        else if (flag == "--memory")
            job.limits.memory_bytes = std::strtoull(argv[i + 1], nullptr, 10);
        else if (flag == "--cpu")
            job.limits.cpu_seconds = std::strtoull(argv[i + 1], nullptr, 10);
        else if (flag == "--wall-ms")
            job.limits.wall = std::chrono::milliseconds(std::strtoll(argv[i + 1], nullptr, 10));
        else if (flag == "--landlock-abi")
            job.landlock_abi_limit = std::atoi(argv[i + 1]);
        else if (flag == "--input")
            job.input = argv[i + 1];
        else if (flag == "--read")
            job.readable.emplace_back(argv[i + 1]);
        else if (flag == "--runs")
            runs = std::strtol(argv[i + 1], nullptr, 10);
        else if (flag == "--between-ms")
            between_ms = std::strtol(argv[i + 1], nullptr, 10);
        else
            return 2;
    }
    if (i + 1 >= argc) return 2;
    job.program = argv[i + 1];
    // The arguments of each run: those before the first "--then", then those after each.
    std::vector<std::vector<std::string>> run_args(1);
    for (int a = i + 2; a < argc; ++a) {
        const std::string_view arg = argv[a];
        if (arg == "--then")
            run_args.emplace_back();
        else
            run_args.back().emplace_back(arg == "@host" ? std::to_string(::getpid()) : std::string(arg));
    }
    job.working_dir = job.program.parent_path();
    if (support) std::printf("tasks %u\n", qv::platform::sandbox_support().tasks);
    if (listener_later && (qv::platform::sandbox_support(), !install_outer_listener())) return 3;
    rusage before{};
    ::getrusage(RUSAGE_CHILDREN, &before);
    for (long round = 0; round < runs * static_cast<long>(run_args.size()); ++round) {
        const std::size_t which = static_cast<std::size_t>(round) % run_args.size();
        if (which > 0) ::poll(nullptr, 0, static_cast<int>(between_ms));
        job.args = run_args[which];
        const auto run = qv::platform::run_sandboxed(job);
        // A run that cannot start is a report like any other end.
        if (!run) {
            std::printf("failed %s\n", run.error().display().c_str());
            std::fflush(stdout);
            if (!leave_removals) qv::platform::await_background_removals();
            return 0;
        }
        constexpr const char* ENDS[] = {"exited", "timeout", "cap", "memory"};
        std::printf("%s %d\n%s", ENDS[static_cast<int>(run->end)], run->status, run->output.c_str());
        std::fflush(stdout);
    }
    if (!leave_removals) qv::platform::await_background_removals();
    if (processor_time) {
        rusage after{};
        ::getrusage(RUSAGE_CHILDREN, &after);
        const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
        std::printf("processor %.3f\n", seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) -
                                            seconds(before.ru_stime));
    }
    return 0;
}
