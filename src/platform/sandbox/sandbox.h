// A confined child process for decoding untrusted input, started by argument vector, never
// through a shell. On every path: no new privileges, no inherited descriptors, a seccomp
// allow-list (only the calls previews make; calls not listed fail as missing, and it allows no
// sockets, keyrings, IPC, memory files or shared anonymous memory, no changes to files' metadata,
// no thread with a table of descriptors of its own and no calls on other processes; see
// syscalls.h), CPU, data, address-space and descriptor
// limits, and a wall-clock kill of every process of the run. Where the kernel allows: its own
// user, process, network and IPC namespaces (else a subreaper that ends every descendant), and
// Landlock (reads only of its input, its program's folder and the system's files; writes only
// beneath a scratch folder of the run).
// At most two tasks, the program and one process of its own, from Linux 5.5 where the kernel
// gives a notification listener (the keeper answers the creation of each; see tasks.h), and in a
// cgroup v2 leaf of its own where the user has a subtree delegated. Its memory limit holds for
// the run as a whole: as that leaf's memory.max, else by the keeper's count, which ends the run
// past the limit (memory.h); an allocation of a file's blocks ahead waits for the keeper's answer
// too, and is made only while the scratch folder has room for it (grants.h).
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
    // For the run as a whole (memory.max of its cgroup where there is one, else the keeper's
    // count), and each process's RLIMIT_DATA, RLIMIT_AS with room for the program; 0: none. None
    // of them in a sanitizer build.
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
    // false: the keeper reads the run's mappings as text even where the kernel answers queries of
    // single mappings, as before Linux 6.11 (for tests).
    bool mapping_queries = true;
    // Above -1: sockets on which the host's walk ([0]) and the keeper's ([1]) at the end of a run
    // name each process they have found and wait for a byte back before they signal it (for tests
    // of an id taken anew meanwhile).
    int walk_pause_fds[2] = {-1, -1};
};

// OverMemory: the run as a whole held more than its memory limit, and was ended.
enum class SandboxEnd : std::uint8_t { Exited, TimedOut, OutputTooLarge, OverMemory };

struct SandboxRun {
    SandboxEnd end = SandboxEnd::Exited;
    int status = -1;     // exit code, or 128 + signal number
    std::string output;  // standard output and standard error together, as read
};

// What the kernel lets a sandbox do here; tests skip the checks it cannot give.
struct SandboxSupport {
    int landlock_abi = 0;  // 0: no Landlock
    bool namespaces = false;  // user, process, network and IPC namespaces
    bool data_limit = true;  // false in a sanitizer build, which has no memory limits
    // Tasks (processes and threads alike) the program and what it starts may hold together,
    // where the keeper or a delegated cgroup bounds them; 0: nothing does.
    unsigned tasks = 0;
};
SandboxSupport sandbox_support();

// The scratch folders of runs are named this and six letters or digits, in the private temporary
// root.
inline constexpr std::string_view SANDBOX_SCRATCH_PREFIX = "quarvel-sandbox-";

// The scratch folder (the child's TMPDIR) is removed after the answer, once every process of the
// run has ended, on a thread of the host's (see ending.h; what the host leaves at its exit a
// later start removes). Fails with the errno of a step before the child runs its program
// (SpawnFailed for the caller); once it runs, every end is a SandboxRun.
Result<SandboxRun> run_sandboxed(const SandboxSpec& job);

}  // namespace qv::platform
