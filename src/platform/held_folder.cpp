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

Result<HeldFolder> HeldFolder::hold(std::filesystem::path made) {
    HeldFolder held;
    held.path_ = std::move(made);  // ours from here on: removed on every way out
    held.lock_ = Fd(::open(held.path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (held.lock_.get() < 0) return fail(ArchiveError::last_os_error());
    QV_TRY(hold_for_tidying(held.lock_));
    return held;
}

Result<HeldFolder> HeldFolder::make(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0) return fail(ArchiveError::last_os_error());
    return hold(path);
}

Result<HeldFolder> HeldFolder::make_unique(const std::filesystem::path& parent, std::string_view prefix) {
    std::string templ = (parent / (std::string(prefix) + "XXXXXX")).native();
    if (::mkdtemp(templ.data()) == nullptr) return fail(ArchiveError::last_os_error());
    return hold(std::move(templ));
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
