/*
 * Provides the disk and process steps of the update helper on top of plain system calls. Each step
 * that can report failure returns it as text, while remove_path and append_apply_log swallow
 * theirs. Before acting, the steps for removing, renaming, copying, making folders and launching
 * ask fault_point, whose result holds a value when the real operation may go ahead. copy_dir_tree
 * walks a folder recursively and hands each regular file to copy_file_synced.
 */
#include "app/update/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "engine/core/file_helpers.h"
#include "platform/file.h"
#include "platform/private_file.h"

namespace qv::update {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t COPY_BLOCK_BYTES = 1 << 16;

std::string last_error_text() { return io_error_text(ArchiveError::last_os_error()); }

// Whether the file starts like something the system runs: an ELF image or a script.
bool looks_executable(const fs::path& path) {
    std::array<char, 4> head{};
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t got = ::read(fd, head.data(), head.size());
    ::close(fd);
    // The literal is split because "E" is a hexadecimal digit and would otherwise be read as part
    // of the \x escape.
    if (got >= 4 && std::memcmp(head.data(), "\x7f" "ELF", 4) == 0) return true;
    return got >= 2 && head[0] == '#' && head[1] == '!';
}

}  // namespace

TextResult<void> fault_point(std::string_view operation, const fs::path& path) {
    // Code 0 means that no fault is injected; another value is treated as an errno and turned into
    // the same text a real failure would give.
    if (int code = platform::injected_fault(operation, path)) return std::unexpected(io_error_text(ArchiveError::io(code)));
    return {};
}

void remove_path(const fs::path& path) {
    if (!fault_point("remove", path)) return;
    platform::remove_tree_quietly(path);
}

TextResult<void> rename_with_retry(const fs::path& from, const fs::path& to, RetryWindow retry) {
    // The defaults give 1 + 30000 / 200 = 151 tries. A step of 0 means a single try and avoids the
    // division by zero.
    const long attempts = 1 + (retry.step.count() > 0 ? retry.window.count() / retry.step.count() : 0);
    std::string last_error;
    for (long attempt = 1;; ++attempt) {
        auto injected = fault_point("rename", from);
        // `injected` holds a value when there is no fault, and only then does the real rename run.
        // Its errno is read on the next line, before another call can change it.
        if (injected && ::rename(from.c_str(), to.c_str()) == 0) return {};
        last_error = injected ? last_error_text() : injected.error();
        if (attempt >= attempts) break;
        platform::sleep_for(retry.step);
    }
    return std::unexpected(fmt::format("无法移动 {}：{}", from.string(), last_error));
}

TextResult<void> copy_file_synced(const fs::path& from, const fs::path& to, unsigned mode) {
    QV_TRY(fault_point("copy", to));
    int in_fd = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in_fd < 0) return std::unexpected(last_error_text());
    platform::File in(in_fd);
    ::unlink(to.c_str());
    // The file stays private at 0600 while it is being filled; the requested mode is applied only
    // once the contents are complete.
    int out_fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out_fd < 0) return std::unexpected(last_error_text());
    platform::File out(out_fd);
    std::vector<std::uint8_t> block(COPY_BLOCK_BYTES);
    for (;;) {
        auto got = in.read(block);
        if (!got) return std::unexpected(io_error_text(got.error()));
        if (*got == 0) break;
        if (auto written = out.write_all(std::span<const std::uint8_t>(block.data(), *got)); !written)
            return std::unexpected(io_error_text(written.error()));
    }
    // The mode is set on the open file: the umask narrows nothing and no name is followed.
    if (::fchmod(out.fd(), mode) != 0) return std::unexpected(last_error_text());
    // Synced before success is reported, so a caller that goes on to replace other files can count
    // on these contents being on disk.
    if (auto synced = out.sync(); !synced) return std::unexpected(io_error_text(synced.error()));
    if (auto closed = out.close(); !closed) return std::unexpected(io_error_text(closed.error()));
    return {};
}

TextResult<void> copy_dir_tree(const fs::path& source, const fs::path& target) {
    if (auto made = fault_point("mkdir", target); !made)
        return std::unexpected(fmt::format("无法创建 {}：{}", target.string(), made.error()));
    if (auto made = platform::create_folders(target); !made)
        return std::unexpected(fmt::format("无法创建 {}：{}", target.string(), io_error_text(made.error())));
    ::chmod(target.c_str(), 0755);
    auto entries = read_dir_retry(source);
    if (!entries) return std::unexpected(fmt::format("无法读取 {}：{}", source.string(), io_error_text(entries.error())));
    for (const auto& entry : *entries) {
        const fs::path from = source / entry.name;
        const fs::path to = target / entry.name;
        switch (entry.metadata.kind) {
        case platform::FileKind::Folder:
            QV_TRY(copy_dir_tree(from, to));
            break;
        case platform::FileKind::File:
            // The mode follows from the first bytes of the file, not from the mode bits of the
            // source, so a program that arrives without its execute bit still gets one.
            if (auto copied = copy_file_synced(from, to, looks_executable(from) ? 0755 : 0644); !copied)
                return std::unexpected(fmt::format("复制 {} 失败：{}", from.string(), copied.error()));
            break;
        default:
            break;  // links and special files are never copied
        }
    }
    // Syncing a file does not make its name in the folder durable; that takes a sync of the folder
    // itself. This is best effort, and a failure here does not fail the copy.
    if (int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    return {};
}

TextResult<platform::DetachedProcess> launch_program(const fs::path& executable) {
    if (auto injected = fault_point("launch", executable); !injected)
        return std::unexpected(fmt::format("无法启动 quarvel：{}", injected.error()));
    auto started = platform::launch_detached(executable, {}, executable.parent_path());
    if (!started) return std::unexpected(fmt::format("无法启动 quarvel：{}", io_error_text(started.error())));
    return std::move(*started);
}

void append_apply_log(const fs::path& folder, std::string_view message) {
    // One entry, one line: control characters from the arguments are written as escapes.
    std::string line;
    for (const char c : message) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
        // control characters. As it is, UTF-8 text such as the Chinese error messages passes
        // unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\n') line += "\\n";
        else if (byte == '\r') line += "\\r";
        else if (byte < 0x20 || byte == 0x7f) line += fmt::format("\\x{:02x}", byte);
        else line += c;
    }
    (void)platform::create_folders(folder);
    auto log = platform::open_private_append(folder / "apply.log");
    if (!log) return;
    (void)log->write_all(fmt::format("[{}] {}\n", unix_millis(), line));
}

}  // namespace qv::update
