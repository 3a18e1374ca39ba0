#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv::platform {

namespace {

constexpr std::uint64_t TICKS_PER_SECOND = 10'000'000;

ArchiveError unexpected_eof() { return ArchiveError::io_text("failed to fill whole buffer"); }

Result<File> open_with(const std::filesystem::path& path, int flags, unsigned mode = 0644) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return fail(ArchiveError::last_os_error());
    return File(fd);
}

std::mutex seam_mutex;
FaultInjector fault_injector;
Sleeper sleeper;

}  // namespace

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0 && !borrowed_) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        borrowed_ = std::exchange(other.borrowed_, false);
    }
    return *this;
}

File::~File() {
    if (fd_ >= 0 && !borrowed_) ::close(fd_);
}

Result<File> File::open_read(const std::filesystem::path& path) { return open_with(path, O_RDONLY); }
Result<File> File::open_read_nonblocking(const std::filesystem::path& path) {
    return open_with(path, O_RDONLY | O_NONBLOCK);
}

Result<bool> File::is_regular() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(ArchiveError::last_os_error());
    return S_ISREG(st.st_mode);
}

Result<File> File::create(const std::filesystem::path& path) { return open_with(path, O_WRONLY | O_CREAT | O_TRUNC); }
Result<File> File::create_new(const std::filesystem::path& path, unsigned mode) {
    return open_with(path, O_RDWR | O_CREAT | O_EXCL, mode);
}
Result<File> File::open_read_write(const std::filesystem::path& path) { return open_with(path, O_RDWR); }

namespace {

// How this process names an unnamed file: unknown until the first time.
enum class Naming : int { Unknown, ByDescriptor, ThroughProc, Impossible };
std::atomic<Naming> unnamed_naming{Naming::Unknown};

}  // namespace

Result<File> File::create_unnamed(const std::filesystem::path& folder, unsigned mode) {
    if (unnamed_naming.load(std::memory_order_relaxed) == Naming::Impossible) return fail(ArchiveError::io(EOPNOTSUPP));
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd >= 0) return File(fd);
    // A kernel without O_TMPFILE takes it for a folder opened for writing (EISDIR).
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return fail(ArchiveError::io(EOPNOTSUPP));
    return fail(ArchiveError::last_os_error());
}

Result<std::size_t> File::read(std::span<std::uint8_t> out) {
    for (;;) {
        ssize_t n = ::read(fd_, out.data(), out.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(ArchiveError::last_os_error());
    }
}

Status File::read_exact(std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        std::size_t n = QV_TRY(read(out.subspan(got)));
        if (n == 0) return fail(unexpected_eof());
        got += n;
    }
    return {};
}

Result<std::size_t> File::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
    for (;;) {
        ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(ArchiveError::last_os_error());
    }
}

Status File::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
    std::size_t got = 0;
    while (got < out.size()) {
        std::size_t n = QV_TRY(read_at(offset + got, out.subspan(got)));
        if (n == 0) return fail(unexpected_eof());
        got += n;
    }
    return {};
}

Status File::write_all(std::span<const std::uint8_t> data) {
    std::size_t put = 0;
    while (put < data.size()) {
        ssize_t n = ::write(fd_, data.data() + put, data.size() - put);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(ArchiveError::last_os_error());
        }
        if (n == 0) return fail(ArchiveError::io_text("failed to write whole buffer"));
        put += static_cast<std::size_t>(n);
    }
    return {};
}

Status File::write_all(std::string_view data) {
    return write_all(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Result<std::uint64_t> File::seek(std::uint64_t offset) {
    off_t r = ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET);
    if (r < 0) return fail(ArchiveError::last_os_error());
    return static_cast<std::uint64_t>(r);
}

Result<std::uint64_t> File::position() {
    off_t r = ::lseek(fd_, 0, SEEK_CUR);
    if (r < 0) return fail(ArchiveError::last_os_error());
    return static_cast<std::uint64_t>(r);
}

Result<std::uint64_t> File::size() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(ArchiveError::last_os_error());
    return static_cast<std::uint64_t>(st.st_size);
}

