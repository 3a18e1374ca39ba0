// Runs one program under run_sandboxed and prints how it ended, so that the sandbox tests can
// start it as a normal user (the suite itself runs as root).
//
//   sandbox_run [--memory BYTES] [--cpu SECONDS] [--wall-ms MS] [--read PATH]... [--no-namespaces]
//               [--landlock-abi N] [--input TEXT] -- PROGRAM ARGS...
//
// An argument "@host" of the program becomes this process's id. Prints "end STATUS" on the first
// line (end: exited, timeout, cap or memory), then the program's output.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unistd.h>

#include "platform/sandbox/sandbox.h"

int main(int argc, char** argv) {
    qv::platform::SandboxSpec job;
    job.limits.wall = std::chrono::seconds(60);
    int i = 1;
    for (; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--") break;
        if (flag == "--no-namespaces") {
            job.namespaces = false;
            --i;
        } else if (flag == "--memory")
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
        else if (flag == "--input")
            job.input = argv[i + 1];
        else
            return 2;
    }
    if (i + 1 >= argc) return 2;
    job.program = argv[i + 1];
    for (int a = i + 2; a < argc; ++a)
        job.args.emplace_back(std::string_view(argv[a]) == "@host" ? std::to_string(::getpid()) : argv[a]);
    job.working_dir = job.program.parent_path();
    const auto run = qv::platform::run_sandboxed(job);
    if (!run) {
        std::printf("failed %s\n", run.error().display().c_str());
        return 1;
    }
    constexpr const char* ENDS[] = {"exited", "timeout", "cap", "memory"};
    std::printf("%s %d\n%s", ENDS[static_cast<int>(run->end)], run->status, run->output.c_str());
    return 0;
}
