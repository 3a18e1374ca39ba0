// The memory limit of a run as a whole where no cgroup holds it: the keeper adds up what the
// run's processes hold and, where the scratch folder lies on a file system in memory (tmpfs),
// what the scratch folder holds, and ends the run past the limit. A scratch folder on a disk
// has a bound of its own, which the keeper holds also where a cgroup holds the memory: its files
// count as a tmpfs's would, against the memory limit and the room the address-space limit
// leaves for a mapped file (a tarball's image may outgrow the data limit).
//
// Counted: each process's resident anonymous memory and swap (an address space that vfork
// shares, once; a page that a fork shares, in each process: the proportional figure costs a walk
// of the page tables, some milliseconds for each sample); each file beneath the scratch folder
// (the blocks it holds, written, made by fallocate or dirtied through a mapping, not its size;
// and about 1 KiB a tmpfs keeps for each name), and the whole of each removed one that a process
// still holds open (by the path it had: the descriptors of one task of each process are read, as
// the filter lets no thread have a table of its own) or maps, however little of it is mapped, on
// a tmpfs or a disk alike. The keeper holds each mapped file of the scratch folder open (by a
// handle that reads nothing) from the first look that finds it mapped until the keeper ends, to
// count it once its name and descriptors are gone, and so that the last reference to it, which
// frees its blocks, is never let go of while counts are due (see MappedScratchFiles). A mapping it cannot count counts as more than any limit: shared anonymous memory (which
// the filter refuses to make; a shared mapping of /dev/zero opened for writing is the same where
// Landlock is missing), and a removed file of the scratch folder that the run made, mapped,
// closed and removed between two looks at its mappings. Not counted: files read through the page
// cache (the kernel can drop them; the pages of a scratch file on a disk count as its blocks),
// pipe buffers (a small descriptor limit bounds them), page tables, and what a run takes and lets
// go of within a sample.
//
// When: a count reads what each process holds, its open files, the mapped files the keeper holds
// and the scratch folder, every MEMORY_SAMPLE_MS; a look at every mapping of the run, which the
// run can make dear with many mappings, comes with a count every MEMORY_SAMPLE_MS too, or less
// often, so that it takes about a tenth of a processor. Either waits SAMPLE_IDLE_FACTOR times its
// own cost, never more than MAX_SAMPLE_IDLE_MS; and a count that has taken COUNT_PROCESSOR_MS of
// processor, or is still going COUNT_BUDGET_MS after the run was listed (not counting the time
// the keeper waited for a processor, which a loaded machine makes long, nor any time of a count
// that never slept), counts as more than any limit. So
// no two counts, and no two looks at the mappings, are more than 250 ms apart, whatever the run
// does to make them dear (the keeper's waits for a processor aside); while no read of a count
// stalls, no two counts are more than 100 ms apart.
//
// What a count reads is bounded whatever the run makes: the mappings are asked of the kernel one
// by one without their paths (Linux 6.11), else read as text up to MAPPING_TEXT_BUDGET bytes (the
// kernel still writes out each line whole, with its path); the path of a mapped file of the
// scratch folder's file system is read once a look, and only up to PATH_MAX; the scratch folder is
// walked to MAX_SCRATCH_NAMES names and MAX_DEPTH folders deep. A run past any of these counts as
// more than its limit.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include <sys/types.h>

#include "base/error.h"
#include "platform/sandbox/proc.h"
#include "platform/unique_fd.h"