Status File::truncate(std::uint64_t length) {
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return fail(ArchiveError::last_os_error());
    return {};
}

Status File::sync() {
    if (::fsync(fd_) != 0) return fail(ArchiveError::last_os_error());
    return {};
}

Status File::set_modified_time(FileTime mtime) {
    struct timespec times[2];
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = timespec_from_filetime(mtime);
    if (::futimens(fd_, times) != 0) return fail(ArchiveError::last_os_error());
    return {};
}

Status File::close() {
    if (fd_ < 0) return {};
    int fd = std::exchange(fd_, -1);
    if (std::exchange(borrowed_, false)) return {};
    if (::close(fd) != 0) return fail(ArchiveError::last_os_error());
    return {};
}

FileTime filetime_from_timespec(const struct timespec& ts) {
    return filetime_from_unix(ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec));
}

FileTime filetime_from_unix(std::int64_t seconds, std::uint32_t nanos) {
    const std::int64_t epoch_seconds = static_cast<std::int64_t>(UNIX_EPOCH_FILETIME / TICKS_PER_SECOND);
    if (seconds < -epoch_seconds) return 0;
    return static_cast<FileTime>(seconds + epoch_seconds) * TICKS_PER_SECOND + nanos / 100;
}

std::optional<std::int64_t> unix_from_filetime(FileTime t) {
    if (t < UNIX_EPOCH_FILETIME) return std::nullopt;
    return static_cast<std::int64_t>((t - UNIX_EPOCH_FILETIME) / TICKS_PER_SECOND);
}

struct timespec timespec_from_filetime(FileTime t) {
    if (t < UNIX_EPOCH_FILETIME) t = UNIX_EPOCH_FILETIME;
    const FileTime since = t - UNIX_EPOCH_FILETIME;
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(since / TICKS_PER_SECOND);
    ts.tv_nsec = static_cast<long>((since % TICKS_PER_SECOND) * 100);
    return ts;
}

FileTime filetime_now() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return filetime_from_timespec(ts);
}

namespace {

Metadata metadata_from_stat(const struct stat& st) {
    Metadata m;
    m.kind = S_ISREG(st.st_mode)   ? FileKind::File
             : S_ISDIR(st.st_mode) ? FileKind::Folder
             : S_ISLNK(st.st_mode) ? FileKind::Link
                                   : FileKind::Other;
    m.size = static_cast<std::uint64_t>(st.st_size);
    m.mode = st.st_mode & 07777;
    m.read_only = (st.st_mode & S_IWUSR) == 0;
    m.mtime = filetime_from_timespec(st.st_mtim);
    m.atime = filetime_from_timespec(st.st_atim);
    m.ctime = filetime_from_timespec(st.st_ctim);
    m.device = st.st_dev;
    m.inode = st.st_ino;
    m.link_count = st.st_nlink;
    m.group = st.st_gid;
    m.type_bits = st.st_mode & S_IFMT;
    return m;
}

}  // namespace

Result<std::uint64_t> file_system_id(const std::filesystem::path& path) {
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0) return fail(ArchiveError::last_os_error());
    const auto half = [&](int i) { return static_cast<std::uint64_t>(static_cast<std::uint32_t>(fs.f_fsid.__val[i])); };
    return half(0) | half(1) << 32;
}

Result<Metadata> metadata(const std::filesystem::path& path, bool follow) {
    struct stat st {};
    int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return fail(ArchiveError::last_os_error());
    return metadata_from_stat(st);
}

Result<Metadata> File::metadata() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(ArchiveError::last_os_error());
    return metadata_from_stat(st);
}

Status set_file_times(const std::filesystem::path& path, std::optional<FileTime> mtime,
                      std::optional<FileTime> atime) {
    struct timespec times[2];
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_nsec = UTIME_OMIT;
    if (atime) times[0] = timespec_from_filetime(*atime);
    if (mtime) times[1] = timespec_from_filetime(*mtime);
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(ArchiveError::last_os_error());
    return {};
}

