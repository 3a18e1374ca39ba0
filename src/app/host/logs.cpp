/*
 * Keeps two logs under the private temp root: the bridge log, one line for each message, and the
 * panic log, which describes a fault. An uncaught exception reaches the panic log through
 * on_terminate, a fatal signal through on_fatal_signal and a failed start through start_up_fault.
 * install_panic_hook has to run before the first two can work. A log that cannot be opened is
 * skipped silently, so logging does not fail its caller.
 */
#include "app/host/logs.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "base/utf8.h"
#include "engine/core/work_files.h"
#include "platform/private_file.h"
#include "platform/temp_root.h"

namespace qv::host {

namespace {

// Serialises every writer of the bridge log; the innermost lock of the program.
std::mutex BRIDGE_LOG_LOCK;

// An empty path means there is no private root; the writers test for it and give up.
std::filesystem::path log_path(std::string_view name) {
    auto root = platform::private_temp_root();
    return root ? *root / name : std::filesystem::path();
}

// The panic log's path is fixed before any fault so the signal handler needs no allocation.
char PANIC_PATH[4096];
std::terminate_handler previous_terminate = nullptr;

void remember_panic_path() {
    auto path = panic_log_path().string();
    // The size must leave room for the terminator, so 4095 bytes is the longest path that fits. A
    // longer one leaves PANIC_PATH empty, and the signal handler then writes nothing.
    if (path.size() < sizeof PANIC_PATH) std::memcpy(PANIC_PATH, path.c_str(), path.size() + 1);
}

void on_terminate() {
    std::string message = "uncaught fault";
    // terminate can also be called with no exception in flight, as when a joinable thread is
    // destroyed; the first text then stands. Rethrowing is the way to get at the exception's type.
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            message = fmt::format("uncaught exception: {}", e.what());
        } catch (...) {
            message = "uncaught exception of unknown type";
        }
    }
    write_panic_log(message);
    // The abort that follows must not replace this description with a bare signal number.
    ::signal(SIGABRT, SIG_DFL);
    // The earlier handler normally ends the program itself; the abort covers one that returns.
    if (previous_terminate) previous_terminate();
    std::abort();
}

// Only async-signal-safe calls: the time, the number and the text are put together by hand.
void on_fatal_signal(int signo) {
    if (PANIC_PATH[0] != '\0') {
        // O_NOFOLLOW makes the open fail if the path is a symbolic link, and 0600 keeps a newly
        // made file to its owner.
        int fd = ::open(PANIC_PATH, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            char buffer[160];
            std::size_t n = 0;
            auto put = [&](const char* s) {
                while (*s && n < sizeof buffer) buffer[n++] = *s++;
            };
            // Digits come out last first, so they are gathered and then copied backwards: 139 is
            // stored as 9, 3, 1. The do loop runs at least once, so 0 prints as "0".
            auto put_number = [&](unsigned long long v) {
                char digits[24];
                int d = 0;
                do digits[d++] = static_cast<char>('0' + v % 10); while ((v /= 10) && d < 24);
                while (d > 0 && n < sizeof buffer) buffer[n++] = digits[--d];
            };
            struct timespec ts {};
            ::clock_gettime(CLOCK_REALTIME, &ts);
            put("[unix-");
            put_number(ts.tv_sec > 0 ? static_cast<unsigned long long>(ts.tv_sec) : 0);
            put("] panic: fatal signal ");
            put_number(static_cast<unsigned long long>(signo));
            put("\n");
            [[maybe_unused]] auto written = ::write(fd, buffer, n);
            ::close(fd);
        }
    }
    // SA_RESETHAND restored the previous (default) action: raise again to run it.
    ::raise(signo);
}

}  // namespace

std::filesystem::path bridge_log_path() { return log_path(BRIDGE_LOG_NAME); }
std::filesystem::path panic_log_path() { return log_path(PANIC_LOG_NAME); }

// Whole seconds since 1970; a clock set earlier than that gives "unix-0".
std::string log_time() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return fmt::format("unix-{}", seconds > 0 ? seconds : 0);
}

void bridge_log(std::string_view message) {
    auto path = bridge_log_path();
    if (path.empty()) return;
    // Held while the time is taken and the line written, so lines from several threads stay whole
    // and stand in the order of their stamps.
    std::lock_guard lock(BRIDGE_LOG_LOCK);
    auto file = platform::open_private_append(path);
    if (!file) return;
    (void)file->write_all(fmt::format("[{}] {}\n", log_time(), message));
}

void log_what_stays(const ArchiveError& what_stays) { bridge_log("host: start-up purge: " + what_stays.display()); }

void log_put_back(const PutBack& put_back) { bridge_log("host: " + put_back_text(put_back)); }

void reset_bridge_log() {
    auto path = bridge_log_path();
    if (path.empty()) return;
    // The same lock as the writers', so the reset cannot fall in the middle of a line.
    std::lock_guard lock(BRIDGE_LOG_LOCK);
    (void)platform::create_private(path);
}

// Does not take BRIDGE_LOG_LOCK, so a fault that strikes while a thread holds it can still be
// described.
void write_panic_log(std::string_view description) {
    auto path = panic_log_path();
    if (path.empty()) return;
    auto file = platform::create_private(path);
    if (!file) return;
    (void)file->write_all(fmt::format("[{}] panic: {}\n", log_time(), description));
}

std::string fault_description(std::string_view message, std::source_location where) {
    return fmt::format("{}:{}:{}: {}", where.file_name(), where.line(), where.column(), message);
}

void install_panic_hook() {
    // Comes before the handlers are set, since on_fatal_signal can only read a path already
    // stored.
    remember_panic_path();
    previous_terminate = std::set_terminate(on_terminate);
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    // With SA_RESETHAND a second fault inside the handler meets the default action instead of
    // looping. SA_NODEFER leaves the signal unblocked, so the raise at the handler's end takes
    // effect at once.
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int signo : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(signo, &action, nullptr);
}

[[noreturn]] void start_up_fault(std::string_view message, std::source_location where) {
    // With no window to hold back, the start's tidying is finished first.
    (void)wait_for_background_purge();
    auto description = fault_description(message, where);
    write_panic_log(description);
    fmt::print(stderr, "quarvel: panic: {}\n", description);
    std::fflush(stderr);
    // Leaves without running static destructors or exit handlers, which could disturb threads
    // still at work; stderr is flushed by hand above for the same reason.
    std::_Exit(101);
}

}  // namespace qv::host
