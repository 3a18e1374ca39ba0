// The keeper's view of its run through /proc, read without allocating (the keeper is a fork of a
// host that may have other threads). Process ids are the host's: /proc is the host's mount also
// inside a process namespace of the run's own.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <dirent.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace qv::platform {

// The processes below the keeper, zombies included, and the tasks (threads included) they hold,
// as /proc lists them now.
struct RunProcesses {
    static constexpr unsigned MAX = 64;
    pid_t pids[MAX];
    unsigned count = 0;
    unsigned tasks = 0;
    bool complete = true;  // false: more than MAX processes, or /proc would not list them
};
RunProcesses list_run_processes();
// Whether the kernel lists a task's children in /proc (CONFIG_PROC_CHILDREN), which the keeper
// needs to see its run.
bool run_listing_available();

// A path or other short text put together in a fixed buffer.
class ShortText {
public:
    ShortText& add(const char* text);
    ShortText& add(std::uint64_t number);
    const char* c_str() const { return text_; }

private:
    char text_[128] = {};
    std::size_t size_ = 0;
};

// Reads a small file whole into `text` (up to size - 1 bytes), terminated; -1 with errno.
ssize_t read_small_file(int at, const char* path, char* text, std::size_t size);

// The lines of a file, one at a time, without their line ends. A line longer than
// LINE_MAX_BYTES comes cut to that length, the rest of it dropped. No more than `budget` bytes
// of the file are read.
class LineReader {
public:
    static constexpr std::size_t LINE_MAX_BYTES = 4096;
    explicit LineReader(int fd, std::size_t budget = ~std::size_t{0}) : fd_(fd), budget_(budget) {}
    // The next line; null at the end of the file, on a read error, or once the budget is spent.
    // Valid until the next call.
    const char* next();
    bool cut() const { return cut_; }
    bool failed() const { return failed_; }
    // Whether it stopped with the budget spent before the end of the file.
    bool over_budget() const { return over_budget_; }
    // The bytes read so far.
    std::size_t consumed() const { return consumed_; }

private:
    int fd_;
    std::size_t budget_, consumed_ = 0;
    char buffer_[LINE_MAX_BYTES + 1];
    std::size_t start_ = 0, end_ = 0;
    bool cut_ = false, skipping_ = false, failed_ = false, at_end_ = false, over_budget_ = false;
};

// The number at the start of `text` in `base`, past leading blanks; `text` moves past it.
std::uint64_t parse_number(const char*& text, unsigned base = 10);

// A task's id in the innermost process namespace it lives in (the keeper's, for a task of a run in
// a namespace of its own), from its status text: the last of NSpid; 0 when the text has none.
pid_t innermost_pid(const char* status);

// Whether a failed read of /proc means that its process, or the file, has gone meanwhile.
inline bool gone(int error) { return error == ENOENT || error == ESRCH; }

// /proc/PID/LEAF.
ShortText proc_path(pid_t pid, const char* leaf);

// Calls `each` with the name of every entry of the open folder but "." and "..", until it
// returns false. 0, or the errno of a failed listing.
template <typename Each>
int for_each_entry(int folder, Each each) {
    char entries[1024];
    for (long n; (n = ::syscall(SYS_getdents64, folder, entries, sizeof entries)) != 0;) {
        if (n < 0) return errno;
        for (long at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
            at += entry->d_reclen;
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 && !each(name)) return 0;
        }
    }
    return 0;
}

// Calls `each` with every process id that a "children" file of /proc lists, until it returns
// false. A number the read cut short is left out (a listing longer than one read names hundreds
// of processes). False, with errno, when the file cannot be read.
template <typename Each>
bool for_each_listed_child(int at, const char* path, Each each) {
    char text[4096];
    if (read_small_file(at, path, text, sizeof text) < 0) return false;
    for (const char* p = text;;) {
        const auto pid = static_cast<pid_t>(parse_number(p));
        // Each id ends with a blank.
        if (pid <= 0 || (*p != ' ' && *p != '\n') || !each(pid)) return true;
    }
}

}  // namespace qv::platform
