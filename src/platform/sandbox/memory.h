// The memory limit of a run as a whole where no cgroup holds it: the keeper adds up, every
// MEMORY_SAMPLE_MS, what the run's processes hold and, where the scratch folder lies on a file
// system in memory (tmpfs), what the scratch folder holds, and ends the run past the limit.
//
// Counted: each process's resident anonymous memory and swap (an address space that vfork
// shares, once; a page that a fork shares, in each process: the proportional figure costs a walk
// of the page tables, some milliseconds for each sample); the whole size of every shared anonymous
// mapping (once, however many processes share it; touched or not, since a child that touched it
// may have gone); on a tmpfs, each file beneath the scratch folder (its blocks and about 1 KiB the
// kernel keeps for each name), each removed file a process still holds open and, as far as it is
// mapped, each removed one it still maps. Not counted: files read through the page cache (the
// kernel can drop them), pipe buffers (a small descriptor limit bounds them), page tables, and
// what a run takes and lets go of within a sample.
#pragma once

#include <cstdint>
#include <filesystem>

#include <sys/types.h>

#include "base/error.h"
#include "platform/sandbox/proc.h"
#include "platform/unique_fd.h"

namespace qv::platform {

inline constexpr int MEMORY_SAMPLE_MS = 10;

struct MemoryWatch {
    std::uint64_t limit = 0;  // 0: the keeper does not watch
    int scratch_fd = -1;      // the scratch folder where it lies on a tmpfs; else -1
    dev_t scratch_device = 0;
};

// The scratch folder open for the keeper's count where it lies on a file system in memory;
// none elsewhere.
Result<Fd> scratch_in_memory(const std::filesystem::path& scratch);

// In the keeper: whether `run` now holds more than the limit, or memory it cannot count.
bool run_over_memory(const MemoryWatch& watch, const RunProcesses& run);

}  // namespace qv::platform
