#include "platform/sandbox/grants.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/sandbox/proc.h"

namespace qv::platform {

namespace {

// A sum of bytes that stops at the largest.
std::uint64_t added(std::uint64_t total, std::uint64_t bytes) { return bytes > ~0ull - total ? ~0ull : total + bytes; }

}  // namespace

AllocationGrants::Grant* AllocationGrants::find(pid_t task) {
    for (unsigned i = 0; i < count_; ++i)
        if (grants_[i].task == task) return &grants_[i];
    return nullptr;
}

void AllocationGrants::returned(pid_t task) {
    if (Grant* grant = find(task)) {
        returned_ = added(returned_, grant->bytes);
        grant->bytes = 0;
    }
}

bool AllocationGrants::grant(pid_t task, std::uint64_t bytes) {
    Grant* grant = find(task);
    if (grant == nullptr) {
        if (count_ == MAX) return false;
        grant = &grants_[count_++];
        *grant = Grant{};
        grant->task = task;
        // Outside a process namespace of its own the keeper names tasks as /proc does.
        if (!own_pid_namespace_) grant->host_task = task;
    }
    // A task asks again only once its last call has returned (`returned`).
    grant->bytes = added(grant->bytes, bytes);
    return true;
}

void AllocationGrants::find_host_tasks() {
    const RunProcesses run = list_run_processes();
    for (unsigned i = 0; i < run.count; ++i) {
        const int tasks = ::open(proc_path(run.pids[i], "task").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (tasks < 0) continue;
        for_each_entry(tasks, [&](const char* name) {
            char status[4096];
            if (read_small_file(tasks, ShortText().add(name).add("/status").c_str(), status, sizeof status) < 0)
                return true;
            const char* id = name;
            if (Grant* grant = find(innermost_pid(status)); grant != nullptr && grant->host_task == 0)
                grant->host_task = static_cast<pid_t>(parse_number(id));
            return true;
        });
        ::close(tasks);
    }
    // A task the listing did not show has ended, unless the listing was cut short.
    for (unsigned i = 0; i < count_; ++i)
        if (grants_[i].host_task == 0) grants_[i].host_task = -1;
    if (!run.complete)
        for (unsigned i = 0; i < count_; ++i)
            if (grants_[i].host_task == -1) grants_[i].shown = false;
}

bool AllocationGrants::still_in_call(Grant& grant) {
    if (grant.host_task < 0) return !grant.shown;
    // "NR ARGS... SP PC" while it waits in a call, "-1 SP PC" while it waits outside one,
    // "running" while it runs (in its call or not).
    char text[64];
    const auto id = static_cast<std::uint64_t>(grant.host_task);
    const ShortText path = ShortText().add("/proc/").add(id).add("/task/").add(id).add("/syscall");
    if (read_small_file(AT_FDCWD, path.c_str(), text, sizeof text) < 0) {
        if (gone(errno)) return false;
        grant.shown = false;
        return true;
    }
    if (text[0] == 'r') return true;
    if (text[0] == '-') return false;
    const char* at = text;
    return parse_number(at) == SYS_fallocate;
}

void AllocationGrants::settle() {
    returned_ = 0;
    bool unknown = false;
    for (unsigned i = 0; i < count_; ++i) unknown = unknown || (grants_[i].bytes > 0 && grants_[i].host_task == 0);
    if (unknown) find_host_tasks();
    unsigned kept = 0;
    for (unsigned i = 0; i < count_; ++i)
        if (grants_[i].bytes > 0 && still_in_call(grants_[i])) grants_[kept++] = grants_[i];
    count_ = kept;
}

std::uint64_t AllocationGrants::held() const {
    std::uint64_t total = returned_;
    for (unsigned i = 0; i < count_; ++i) total = added(total, grants_[i].bytes);
    return total;
}

bool AllocationGrants::in_call() const {
    for (unsigned i = 0; i < count_; ++i)
        if (grants_[i].bytes > 0 && grants_[i].shown) return true;
    return false;
}

bool WaitingAllocations::add(const ListenerRequest& request) {
    if (count_ == MAX) return false;
    waiting_[count_++] = request;
    return true;
}

void WaitingAllocations::drop(pid_t task) {
    answer_each([&](const ListenerRequest& request) { return request.task == task; });
}

}  // namespace qv::platform
