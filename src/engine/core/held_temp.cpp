/*
 * Makes temporary files that stay locked while an object owns them, and clears them by three
 * routes. An owner's file is unlinked through the object itself; its path also stands in a
 * process-wide list, guarded by one mutex, so that an exit without destructors can still unlink
 * it. The purge cannot use that list, which dies with its process, and goes by name, age and lock
 * in the root folder instead.
 */
#include "engine/core/held_temp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

#include "engine/core/file_helpers.h"
#include "platform/file.h"
#include "platform/file_lock.h"
#include "platform/sandbox/sandbox.h"
#include "platform/temp_root.h"

namespace qv {

namespace {

constexpr FileTime TICKS_PER_SECOND = 10'000'000;

std::mutex held_mutex;
// Call with held_mutex held: the reference is to the shared list itself.
std::vector<std::filesystem::path>& held_paths() {
    static auto* paths = new std::vector<std::filesystem::path>;  // outlives every holder at exit
    return *paths;
}

void record(const std::filesystem::path& path) {
    std::lock_guard lock(held_mutex);
    held_paths().push_back(path);
}

// A path that is not listed is no error: remove_held_temps may have emptied the list before the
// owner gets here.
void forget(const std::filesystem::path& path) {
    std::lock_guard lock(held_mutex);
    auto& paths = held_paths();
    if (auto it = std::find(paths.begin(), paths.end(), path); it != paths.end()) paths.erase(it);
}

bool all_hex(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

bool all_letters_or_digits(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// "quarvel-TAG-" + 16 hexadecimal digits + ".tmp" with one of the held tags.
bool is_held_file_name(std::string_view name) {
    constexpr std::string_view PREFIX = "quarvel-", SUFFIX = ".tmp";
    constexpr std::size_t DIGITS = 16;
    if (!name.starts_with(PREFIX) || !name.ends_with(SUFFIX)) return false;
    name.remove_prefix(PREFIX.size());
    name.remove_suffix(SUFFIX.size());
    // At least one tag character must stand before the dash. "zw-" and 16 digits make 19
    // characters, so the dash is looked for at index 2 and the tag is the two characters before
    // it.
    if (name.size() <= DIGITS + 1 || name[name.size() - DIGITS - 1] != '-') return false;
    const std::string_view tag = name.substr(0, name.size() - DIGITS - 1);
    return all_hex(name.substr(name.size() - DIGITS)) &&
           std::ranges::find(HELD_TEMP_TAGS, tag) != std::end(HELD_TEMP_TAGS);
}

// A staging folder ("PREFIX-" + 16 hexadecimal digits) or a sandbox's scratch folder (its prefix and
// mkdtemp's six letters or digits).
bool is_held_folder_name(std::string_view name) {
    // 17 is the dash and 16 digits. The length is tested first, which keeps the index of the dash
    // in range.
    for (std::string_view prefix : {EDIT_STAGING_PREFIX, CONVERT_STAGING_PREFIX})
        if (name.size() == prefix.size() + 17 && name.starts_with(prefix) && name[prefix.size()] == '-' &&
            all_hex(name.substr(prefix.size() + 1)))
            return true;
    constexpr std::string_view SCRATCH = platform::SANDBOX_SCRATCH_PREFIX;
    return name.size() == SCRATCH.size() + 6 && name.starts_with(SCRATCH) &&
           all_letters_or_digits(name.substr(SCRATCH.size()));
}

}  // namespace

HeldTempFile& HeldTempFile::operator=(HeldTempFile&& other) noexcept {
    if (this != &other) {
        // The file held until now goes first, or it would stay on disk with no owner. The
        // self-assignment test keeps this from deleting the very file being assigned.
        remove();
        path_ = std::exchange(other.path_, {});
        fd_ = std::move(other.fd_);
    }
    return *this;
}

Result<HeldTempFile> HeldTempFile::create(std::string_view tag, std::string_view failure_prefix) {
    HeldTempFile held;
    const auto path = QV_TRY(temp_path(tag, failure_prefix));
    held.fd_ = QV_TRY(with_retry("create", path, [&]() -> Result<platform::Fd> {
        // O_EXCL makes an existing file or link at this path an error, so the descriptor belongs
        // to a file made here.
        platform::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd.get() < 0) return fail(ArchiveError::last_os_error());
        return fd;
    }));
    // Path and record are set before the lock is taken: if locking fails, the early return
    // destroys `held`, which unlinks and forgets the file.
    held.path_ = path;
    record(path);
    QV_TRY(platform::hold_for_tidying(held.fd_));
    return held;
}

void HeldTempFile::remove() {
    // An empty path means nothing is held (default-made, moved from or already removed), so a
    // second call does nothing.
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
        const bool held = item.metadata.kind == platform::FileKind::File ? is_held_file_name(item.name)
                          : item.metadata.kind == platform::FileKind::Folder ? is_held_folder_name(item.name)
                                                                              : false;
        if (!held) continue;
        const FileTime written = item.metadata.mtime;
        // A time in the future counts as fresh. Division drops the fraction: 59.9 seconds gives 59
        // and is kept, 60 goes on to the lock test.
        if (now < written || (now - written) / TICKS_PER_SECOND < static_cast<FileTime>(HELD_TEMP_GRACE_SECS)) continue;
        platform::remove_unless_held(root / item.name);
    }
}

void purge_dead_held_temps() {
    if (auto root = platform::private_temp_root()) purge_dead_held_temps_at(*root, platform::filetime_now());
}

}  // namespace qv
