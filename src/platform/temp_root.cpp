#include "platform/temp_root.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

namespace qv::platform {

namespace {

bool is_private_folder(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

Result<std::filesystem::path> make_private_root(const std::filesystem::path& base) {
    const std::string name = "quarvel-" + std::to_string(::geteuid());
    const auto wanted = base / name;
    if (::mkdir(wanted.c_str(), 0700) != 0 && errno != EEXIST) return fail(ArchiveError::last_os_error());
    if (is_private_folder(wanted)) return wanted;

    // Someone planted a link, a file or an open folder under our name: do not use it.
    std::string templ = (base / (name + "-XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr) return fail(ArchiveError::last_os_error());
    return std::filesystem::path(templ);
}

Result<std::filesystem::path> private_temp_root() {
    static std::mutex mutex;
    static std::optional<std::filesystem::path> root;
    std::lock_guard lock(mutex);
    if (root && is_private_folder(*root)) return *root;
    const char* tmpdir = std::getenv("TMPDIR");
    std::filesystem::path base = (tmpdir && *tmpdir) ? tmpdir : "/tmp";
    auto made = make_private_root(base);
    if (made) root = *made;
    return made;
}

Result<std::uint64_t> available_space(const std::filesystem::path& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return fail(ArchiveError::last_os_error());
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

}  // namespace qv::platform
