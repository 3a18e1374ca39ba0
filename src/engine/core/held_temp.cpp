#include "engine/core/held_temp.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <vector>

#include "engine/core/file_helpers.h"
#include "platform/file.h"
#include "platform/file_lock.h"
#include "platform/temp_root.h"

namespace qv {

namespace {

constexpr FileTime TICKS_PER_SECOND = 10'000'000;

std::mutex held_mutex;
std::vector<std::filesystem::path>& held_paths() {
    static auto* paths = new std::vector<std::filesystem::path>;  // outlives every holder at exit
    return *paths;
}

void record(const std::filesystem::path& path) {
    std::lock_guard lock(held_mutex);
    held_paths().push_back(path);
}

void forget(const std::filesystem::path& path) {
    std::lock_guard lock(held_mutex);
    auto& paths = held_paths();
    if (auto it = std::find(paths.begin(), paths.end(), path); it != paths.end()) paths.erase(it);
}

// "quarvel-TAG-" + 16 hexadecimal digits + ".tmp" with one of the held tags.
bool is_held_name(std::string_view name) {
    constexpr std::string_view PREFIX = "quarvel-", SUFFIX = ".tmp";
    constexpr std::size_t DIGITS = 16;
    if (!name.starts_with(PREFIX) || !name.ends_with(SUFFIX)) return false;
    name.remove_prefix(PREFIX.size());
    name.remove_suffix(SUFFIX.size());
    if (name.size() <= DIGITS + 1 || name[name.size() - DIGITS - 1] != '-') return false;
    const std::string_view digits = name.substr(name.size() - DIGITS);
    const std::string_view tag = name.substr(0, name.size() - DIGITS - 1);
    return std::ranges::all_of(digits, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }) &&
           std::ranges::find(HELD_TEMP_TAGS, tag) != std::end(HELD_TEMP_TAGS);
}

}  // namespace

HeldTempFile& HeldTempFile::operator=(HeldTempFile&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
        fd_ = std::move(other.fd_);
    }
    return *this;
}

Result<HeldTempFile> HeldTempFile::create(std::string_view tag) {
    HeldTempFile held;
    const auto path = QV_TRY(temp_path(tag));
    held.fd_ = platform::Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (held.fd_.get() < 0) return fail(ArchiveError::last_os_error());
    held.path_ = path;
    record(path);
    if (::flock(held.fd_.get(), LOCK_EX) != 0 && !platform::locks_unavailable(errno))
        return fail(ArchiveError::last_os_error());
    return held;
}

void HeldTempFile::remove() {
    if (path_.empty()) return;
    forget(path_);
    ::unlink(path_.c_str());
    path_.clear();
    fd_.reset();
}

void remove_held_temps() {
    std::lock_guard lock(held_mutex);
    for (const auto& path : held_paths()) ::unlink(path.c_str());
    held_paths().clear();
}

void purge_dead_held_temps_at(const std::filesystem::path& root, FileTime now) {
    auto listing = read_dir_retry(root);
    if (!listing) return;
    for (const auto& item : *listing) {
        if (item.metadata.kind != platform::FileKind::File || !is_held_name(item.name)) continue;
        const FileTime written = item.metadata.mtime;
        if (now < written || (now - written) / TICKS_PER_SECOND < static_cast<FileTime>(HELD_TEMP_GRACE_SECS)) continue;
        const auto path = root / item.name;
        if (!platform::is_locked_by_another(path)) ::unlink(path.c_str());
    }
}

void purge_dead_held_temps() {
    if (auto root = platform::private_temp_root()) purge_dead_held_temps_at(*root, platform::filetime_now());
}

}  // namespace qv
