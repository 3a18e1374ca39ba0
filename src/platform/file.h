// Files on disk: an owning descriptor with Result-returning I/O, metadata, times and the
// replacing move. Every failing call hands its errno on as ArchiveError::Io.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/types.h"

namespace qv::platform {

struct Metadata;

class File {
public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), borrowed_(std::exchange(other.borrowed_, false)) {}
    // A descriptor its owner keeps: reads and writes go through it, closing only lets go of it.
    static File borrowed(int fd) {
        File file(fd);
        file.borrowed_ = true;
        return file;
    }
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    static Result<File> open_read(const std::filesystem::path& path);
    // Opening a named pipe or a device does not wait for the other side; reads may then fail with
    // EAGAIN. For looking at a file whose kind is not known yet.
    static Result<File> open_read_nonblocking(const std::filesystem::path& path);
    // Creates the file or truncates an existing one; mode 0644 before the umask.
    static Result<File> create(const std::filesystem::path& path);
    // Creates a new file and fails with EEXIST when the name is taken.
    static Result<File> create_new(const std::filesystem::path& path, unsigned mode = 0644);
    // Creates a file without a name in `folder` (O_TMPFILE), open for reading and writing; mode
    // `mode` before the umask. Nothing of it stays when it is closed, or its process ends, before
    // name_unnamed names it. EOPNOTSUPP where the file system cannot make one, or this process
    // cannot name one.
    static Result<File> create_unnamed(const std::filesystem::path& folder, unsigned mode = 0644);
    static Result<File> open_read_write(const std::filesystem::path& path);

    bool is_open() const { return fd_ >= 0; }
    // Whether the open file is a regular file (not a pipe, a device, a socket or a folder).
    Result<bool> is_regular() const;
    int fd() const { return fd_; }

    // Reads up to out.size() bytes; 0 at the end of the file.
    Result<std::size_t> read(std::span<std::uint8_t> out);
    // Reads exactly out.size() bytes or fails with an "unexpected end of file" I/O error.
    Status read_exact(std::span<std::uint8_t> out);
    // Positional reads leave the descriptor's position alone, so threads may share one.
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
    Status read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
    Status write_all(std::span<const std::uint8_t> data);
    Status write_all(std::string_view data);
    Result<std::uint64_t> seek(std::uint64_t offset);
    Result<std::uint64_t> position();
    Result<std::uint64_t> size();
    // The open file's own metadata (fstat), whatever its name names by now.
    Result<Metadata> metadata() const;
    Status truncate(std::uint64_t length);
    // The last-write time of the open file; set after the last write, which would move it again.
    Status set_modified_time(FileTime mtime);
    Status sync();
    Status close();

private:
    int fd_ = -1;
    bool borrowed_ = false;
};

enum class FileKind : std::uint8_t { File, Folder, Link, Other };

struct Metadata {
    FileKind kind = FileKind::Other;
    std::uint64_t size = 0;
    unsigned mode = 0;  // permission bits
    bool read_only = false;  // the owner write bit is clear
    FileTime mtime = 0;
    FileTime atime = 0;
    FileTime ctime = 0;  // status change: the closest Linux has to a creation time
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t link_count = 1;  // names of the file (hard links)
    std::uint32_t group = 0;       // the owning group's id
    unsigned type_bits = 0;  // the S_IFMT bits
    bool is_dir() const { return kind == FileKind::Folder; }
};

// follow = false looks at a link itself.
Result<Metadata> metadata(const std::filesystem::path& path, bool follow = true);
// Whether a rename can move `item` into `folder`: both lie on one mount (a bind mount of the same
// file system is another, and rename(2) refuses to cross it). Links are followed.
Result<bool> on_one_mount(const std::filesystem::path& item, const std::filesystem::path& folder);

FileTime filetime_from_timespec(const struct timespec& ts);
// Times before 1970 are clamped to the epoch; Linux file systems take them, but the engine never
// sets them.
struct timespec timespec_from_filetime(FileTime t);
FileTime filetime_from_unix(std::int64_t seconds, std::uint32_t nanos = 0);
std::optional<std::int64_t> unix_from_filetime(FileTime t);
FileTime filetime_now();