Status set_read_only(const std::filesystem::path& path, bool read_only) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(ArchiveError::last_os_error());
    mode_t mode = st.st_mode & 07777;
    mode = read_only ? (mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
    if (::chmod(path.c_str(), mode) != 0) return fail(ArchiveError::last_os_error());
    return {};
}

bool is_read_only_to_us(const std::filesystem::path& path, const Metadata& meta) {
    if (meta.read_only) return true;
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) return false;
    return errno == EACCES || errno == EPERM || errno == EROFS;
}

Status sync_file(int fd, const std::filesystem::path& shown) {
    if (int injected = injected_fault("sync", shown)) return fail(ArchiveError::io(injected));
    if (::fsync(fd) != 0 && errno != EINVAL) return fail(ArchiveError::last_os_error());
    return {};
}

Status sync_path(const std::filesystem::path& path) {
    // Never through a link, and never waiting on a pipe that took the name.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    Status synced = sync_file(fd, path);
    ::close(fd);
    return synced;
}

bool is_own_private_file(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0600;
}

void sync_folder_of(const std::filesystem::path& item) {
    auto folder = item.parent_path();
    if (folder.empty()) folder = ".";
    if (int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

Result<bool> on_one_mount(const std::filesystem::path& item, const std::filesystem::path& folder) {
    struct statx seen[2] {};
    for (int k = 0; k < 2; ++k)
        if (::statx(AT_FDCWD, (k == 0 ? item : folder).c_str(), 0, STATX_MNT_ID, &seen[k]) != 0)
            return fail(ArchiveError::last_os_error());
    if (seen[0].stx_dev_major != seen[1].stx_dev_major || seen[0].stx_dev_minor != seen[1].stx_dev_minor)
        return false;
    // A kernel before Linux 5.8 tells no mount: the device then decides alone.
    const bool told = (seen[0].stx_mask & seen[1].stx_mask & STATX_MNT_ID) != 0;
    return !told || seen[0].stx_mnt_id == seen[1].stx_mnt_id;
}

Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(ArchiveError::last_os_error());
    return {};
}

Status rename_synced(const std::filesystem::path& from, const std::filesystem::path& to) {
    QV_TRY(rename_file(from, to));
    sync_folder_of(to);
    return {};
}

Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return fail(ArchiveError::last_os_error());
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return {};
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return fail(ArchiveError::last_os_error());
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return fail(ArchiveError::io(EEXIST));
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(ArchiveError::last_os_error());
    return {};
}

Status name_unnamed(const File& file, const std::filesystem::path& to) {
    // By the descriptor alone where this process may (with CAP_DAC_READ_SEARCH, or since Linux
    // 6.10 as the file's opener), else through its /proc link; ENOENT from the first says only
    // that it may not, and the second tells what is wrong with `to`.
    Naming naming = unnamed_naming.load(std::memory_order_relaxed);
    if (naming == Naming::Unknown || naming == Naming::ByDescriptor) {
        if (::linkat(file.fd(), "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) == 0) {
            unnamed_naming.store(Naming::ByDescriptor, std::memory_order_relaxed);
            return {};
        }
        if (errno != ENOENT || naming == Naming::ByDescriptor) return fail(ArchiveError::last_os_error());
    }
    if (naming != Naming::Impossible) {
        const std::string link = "/proc/self/fd/" + std::to_string(file.fd());
        if (::linkat(AT_FDCWD, link.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            unnamed_naming.store(Naming::ThroughProc, std::memory_order_relaxed);
            return {};
        }
        if (errno != ENOENT || ::access("/proc/self/fd", X_OK) == 0) return fail(ArchiveError::last_os_error());
    }
    unnamed_naming.store(Naming::Impossible, std::memory_order_relaxed);
    return fail(ArchiveError::io(EOPNOTSUPP));
}

Status exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
        return fail(ArchiveError::last_os_error());
    return {};
}

bool folder_is_empty(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    // One read of the listing: a folder with anything in it shows more than "." and "..".
    alignas(8) char listing[4096];
    const long got = ::syscall(SYS_getdents64, fd, listing, sizeof listing);
    ::close(fd);
    if (got <= 0) return false;
    for (long at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(listing + at);
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") return false;
        at += entry->d_reclen;
    }
    return true;
}

Status create_folders(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) {
        // The throwing is_directory would throw for a path over the system's length limit.
        std::error_code status_ec;
        if (std::filesystem::is_directory(path, status_ec)) return {};
        return fail(ArchiveError::io(ec.value()));
    }
    return {};
}

