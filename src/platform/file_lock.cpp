#include "platform/file_lock.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>

namespace qv::platform {

namespace {

Result<Fd> lock(const std::filesystem::path& path, int how) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(ArchiveError::last_os_error());
    while (::flock(fd.get(), how) != 0) {
        if (errno != EINTR) return fail(ArchiveError::last_os_error());
    }
    return fd;
}

}  // namespace

Result<Fd> lock_file_exclusive(const std::filesystem::path& path) { return lock(path, LOCK_EX); }

Result<Fd> try_lock_file_exclusive(const std::filesystem::path& path) { return lock(path, LOCK_EX | LOCK_NB); }

}  // namespace qv::platform