namespace qv::platform {

inline constexpr int MEMORY_SAMPLE_MS = 10;
// A count, and a look at the mappings, waits this many times its own cost for the next one...
inline constexpr int SAMPLE_IDLE_FACTOR = 9;
// ... but no longer than this.
inline constexpr int MAX_SAMPLE_IDLE_MS = 100;
// A count that has taken this much processor time, or is not done this long after its start
// (the time it waited for a processor aside), counts as more than any limit.
inline constexpr int COUNT_PROCESSOR_MS = 50;
inline constexpr int COUNT_BUDGET_MS = 150;
// What a count reads of the run's mappings as text, all processes together, where the kernel
// answers no queries of single mappings: 65,000 mappings without a path take 3 MiB.
inline constexpr std::size_t MAPPING_TEXT_BUDGET = 8u << 20;
// The names of the scratch folder a count walks: a preview makes a few.
inline constexpr unsigned MAX_SCRATCH_NAMES = 1'000;

struct MemoryWatch {
    std::uint64_t limit = 0;  // the run's memory; 0: not the keeper's to count
    int scratch_fd = -1;      // the scratch folder, where the keeper counts it; else -1
    // Where it lies in memory (tmpfs), its files count with the run's memory; elsewhere (on a
    // disk) against a bound of their own.
    bool scratch_with_memory = false;
    std::uint64_t scratch_limit = 0;  // 0: none
    dev_t scratch_device = 0;
    const char* scratch_path = "";  // as /proc names it in a mapping's path or an open file's link
    // The kernel's own file system of shared anonymous memory, memory files and System V
    // segments (as a memory file shows it).
    dev_t shared_memory_device = 0;
    bool query_mappings = false;  // the kernel answers queries of single mappings
};

// What the keeper shows the host of its counts, in memory the two share: since when (monotonic_ns)
// it has been busy, out of its wait for the next count; 0 while it waits, or counts nothing. A
// call of the keeper's that the run can hold up in the kernel (a reference to a file of the run
// that turns out to be the last, whose release frees the file's blocks; a lock of the run's) holds
// up its counts with it; the host then ends the run (KeeperStallWatch).
struct KeeperPulse {
    std::atomic<std::int64_t> busy_since{0};
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

// A keeper held up this long in a call, the time it waited for a processor aside, has missed its
// counts: as long as a count may take and the longest wait between two.
inline constexpr int KEEPER_STALL_MS = COUNT_BUDGET_MS + MAX_SAMPLE_IDLE_MS;

// The host's watch on the keeper's pulse, asked every MAX_SAMPLE_IDLE_MS / 2 while the run goes.
class KeeperStallWatch {
public:
    KeeperStallWatch(pid_t keeper, const KeeperPulse* pulse) : keeper_(keeper), pulse_(pulse) {}
    // Whether the keeper has been busy past KEEPER_STALL_MS, not counting the time it waited for
    // a processor, and is out of the run queue now (asleep, stopped, traced), or has run that
    // long: held up by something else than a loaded machine, which only delays it. The time from
    // its start to the first look is not counted.
    bool stalled();

private:
    pid_t keeper_;
    const KeeperPulse* pulse_;
    std::int64_t since_ = 0;  // the busy spell looked at
    std::int64_t seen_at_ = 0, ran_at_ = 0, waited_at_ = 0;
};

// Whether the scratch folder lies on a file system in memory.
Result<bool> scratch_in_memory(const std::filesystem::path& scratch);
// The device of the kernel's file system of shared memory.
Result<dev_t> shared_memory_device();
// Whether this kernel answers queries of a process's single mappings (Linux 6.11).
bool mapping_queries_available();

// The monotonic clock, and the processor time of the calling thread, in nanoseconds.
std::int64_t monotonic_ns();
std::int64_t processor_ns();

// The keeper's handles on the files of the scratch folder that the run has mapped, each held from
// the first look that finds it mapped until the keeper ends, mapped or not any more: once the run
// has removed, closed and unmapped a file, the keeper's handle is the last reference to it, and
// the close that frees it frees every block of it in the closing thread (seconds for a file of
// many extents on a disk that discards what it frees), which would hold up every count meanwhile.
// Their blocks count while they are held. More files than it has room for count as more than any
// limit.
class MappedScratchFiles {
public:
    MappedScratchFiles() = default;
    ~MappedScratchFiles() { release_all(); }
    MappedScratchFiles(const MappedScratchFiles&) = delete;
    MappedScratchFiles& operator=(const MappedScratchFiles&) = delete;

    // The handle on the file, or -1.
    int find(std::uint64_t inode) const;
    // Keeps `fd`, the file's handle; false (and `fd` closed) when the table is full.
    bool keep(std::uint64_t inode, int fd);
    bool empty() const { return count_ == 0; }
    void release_all();
    // Calls `each` with the inode and the handle of every file it holds.
    template <typename Each>
    void each(Each each) const {
        for (unsigned i = 0; i < count_; ++i) each(held_[i].inode, held_[i].fd);
    }

private:
    static constexpr unsigned MAX = 16;
    struct Held {
        std::uint64_t inode;
        int fd;
    };
    Held held_[MAX] = {};
    unsigned count_ = 0;
};

// What a count found.
struct RunCount {
    // The run holds more than the limit, or memory the count cannot see, or the count was still
    // going at its deadline.
    bool over = false;
    std::int64_t mappings_cost_ns = 0;  // the processor time its look at the mappings took
    // What the scratch folder may still take before the run is past its bound (its memory limit
    // where the folder lies in memory): 0 when over, all bytes where the keeper bounds no folder.
    std::uint64_t scratch_room = 0;
};
// In the keeper: counts `run`, listed since `processor_started_ns` (of processor_ns()): the
// listing's processor time is the count's, while its time in all is not (nothing of the run can
// hold up a listing). With `mappings` it looks at every mapping of the run too, which may cost
// more (see the top); without, it counts the files of the scratch folder that it holds.
RunCount count_run(const MemoryWatch& watch, const RunProcesses& run, MappedScratchFiles& files,
                   std::int64_t processor_started_ns, bool mappings);

}  // namespace qv::platform
