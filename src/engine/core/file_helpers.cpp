#include "engine/core/file_helpers.h"

#include <dirent.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "base/paths.h"
#include "engine/core/work_files.h"
#include "platform/beneath.h"
#include "platform/random.h"
#include "platform/temp_root.h"

namespace qv {

std::chrono::milliseconds retry_delay(int attempt) {
    const int shift = std::clamp(attempt - 1, 0, 5);
    return std::chrono::milliseconds(std::min(10 << shift, 250));
}

Result<std::vector<std::uint8_t>> read_file_retry(const std::filesystem::path& path) {
    return with_retry("read", path, [&]() -> Result<std::vector<std::uint8_t>> {
        File file = QV_TRY(File::open_read(path));
        std::vector<std::uint8_t> bytes;
        std::array<std::uint8_t, 1 << 16> block;
        for (;;) {
            std::size_t n = QV_TRY(file.read(block));
            if (n == 0) break;
            bytes.insert(bytes.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
        }
        return bytes;
    });
}

Result<File> create_file_retry(const std::filesystem::path& path) {
    return with_retry("create", path, [&] { return File::create(path); });
}

Result<File> open_file_retry(const std::filesystem::path& path) {
    return with_retry("open", path, [&] { return File::open_read(path); });
}

Result<File> open_nonblocking_retry(const std::filesystem::path& path) {
    return with_retry("open", path, [&] { return File::open_read_nonblocking(path); });
}

Result<Metadata> metadata_retry(const std::filesystem::path& path) {
    return with_retry("metadata", path, [&] { return platform::metadata(path, true); });
}

namespace {

// The names of a folder's entries, without "." and "..", in the order the file system returns them.
Result<std::vector<std::string>> list_names(const std::filesystem::path& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return fail(ArchiveError::last_os_error());
    std::vector<std::string> names;
    // readdir reports its own failure only through errno, so errno is cleared before each call.
    int err = 0;
    for (;;) {
        errno = 0;
        const dirent* d = ::readdir(dir);
        if (!d) {
            err = errno;
            break;
        }
        std::string_view name = d->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    if (err != 0) return fail(ArchiveError::io(err));
    return names;
}

}  // namespace

Result<std::vector<std::string>> read_dir_names_retry(const std::filesystem::path& path) {
    return with_retry("read_dir", path, [&] { return list_names(path); });
}

Result<std::vector<DirEntry>> read_dir_retry(const std::filesystem::path& path) {
    return with_retry("read_dir", path, [&]() -> Result<std::vector<DirEntry>> {
        std::vector<DirEntry> entries;
        for (std::string& name : QV_TRY(list_names(path))) {
            auto meta = platform::metadata(path / name, false);
            if (!meta) continue;  // vanished between listing and looking
            entries.push_back({std::move(name), *meta});
        }
        return entries;
    });
}

Status ensure_parent_dir(const std::filesystem::path& path) {
    const auto parent = path.parent_path();
    if (parent.empty()) return {};
    if (platform::metadata(parent, true)) return {};
    return platform::create_folders(long_path(parent));
}

Status random_fill(std::span<std::uint8_t> out, std::string_view failure_prefix) {
    if (auto r = platform::random_bytes(out); !r)
        return fail(ArchiveError::corrupt(std::string(failure_prefix) + "OS Error: " + std::to_string(r.error().os_code)));
    return {};
}

Result<std::string> random_hex(std::size_t count, std::string_view failure_prefix) {
    std::vector<std::uint8_t> bytes(count);
    // Names only: drawn from the process's pool, without a system call each.
    if (auto r = platform::random_name_bytes(bytes); !r)
        return fail(ArchiveError::corrupt(std::string(failure_prefix) + "OS Error: " + std::to_string(r.error().os_code)));
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(count * 2);
    for (auto b : bytes) {
        hex.push_back(DIGITS[b >> 4]);
        hex.push_back(DIGITS[b & 15]);
    }
    return hex;
}

Result<std::filesystem::path> temp_path(std::string_view tag, std::string_view failure_prefix) {
    std::string hex = QV_TRY(random_hex(8, failure_prefix));
    auto root = QV_TRY(platform::private_temp_root());
    return root / ("quarvel-" + std::string(tag) + "-" + hex + ".tmp");
}

Status replace_file_with_retry(const std::filesystem::path& from, const std::filesystem::path& to, bool durable) {
    // rename(2) would put a file onto an empty folder's name; a folder is never replaced.
    if (auto target = platform::metadata(to, false); target && target->is_dir())
        return fail(ArchiveError::io(EISDIR));
    if (!durable) return with_retry("replace", to, [&] { return platform::rename_file(from, to); });
    // Synced once, before any attempt: the name never points at data not yet on disk.
    QV_TRY(platform::sync_path(from));
    return with_retry("replace", to, [&] { return platform::rename_synced(from, to); });
}

TempGuard& TempGuard::operator=(TempGuard&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

void TempGuard::remove() {
    if (!path_.empty()) platform::remove_tree_quietly(std::exchange(path_, {}));
}

Status write_file_replacing(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    QV_TRY(platform::create_folders(folder));
    WorkFile staged = QV_TRY(make_work_file_beside(path, work::STATE_WRITE));
    File file = QV_TRY(staged.open());
    QV_TRY(file.write_all(bytes));
    QV_TRY(file.close());
    QV_TRY(staged.set_mode(mode & ~platform::process_umask()));
    return staged.commit(path);
}

}  // namespace qv
