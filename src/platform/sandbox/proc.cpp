#include "platform/sandbox/proc.h"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qv::platform {

namespace {

bool gone(int error) { return error == ENOENT || error == ESRCH; }

// Adds the process ids a "children" file lists; false when it cannot be read for another reason
// than its task having ended.
bool add_children(int at, const char* path, RunProcesses& run) {
    char text[1024];
    if (read_small_file(at, path, text, sizeof text) < 0) return gone(errno);
    for (const char* p = text; *p != '\0';) {
        const auto pid = static_cast<pid_t>(parse_number(p));
        if (pid <= 0) break;
        if (run.count == RunProcesses::MAX) return false;
        run.pids[run.count++] = pid;
    }
    return true;
}

// Counts the tasks of `pid` and adds the children of each; false as add_children.
bool add_tasks(pid_t pid, RunProcesses& run) {
    const int tasks = ::open(ShortText().add("/proc/").add(static_cast<std::uint64_t>(pid)).add("/task").c_str(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tasks < 0) return gone(errno);
    unsigned count = 0;
    bool listed = true;
    char entries[1024];
    for (long n; listed && (n = ::syscall(SYS_getdents64, tasks, entries, sizeof entries)) != 0;) {
        if (n < 0) {
            listed = gone(errno);
            break;
        }
        for (long at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
            at += entry->d_reclen;
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
            ++count;
            if (!add_children(tasks, ShortText().add(entry->d_name).add("/children").c_str(), run)) listed = false;
        }
    }
    ::close(tasks);
    run.tasks += count > 0 ? count : 1;
    return listed;
}

}  // namespace

RunProcesses list_run_processes() {
    RunProcesses run;
    run.complete = add_children(AT_FDCWD, "/proc/thread-self/children", run);
    // Each process's children join the list behind it, so one pass reaches every descendant.
    for (unsigned i = 0; i < run.count && run.complete; ++i) run.complete = add_tasks(run.pids[i], run);
    return run;
}

bool run_listing_available() {
    static const bool available = ::access("/proc/thread-self/children", R_OK) == 0;
    return available;
}

ShortText& ShortText::add(const char* text) {
    while (*text != '\0' && size_ + 1 < sizeof text_) text_[size_++] = *text++;
    text_[size_] = '\0';
    return *this;
}

ShortText& ShortText::add(std::uint64_t number) {
    char digits[24];
    std::size_t n = 0;
    do digits[n++] = static_cast<char>('0' + number % 10);
    while ((number /= 10) != 0);
    while (n > 0 && size_ + 1 < sizeof text_) text_[size_++] = digits[--n];
    text_[size_] = '\0';
    return *this;
}

ssize_t read_small_file(int at, const char* path, char* text, std::size_t size) {
    const int fd = ::openat(at, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::size_t got = 0;
    ssize_t n = 0;
    while (got + 1 < size && (n = ::read(fd, text + got, size - 1 - got)) > 0) got += static_cast<std::size_t>(n);
    const int error = errno;
    ::close(fd);
    text[got] = '\0';
    if (n < 0) {
        errno = error;
        return -1;
    }
    return static_cast<ssize_t>(got);
}

const char* LineReader::next() {
    cut_ = false;
    for (;;) {
        char* newline = static_cast<char*>(std::memchr(buffer_ + start_, '\n', end_ - start_));
        if (skipping_) {
            // The rest of a line too long to keep.
            if (newline != nullptr) {
                start_ = static_cast<std::size_t>(newline - buffer_) + 1;
                skipping_ = false;
                continue;
            }
            start_ = end_ = 0;
            if (at_end_) return nullptr;
        } else if (newline != nullptr || at_end_ || end_ - start_ == LINE_MAX_BYTES) {
            if (newline == nullptr && start_ == end_) return nullptr;
            char* line = buffer_ + start_;
            char* line_end = newline != nullptr ? newline : buffer_ + end_;
            *line_end = '\0';
            start_ = static_cast<std::size_t>(line_end - buffer_) + (newline != nullptr ? 1 : 0);
            if (newline == nullptr && !at_end_) {
                cut_ = skipping_ = true;
                start_ = end_ = 0;
            }
            return line;
        }
        if (start_ > 0) {
            std::memmove(buffer_, buffer_ + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        const ssize_t n = ::read(fd_, buffer_ + end_, LINE_MAX_BYTES - end_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed_ = true;
        if (n <= 0) at_end_ = true;
        if (n > 0) end_ += static_cast<std::size_t>(n);
    }
}

std::uint64_t parse_number(const char*& text, unsigned base) {
    while (*text == ' ' || *text == '\t') ++text;
    std::uint64_t value = 0;
    for (;; ++text) {
        unsigned digit;
        if (*text >= '0' && *text <= '9')
            digit = static_cast<unsigned>(*text - '0');
        else if (base == 16 && *text >= 'a' && *text <= 'f')
            digit = static_cast<unsigned>(*text - 'a' + 10);
        else
            break;
        value = value * base + digit;
    }
    return value;
}

}  // namespace qv::platform
