#include "platform/sandbox/memory.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <iterator>

#include <fcntl.h>
#include <linux/kcmp.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/sandbox/plan.h"

namespace qv::platform {

namespace {

// What a tmpfs keeps in kernel memory for each name besides the file's pages: 100,000 empty
// files took about 100 MB of slab here.
constexpr std::uint64_t NAME_COST = 1024;
// Deeper folders in the scratch folder count as memory that cannot be counted.
constexpr int MAX_DEPTH = 128;

// A status text of a task that still has an address space: an exiting task has let go of it
// (its other entries then belong to root and fail with EACCES), and a zombie has none.
bool holds_address_space(const char* status) { return std::strstr(status, "\nVmSize:") != nullptr; }

// The entries of a process that the keeper reads ("/proc/PID/task/TID/"): those of its first task
// that still has an address space, since its leader may end before its other threads.
struct TaskView {
    ShortText folder;
    ShortText leaf(const char* name) const { return ShortText().add(folder.c_str()).add(name); }
    bool empty() const { return folder.c_str()[0] == '\0'; }
};

// Whether the task has let go of its address space (or gone) since the keeper chose it.
bool task_ended(const TaskView& view) {
    char status[4096];
    if (read_small_file(AT_FDCWD, view.leaf("status").c_str(), status, sizeof status) < 0) return gone(errno);
    return !holds_address_space(status);
}

// How long the calling thread has waited for a processor, from the kernel's scheduler figures;
// 0 where the kernel keeps none.
std::int64_t time_waited_for_processor() {
    char text[128];
    if (read_small_file(AT_FDCWD, "/proc/thread-self/schedstat", text, sizeof text) < 0) return 0;
    const char* at = text;
    parse_number(at);  // the time on a processor, then the time waiting for one
    return static_cast<std::int64_t>(parse_number(at));
}

// How often the calling thread has slept (on a lock, a read, a fault): a count that never did
// was held up by nothing the run can do, only by waits for a processor.
long times_slept() {
    rusage usage{};
    return ::getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nvcsw : -1;
}

std::uint64_t sum(std::uint64_t total, std::uint64_t bytes) { return bytes > ~0ull - total ? ~0ull : total + bytes; }

class Tally {
public:
    Tally(const MemoryWatch& watch, std::int64_t processor_started_ns)
        : limit_(watch.limit), scratch_limit_(watch.scratch_limit), scratch_with_memory_(watch.scratch_with_memory),
          started_(monotonic_ns()), waited_at_start_(time_waited_for_processor()), slept_at_start_(times_slept()),
          deadline_(started_ + COUNT_BUDGET_NS), processor_deadline_(processor_started_ns + COUNT_PROCESSOR_NS) {}
    // The run's memory.
    void add(std::uint64_t bytes) { memory_ = sum(memory_, bytes); }
    // The scratch folder's: with the memory where it lies in memory, else against its own bound.
    void add_scratch(std::uint64_t bytes) {
        if (scratch_with_memory_) add(bytes);
        else scratch_ = sum(scratch_, bytes);
    }
    void add_scratch_blocks(const struct stat& st) { add_scratch(static_cast<std::uint64_t>(st.st_blocks) * 512); }
    // What the keeper cannot see (a process that hides its memory, a folder it cannot open, a
    // count it cannot finish in time) counts as more than any limit.
    void unmeasurable() { over_ = true; }
    // After a failed read: nothing when the file has gone meanwhile.
    void failed(int error) {
        if (!gone(error)) unmeasurable();
    }
    // After a failed read of a task's entry: nothing when the task has ended meanwhile.
    void failed(int error, const TaskView& view) {
        if (!gone(error) && !task_ended(view)) unmeasurable();
    }
    // Past a limit, or past the count's time (its processor time, read less often: it costs a
    // system call).
    bool over() {
        if ((limit_ > 0 && memory_ > limit_) || (scratch_limit_ > 0 && scratch_ > scratch_limit_)) over_ = true;
        if (!over_ && (late() || (++checks_ % 64 == 0 && processor_ns() > processor_deadline_))) over_ = true;
        return over_;
    }
    // A removed file met more than once counts once (twice when there are too many to remember).
    bool first_time(std::uint64_t inode) {
        for (unsigned i = 0; i < seen_count_; ++i)
            if (seen_[i] == inode) return false;
        if (seen_count_ < std::size(seen_)) seen_[seen_count_++] = inode;
        return true;
    }
    // Whether this count meets a mapped file of the scratch folder's file system for the first
    // time: the run may map one file any number of times. More files than it remembers count
    // as more than any limit.
    bool first_look(std::uint64_t inode) {
        for (unsigned i = 0; i < looked_count_; ++i)
            if (looked_[i] == inode) return false;
        if (looked_count_ == std::size(looked_)) {
            unmeasurable();
            return false;
        }
        looked_[looked_count_++] = inode;
        return true;
    }
    // What the scratch folder may still take before the run is past a limit.
    std::uint64_t scratch_room() {
        if (over()) return 0;
        if (scratch_with_memory_) return limit_ - memory_;
        return scratch_limit_ > 0 ? scratch_limit_ - scratch_ : ~std::uint64_t{0};
    }
    // What is left of the mappings' text this count may read.
    std::size_t text_left() const { return text_left_; }
    void read_text(std::size_t bytes) { text_left_ -= bytes < text_left_ ? bytes : text_left_; }
    // One more name of the scratch folder; past MAX_SCRATCH_NAMES, more than any limit.
    bool take_name() {
        if (names_left_ == 0) {
            unmeasurable();
            return false;
        }
        --names_left_;
        return true;
    }

private:
    static constexpr std::int64_t COUNT_PROCESSOR_NS = std::int64_t{COUNT_PROCESSOR_MS} * 1'000'000;
    static constexpr std::int64_t COUNT_BUDGET_NS = std::int64_t{COUNT_BUDGET_MS} * 1'000'000;
    // Past COUNT_BUDGET_MS since the start, the time the keeper waited for a processor aside: a
    // loaded machine delays a count without making it dear, while a run that stalls its reads
    // does. A count that has not slept since its start has only waited for a processor, also
    // where the kernel does not say so (a virtual machine's processor held back by its host).
    bool late() {
        const std::int64_t now = monotonic_ns();
        if (now <= deadline_) return false;
        if (slept_at_start_ >= 0 && times_slept() == slept_at_start_) {
            deadline_ = now + RECHECK_NS;
            return false;
        }
        deadline_ = started_ + COUNT_BUDGET_NS + (time_waited_for_processor() - waited_at_start_);
        return monotonic_ns() > deadline_;
    }
    static constexpr std::int64_t RECHECK_NS = 1'000'000;
    std::uint64_t limit_, scratch_limit_;
    bool scratch_with_memory_;
    std::uint64_t memory_ = 0, scratch_ = 0;
    bool over_ = false;
    std::int64_t started_, waited_at_start_;
    long slept_at_start_;
    std::int64_t deadline_, processor_deadline_;
    unsigned checks_ = 0;
    std::uint64_t seen_[128];
    unsigned seen_count_ = 0;
    std::uint64_t looked_[64];
    unsigned looked_count_ = 0;
    std::size_t text_left_ = MAPPING_TEXT_BUDGET;
    unsigned names_left_ = MAX_SCRATCH_NAMES;
};

// What the keeper reads of a process: where (none when every task of it has ended), its id as
// the keeper names it (the last of NSpid: the keeper's namespace is the innermost one the run
// lives in), and its resident anonymous memory and swap.
struct ProcessMemory {
    TaskView view;
    pid_t keeper_pid = 0;
    std::uint64_t anonymous = 0;
};

ProcessMemory read_process_memory(pid_t pid, Tally& tally) {
    ProcessMemory memory;
    char status[4096];
    const auto chosen = [&](const char* task) {
        memory.view.folder = ShortText().add(task);
        if (read_small_file(AT_FDCWD, memory.view.leaf("status").c_str(), status, sizeof status) < 0) {
            tally.failed(errno);
            return false;
        }
        return holds_address_space(status);
    };
    // Mostly the leader, the task that /proc/PID/ shows.
    bool found = chosen(ShortText().add("/proc/").add(static_cast<std::uint64_t>(pid)).add("/").c_str());
    if (!found) {
        const int tasks = ::open(proc_path(pid, "task").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (tasks >= 0) {
            for_each_entry(tasks, [&](const char* name) {
                found = chosen(proc_path(pid, "task/").add(name).add("/").c_str());
                return !found;
            });
            ::close(tasks);
        }
    }
    if (!found) return {};
    memory.keeper_pid = innermost_pid(status);
    for (const char* key : {"\nRssAnon:", "\nVmSwap:"}) {
        const char* at = std::strstr(status, key);
        if (at == nullptr) continue;
        at += std::strlen(key);
        memory.anonymous += parse_number(at) * 1024;
    }
    return memory;
}

// Whether the process shares its address space with one counted before it (a vfork child before
// its execve has its parent's).
bool address_space_counted_before(const ProcessMemory* processes, unsigned index) {
    const pid_t pid = processes[index].keeper_pid;
    for (unsigned j = 0; j < index; ++j)
        if (pid > 0 && processes[j].keeper_pid > 0 &&
            ::syscall(SYS_kcmp, pid, processes[j].keeper_pid, KCMP_VM, 0, 0) == 0)
            return true;
    return false;
}

bool beneath(const char* path, const char* folder) {
    const std::size_t n = std::strlen(folder);
    return n > 0 && std::strncmp(path, folder, n) == 0 && path[n] == '/';
}

// Whether the removed file that descriptor `name` of the open folder `fds` holds was the scratch
// folder's, by the path it had: others of its file system (a previewed archive removed meanwhile)
// are not the run's. A path longer than PATH_MAX cannot be told, and counts as more than any limit.
bool removed_from_scratch(int fds, const char* name, const MemoryWatch& watch, const TaskView& view, Tally& tally) {
    char path[PATH_MAX];
    const ssize_t n = ::readlinkat(fds, name, path, sizeof path - 1);
    if (n < 0 || n == static_cast<ssize_t>(sizeof path - 1)) {
        if (n < 0 && errno != ENAMETOOLONG) tally.failed(errno, view);
        else tally.unmeasurable();
        return false;
    }
    path[n] = '\0';
    return beneath(path, watch.scratch_path);
}

// Files of the scratch folder that are removed but still open.
void add_removed_open_files(const TaskView& view, const MemoryWatch& watch, Tally& tally) {
    const int fds = ::open(view.leaf("fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0) return tally.failed(errno, view);
    const int error = for_each_entry(fds, [&](const char* name) {
        struct stat st {};
        if (::fstatat(fds, name, &st, 0) != 0) {
            tally.failed(errno, view);
        } else if (S_ISREG(st.st_mode) && st.st_dev == watch.scratch_device && st.st_nlink == 0 &&
                   removed_from_scratch(fds, name, watch, view, tally) && tally.first_time(st.st_ino)) {
            tally.add_scratch_blocks(st);
        }
        return !tally.over();
    });
    if (error != 0) tally.failed(error, view);
    ::close(fds);
}

// `name` in `folder` as a handle that reads nothing, when it is the regular file `inode` of
// `device`; else -1.
int open_same_file(int folder, const char* name, int flags, dev_t device, std::uint64_t inode) {
    const int fd = ::openat(folder, name, O_PATH | O_CLOEXEC | flags);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == device && st.st_ino == inode) return fd;
    ::close(fd);
    return -1;
}

// The processes of the run as the keeper reads them.
struct RunView {
    const ProcessMemory* processes;
    unsigned count;
};

// A handle on the file that a process of the run holds open, or -1.
int open_file_of_run(const RunView& run, dev_t device, std::uint64_t inode) {
    int found = -1;
    for (unsigned i = 0; i < run.count && found < 0; ++i) {
        if (run.processes[i].view.empty()) continue;
        const int fds = ::open(run.processes[i].view.leaf("fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fds < 0) continue;
        for_each_entry(fds, [&](const char* name) {
            found = open_same_file(fds, name, 0, device, inode);
            return found < 0;
        });
        ::close(fds);
    }
    return found;
}

// One mapping of a process: of which file (none: inode 0), and whether it is shared.
struct Mapping {
    dev_t device;
    std::uint64_t inode;
    bool shared;
};

// What the process maps that it may hold more of than its resident memory shows: shared
// anonymous memory, which no count can see whole, and files of the scratch folder, in memory or
// on a disk: a mapping holds a file's blocks, as a descriptor does, after its name and
// descriptors are gone. A mapped file of the scratch folder is counted whole once it has no
// name, whatever part of it is mapped: the keeper holds it from the first count that sees it
// mapped, by its name or by a descriptor of the run. `path_of` gives the mapping's path, asked
// for once a count for each file of the scratch folder's file system; null when it cannot be
// read whole.
template <typename PathOf>
void add_mapping(const Mapping& mapping, PathOf&& path_of, const MemoryWatch& watch, const RunView& run,
                 MappedScratchFiles& files, Tally& tally) {
    // Shared anonymous memory, memory files and System V segments live on the kernel's own file
    // system of shared memory, and keep every page written to them while any page is mapped.
    if (watch.limit > 0 && mapping.shared && mapping.device == watch.shared_memory_device)
        return tally.unmeasurable();
    if (watch.scratch_fd < 0 || mapping.inode == 0 || mapping.device != watch.scratch_device ||
        !tally.first_look(mapping.inode))
        return;
    int fd = files.find(mapping.inode);
    if (fd < 0) {
        const char* path = path_of();
        if (path == nullptr) return tally.unmeasurable();
        // A file elsewhere on that file system is not the run's to count.
        if (!beneath(path, watch.scratch_path)) return;
        fd = open_same_file(AT_FDCWD, path, O_NOFOLLOW, watch.scratch_device, mapping.inode);
        if (fd < 0) fd = open_file_of_run(run, watch.scratch_device, mapping.inode);
        if (fd < 0 || !files.keep(mapping.inode, fd)) return tally.unmeasurable();
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return tally.unmeasurable();
    // One with a name counts in the scratch folder.
    if (st.st_nlink == 0 && tally.first_time(mapping.inode)) tally.add_scratch_blocks(st);
}

// The kernel's answer about a single mapping, as Linux 6.11 has it in linux/fs.h (older headers
// lack it).
struct MappingQuery {
    std::uint64_t size, query_flags, query_addr, vma_start, vma_end, vma_flags, vma_page_size, vma_offset, inode;
    std::uint32_t dev_major, dev_minor, vma_name_size, build_id_size;
    std::uint64_t vma_name_addr, build_id_addr;
};
static_assert(sizeof(MappingQuery) == 104);
constexpr unsigned long PROCMAP_QUERY = _IOWR('f', 17, MappingQuery);
constexpr std::uint64_t QUERY_SHARED = 0x08;
constexpr std::uint64_t QUERY_COVERING_OR_NEXT = 0x10;
constexpr std::uint64_t QUERY_FILE_BACKED = 0x20;

MappingQuery query_for(std::uint64_t address, std::uint64_t flags) {
    MappingQuery query{};
    query.size = sizeof query;
    query.query_flags = flags;
    query.query_addr = address;
    return query;
}

// The path of the mapping at `start`, which maps `inode`, up to PATH_MAX: null when it is longer;
// empty when the mapping has changed meanwhile (the next count sees what is there now), or the
// process has let go of its address space.
const char* queried_path(int maps, std::uint64_t start, std::uint64_t inode, char (&path)[PATH_MAX]) {
    MappingQuery query = query_for(start, 0);
    query.vma_name_size = sizeof path;
    query.vma_name_addr = reinterpret_cast<std::uintptr_t>(path);
    if (::ioctl(maps, PROCMAP_QUERY, &query) != 0) return gone(errno) ? "" : nullptr;
    return query.vma_start == start && query.inode == inode ? path : "";
}

// The process's mappings of files one by one, as the kernel answers for each: without their
// paths, whose length the run chooses.
void add_queried_mappings(const TaskView& view, const MemoryWatch& watch, const RunView& run, MappedScratchFiles& files,
                          Tally& tally) {
    const int maps = ::open(view.leaf("maps").c_str(), O_RDONLY | O_CLOEXEC);
    if (maps < 0) return tally.failed(errno, view);
    char path[PATH_MAX];
    for (std::uint64_t at = 0; !tally.over();) {
        MappingQuery query = query_for(at, QUERY_COVERING_OR_NEXT | QUERY_FILE_BACKED);
        if (::ioctl(maps, PROCMAP_QUERY, &query) != 0) {
            // ENOENT: no mapping is left above `at`.
            if (errno != ENOENT) tally.failed(errno, view);
            break;
        }
        const Mapping mapping{makedev(query.dev_major, query.dev_minor), query.inode,
                              (query.vma_flags & QUERY_SHARED) != 0};
        add_mapping(mapping, [&] { return queried_path(maps, query.vma_start, query.inode, path); }, watch, run, files,
                    tally);
        at = query.vma_end;
    }
    ::close(maps);
}

// The same from the text of the process's mappings, where the kernel answers no queries: the
// kernel writes each line out whole with its path, so what a count reads is bounded.
void add_mapping_text(const TaskView& view, const MemoryWatch& watch, const RunView& run, MappedScratchFiles& files,
                      Tally& tally) {
    const int maps = ::open(view.leaf("maps").c_str(), O_RDONLY | O_CLOEXEC);
    if (maps < 0) return tally.failed(errno, view);
    LineReader lines(maps, tally.text_left());
    // start-end perms offset major:minor inode path
    for (const char* line; !tally.over() && (line = lines.next()) != nullptr;) {
        const char* at = line;
        parse_number(at, 16);
        if (*at++ != '-') continue;
        parse_number(at, 16);
        while (*at == ' ') ++at;
        const char* perms = at;
        if (std::strlen(perms) < 4) continue;
        at += 4;
        parse_number(at, 16);
        const auto major = static_cast<unsigned>(parse_number(at, 16));
        if (*at++ != ':') continue;
        const auto minor = static_cast<unsigned>(parse_number(at, 16));
        const std::uint64_t inode = parse_number(at);
        while (*at == ' ') ++at;
        const char* path = at;
        add_mapping({makedev(major, minor), inode, perms[3] == 's'}, [&] { return lines.cut() ? nullptr : path; },
                    watch, run, files, tally);
    }
    tally.read_text(lines.consumed());
    if (lines.over_budget()) tally.unmeasurable();
    if (lines.failed()) tally.failed(errno, view);
    ::close(maps);
}

void add_folder(int folder, int depth, Tally& tally) {
    if (depth > MAX_DEPTH) return tally.unmeasurable();
    const int error = for_each_entry(folder, [&](const char* name) {
        if (!tally.take_name()) return false;
        struct stat st {};
        if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            tally.failed(errno);
        } else {
            tally.add_scratch(NAME_COST);
            tally.add_scratch_blocks(st);
            if (S_ISDIR(st.st_mode)) {
                const int inner = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (inner < 0) {
                    tally.failed(errno);
                } else {
                    add_folder(inner, depth + 1, tally);
                    ::close(inner);
                }
            }
        }
        return !tally.over();
    });
    if (error != 0) tally.failed(error);
}

}  // namespace

Result<bool> scratch_in_memory(const std::filesystem::path& scratch) {
    struct statfs where {};
    if (::statfs(scratch.c_str(), &where) != 0) return fail(step_failed("statfs", errno));
    return where.f_type == TMPFS_MAGIC || where.f_type == RAMFS_MAGIC;
}

int MappedScratchFiles::find(std::uint64_t inode) const {
    for (unsigned i = 0; i < count_; ++i)
        if (held_[i].inode == inode) return held_[i].fd;
    return -1;
}

bool MappedScratchFiles::keep(std::uint64_t inode, int fd) {
    if (count_ == MAX) {
        ::close(fd);
        return false;
    }
    held_[count_++] = {inode, fd};
    return true;
}

void MappedScratchFiles::release_all() {
    for (unsigned i = 0; i < count_; ++i) ::close(held_[i].fd);
    count_ = 0;
}

Result<dev_t> shared_memory_device() {
    const Fd memory = QV_TRY(above_stdio(static_cast<int>(::syscall(SYS_memfd_create, "quarvel-probe", MFD_CLOEXEC)),
                                         "memfd_create"));
    struct stat st {};
    if (::fstat(memory.get(), &st) != 0) return fail(step_failed("fstat", errno));
    return st.st_dev;
}

bool mapping_queries_available() {
    static const bool available = [] {
        const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
        if (maps < 0) return false;
        MappingQuery query = query_for(0, QUERY_COVERING_OR_NEXT);
        const bool answered = ::ioctl(maps, PROCMAP_QUERY, &query) == 0;
        ::close(maps);
        return answered;
    }();
    return available;
}

namespace {

std::int64_t clock_ns(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// What the host reads of the keeper: the time it has run and the time it has waited for a processor
// (0 where the kernel keeps no such figures; a wait under way shows only once it runs again), and
// whether it is out of the run queue now (asleep, stopped, traced).
struct KeeperState {
    std::int64_t ran = 0, waited = 0;
    bool asleep = false;
};

KeeperState keeper_state(pid_t keeper) {
    KeeperState state;
    char text[4096];
    if (read_small_file(AT_FDCWD, proc_path(keeper, "schedstat").c_str(), text, sizeof text) >= 0) {
        const char* at = text;
        state.ran = static_cast<std::int64_t>(parse_number(at));
        state.waited = static_cast<std::int64_t>(parse_number(at));
    }
    if (read_small_file(AT_FDCWD, proc_path(keeper, "status").c_str(), text, sizeof text) >= 0) {
        if (const char* at = std::strstr(text, "\nState:\t"); at != nullptr) state.asleep = at[8] != 'R';
    }
    return state;
}

}  // namespace

bool KeeperStallWatch::stalled() {
    const std::int64_t since = pulse_->busy_since.load(std::memory_order_relaxed);
    if (since == 0) {
        since_ = 0;
        return false;
    }
    const std::int64_t now = monotonic_ns();
    const KeeperState state = keeper_state(keeper_);
    if (since != since_) {
        since_ = since;
        seen_at_ = now;
        ran_at_ = state.ran;
        waited_at_ = state.waited;
        return false;
    }
    constexpr std::int64_t STALL_NS = std::int64_t{KEEPER_STALL_MS} * 1'000'000;
    // Running all along (in the kernel, on the run's behalf) is as late as sleeping.
    if (state.ran - ran_at_ > STALL_NS) return true;
    // Judged only while out of the run queue: a keeper that waits for a processor is runnable, and
    // the time it waits is not in its figures before it runs again.
    return state.asleep && (now - seen_at_) - (state.waited - waited_at_) > STALL_NS;
}

std::int64_t monotonic_ns() { return clock_ns(CLOCK_MONOTONIC); }
std::int64_t processor_ns() { return clock_ns(CLOCK_THREAD_CPUTIME_ID); }

RunCount count_run(const MemoryWatch& watch, const RunProcesses& run, MappedScratchFiles& files,
                   std::int64_t processor_started_ns, bool mappings) {
    RunCount count;
    count.over = true;
    if (!run.complete) return count;
    Tally tally(watch, processor_started_ns);
    ProcessMemory processes[RunProcesses::MAX];
    for (unsigned i = 0; i < run.count; ++i) processes[i] = read_process_memory(run.pids[i], tally);
    if (watch.limit > 0)
        for (unsigned i = 0; i < run.count && !tally.over(); ++i)
            if (!address_space_counted_before(processes, i)) tally.add(processes[i].anonymous);
    // A process whose every task has ended has let go of its memory and is letting go of its files.
    if (watch.scratch_fd >= 0)
        for (unsigned i = 0; i < run.count && !tally.over(); ++i)
            if (!processes[i].view.empty()) add_removed_open_files(processes[i].view, watch, tally);
    if (mappings) {
        const std::int64_t started = processor_ns();
        const RunView view{processes, run.count};
        for (unsigned i = 0; i < run.count && !tally.over(); ++i)
            if (!processes[i].view.empty())
                (watch.query_mappings ? add_queried_mappings : add_mapping_text)(processes[i].view, watch, view, files,
                                                                                 tally);
        count.mappings_cost_ns = processor_ns() - started;
    }
    // The files the keeper holds, as they are now: those the look found mapped were counted with
    // their mappings, and those the run no longer maps still hold their blocks.
    files.each([&](std::uint64_t inode, int fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return tally.unmeasurable();
        if (st.st_nlink == 0 && tally.first_time(inode)) tally.add_scratch_blocks(st);
    });
    if (watch.scratch_fd >= 0 && !tally.over()) {
        if (::lseek(watch.scratch_fd, 0, SEEK_SET) != 0) return count;
        add_folder(watch.scratch_fd, 0, tally);
    }
    count.over = tally.over();
    count.scratch_room = tally.scratch_room();
    return count;
}

}  // namespace qv::platform
