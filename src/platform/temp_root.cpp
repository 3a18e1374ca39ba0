#include "platform/temp_root.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "platform/file_lock.h"

namespace qv::platform {

namespace {

// The six characters mkdtemp puts in place of its XXXXXX.
constexpr std::size_t FALLBACK_SUFFIX = 6;

std::string root_name() { return "quarvel-" + std::to_string(::geteuid()); }

bool is_private(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool is_private_folder(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && is_private(st);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The root held for the process's life. A start tidying abandoned roots may have removed a fresh
// fallback root before the hold was taken: the name must still be the folder held.
Result<Fd> hold_root(const std::filesystem::path& root) {
    Fd held = QV_TRY(hold_existing_shared(root));
    struct stat opened {}, named {};
    if (::fstat(held.get(), &opened) != 0 || ::lstat(root.c_str(), &named) != 0 || !same_file(opened, named) ||
        !is_private(named))
        return fail(ArchiveError::io(ENOENT));
    return held;
}

bool is_fallback_name(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + FALLBACK_SUFFIX || !name.starts_with(prefix)) return false;
    return std::ranges::all_of(name.substr(prefix.size()), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

}  // namespace

std::filesystem::path temp_base() {
    const char* tmpdir = std::getenv("TMPDIR");
    return (tmpdir && *tmpdir) ? tmpdir : "/tmp";
}

Result<std::filesystem::path> make_private_root(const std::filesystem::path& base) {
    const std::string name = root_name();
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
    static Fd held;
    std::lock_guard lock(mutex);
    if (root && is_private_folder(*root)) return *root;
    // A fallback root removed under us is replaced by another; a second loss in a row is an error.
    for (int attempt = 1;; ++attempt) {
        auto made = QV_TRY(make_private_root(temp_base()));
        auto hold = hold_root(made);
        if (hold) {
            held = std::move(*hold);
            root = made;
            return made;
        }
        if (attempt == 2) return fail(hold.error());
    }
}

std::vector<AbandonedRoot> abandoned_private_roots() {
    std::vector<AbandonedRoot> found;
    const auto base = temp_base();
    const std::string prefix = root_name() + "-";
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(base, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const auto path = it->path();
        if (!is_fallback_name(path.filename().native(), prefix)) continue;
        struct stat named {};
        if (::lstat(path.c_str(), &named) != 0 || !is_private(named) || (named.st_mode & 07777) != 0700) continue;
        // A live process holds its root (this one its own): only a free lock means its run is gone.
        auto lock = try_lock_existing(path);
        struct stat opened {};
        if (!lock || ::fstat(lock->get(), &opened) != 0 || !same_file(opened, named)) continue;
        found.push_back({path, std::move(*lock)});
    }
    return found;
}

Result<std::uint64_t> available_space(const std::filesystem::path& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return fail(ArchiveError::last_os_error());
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

}  // namespace qv::platform
