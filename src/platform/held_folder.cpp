#include "platform/held_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/file.h"
#include "platform/file_lock.h"
#include "platform/process.h"

namespace qv::platform {

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
        lock_ = std::move(other.lock_);
    }
    return *this;
}

namespace {

// mkdtemp's names are drawn again this often while a tidying takes the folder just made.
constexpr int MAKE_ATTEMPTS = 8;

}  // namespace

Result<HeldFolder> HeldFolder::hold(std::filesystem::path made) {
    Fd lock(::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (lock.get() < 0) {
        const int code = errno;
        // Gone already, or another item under the name: taken before it was held, and not ours.
        if (code == ENOENT || code == ENOTDIR || code == ELOOP) return fail(ArchiveError::io(ESTALE));
        remove_tree_quietly(made);
        return fail(ArchiveError::io(code));
    }
    if (auto held = hold_made_item(lock, made); !held) {
        if (!taken_before_held(held.error())) remove_tree_quietly(made);
        return fail(held.error());
    }
    HeldFolder folder;
    folder.path_ = std::move(made);  // ours from here on: removed on every way out
    folder.lock_ = std::move(lock);
    return folder;
}

Result<HeldFolder> HeldFolder::make(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0) return fail(ArchiveError::last_os_error());
    return hold(path);
}

Result<HeldFolder> HeldFolder::make_unique(const std::filesystem::path& parent, std::string_view prefix) {
    for (int attempt = 1;; ++attempt) {
        std::string templ = (parent / (std::string(prefix) + "XXXXXX")).native();
        if (::mkdtemp(templ.data()) == nullptr) return fail(ArchiveError::last_os_error());
        auto held = hold(std::move(templ));
        if (held || !taken_before_held(held.error()) || attempt == MAKE_ATTEMPTS) return held;
    }
}

void HeldFolder::remove() { (void)remove_or_fail(); }

Status HeldFolder::remove_or_fail() {
    if (path_.empty()) return {};
    // Removed while still locked, so that no start takes it for a dead run's meanwhile.
    Status removed = remove_tree(std::exchange(path_, {}));
    lock_.reset();
    return removed;
}

// A removal frees what the folder's files held, which takes seconds on a disk that discards each
// freed extent (a file of tens of thousands of extents that a killed run left), and a process
// ends only once each of its threads has left the kernel: on a thread of this process such a
// removal would hold up its exit. So coreutils' rm removes it (it walks by descriptor and never
// follows a link), in a process and session of its own that holds the folder's lock until the
// folder is gone, with no other descriptor of ours: a peer reading this process's output sees
// its end when this process ends. The calling thread waits in waitpid, which a stop (a debugger's,
// a sanitizer's leak check at exit) and this process's exit do not wait for; the remover goes
// on by itself where this process exits meanwhile.
void HeldFolder::remove_apart() {
    if (path_.empty()) return;
    auto remover = launch_detached("/bin/rm", {"-rf", "--", path_.native()}, {}, lock_.get());
    if (!remover) {
        remove();
        return;
    }
    (void)wait_child(remover->pid);
    // This process's copy of the lock; the remover's went with it.
    release();
}

namespace {

// The folders handed over for removal, and whether their thread runs and removes one now.
struct BackgroundRemovals {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<HeldFolder> waiting;
    bool thread_started = false;
    bool removing = false;
    unsigned before_removal = 0;  // folders whose `first` has not returned yet
};

// Never destroyed: its thread may be removing a folder while the process exits.
BackgroundRemovals& background_removals() {
    static auto* removals = new BackgroundRemovals;
    return *removals;
}

[[noreturn]] void remove_handed_over_folders() {
    BackgroundRemovals& removals = background_removals();
    std::unique_lock hold(removals.lock);
    for (;;) {
        removals.changed.wait(hold, [&] { return !removals.waiting.empty(); });
        HeldFolder folder = std::move(removals.waiting.front());
        removals.waiting.pop_front();
        removals.removing = true;
        hold.unlock();
        folder.remove_apart();
        hold.lock();
        removals.removing = false;
        removals.changed.notify_all();
    }
}

}  // namespace

void remove_in_background(HeldFolder folder) {
    BackgroundRemovals& removals = background_removals();
    {
        const std::lock_guard hold(removals.lock);
        if (!removals.thread_started) {
            try {
                std::thread(remove_handed_over_folders).detach();
                removals.thread_started = true;
            } catch (const std::system_error&) {
                // No thread to be had: the caller waits for the removal after all.
            }
        }
        if (removals.thread_started) {
            removals.waiting.push_back(std::move(folder));
            removals.changed.notify_all();
            return;
        }
    }
    folder.remove();
}

void remove_in_background_after(HeldFolder folder, std::move_only_function<void()> first) {
    struct Handed {
        HeldFolder folder;
        std::move_only_function<void()> first;
    };
    // Held here until a thread has it: one that cannot be started must not take them with it.
    auto handed = std::make_unique<Handed>(std::move(folder), std::move(first));
    const auto finish = [](Handed& job) {
        job.first();
        BackgroundRemovals& removals = background_removals();
        remove_in_background(std::move(job.folder));
        const std::lock_guard hold(removals.lock);
        --removals.before_removal;
        removals.changed.notify_all();
    };
    {
        BackgroundRemovals& removals = background_removals();
        const std::lock_guard hold(removals.lock);
        ++removals.before_removal;
    }
    try {
        std::thread([job = handed.get(), finish] {
            const std::unique_ptr<Handed> owned(job);
            finish(*owned);
        }).detach();
        (void)handed.release();
    } catch (const std::system_error&) {
        finish(*handed);
    }
}

void await_background_removals() {
    BackgroundRemovals& removals = background_removals();
    std::unique_lock hold(removals.lock);
    removals.changed.wait(hold, [&] {
        return removals.waiting.empty() && !removals.removing && removals.before_removal == 0;
    });
}

}  // namespace qv::platform
