#include "platform/sandbox/memory.h"

#include <cerrno>
#include <cstring>
#include <iterator>

#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <linux/magic.h>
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
// The offset that stands for a whole file among the counted inodes.
constexpr std::uint64_t WHOLE_FILE = ~0ull;

bool gone(int error) { return error == ENOENT || error == ESRCH; }

class Tally {
public:
    explicit Tally(std::uint64_t limit) : limit_(limit) {}
    void add(std::uint64_t bytes) { total_ = bytes > ~0ull - total_ ? ~0ull : total_ + bytes; }
    // What the keeper cannot see (a process that hides its memory, a folder it cannot open)
    // counts as more than any limit.
    void unmeasurable() { total_ = ~0ull; }
    // After a failed read: nothing when the process or file has gone meanwhile.
    void failed(int error) {
        if (!gone(error)) unmeasurable();
    }
    bool over() const { return total_ > limit_; }
    bool seen(std::uint64_t inode, std::uint64_t offset) const {
        for (unsigned i = 0; i < seen_count_; ++i)
            if (seen_[i].inode == inode && seen_[i].offset == offset) return true;
        return false;
    }
    // Shared memory and files met more than once count once (twice when there are too many to
    // remember).
    bool first_time(std::uint64_t inode, std::uint64_t offset) {
        if (seen(inode, offset)) return false;
        if (seen_count_ < std::size(seen_)) seen_[seen_count_++] = {inode, offset};
        return true;
    }

private:
    struct Key {
        std::uint64_t inode, offset;
    };
    std::uint64_t limit_, total_ = 0;
    Key seen_[128];
    unsigned seen_count_ = 0;
};

ShortText proc_path(pid_t pid, const char* leaf) {
    ShortText path;
    path.add("/proc/").add(static_cast<std::uint64_t>(pid)).add("/").add(leaf);
    return path;
}

// Calls `each` with the name of every entry of the open folder but "." and "..".
template <typename Each>
void for_each_entry(int folder, Tally& tally, Each each) {
    char entries[1024];
    for (long n; !tally.over() && (n = ::syscall(SYS_getdents64, folder, entries, sizeof entries)) != 0;) {
        if (n < 0) return tally.failed(errno);
        for (long at = 0; at < n && !tally.over();) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
            at += entry->d_reclen;
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) each(name);
        }
    }
}

// What /proc/<pid>/status tells of a process: its id as the keeper names it (the last of NSpid:
// the keeper's namespace is the innermost one the run lives in; 0 when the process has gone) and
// its resident anonymous memory and swap.
struct ProcessMemory {
    pid_t keeper_pid = 0;
    std::uint64_t anonymous = 0;
};

