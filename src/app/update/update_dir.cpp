/*
 * Names the update folder and its version folders, and reads and writes the small files kept
 * there. update_dir and version_dir only build paths; ensure_update_dir creates the folder and
 * narrows its mode, so it comes before a write. Archive errors are turned into text here, while a
 * failed read gives just nullopt.
 */
#include "app/update/update_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "engine/core/file_helpers.h"
#include "platform/file.h"
#include "platform/user_folders.h"

namespace qv::update {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_SMALL_FILE_BYTES = 1 << 20;

// Narrows the folder to 0700 when it is ours; a folder that is not a real folder is refused.
TextResult<void> close_to_others(const fs::path& folder) {
    struct stat st {};
    // lstat does not follow a link, so a link to a folder is seen as a link and refused with
    // ENOTDIR.
    if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(io_error_text(ArchiveError::last_os_error()));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(io_error_text(ArchiveError::io(ENOTDIR)));
    // The mask 077 picks the group and other bits: 0755 leaves 055 and is narrowed, 0700 leaves 0
    // and needs no chmod.
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return std::unexpected(io_error_text(ArchiveError::last_os_error()));
    return {};
}

}  // namespace

fs::path update_dir() { return platform::user_data_home() / "Quarvel" / "update"; }

TextResult<fs::path> ensure_update_dir() {
    fs::path folder = update_dir();
    auto fail_with = [](const std::string& text) {
        return std::unexpected(fmt::format("无法创建更新目录：{}", text));
    };
    if (folder.empty()) return fail_with(io_error_text(ArchiveError::io(ENOENT)));
    if (auto made = platform::create_folders(folder); !made) return fail_with(io_error_text(made.error()));
    if (auto closed = close_to_others(folder); !closed) return fail_with(closed.error());
    return folder;
}

std::uint64_t unix_millis() {
    using namespace std::chrono;
    auto since_epoch = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return since_epoch < 0 ? 0 : static_cast<std::uint64_t>(since_epoch);
}

// Maps a version to a single path component: a slash becomes "_", so "1.2/b+3" gives "1.2_b_3".
// Dots are kept, and the "v" that version_dir puts in front stops ".." from naming the parent
// folder.
std::string sanitize_version(std::string_view version) {
    std::string safe;
    for (std::size_t i = 0; i < version.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(version[i]);
        // The test against 0x80 keeps the result ASCII even where the locale counts higher bytes
        // as letters.
        if (std::isalnum(c) && c < 0x80) {
            safe += static_cast<char>(c);
        } else if (c == '-' || c == '.') {
            safe += static_cast<char>(c);
        } else {
            safe += '_';
            // A multi-byte character counts once: skip its continuation bytes.
            if (c >= 0xC0)
                while (i + 1 < version.size() && (static_cast<unsigned char>(version[i + 1]) & 0xC0) == 0x80) ++i;
        }
    }
    return safe;
}

fs::path version_dir(std::string_view version) {
    return update_dir() / ("v" + sanitize_version(version));
}

std::string io_error_text(const ArchiveError& error) {
    if (error.kind == ErrorKind::Io && error.os_code != 0)
        return fmt::format("{} (os error {})", std::strerror(error.os_code), error.os_code);
    if (error.kind == ErrorKind::Io) return error.text;
    return error.display();
}

std::optional<std::string> read_update_file(const fs::path& path) {
    // O_NOFOLLOW makes the open fail when the last component is a symbolic link, which the caller
    // sees as a missing file.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    platform::File file(fd);
    std::string text;
    char buffer[4096];
    for (;;) {
        auto got = file.read(std::span(reinterpret_cast<std::uint8_t*>(buffer), sizeof buffer));
        if (!got) return std::nullopt;
        if (*got == 0) break;
        text.append(buffer, *got);
        // Checked after each block, so an oversized file is given up at most 4096 bytes past the
        // limit; exactly 1 MiB is still accepted.
        if (text.size() > MAX_SMALL_FILE_BYTES) return std::nullopt;
    }
    return text;
}

TextResult<void> write_update_file(const fs::path& path, std::string_view text) {
    if (auto written = write_file_replacing(path, text, 0600); !written)
        return std::unexpected(io_error_text(written.error()));
    return {};
}

}  // namespace qv::update
