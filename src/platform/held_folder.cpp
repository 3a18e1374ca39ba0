#include "platform/held_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/file.h"
#include "platform/file_lock.h"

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

}  // namespace qv::platform
