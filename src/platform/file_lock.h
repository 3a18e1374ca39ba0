// Exclusive locks between processes: flock(2) on a small lock file that is never removed (removing
// it would let a later process lock a new file while an earlier one still holds the old). The lock
// belongs to the open file, so two openings in one process exclude each other as well; it goes
// when the descriptor is closed, also when the process dies.
//
// Locks are taken through read-only descriptors and lock files are made 0644: flock needs no write
// access, so a lock file another user's run made (root's, say) still serves everyone who can read it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <utility>

#include "base/error.h"
#include "platform/file.h"
#include "platform/unique_fd.h"

namespace qv::platform {

// Waits until the lock on `path` is ours. The file is made (0644) when missing; a link is refused.
Result<Fd> lock_file_exclusive(const std::filesystem::path& path);

// As lock_file_exclusive, looking again every `step` for at most `wait`; EWOULDBLOCK when another
// holder still has it then.
Result<Fd> lock_file_exclusive_within(const std::filesystem::path& path, std::chrono::milliseconds wait,
                                      std::chrono::milliseconds step);

// The lock when it is free now; EWOULDBLOCK when another holder has it.
Result<Fd> try_lock_file_exclusive(const std::filesystem::path& path);

// The exclusive lock on an existing file or folder (not a link) when no one holds any lock on it
// now; nothing is created.
Result<Fd> try_lock_existing(const std::filesystem::path& path);

// An exclusive lock on a descriptor the caller keeps open (a file of the user's, which gets no lock
// file beside it): released when the value goes, the descriptor staying open. Holds nothing where
// the file system keeps no locks.
class HeldLock {
public:
    HeldLock() = default;
    explicit HeldLock(int fd) : fd_(fd) {}
    HeldLock(HeldLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    HeldLock& operator=(HeldLock&& other) noexcept;
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    ~HeldLock();

private:
    int fd_ = -1;
};

// Waits for the lock, looking again every `step` while `keep_waiting` says so; EWOULDBLOCK once it
// says no. Where the file system keeps no locks (ENOLCK, EOPNOTSUPP) the lock holds nothing.
Result<HeldLock> lock_open_file(int fd, std::chrono::milliseconds step, const std::function<bool()>& keep_waiting);

// Locks that serve tidying only: a later start (or a later run writing the same name) removes what
// a run left once no live process holds it. Where the file system keeps no locks (flock fails
// with ENOLCK or EOPNOTSUPP, as on NFS without a lock service) a run goes on without them; what it
// leaves there can never be locked by the tidying either, and stays.

// The exclusive lock on an open file or folder of ours, held while the descriptor stays open.
Status hold_for_tidying(const Fd& fd);

// hold_for_tidying for an item just made at `path` (a file opened with O_EXCL, a folder opened
// after its mkdir), then the check that `path` still names that very item: a tidying may take an
// item no process holds yet, between its making and its maker's lock. ESTALE when it did (see
// taken_before_held), and then the name is not the maker's to remove: it makes another.
Status hold_made_item(const Fd& fd, const std::filesystem::path& path);
// Whether `error` says an item was taken before its maker held it.
bool taken_before_held(const ArchiveError& error);

// A shared lock on an existing file or folder (not a link), waited for: many holders, and an
// exclusive try fails while any of them lives.
Result<Fd> hold_existing_shared(const std::filesystem::path& path);

// What a tidying expects to find at a name: a regular file, or a folder.
enum class HeldItem : std::uint8_t { File, Folder };

// Removes the item at `path` (a folder with everything in it) when it is a real file or folder of
// this user as `expected` says (never a link, never a folder where a file was expected), the very
// file `identity` names when one is given, and no process holds a lock on it: true when it went,
// false when it is left alone. Fails naming what stays of one it could not remove whole.
Result<bool> remove_unless_held(const std::filesystem::path& path, HeldItem expected,
                        const FileIdentity* identity = nullptr);

// Whether some process holds a lock on the file now; one that cannot be opened counts as held.
bool is_locked_by_another(const std::filesystem::path& path);

}  // namespace qv::platform
