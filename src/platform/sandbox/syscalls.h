// The system calls a sandboxed preview may make: a seccomp allow-list of what the preview program
// and the one process it starts (bsdtar) call, with the ioctl, fcntl and prctl commands they use and
// the processes they may name. Everything else fails as if the kernel lacked it (ENOSYS), so that
// the C library's fallbacks work; calls refused for a reason keep their own error.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <linux/filter.h>
#include <seccomp.h>

#include "base/error.h"

namespace qv::platform {

// The filter as BPF, built before the fork (libseccomp allocates). Below Landlock ABI 3 it also
// refuses what Landlock would let cut a file short. Allocations of a file's blocks (fallocate)
// pass where the keeper answers each of them (`allocations_answered`: the task filter sends them
// to it), else they fail as unsupported.
Result<std::vector<sock_filter>> make_syscall_filter(int landlock_abi, bool allocations_answered);

// A libseccomp filter of the native architecture whose calls without a rule get
// `default_action`.
using SeccompContext = std::unique_ptr<void, decltype(&seccomp_release)>;
Result<SeccompContext> seccomp_context(std::uint32_t default_action);

// A libseccomp filter as the BPF program the child installs itself.
Result<std::vector<sock_filter>> filter_as_bpf(scmp_filter_ctx ctx);

// In the child, before the filter is installed: the filter's mark for the program's own process
// id becomes the id. Async-signal-safe.
void name_own_pid(sock_fprog& filter);

}  // namespace qv::platform
