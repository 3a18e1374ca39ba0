/*
 * Walks the tree of processes below the calling thread through /proc and holds the small text
 * readers and builders for it. The walk starts from the caller's own children; the task folder of
 * each listed process then yields its threads, whose children are appended to the very list being
 * walked. A process that ends meanwhile is no failure, so errno must survive from the failing call
 * up to gone(). Text stays in fixed buffers and is cut where it does not fit.
 */
#include "platform/sandbox/proc.h"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qv::platform {

namespace {

// Adds the process ids a "children" file lists; false when it cannot be read for another reason
// than its task having ended, or lists more than the run may hold.
bool add_children(int at, const char* path, RunProcesses& run) {
    bool fits = true;
    const bool read = for_each_listed_child(at, path, [&](pid_t pid) {
        // The 64th process still fits; a 65th stops the listing and makes the run incomplete.
        fits = run.count < RunProcesses::MAX;
        if (fits) run.pids[run.count++] = pid;
        return fits;
    });
    return read ? fits : gone(errno);
}

// Counts the tasks of `pid` and adds the children of each; false as add_children.
bool add_tasks(pid_t pid, RunProcesses& run) {
    const int tasks = ::open(proc_path(pid, "task").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tasks < 0) return gone(errno);
    unsigned count = 0;
    bool listed = true;
    const int error = for_each_entry(tasks, [&](const char* name) {
        if (name[0] < '0' || name[0] > '9') return true;
        ++count;
        // Children are listed by the thread that made them, so reading the first task alone would
        // miss processes.
        listed = add_children(tasks, ShortText().add(name).add("/children").c_str(), run);
        return listed;
    });
    ::close(tasks);
    // A process whose tasks vanished before they could be read still counts as one.
    run.tasks += count > 0 ? count : 1;
    return listed && (error == 0 || gone(error));
}

}  // namespace

RunProcesses list_run_processes() {
    RunProcesses run;
    run.complete = add_children(AT_FDCWD, "/proc/thread-self/children", run);
    // Each process's children join the list behind it, so one pass reaches every descendant.
    for (unsigned i = 0; i < run.count && run.complete; ++i) run.complete = add_tasks(run.pids[i], run);
    return run;
}

// Numbers are read until one comes back 0, which the line end causes: "NSpid: 4120 7" gives 7.
pid_t innermost_pid(const char* status) {
    pid_t innermost = 0;
    if (const char* at = std::strstr(status, "\nNSpid:")) {
        at += std::strlen("\nNSpid:");
        for (pid_t next; (next = static_cast<pid_t>(parse_number(at))) > 0;) innermost = next;
    }
    return innermost;
}

ShortText proc_path(pid_t pid, const char* leaf) {
    ShortText path;
    path.add("/proc/").add(static_cast<std::uint64_t>(pid)).add("/").add(leaf);
    return path;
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

// Digits come out lowest first and are copied backwards; a 64-bit number has at most 20. The do
// loop writes 0 as "0".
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
    // close() may overwrite errno, which callers pass to gone().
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
            // No line end in the buffer: all of it belongs to the dropped line.
            start_ = end_ = 0;
            if (at_end_) return nullptr;
        } else if (newline != nullptr || at_end_ || end_ - start_ == LINE_MAX_BYTES) {
            if (newline == nullptr && start_ == end_) return nullptr;
            char* line = buffer_ + start_;
            char* line_end = newline != nullptr ? newline : buffer_ + end_;
            *line_end = '\0';
            start_ = static_cast<std::size_t>(line_end - buffer_) + (newline != nullptr ? 1 : 0);
            // The buffer is full without a line end. Of a 5000-byte line the first 4096 bytes are
            // returned now, and the next call drops the other 904.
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
        // An unfinished line still in the buffer is not returned.
        if (consumed_ >= budget_) {
            over_budget_ = true;
            return nullptr;
        }
        // Never 0, as a full buffer was returned above; a read of 0 bytes would pass for the end
        // of the file.
        const std::size_t room = LINE_MAX_BYTES - end_;
        const ssize_t n = ::read(fd_, buffer_ + end_, room < budget_ - consumed_ ? room : budget_ - consumed_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed_ = true;
        // An error ends the file too: what is buffered is still returned, then null.
        if (n <= 0) at_end_ = true;
        if (n > 0) {
            end_ += static_cast<std::size_t>(n);
            consumed_ += static_cast<std::size_t>(n);
        }
    }
}

// Without a digit the result is 0 and only blanks are passed, so callers look at `text` or take 0
// as the end. Hex digits are lower case: "1f-" in base 16 gives 1 * 16 + 15 = 31 and stops at the
// dash.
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
