// Child processes: start a program by argument vector (never through a shell), feed it nothing,
// collect both of its outputs whole and wait for its exit.
#pragma once

#include <cstdint>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/types.h"
#include "platform/unique_fd.h"

namespace qv::platform {

struct ProcessSpec {
    std::filesystem::path program;  // started by this path; PATH is not searched
    std::vector<std::string> args;  // argv[1..], one argument each
    // Variables set (or replaced) in the inherited environment.
    std::vector<std::pair<std::string, std::string>> env;
    // Standard output is read up to this many bytes: once they have come, the child's group is
    // killed and the run ends with `out_cut` set, whether or not more would have followed.
    std::optional<std::size_t> out_limit;
};

struct ProcessOutput {
    int status = -1;  // the exit code; 128 + signal number when a signal ended the child
    std::string out;  // everything written to standard output
    std::string err;  // everything written to standard error
    bool out_cut = false;  // `out` holds the first `out_limit` bytes; the child was killed then
};

// Runs the child in a session of its own with standard input from /dev/null and no other
// inherited descriptor; it is killed when this process ends, whichever thread started it. Both
// pipes are drained together, so a child filling one of them never blocks. Fails with the errno
// of a start, read or wait failure. With a cancel flag, a raised flag kills the child's process
// group and gives Cancelled.
Result<ProcessOutput> run_process(const ProcessSpec& request, const CancelFlag* cancel = nullptr);

// What makes `name` in a folder of a PATH list the one looked for: an executable regular file (as
// a shell finds a program), or anything of that name (a start then fails with its own error).
enum class PathMatch : std::uint8_t { Executable, AnyFile };
// The first `name` in the folders of `path_list` (colon-separated; an empty folder is ".").
std::optional<std::filesystem::path> find_in_path_list(std::string_view path_list, std::string_view name,
                                                       PathMatch match);
// A program started to live on its own: its pid and a pidfd that becomes readable when it ends.
struct DetachedProcess {
    int pid = 0;
    Fd pidfd;
};

// Starts `program` in a session of its own with its standard streams on /dev/null, no inherited
// descriptor beyond them but `passed` (one of ours, which it gets as its descriptor 3; -1: none),
// the environment inherited and `folder` as its working folder (empty: ours). Nobody waits for it
// unless the caller does.
Result<DetachedProcess> launch_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                                        const std::filesystem::path& folder, int passed = -1);

// Ends the process at once, without static destructors (other threads may still be running). In a
// sanitized build the leak check runs first, as it would at a normal exit; leaks end the process
// with the sanitizer's own status.
[[noreturn]] void exit_now(int status);

// A pidfd of any process we may see; fails (ESRCH) when it has already gone.
Result<Fd> open_pidfd(int pid);
// Waits up to `timeout` for the process behind the pidfd to end; true once it has.
bool wait_pidfd(const Fd& pidfd, std::chrono::milliseconds timeout);
// Whether our child `pid` has ended; an ended child is reaped here.
bool child_has_ended(int pid);
// SIGKILL to the child's process group (it leads its own session), then reaps it.
void kill_child_group(int pid);

// The exit code a wait status gives: the code, 128 + the number of the signal that ended the
// process, or -1 for neither (a stop). Async-signal-safe.
int exit_code(int wait_status);
// Waits for our child to end: its exit code, or -1 when it cannot be waited for.
int wait_child(int pid);

// The first executable file `name` in the folders of $PATH, as a shell would find it.
std::optional<std::filesystem::path> find_program(std::string_view name);

}  // namespace qv::platform