// Sets last-write (and, when given, last-access) times without following links.
Status set_file_times(const std::filesystem::path& path, std::optional<FileTime> mtime,
                      std::optional<FileTime> atime = std::nullopt);
// The read-only mark is the owner write bit.
Status set_read_only(const std::filesystem::path& path, bool read_only);
// Whether `path` (whose metadata is `meta`) is read-only to this process: its read-only mark,
// which binds root too, or no leave to write it (another user's file, a read-only mount, an
// immutable file). A question that fails otherwise (the file gone) says no.
bool is_read_only_to_us(const std::filesystem::path& path, const Metadata& meta);

// A file's place on disk: which file system, and which file in it.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The id of the file system `path` lies on (statfs's f_fsid): taken from the file system itself
// where it keeps one (ext4 and btrfs from their UUID, so it stays when the drive is mounted again
// from another device), from the device where it does not (vfat, exfat, XFS); 0 where the file
// system gives none.
Result<std::uint64_t> file_system_id(const std::filesystem::path& path);

// fsync of an open file (`shown` names it to the fault injector, as "sync"). A file system that
// cannot sync (EINVAL) is no error; any other failure is: the data may not be on disk.
Status sync_file(int fd, const std::filesystem::path& shown);
// The same for a file by name. A link is left as it is (its target is not this move's), and so
// is a file that cannot be opened for reading.
Status sync_path(const std::filesystem::path& path);
// fsync of `item`'s folder, so that a name made or changed there is on disk; errors ignored.
void sync_folder_of(const std::filesystem::path& item);

// Whether the open file is a regular file of this user's, mode 0600: a record or a note of the
// user's own runs, which another user cannot have made or changed.
bool is_own_private_file(int fd);
// Renames `from` over `to`, waiting for nothing: for work in the private temporary root.
Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
// The rename and the folder's sync, for a file the caller has synced.
Status rename_synced(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves `from` to the name `to` only while that name is free: EEXIST when anything has taken it,
// whatever it is. Where the file system cannot move that way, a hard link and the removal of the
// old name do the same; where it has no hard links either, the name is checked just before.
Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Gives `file`, made by File::create_unnamed, the name `to` while that name is free: EEXIST when
// anything has taken it. EOPNOTSUPP when this process cannot name such a file (no /proc, and no
// right to name it by its descriptor alone); later create_unnamed calls then fail the same way.
Status name_unnamed(const File& file, const std::filesystem::path& to);

// Swaps two existing names in one step (renameat2 RENAME_EXCHANGE). Fails with EINVAL or
// ENOSYS where the file system cannot, so callers can fall back to two renames.
Status exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether `folder` holds nothing at all (hidden items count), read in one step; false when it
// cannot be read.
bool folder_is_empty(const std::filesystem::path& folder);

// Makes a folder (and missing ancestors); an existing folder is no error.
Status create_folders(const std::filesystem::path& path);
// Removes a file, a link or a whole tree, as much of it as it can. It never follows a link, also
// not one put in place of a folder midway: each step goes by descriptor, relative to the folder
// it is in. Any depth goes with a few descriptors and memory that grows with the depth alone.
// Fails naming the first entry that stays, and why; a path that is not there is no error.
Status remove_tree(const std::filesystem::path& path);
// The same, errors ignored.
void remove_tree_quietly(const std::filesystem::path& path);

// Error codes that mean "held by someone else for a moment" on this system.
bool is_locked_file_error(int errno_code);

// Seams for tests. An injector sees each attempt of a retried file operation (its name and path)
// and may return an errno value to fail it with; the sleeper replaces the retry sleep.
using FaultInjector = std::function<int(std::string_view operation, const std::filesystem::path& path)>;
using Sleeper = std::function<void(std::chrono::milliseconds)>;
void set_fault_injector(FaultInjector injector);
void set_sleeper(Sleeper sleeper);
// 0 when no fault is injected for this attempt.
int injected_fault(std::string_view operation, const std::filesystem::path& path);
void sleep_for(std::chrono::milliseconds delay);

}  // namespace qv::platform
