// A confined child process for decoding untrusted input: its own user, process, network and IPC
// namespaces where the kernel allows (else a subreaper that ends every descendant), no new
// privileges, no sockets, keyrings, IPC or memory files and no changes to files' metadata (a
// seccomp filter), reads only of its input, its program's folder and the system's files and
// writes only beneath a scratch folder of the run (Landlock, where the kernel has it), CPU, data
// and address-space limits, at most two tasks (a cgroup v2 leaf of its own where the user has one
// delegated, which also holds the memory limit for the run as a whole; else a process limit
// within its own user namespace), no inherited descriptors, and a wall-clock kill of every
// process of the run. Started by argument vector, never through a shell.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::platform {

struct SandboxLimits {
    // RLIMIT_DATA, and RLIMIT_AS with room for the program; memory.max of the run's cgroup where
    // there is one; 0: none
    std::uint64_t memory_bytes = 0;
    std::uint64_t cpu_seconds = 0;   // RLIMIT_CPU; 0: none
    std::chrono::milliseconds wall{0};
    std::uint64_t output_cap = 0;  // bytes of output kept; more kills the group
};

struct SandboxSpec {
    std::filesystem::path program;  // started by this path; PATH is not searched
    std::vector<std::string> args;  // argv[1..]
    std::filesystem::path working_dir;
    // Bytes fed to standard input as the child reads them, then end of input; none: /dev/null.
    std::optional<std::string> input;
    SandboxLimits limits;
    // Files and folders the child may read besides the system's libraries, its program's folder,
    // /dev/null and its scratch folder (where Landlock allows).
    std::vector<std::filesystem::path> readable;
    // false: no namespaces even where the kernel offers them (the fallback, for tests).
    bool namespaces = true;
    // Above 0: no newer Landlock ABI than this, as an older kernel would give (for tests).
    int landlock_abi_limit = 0;
};

enum class SandboxEnd : std::uint8_t { Exited, TimedOut, OutputTooLarge };

struct SandboxRun {
    SandboxEnd end = SandboxEnd::Exited;
    int status = -1;     // exit code, or 128 + signal number
    std::string output;  // standard output and standard error together, as read
};

// What the kernel lets a sandbox do here; tests skip the checks it cannot give.
struct SandboxSupport {
    int landlock_abi = 0;  // 0: no Landlock
    bool namespaces = false;  // user, process, network and IPC namespaces
    bool data_limit = true;  // false in a sanitizer build
    // Tasks (processes and threads alike, as the kernel counts them) the program and what it
    // starts may hold together, where a delegated cgroup or its own user namespace bounds them.
    unsigned tasks = 0;
};
SandboxSupport sandbox_support();

// The scratch folders of runs are named this and six letters or digits, in the private temporary
// root.
inline constexpr std::string_view SANDBOX_SCRATCH_PREFIX = "quarvel-sandbox-";

// The scratch folder (the child's TMPDIR) is removed when the run ends. Fails with the errno of
// a step before the child runs its program (SpawnFailed for the caller); once it runs, every end
// is a SandboxRun.
Result<SandboxRun> run_sandboxed(const SandboxSpec& job);

}  // namespace qv::platform
