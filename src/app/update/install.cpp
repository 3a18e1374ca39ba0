#include "app/update/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "base/utf8.h"
#include "platform/file.h"
#include "platform/file_lock.h"

namespace qv::update {

namespace fs = std::filesystem;

namespace {

bool present(const fs::path& path) { return platform::metadata(path, false).has_value(); }

void sync_folder(const fs::path& folder) {
    if (int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

bool holds_staged_tree(const fs::path& folder) { return present(folder / STAGED_MARK); }

TextResult<void> place_mark(const fs::path& folder) {
    const fs::path mark = folder / STAGED_MARK;
    if (auto marked = copy_file_synced("/dev/null", mark, 0644); !marked)
        return std::unexpected(fmt::format("复制 {} 失败：{}", mark.string(), marked.error()));
    sync_folder(folder);
    return {};
}

bool same_file(const fs::path& a, const fs::path& b) {
    auto first = platform::metadata(a, false);
    auto second = platform::metadata(b, false);
    return first && second && first->device == second->device && first->inode == second->inode;
}

// One rename, through the seam, with the folder synced so the new name survives a power cut.
bool rename_once(const fs::path& from, const fs::path& to) {
    if (!fault_point("rename", from)) return false;
    if (::rename(from.c_str(), to.c_str()) != 0) return false;
    sync_folder(to.parent_path());
    return true;
}

// Swaps two names in one step; where the file system cannot, the live name is freed first.
TextResult<void> exchange_or_rename(const fs::path& staged, const fs::path& live, const fs::path& displaced,
                                    RetryWindow retry) {
    QV_TRY(fault_point("exchange", live));
    auto swapped = platform::exchange_paths(staged, live);
    if (!swapped) {
        const int code = swapped.error().os_code;
        if (code != EINVAL && code != ENOSYS && code != ENOTSUP) return std::unexpected(io_error_text(swapped.error()));
        QV_TRY(rename_with_retry(live, displaced, retry));
        QV_TRY(rename_with_retry(staged, live, retry));
        sync_folder(live.parent_path());
        return {};
    }
    sync_folder(live.parent_path());
    return rename_with_retry(staged, displaced, retry);
}

// The record: a line "exe" or "tools" before that copy is made, and "exe DEVICE INODE" (or
// "tools ...") once it is; the last whole line of each copy holds. Only appended to.
constexpr std::string_view EXE_COPY = "exe";
constexpr std::string_view TOOLS_COPY = "tools";

struct RecordedCopy {
    bool named = false;
    std::optional<TreeId> id;  // none: the install was cut short before it knew the copy
};
struct RecordedCopies {
    RecordedCopy exe, tools;
};

TextResult<void> note_copy(const InstallPaths& paths, std::string_view copy, std::optional<TreeId> id) {
    const auto failed = [&](const ArchiveError& error) {
        return std::unexpected(fmt::format("无法写入 {}：{}", paths.record.string(), io_error_text(error)));
    };
    QV_TRY(fault_point("record", paths.record));
    const int fd = ::open(paths.record.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return failed(ArchiveError::last_os_error());
    platform::File file(fd);
    // Made 0600 whatever the umask; one that another user made is never written into.
    if (::fchmod(fd, 0600) != 0 || !platform::is_own_private_file(fd)) return failed(ArchiveError::io(EPERM));
    const std::string line = id ? fmt::format("{} {} {}\n", copy, id->device, id->inode) : fmt::format("{}\n", copy);
    if (auto written = file.write_all(line); !written) return failed(written.error());
    if (auto synced = file.sync(); !synced) return failed(synced.error());
    sync_folder(paths.record.parent_path());
    return {};
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// None when there is no record, or it is not the user's own with mode 0600.
std::optional<RecordedCopies> read_copies(const InstallPaths& paths) {
    const int fd = ::open(paths.record.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    platform::File file(fd);
    if (!platform::is_own_private_file(fd)) return std::nullopt;
    std::string text;
    std::uint8_t block[512];
    for (;;) {
        auto got = file.read(block);
        if (!got || *got == 0) break;
        text.append(reinterpret_cast<const char*>(block), *got);
    }
    RecordedCopies copies;
    // A line cut short by a kill is no line.
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string_view line = std::string_view(text).substr(at, end - at);
        const auto space = line.find(' ');
        const std::string_view copy = line.substr(0, space);
        RecordedCopy* slot = copy == EXE_COPY ? &copies.exe : copy == TOOLS_COPY ? &copies.tools : nullptr;
        if (!slot) continue;
        if (space == std::string_view::npos) {
            *slot = {.named = true, .id = std::nullopt};
            continue;
        }
        const std::string_view numbers = line.substr(space + 1);
        const auto second = numbers.find(' ');
        const auto device = parse_number(numbers.substr(0, second));
        const auto inode = second == std::string_view::npos ? std::nullopt : parse_number(numbers.substr(second + 1));
        if (device && inode) *slot = {.named = true, .id = TreeId{*device, *inode}};
    }
    return copies;
}

// Whether the copy at `path` is the one the record names.
bool is_recorded(const fs::path& path, const RecordedCopy& copy) {
    return copy.named && present(path) && (!copy.id || tree_id(path) == copy.id);
}

}  // namespace

InstallPaths install_paths(const fs::path& target) {
    const fs::path folder = target.parent_path();
    std::string name = target.filename().string();
    if (name.empty() || !is_valid_utf8(name)) name = "quarvel";
    return {target,
            folder / (name + ".bak"),
            folder / "tools",
            folder / "tools.bak",
            folder / ("." + name + ".new"),
            folder / ".tools.new",
            folder / ".quarvel-update.lock",
            folder / ".quarvel-update.record"};
}

std::optional<TreeId> tree_id(const fs::path& path) {
    auto meta = platform::metadata(path, false);
    if (!meta) return std::nullopt;
    return TreeId{meta->device, meta->inode};
}

Result<platform::Fd> hold_install_lock(const InstallPaths& paths, std::chrono::milliseconds wait,
                                       std::chrono::milliseconds step) {
    return platform::lock_file_exclusive_within(paths.lock, wait, step);
}

Result<platform::Fd> try_install_lock(const InstallPaths& paths) { return platform::try_lock_file_exclusive(paths.lock); }

void clear_leftovers(const InstallPaths& paths) {
    remove_path(paths.backup);
    remove_path(paths.tools_backup);
    remove_recorded_copies(paths);
}

void remove_recorded_copies(const InstallPaths& paths) {
    const auto copies = read_copies(paths);
    if (!copies) return;
    if (is_recorded(paths.staged_exe, copies->exe)) remove_path(paths.staged_exe);
    if (is_recorded(paths.staged_tools, copies->tools)) remove_path(paths.staged_tools);
    // The record goes once nothing it names is left, and with it what stands at those names now
    // is nobody's to remove.
    if (is_recorded(paths.staged_exe, copies->exe) || is_recorded(paths.staged_tools, copies->tools)) return;
    if (fault_point("remove", paths.record)) ::unlink(paths.record.c_str());
}

TextResult<void> backup_executable(const InstallPaths& paths, RetryWindow retry) {
    const long attempts = 1 + (retry.step.count() > 0 ? retry.window.count() / retry.step.count() : 0);
    std::string last_error;
    for (long attempt = 1;; ++attempt) {
        auto injected = fault_point("backup", paths.target);
        if (!injected) {
            last_error = injected.error();
        } else if (::link(paths.target.c_str(), paths.backup.c_str()) == 0) {
            sync_folder(paths.backup.parent_path());
            return {};
        } else if (errno == EPERM || errno == EXDEV || errno == EMLINK || errno == ENOTSUP) {
            // No hard links here: a complete copy under a passing name, then its rename.
            fs::path part = paths.backup;
            part += ".part";
            auto copied = copy_file_synced(paths.target, part, 0755);
            if (copied && rename_once(part, paths.backup)) return {};
            last_error = copied ? io_error_text(ArchiveError::last_os_error()) : copied.error();
            ::unlink(part.c_str());
        } else {
            last_error = io_error_text(ArchiveError::last_os_error());
        }
        if (attempt >= attempts) break;
        platform::sleep_for(retry.step);
    }
    return std::unexpected(fmt::format("无法移动 {}：{}", paths.target.string(), last_error));
}

TextResult<void> stage_new_files(const InstallPaths& paths, const fs::path& source, const fs::path& tools) {
    // What stands at a hidden name now is no copy of this install's: it is neither replaced nor
    // written into.
    for (const fs::path& copy : {paths.staged_exe, paths.staged_tools})
        if (present(copy)) return std::unexpected(fmt::format("无法创建 {}：{}", copy.string(), io_error_text(ArchiveError::io(EEXIST))));
    QV_TRY(note_copy(paths, EXE_COPY, std::nullopt));
    if (auto copied = copy_file_synced(source, paths.staged_exe, 0755); !copied)
        return std::unexpected(fmt::format("写入主程序失败：{}", copied.error()));
    QV_TRY(note_copy(paths, EXE_COPY, tree_id(paths.staged_exe)));
    QV_TRY(note_copy(paths, TOOLS_COPY, std::nullopt));
    QV_TRY(copy_dir_tree(tools, paths.staged_tools));
    QV_TRY(note_copy(paths, TOOLS_COPY, tree_id(paths.staged_tools)));
    // The mark goes in last: a tree holding it is complete.
    QV_TRY(place_mark(paths.staged_tools));
    sync_folder(paths.target.parent_path());
    return {};
}

TextResult<void> swap_tools(const InstallPaths& paths, RetryWindow retry) {
    if (!present(paths.tools)) {
        QV_TRY(rename_with_retry(paths.staged_tools, paths.tools, retry));
        sync_folder(paths.tools.parent_path());
        return {};
    }
    return exchange_or_rename(paths.staged_tools, paths.tools, paths.tools_backup, retry);
}

TextResult<void> put_new_executable(const InstallPaths& paths, RetryWindow retry) {
    QV_TRY(rename_with_retry(paths.staged_exe, paths.target, retry));
    sync_folder(paths.target.parent_path());
    remove_path(paths.tools / STAGED_MARK);
    // Both copies have taken their places: the record names nothing any more.
    remove_recorded_copies(paths);
    return {};
}

void rollback_update(const InstallPaths& paths, std::optional<TreeId> new_tools) {
    // Marked first, so that start-up, should this be cut short, knows the tools are the new ones;
    // only the very tree that was staged is, whatever stands there now.
    if (new_tools && tree_id(paths.tools) == new_tools && !holds_staged_tree(paths.tools)) (void)place_mark(paths.tools);
    // The executable: the backup over the target in one step, so a program always stands there.
    // A backup that is a link to the untouched target is just dropped.
    if (same_file(paths.backup, paths.target)) {
        if (fault_point("remove", paths.backup)) ::unlink(paths.backup.c_str());
    } else if (present(paths.backup)) {
        rename_once(paths.backup, paths.target);
    }

    // The tools: only a new tree (or none) is replaced by the backup.
    const bool tools_new = holds_staged_tree(paths.tools);
    if (tools_new && present(paths.staged_tools) && !present(paths.tools_backup))
        rename_once(paths.staged_tools, paths.tools_backup);
    if (tools_new || !present(paths.tools)) {
        if (present(paths.tools_backup)) {
            if (!present(paths.tools)) {
                rename_once(paths.tools_backup, paths.tools);
            } else if (fault_point("exchange", paths.tools) && platform::exchange_paths(paths.tools_backup, paths.tools)) {
                sync_folder(paths.tools.parent_path());
            } else {
                remove_path(paths.tools);
                rename_once(paths.tools_backup, paths.tools);
            }
        } else if (tools_new) {
            remove_path(paths.tools);  // there were no tools before
        }
    }
    if (holds_staged_tree(paths.tools_backup)) remove_path(paths.tools_backup);
    remove_recorded_copies(paths);
}

void settle_interrupted_replace(const fs::path& executable) {
    if (executable.empty() || !executable.has_parent_path()) return;
    const InstallPaths paths = install_paths(executable);
    if (holds_staged_tree(paths.tools)) {
        // The staged executable is consumed by its rename, and the backup only by a rollback.
        const bool executable_new = !present(paths.staged_exe) && present(paths.backup);
        if (!executable_new) {
            rollback_update(paths);
            return;
        }
        if (present(paths.staged_tools) && !present(paths.tools_backup)) rename_once(paths.staged_tools, paths.tools_backup);
        remove_path(paths.tools / STAGED_MARK);
    }
    if (holds_staged_tree(paths.tools_backup)) remove_path(paths.tools_backup);
    remove_recorded_copies(paths);
}

}  // namespace qv::update