ProcessMemory read_process_memory(pid_t pid, Tally& tally) {
    char status[4096];
    if (read_small_file(AT_FDCWD, proc_path(pid, "status").c_str(), status, sizeof status) < 0) {
        tally.failed(errno);
        return {};
    }
    ProcessMemory memory{.keeper_pid = pid};
    if (const char* at = std::strstr(status, "\nNSpid:")) {
        at += std::strlen("\nNSpid:");
        for (pid_t next; (next = static_cast<pid_t>(parse_number(at))) > 0;) memory.keeper_pid = next;
    }
    for (const char* key : {"\nRssAnon:", "\nVmSwap:"}) {
        const char* at = std::strstr(status, key);
        if (at == nullptr) continue;  // a zombie has none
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

// Files of the scratch folder's file system that are removed but still open.
void add_removed_open_files(pid_t pid, const MemoryWatch& watch, Tally& tally) {
    const int fds = ::open(proc_path(pid, "fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0) return tally.failed(errno);
    for_each_entry(fds, tally, [&](const char* name) {
        struct stat st {};
        if (::fstatat(fds, name, &st, 0) != 0) return tally.failed(errno);
        if (S_ISREG(st.st_mode) && st.st_dev == watch.scratch_device && st.st_nlink == 0 &&
            tally.first_time(st.st_ino, WHOLE_FILE))
            tally.add(static_cast<std::uint64_t>(st.st_blocks) * 512);
    });
    ::close(fds);
}

bool starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

bool ends_with(const char* text, const char* suffix) {
    const std::size_t n = std::strlen(text), m = std::strlen(suffix);
    return n >= m && std::strcmp(text + n - m, suffix) == 0;
}

// Shared anonymous mappings by their size, and removed files of the scratch folder's file system
// as far as they are mapped, unless counted whole already.
void add_mappings(pid_t pid, const MemoryWatch& watch, Tally& tally) {
    const int maps = ::open(proc_path(pid, "maps").c_str(), O_RDONLY | O_CLOEXEC);
    if (maps < 0) return tally.failed(errno);
    LineReader lines(maps);
    // start-end perms offset major:minor inode path
    for (const char* line; !tally.over() && (line = lines.next()) != nullptr;) {
        const char* at = line;
        const std::uint64_t start = parse_number(at, 16);
        if (*at++ != '-') continue;
        const std::uint64_t end = parse_number(at, 16);
        while (*at == ' ') ++at;
        const char* perms = at;
        if (std::strlen(perms) < 4) continue;
        at += 4;
        const std::uint64_t offset = parse_number(at, 16);
        const auto major = static_cast<unsigned>(parse_number(at, 16));
        if (*at++ != ':') continue;
        const auto minor = static_cast<unsigned>(parse_number(at, 16));
        const std::uint64_t inode = parse_number(at);
        while (*at == ' ') ++at;
        const char* path = at;
        const bool shared_anonymous = perms[3] == 's' && (starts_with(path, "/dev/zero") ||
                                                          starts_with(path, "[anon_shmem:") ||
                                                          starts_with(path, "/SYSV") || starts_with(path, "/memfd:"));
        const bool removed_scratch_file = watch.scratch_fd >= 0 && makedev(major, minor) == watch.scratch_device &&
                                          (lines.cut() || ends_with(path, " (deleted)"));
        if ((shared_anonymous || (removed_scratch_file && !tally.seen(inode, WHOLE_FILE))) &&
            tally.first_time(inode, offset))
            tally.add(end - start);
    }
    if (lines.failed()) tally.failed(errno);
    ::close(maps);
}

void add_folder(int folder, int depth, Tally& tally) {
    if (depth > MAX_DEPTH) return tally.unmeasurable();
    for_each_entry(folder, tally, [&](const char* name) {
        struct stat st {};
        if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return tally.failed(errno);
        tally.add(NAME_COST + static_cast<std::uint64_t>(st.st_blocks) * 512);
        if (!S_ISDIR(st.st_mode)) return;
        const int inner = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner < 0) return tally.failed(errno);
        add_folder(inner, depth + 1, tally);
        ::close(inner);
    });
}

}  // namespace

Result<Fd> scratch_in_memory(const std::filesystem::path& scratch) {
    struct statfs where {};
    if (::statfs(scratch.c_str(), &where) != 0) return fail(step_failed("statfs", errno));
    if (where.f_type != TMPFS_MAGIC && where.f_type != RAMFS_MAGIC) return Fd{};
    return above_stdio(::open(scratch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), "open");
}

bool run_over_memory(const MemoryWatch& watch, const RunProcesses& run) {
    if (!run.complete) return true;
    Tally tally(watch.limit);
    ProcessMemory processes[RunProcesses::MAX];
    for (unsigned i = 0; i < run.count; ++i) processes[i] = read_process_memory(run.pids[i], tally);
    for (unsigned i = 0; i < run.count && !tally.over(); ++i)
        if (!address_space_counted_before(processes, i)) tally.add(processes[i].anonymous);
    if (watch.scratch_fd >= 0)
        for (unsigned i = 0; i < run.count && !tally.over(); ++i)
            add_removed_open_files(run.pids[i], watch, tally);
    for (unsigned i = 0; i < run.count && !tally.over(); ++i) add_mappings(run.pids[i], watch, tally);
    if (watch.scratch_fd >= 0 && !tally.over()) {
        if (::lseek(watch.scratch_fd, 0, SEEK_SET) != 0) return true;
        add_folder(watch.scratch_fd, 0, tally);
    }
    return tally.over();
}

}  // namespace qv::platform
