/*
 * Guards files and folders between processes with flock on read-only descriptors. Paths are opened
 * first, made when missing or required to exist, and the descriptor that comes back carries the
 * lock. Two policies run side by side: the lock-file calls pass on ENOLCK and EOPNOTSUPP as
 * errors, while the tidying holds and lock_open_file go on without a lock. Makers and tidiers meet
 * through inode checks: a maker locks and then confirms its name, a tidier locks, confirms and
 * then removes.
 */
#include "platform/file_lock.h"

#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file.h"

namespace qv::platform {

namespace {

// Non-blocking open: a FIFO put under a lock's name must not stall the opener.
constexpr int OPEN_FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr mode_t LOCK_FILE_MODE = 0644;

Result<Fd> open_existing(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), OPEN_FLAGS));
    if (fd.get() < 0) return fail(ArchiveError::last_os_error());
    return fd;
}

// The existing file is opened without O_CREAT, so a sticky shared folder's protection of other
// users' files never refuses it; a new one gets its mode whatever the umask.
Result<Fd> open_or_create(const std::filesystem::path& path) {
    // Another process may make the file between the two opens, which shows as EEXIST, or remove it
    // again; going round once more settles either. A link at the name fails the first open with
    // ELOOP, not ENOENT, so nothing is created through it.
    for (;;) {
        Fd fd(::open(path.c_str(), OPEN_FLAGS));
        if (fd.get() >= 0 || errno != ENOENT) {
            if (fd.get() < 0) return fail(ArchiveError::last_os_error());
            return fd;
        }
        fd = Fd(::open(path.c_str(), OPEN_FLAGS | O_CREAT | O_EXCL, LOCK_FILE_MODE));
        if (fd.get() >= 0) {
            ::fchmod(fd.get(), LOCK_FILE_MODE);
            return fd;
        }
        if (errno != EEXIST) return fail(ArchiveError::last_os_error());
    }
}

// A signal can break off a waiting flock with EINTR, which only means asking again. With LOCK_NB
// in `how`, a lock held elsewhere comes back at once as EWOULDBLOCK.
Status take(const Fd& fd, int how) {
    while (::flock(fd.get(), how) != 0) {
        if (errno != EINTR) return fail(ArchiveError::last_os_error());
    }
    return {};
}

bool keeps_no_locks(int code) { return code == ENOLCK || code == EOPNOTSUPP; }

Status take_for_tidying(const Fd& fd, int how) {
    auto taken = take(fd, how);
    if (!taken && keeps_no_locks(taken.error().os_code)) return {};
    return taken;
}

Result<Fd> locked(Result<Fd> opened, int how) {
    if (!opened) return opened;
    QV_TRY(take(*opened, how));
    return opened;
}

}  // namespace

HeldLock& HeldLock::operator=(HeldLock&& other) noexcept {
    if (this != &other) {
        // The descriptor stays open in its owner's hands, so the lock has to be dropped explicitly
        // before this value takes over another.
        if (fd_ >= 0) ::flock(fd_, LOCK_UN);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

HeldLock::~HeldLock() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
}

Result<HeldLock> lock_open_file(int fd, std::chrono::milliseconds step, const std::function<bool()>& keep_waiting) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return HeldLock(fd);
        const int code = errno;
        if (code == EINTR) continue;
        if (keeps_no_locks(code)) return HeldLock();
        // `keep_waiting` is asked only after a try found the lock held, so a free lock is taken
        // even if it would say no.
        if (code != EWOULDBLOCK || !keep_waiting()) return fail(ArchiveError::io(code));
        std::this_thread::sleep_for(step);
    }
}

Result<Fd> lock_file_exclusive(const std::filesystem::path& path) { return locked(open_or_create(path), LOCK_EX); }

Result<Fd> lock_file_exclusive_within(const std::filesystem::path& path, std::chrono::milliseconds wait,
                                      std::chrono::milliseconds step) {
    Fd fd = QV_TRY(open_or_create(path));
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto taken = take(fd, LOCK_EX | LOCK_NB);
        if (taken) return fd;
        // The deadline is checked after a failed try, so even a zero `wait` gets one try. With a
        // wait of 100 ms and a step of 30 ms, tries fall at about 0, 30, 60, 90 and 120 ms, and
        // the last one gives up.
        if (taken.error().os_code != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline)
            return fail(taken.error());
        std::this_thread::sleep_for(step);
    }
}

Result<Fd> try_lock_file_exclusive(const std::filesystem::path& path) {
    return locked(open_or_create(path), LOCK_EX | LOCK_NB);
}

Result<Fd> try_lock_existing(const std::filesystem::path& path) { return locked(open_existing(path), LOCK_EX | LOCK_NB); }

Status hold_for_tidying(const Fd& fd) { return take_for_tidying(fd, LOCK_EX); }

Status hold_made_item(const Fd& fd, const std::filesystem::path& path) {
    QV_TRY(hold_for_tidying(fd));
    // A tidying that took the item held it while removing it (see remove_unless_held): once the
    // lock is ours, the name either is the item or no longer is, for good.
    struct stat named {}, held {};
    if (::fstat(fd.get(), &held) != 0) return fail(ArchiveError::last_os_error());
    if (::lstat(path.c_str(), &named) != 0) {
        // A missing name is not passed on as ENOENT: it falls through to ESTALE, like a name that
        // now leads to another inode.
        if (errno != ENOENT) return fail(ArchiveError::last_os_error());
    } else if (named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
        return {};
    }
    return fail(ArchiveError::io(ESTALE));
}

bool taken_before_held(const ArchiveError& error) { return error.kind == ErrorKind::Io && error.os_code == ESTALE; }

Result<Fd> hold_existing_shared(const std::filesystem::path& path) {
    Fd fd = QV_TRY(open_existing(path));
    QV_TRY(take_for_tidying(fd, LOCK_SH));
    return fd;
}

Result<bool> remove_unless_held(const std::filesystem::path& path, HeldItem expected, const FileIdentity* identity) {
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || named.st_uid != ::geteuid() ||
        !(expected == HeldItem::File ? S_ISREG(named.st_mode) : S_ISDIR(named.st_mode)))
        return false;
    if (identity && (identity->device != named.st_dev || identity->inode != named.st_ino)) return false;
    auto lock = try_lock_existing(path);
    struct stat opened {};
    // The name may have changed hands between lstat and the open, so the locked inode must be the
    // one whose owner and kind were checked. A failed lock, ENOLCK included, leaves the item
    // alone.
    if (!lock || ::fstat(lock->get(), &opened) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
        return false;
    // Removed while the lock is ours, so no other start tidies it at the same moment.
    QV_TRY(remove_tree(path));
    return true;
}

// The probe takes the lock itself for a moment, so another process's non-blocking try can fail
// meanwhile. A missing file also answers true.
bool is_locked_by_another(const std::filesystem::path& path) { return !try_lock_existing(path).has_value(); }

}  // namespace qv::platform
