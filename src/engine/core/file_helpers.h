// File helpers shared by every part of the engine: the locked-file retry, temporary names under
// the private temporary root, guards that remove temporary files, and the replacing move.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/file.h"

namespace qv {

using platform::File;
using platform::Metadata;

inline constexpr int RETRY_ATTEMPTS = 12;

// Delay after failed attempt `attempt` (1-based): 10, 20, 40, 80, 160, then 250 ms.
std::chrono::milliseconds retry_delay(int attempt);

// Runs `operation` (which returns a Result) up to 12 times while it fails with a locked-file
// error, sleeping the schedule in between. `name` and `path` identify the attempt to the test seam.
template <class Op>
auto with_retry(std::string_view name, const std::filesystem::path& path, Op&& operation)
    -> decltype(operation()) {
    for (int attempt = 1;; ++attempt) {
        decltype(operation()) result = [&]() -> decltype(operation()) {
            if (int injected = platform::injected_fault(name, path)) return fail(ArchiveError::io(injected));
            return operation();
        }();
        if (result || !result.error().is_locked() || attempt == RETRY_ATTEMPTS) return result;
        platform::sleep_for(retry_delay(attempt));
    }
}

Result<std::vector<std::uint8_t>> read_file_retry(const std::filesystem::path& path);
Result<File> create_file_retry(const std::filesystem::path& path);
Result<File> open_file_retry(const std::filesystem::path& path);
// The same without waiting on a named pipe or a device (File::open_read_nonblocking).
Result<File> open_nonblocking_retry(const std::filesystem::path& path);
Result<Metadata> metadata_retry(const std::filesystem::path& path);

struct DirEntry {
    std::string name;
    Metadata metadata;  // of the entry itself, not following a link
};
// The folder's entries in the order the file system returns them, without "." and "..". An entry
// whose metadata cannot be read is left out.
Result<std::vector<DirEntry>> read_dir_retry(const std::filesystem::path& path);
// Only the names, every one of them: for a caller that looks at each entry itself and must hear
// of one it cannot look at.
Result<std::vector<std::string>> read_dir_names_retry(const std::filesystem::path& path);

// Creates the missing parent folders of a file or folder about to be written.
Status ensure_parent_dir(const std::filesystem::path& path);

// The words before the random source's own failure text ("OS Error: {code}") where the bytes name
// a temporary file or make a 7z IV; the ZIP writer's draws fail with the source's text alone.
inline constexpr std::string_view RANDOM_UNAVAILABLE = "随机源不可用: ";
// Fills `out` from the system random source; failing: Corrupt "{prefix}OS Error: {code}".
Status random_fill(std::span<std::uint8_t> out, std::string_view failure_prefix = {});
// Upper-case hexadecimal digits of `count` random bytes, first byte first. For names only: the
// bytes come from the process's pool of the system random source (platform::random_name_bytes).
Result<std::string> random_hex(std::size_t count, std::string_view failure_prefix = RANDOM_UNAVAILABLE);

// "quarvel-TAG-XXXXXXXXXXXXXXXX.tmp" in the private temporary root; nothing is created (the
// program's own work files and folders are made by engine/core/work_files.h).
Result<std::filesystem::path> temp_path(std::string_view tag, std::string_view failure_prefix = RANDOM_UNAVAILABLE);

// Moves `from` onto `to`, replacing a file there, durably (`from` synced, renamed, the folder
// synced) unless `durable` is false (work in the private temporary root); the rename is retried
// while the target is locked.
Status replace_file_with_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                               bool durable = true);

// Writes a small file of state in one step: the bytes go to a temporary file in the same folder
// (created if missing), which then replaces `path`, so a crash leaves the old or the new content,
// never a truncated file. `mode` applies to a newly made file (before the umask).
Status write_file_replacing(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

// Removes a temporary file or folder (recursively) when it goes out of scope, unless released.
class TempGuard {
public:
    TempGuard() = default;
    explicit TempGuard(std::filesystem::path path) : path_(std::move(path)) {}
    TempGuard(TempGuard&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    TempGuard& operator=(TempGuard&& other) noexcept;
    TempGuard(const TempGuard&) = delete;
    TempGuard& operator=(const TempGuard&) = delete;
    ~TempGuard() { remove(); }

    const std::filesystem::path& path() const { return path_; }
    // Keeps the file: the guard no longer removes it.
    std::filesystem::path release() { return std::exchange(path_, {}); }
    void remove();

private:
    std::filesystem::path path_;
};

}  // namespace qv