namespace {

// The first entry a removal had to leave, and why.
struct RemovalFailure {
    std::filesystem::path path;
    int error = 0;
    // Whether a failure with `why` is one to note: the first, and not for an entry gone meanwhile.
    bool wants(int why) const { return error == 0 && why != ENOENT; }
    void note(std::filesystem::path where, int why) {
        if (wants(why)) {
            path = std::move(where);
            error = why;
        }
    }
};

// The folder `name` in `folder`, never a link, opened for listing and open to its owner: a folder
// of ours without read or write access (an extracted read-only tree) still gives up its entries.
// `st` is what it is.
int open_folder_for_removal(int folder, const char* name, struct stat& st) {
    int fd = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) {
        // Opened by handle only, the folder's mode is changed through that handle, not the name.
        const int handle = ::openat(folder, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (handle < 0) return -1;
        const std::string by_handle = "/proc/self/fd/" + std::to_string(handle);
        if (::chmod(by_handle.c_str(), 0700) == 0) fd = ::open(by_handle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int error = errno;
        ::close(handle);
        errno = error;
    }
    if (fd < 0) return -1;
    // A mode changed for nothing is a write all the same.
    if (::fstat(fd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU) ::fchmod(fd, 0700);
    return fd;
}

// How many folders of a tree a removal holds open at once: one it has closed it opens again from
// the folder below when it gets back to it, and goes on listing it where it was, so that no depth
// runs out of descriptors and no folder is listed again from its start.
constexpr std::size_t OPEN_FOLDERS = 16;

// Removes a tree without recursion: a folder at a time, depth first, each step by descriptor
// relative to the folder it is in, so that a name swapped for a link meanwhile is removed as the
// link it is and never followed. What it keeps grows with the depth alone: each folder on the
// way down, its name, where its listing got to and, for the deepest OPEN_FOLDERS of them, a
// descriptor and a listing.
class TreeRemoval {
public:
    // `shown` is the item's path, for what a failure names.
    explicit TreeRemoval(const std::filesystem::path& shown) : shown_(shown) {}
    // Removes the item `name` of the open folder `parent`: a folder with everything in it, or a
    // file or link as itself.
    void remove(int parent, const char* name);
    const RemovalFailure& failure() const { return failure_; }

private:
    struct Level {
        std::string name;  // in the folder above
        dev_t device = 0;
        ino_t inode = 0;  // to know it again when it is opened from below
        int fd = -1;      // -1 while closed
        // Its listing while it is open: getdents64 entries, those from `at` on still to take.
        std::vector<char> listing;
        std::size_t at = 0, size = 0;
        // The listing's place after the last entry taken, where it goes on once opened again;
        // `resumed` while it goes on from there rather than from its start.
        std::uint64_t place = 0;
        bool resumed = false;
        // Entries that had to stay, passed over when it is listed again.
        std::vector<std::string> kept;
    };

    struct Entry {
        std::string name;
        bool maybe_folder;
    };
    std::optional<Entry> next_entry(Level& level);
    // Removes the entry of the deepest folder, or goes down into it.
    void take(const Entry& entry);
    // The deepest folder, now empty: closed and removed from the folder above.
    void finish_deepest();
    // The folder above the deepest one, opened again through the deepest when it was closed;
    // false when it is no longer the folder it was (the tree was moved meanwhile).
    bool reopen_above_deepest();
    // After a folder that went on from where its listing got to would not go: lists it again from
    // its start; false when it was listed from its start already.
    bool list_again_from_start(Level& level);
    bool descend(int parent, const std::string& name);
    void close_all();
    // The path of the folder at `depth`, and of `name` in it.
    std::filesystem::path path_of(std::size_t depth, const std::string& name = {}) const;
    void note(std::size_t depth, const std::string& name, int why) {
        if (failure_.wants(why)) failure_.note(path_of(depth, name), why);
    }

    // A listing's buffer for a folder that has none, from those closed folders gave back.
    std::vector<char> buffer();

    std::filesystem::path shown_;
    RemovalFailure failure_;
    std::vector<std::vector<char>> spare_buffers_;
    int top_parent_ = -1;
    std::vector<Level> levels_;
    std::size_t first_open_ = 0;  // levels_[i].fd >= 0 exactly for i >= first_open_
};

std::filesystem::path TreeRemoval::path_of(std::size_t depth, const std::string& name) const {
    std::filesystem::path path = shown_;
    for (std::size_t i = 1; i <= depth && i < levels_.size(); ++i) path /= levels_[i].name;
    if (!name.empty()) path /= name;
    return path;
}

void TreeRemoval::close_all() {
    for (std::size_t i = first_open_; i < levels_.size(); ++i) ::close(levels_[i].fd);
    levels_.clear();
    first_open_ = 0;
}

bool TreeRemoval::descend(int parent, const std::string& name) {
    struct stat st {};
    const int fd = open_folder_for_removal(parent, name.c_str(), st);
    if (fd < 0) return false;
    levels_.push_back(Level{.name = name, .device = st.st_dev, .inode = st.st_ino, .fd = fd});
    if (levels_.size() - first_open_ > OPEN_FOLDERS) {
        Level& shallowest = levels_[first_open_++];
        ::close(std::exchange(shallowest.fd, -1));
        if (!shallowest.listing.empty()) spare_buffers_.push_back(std::exchange(shallowest.listing, {}));
        shallowest.at = shallowest.size = 0;
    }
    return true;
}

std::vector<char> TreeRemoval::buffer() {
    constexpr std::size_t LISTING_BYTES = 8192;
    if (spare_buffers_.empty()) return std::vector<char>(LISTING_BYTES);
    std::vector<char> spare = std::move(spare_buffers_.back());
    spare_buffers_.pop_back();
    return spare;
}

std::optional<TreeRemoval::Entry> TreeRemoval::next_entry(Level& level) {
    for (;;) {
        if (level.at >= level.size) {
            if (level.listing.empty()) level.listing = buffer();
            const long n = ::syscall(SYS_getdents64, level.fd, level.listing.data(), level.listing.size());
            if (n <= 0) {
                if (n < 0) note(levels_.size() - 1, {}, errno);
                return std::nullopt;
            }
            level.at = 0;
            level.size = static_cast<std::size_t>(n);
        }
        const auto* item = reinterpret_cast<const dirent64*>(level.listing.data() + level.at);
        level.at += item->d_reclen;
        level.place = static_cast<std::uint64_t>(item->d_off);
        const std::string_view name = item->d_name;
        if (name == "." || name == ".." || std::ranges::find(level.kept, name) != level.kept.end()) continue;
        return Entry{std::string(name), item->d_type == DT_DIR || item->d_type == DT_UNKNOWN};
    }
}

void TreeRemoval::take(const Entry& entry) {
    const std::size_t depth = levels_.size() - 1;
    const int folder = levels_.back().fd;
    const char* name = entry.name.c_str();
    if (!entry.maybe_folder && ::unlinkat(folder, name, 0) == 0) return;
    if (descend(folder, entry.name)) return;
    // Not a folder (any more): a file or a link goes as itself.
    if ((errno == ENOTDIR || errno == ELOOP) && ::unlinkat(folder, name, 0) == 0) return;
    if (errno == ENOENT) return;
    note(depth, entry.name, errno);
    levels_.back().kept.push_back(entry.name);
}

bool TreeRemoval::reopen_above_deepest() {
    Level& above = levels_[levels_.size() - 2];
    if (above.fd >= 0) return true;
    const int fd = ::openat(levels_.back().fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_dev != above.device || st.st_ino != above.inode) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    // Its listing goes on after the last entry taken. Where the file system cannot go there, it
    // is listed from its start: what went is gone, and what had to stay is passed over.
    above.fd = fd;
    above.resumed = above.place != 0 && ::lseek(fd, static_cast<off_t>(above.place), SEEK_SET) >= 0;
    --first_open_;
    return true;
}

bool TreeRemoval::list_again_from_start(Level& level) {
    // A file system whose places count the entries before them (older tmpfs) passes over as many
    // entries as went before the place: the folder is listed once more, from its start.
    if (!level.resumed || ::lseek(level.fd, 0, SEEK_SET) != 0) return false;
    level.resumed = false;
    level.at = level.size = 0;
    return true;
}

void TreeRemoval::finish_deepest() {
    const std::size_t depth = levels_.size() - 1;
    if (depth > 0 && !reopen_above_deepest()) {
        // Moved away while it was being removed: what is left of it stays.
        note(depth - 1, {}, ESTALE);
        return close_all();
    }
    const int parent = depth > 0 ? levels_[depth - 1].fd : top_parent_;
    Level& deepest = levels_.back();
    if (::unlinkat(parent, deepest.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        if (errno == ENOTEMPTY && list_again_from_start(deepest)) return;
        note(depth, {}, errno);
        if (depth > 0) levels_[depth - 1].kept.push_back(deepest.name);
    }
    ::close(deepest.fd);
    if (!deepest.listing.empty()) spare_buffers_.push_back(std::move(deepest.listing));
    levels_.pop_back();
    first_open_ = std::min(first_open_, levels_.size());
}

void TreeRemoval::remove(int parent, const char* name) {
    top_parent_ = parent;
    if (!descend(parent, name)) {
        // Not a folder (any more): a file or a link goes as itself.
        if (errno != ENOTDIR && errno != ELOOP) return failure_.note(shown_, errno);
        if (::unlinkat(parent, name, 0) != 0) failure_.note(shown_, errno);
        return;
    }
    while (!levels_.empty()) {
        if (auto entry = next_entry(levels_.back())) take(*entry);
        else finish_deepest();
    }
}

}  // namespace

Status remove_tree(const std::filesystem::path& path) {
    const std::filesystem::path item = path.has_filename() ? path : path.parent_path();
    if (!item.has_filename()) return fail(ArchiveError::at_path(path, "无法删除: " + ArchiveError::io(EINVAL).display()));
    const std::filesystem::path parent = item.parent_path().empty() ? std::filesystem::path(".") : item.parent_path();
    TreeRemoval removal(item);
    const int folder = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        if (errno == ENOENT) return {};
        return fail(ArchiveError::at_path(item, "无法删除: " + ArchiveError::io(errno).display()));
    }
    removal.remove(folder, item.filename().c_str());
    ::close(folder);
    const RemovalFailure& failure = removal.failure();
    if (failure.error == 0) return {};
    return fail(ArchiveError::at_path(failure.path, "无法删除: " + ArchiveError::io(failure.error).display()));
}

void remove_tree_quietly(const std::filesystem::path& path) { (void)remove_tree(path); }

bool is_locked_file_error(int errno_code) { return errno_code == EBUSY || errno_code == ETXTBSY; }

void set_fault_injector(FaultInjector injector) {
    std::lock_guard lock(seam_mutex);
    fault_injector = std::move(injector);
}

void set_sleeper(Sleeper s) {
    std::lock_guard lock(seam_mutex);
    sleeper = std::move(s);
}

int injected_fault(std::string_view operation, const std::filesystem::path& path) {
    FaultInjector injector;
    {
        std::lock_guard lock(seam_mutex);
        injector = fault_injector;
    }
    return injector ? injector(operation, path) : 0;
}

void sleep_for(std::chrono::milliseconds delay) {
    Sleeper s;
    {
        std::lock_guard lock(seam_mutex);
        s = sleeper;
    }
    if (s) s(delay);
    else std::this_thread::sleep_for(delay);
}

}  // namespace qv::platform
