/*
 * Opens write-only files through one helper that checks type and permissions on the descriptor
 * itself, so a rename cannot swap the file in between.
 */
#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qv::platform {

namespace {

Result<File> open_private(const std::filesystem::path& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(ArchiveError::last_os_error());
    File file(fd);
    // A file left by an older run may carry wider bits; it is ours, so close it to others.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(ArchiveError::last_os_error());
    // O_NOFOLLOW stops only links; a device or FIFO under the name gets this far.
    if (!S_ISREG(st.st_mode)) return fail(ArchiveError::io(EINVAL));
    // For example, 0644 & 077 is 044, so the mode becomes 0600; 0600 gives 0 and skips the call.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) return fail(ArchiveError::last_os_error());
    return file;
}

}  // namespace

Result<File> open_private_append(const std::filesystem::path& path) {
    return open_private(path, O_WRONLY | O_APPEND);
}

Result<File> create_private(const std::filesystem::path& path) {
    return open_private(path, O_WRONLY | O_TRUNC);
}

Result<std::filesystem::path> current_executable() {
    std::error_code ec;
    // Linux appends " (deleted)" to this target once the executable is unlinked.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ArchiveError::io(ec.value()));
    return path;
}

}  // namespace qv::platform
