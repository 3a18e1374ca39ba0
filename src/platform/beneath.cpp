/*
 * Creates or checks a chain of folders below a root, refusing symbolic links in the part below it,
 * and offers small helpers for modes, the umask and links. Both folder functions share one walk,
 * which tries two whole-path openat2 lookups before going component by component, each folder
 * opened relative to its parent's descriptor. Failures carry the errno value of the call or check
 * that found them.
 */
#include "platform/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <string>

namespace qv::platform {
namespace {

// Sole owner of a descriptor, with a negative value for none. Destroying an empty one makes no
// system call, so errno from a failed open can still be read after the object is gone.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

// One call that checks the whole path: the kernel refuses any link on the way and any step out.
int open_folder_beneath(int root, const char* relative) {
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    return static_cast<int>(::syscall(SYS_openat2, root, relative, &how, sizeof how));
}

// Why a component could not be opened as a folder: a link, or something else than a folder.
int classify_component(int parent, const char* name) {
    // Returns an errno value, or 0 when the name is a folder after all.
    struct stat st {};
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISLNK(st.st_mode)) return ELOOP;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    return 0;
}

std::string_view trim_blank(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

Status walk_folders_beneath(const std::filesystem::path& root, const std::filesystem::path& relative, bool create,
                            std::vector<std::filesystem::path>* made) {
    // Most calls find every folder there and no link on the whole path: one lookup settles them.
    const bool climbs = std::any_of(relative.begin(), relative.end(), [](const auto& part) { return part == ".."; });
    // This lookup is not bound to the root, so a path with ".." must not be settled by it.
    if (!relative.empty() && relative != "." && !climbs) {
        struct open_how how {};
        how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS;
        const std::filesystem::path whole = root / relative;
        if (Fd fd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, whole.c_str(), &how, sizeof how))); fd.ok())
            return {};
    }
    // Links in the root's own path are followed here; the refusal covers only what lies below it.
    Fd base(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base.ok()) return fail(ArchiveError::last_os_error());
    if (relative.empty() || relative == ".") return {};
    if (Fd whole(open_folder_beneath(base.get(), relative.c_str())); whole.ok()) return {};
    // A link or a step out of the root is final, and both are reported as ELOOP. Other errors,
    // such as ENOENT or ENOSYS, go on to the walk.
    if (errno == ELOOP || errno == EXDEV) return fail(ArchiveError::io(ELOOP));

    // Some component is missing (or the kernel lacks openat2): walk it step by step.
    Fd current = std::move(base);
    std::filesystem::path at = root;
    for (const auto& part : relative) {
        const std::string name = part.native();
        if (name.empty() || name == "." || name == "/") continue;
        if (name == "..") return fail(ArchiveError::io(EXDEV));
        at /= name;
        // At most one mkdir for each component. A missing "b" fails with ENOENT on attempt 0, is
        // made, and is opened on attempt 1; a second failure ends the walk.
        for (int attempt = 0;; ++attempt) {
            Fd next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (next.ok()) {
                // Closes the parent and goes on from the open folder, so renaming a folder already
                // passed cannot redirect the walk.
                current = std::move(next);
                break;
            }
            const int open_error = errno;
            if (open_error == ENOENT && attempt == 0 && create) {
                if (::mkdirat(current.get(), name.c_str(), 0777) == 0) {
                    // Lists only folders this call created, parents before children. On EEXIST
                    // someone else made the name, and the reopen decides whether it is a real
                    // folder.
                    if (made) made->push_back(at);
                } else if (errno != EEXIST) {
                    return fail(ArchiveError::last_os_error());
                }
                continue;
            }
            const int why = classify_component(current.get(), name.c_str());
            // A 0 means the component is a folder, so the open's own error, such as EACCES, is the
            // one to tell.
            return fail(ArchiveError::io(why != 0 ? why : open_error));
        }
    }
    return {};
}

}  // namespace

Status make_folders_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                            std::vector<std::filesystem::path>* made) {
    return walk_folders_beneath(root, relative, true, made);
}

Status check_folders_beneath(const std::filesystem::path& root, const std::filesystem::path& relative) {
    return walk_folders_beneath(root, relative, false, nullptr);
}

// Read from /proc because umask() can only return the mask by replacing it, which would affect
// other threads. "Umask: 0027" is parsed as octal, giving 027; if the line is absent or
// unreadable, 022 is returned.
unsigned process_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("Umask:")) continue;
        const std::string_view digits = trim_blank(std::string_view(line).substr(6));
        unsigned mask = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), mask, 8);
        if (error == std::errc()) return mask & 0777;
        break;
    }
    return 022;
}

// Follows a link at the path and changes its target; set_permissions refuses one with ELOOP.
Status set_file_permissions(const std::filesystem::path& path, unsigned mode) {
    if (::fchmodat(AT_FDCWD, path.c_str(), mode, 0) != 0) return fail(ArchiveError::last_os_error());
    return {};
}

Status set_permissions(const std::filesystem::path& path, unsigned mode) {
    // O_PATH needs no read permission on the file and pins it, so the link check and the chmod
    // concern the same file even if the path is replaced in between.
    Fd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) return fail(ArchiveError::last_os_error());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(ArchiveError::last_os_error());
    if (S_ISLNK(st.st_mode)) return fail(ArchiveError::io(ELOOP));
    // chmod through the descriptor's /proc name: O_PATH descriptors take no fchmod.
    const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
    if (::chmod(proc.c_str(), mode) != 0) return fail(ArchiveError::last_os_error());
    return {};
}

Status make_symlink(std::string_view target, const std::filesystem::path& at) {
    const std::string text(target);
    if (::symlink(text.c_str(), at.c_str()) != 0) return fail(ArchiveError::last_os_error());
    return {};
}

Status make_hardlink(const std::filesystem::path& existing, const std::filesystem::path& at) {
    // With flags 0 a symbolic link at the existing path is itself linked, not its target.
    if (::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, at.c_str(), 0) != 0) return fail(ArchiveError::last_os_error());
    return {};
}

Result<std::string> read_symlink(const std::filesystem::path& path) {
    std::string text(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
        if (n < 0) return fail(ArchiveError::last_os_error());
        // readlink cuts silently, so a full buffer may hold only part of the target. A 300-byte
        // target fills 256 bytes, then fits in 512 and is trimmed to 300.
        if (static_cast<std::size_t>(n) < text.size()) {
            text.resize(static_cast<std::size_t>(n));
            return text;
        }
        text.resize(text.size() * 2);
    }
}

}  // namespace qv::platform
