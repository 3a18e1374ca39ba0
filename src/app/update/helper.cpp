/*
 * Runs as the helper process that replaces the installed program after the old one has ended.
 * run_apply_helper checks its arguments, writes a ready marker, waits for the old process, takes
 * the install lock, then backs up, stages and swaps the files and launches the new version.
 * Success is judged by a marker file that the new version writes through write_started_marker, so
 * both sides must arrive at the same file name. If a step after the backup fails or the marker
 * does not appear, the files are rolled back and the old program is started again.
 */
#include "app/update/helper.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/version.h"
#include "app/update/install.h"
#include "base/utf8.h"
#include "platform/file.h"

namespace qv::update {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// "+42" gives 42. "-1", " 42" and an empty text are refused, as is 4294967296, which does not fit
// 32 bits. "0" passes here and is refused by check_arguments.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The path with links and dots resolved, or as written when it cannot be resolved.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    return ec ? path.lexically_normal() : real;
}

bool same_folder(const fs::path& a, const fs::path& b) {
    // A path written as "/a/b/" has an empty last component, which would make it differ from
    // "/a/b"; taking the parent drops it.
    auto trimmed = [](fs::path p) { return p.has_filename() ? p : p.parent_path(); };
    return trimmed(resolved(a)) == trimmed(resolved(b));
}

bool is_inside(const fs::path& path, const fs::path& folder) {
    const fs::path inner = resolved(path);
    const fs::path outer = resolved(folder);
    // Compared by component, not by character: "/u/x" is inside "/u", while "/ux" is not, and
    // neither is "/u" itself, since something must remain after the folder's part.
    auto [outer_end, inner_end] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return outer_end == outer.end() && inner_end != inner.end();
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

bool is_kind(const fs::path& path, platform::FileKind kind) {
    auto meta = platform::metadata(path, false);
    return meta && meta->kind == kind;
}

// The first failed check's reason, or none when the helper may go on.
std::optional<std::string_view> check_arguments(const ApplyArgs& args, const fs::path& self) {
    if (self.empty()) return "无法获取助手自身路径";
    if (!self.filename().string().starts_with("apply-")) return "助手不是由主程序按约定命名启动的";
    if (!self.has_parent_path()) return "助手路径异常";
    // The helper's own folder, the folder argument and update_dir() must all be the same, so the
    // arguments cannot point the helper at another folder.
    if (!same_folder(self.parent_path(), args.update_folder) || !same_folder(args.update_folder, update_dir()))
        return "助手不在约定的更新目录中";
    if (!ascii_iequals(args.target.filename().string(), "quarvel")) return "更新目标不是 quarvel";
    if (!is_kind(args.source, platform::FileKind::File) || !is_kind(args.tools, platform::FileKind::Folder) ||
        !is_inside(args.source, args.update_folder) || !is_inside(args.tools, args.update_folder))
        return "更新包暂存内容不完整";
    if (args.pid == 0) return "pid 无效";
    return std::nullopt;
}

// Waits for the old program through its pidfd; true once it has ended (or was never there).
bool old_program_ended(const std::optional<platform::Fd>& pidfd, const HelperTimes& times) {
    if (!pidfd) return true;
    const auto deadline = Clock::now() + times.old_program_wait;
    for (;;) {
        if (platform::wait_pidfd(*pidfd, times.old_program_step)) return true;
        // Tested after the wait, so the process is looked at at least once even when the allowed
        // time is zero.
        if (Clock::now() >= deadline) return false;
    }
}

std::string tools_state_line(const InstallPaths& paths) {
    auto meta = platform::metadata(paths.tools, false);
    std::string is_dir;
    if (meta) is_dir = meta->is_dir() ? "Ok(true)" : "Ok(false)";
    else is_dir = fmt::format("Err({})", io_error_text(meta.error()));
    return fmt::format("before replace: tools_exists={} tools_is_dir={} backup_exists={}", meta.has_value(), is_dir,
                       platform::metadata(paths.tools_backup, false).has_value());
}

void restart_old(const fs::path& target) { (void)launch_program(target); }

// The marker name the new version will write: surrounding blanks and leading "v"s dropped.
std::string awaited_version(std::string_view version) {
    // Blanks go first because a leading one would hide the "v": " v1.4.0\n" becomes "v1.4.0" and
    // then "1.4.0".
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!version.empty() && blank(version.front())) version.remove_prefix(1);
    while (!version.empty() && blank(version.back())) version.remove_suffix(1);
    while (!version.empty() && (version.front() == 'v' || version.front() == 'V')) version.remove_prefix(1);
    return std::string(version);
}

}  // namespace

std::optional<ApplyArgs> parse_apply_args(const std::vector<std::string>& args) {
    std::optional<std::string> pid, target, source, tools, folder, version;
    const std::pair<std::string_view, std::optional<std::string>*> options[] = {
        {"--pid", &pid},     {"--target", &target},         {"--source", &source},
        {"--tools", &tools}, {"--update-dir", &folder}, {"--new-version", &version},
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        for (const auto& [name, slot] : options) {
            // The next argument is taken as the value whatever it looks like, and a repeated
            // option overwrites the earlier one. Unknown arguments are skipped, and so is an
            // option at the very end with no value, which then counts as missing.
            if (args[i] == name && i + 1 < args.size()) {
                *slot = args[++i];
                break;
            }
        }
    }
    if (!pid) return std::nullopt;
    auto pid_value = parse_pid(*pid);
    // The paths must not be empty, but an empty version is accepted as long as the option was
    // given.
    if (!pid_value || !target || target->empty() || !source || source->empty() || !tools || tools->empty() ||
        !folder || folder->empty() || !version || !is_valid_utf8(*version))
        return std::nullopt;
    return ApplyArgs{*pid_value, *target, *source, *tools, *folder, *version};
}

fs::path ready_marker_path(const fs::path& update_folder, std::uint32_t pid) {
    return update_folder / fmt::format("helper-{}.ready", pid);
}

fs::path started_marker_path(const fs::path& update_folder, std::string_view version) {
    return update_folder / fmt::format("ok-{}.json", sanitize_version(version));
}

// Ends early both ways: true once the marker exists, false once the child has ended without one,
// so a crash at start is not waited out. With a wait of zero the marker is still looked for once.
bool wait_for_marker(const fs::path& marker, int pid, std::chrono::milliseconds wait, std::chrono::milliseconds step) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
        if (platform::metadata(marker, false)) return true;
        // A version that wrote its marker and ended at once still counts.
        if (platform::child_has_ended(pid)) return platform::metadata(marker, false).has_value();
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
}

// HELPER_REFUSED is returned only before the backup step, HELPER_ROLLED_BACK from the backup on,
// and HELPER_INSTALLED only after the marker was seen.
int run_apply_helper(const std::vector<std::string>& arguments, const HelperEnv& env) {
    const auto parsed = parse_apply_args(arguments);
    if (!parsed) return HELPER_REFUSED;
    const ApplyArgs& args = *parsed;
    // The log goes to the update folder only, whatever folder the arguments name.
    const fs::path log = same_folder(args.update_folder, update_dir()) ? args.update_folder : update_dir();
    append_apply_log(log, fmt::format("start pid={} target={} source={} new={}", args.pid, args.target.string(),
                                      args.source.string(), args.new_version));
    // No restart is needed on this path: the ready marker has not been written yet, so the old
    // program has had no signal to end.
    if (auto reason = check_arguments(args, env.self)) {
        append_apply_log(log, fmt::format("参数校验失败：{}", *reason));
        return HELPER_REFUSED;
    }

    // The pidfd is taken before the old program can see the ready marker and end, so a reused pid
    // is never awaited by mistake.
    std::optional<platform::Fd> old_program;
    // When no pidfd can be opened the optional stays empty, and old_program_ended takes that as a
    // process already gone.
    if (auto fd = platform::open_pidfd(static_cast<int>(args.pid))) old_program = std::move(*fd);
    (void)write_update_file(ready_marker_path(args.update_folder, args.pid), "ready");
    if (!old_program_ended(old_program, env.times)) {
        append_apply_log(log, "等待旧进程退出超时，放弃本次更新");
        restart_old(args.target);
        return HELPER_REFUSED;
    }
    std::this_thread::sleep_for(env.times.settle);

    if (!args.target.has_parent_path()) return HELPER_REFUSED;
    const InstallPaths paths = install_paths(args.target);
    // Held to the end: a start of the program meanwhile leaves the install to this helper.
    auto install_lock = hold_install_lock(paths, env.times.install_lock_wait, env.times.install_lock_step);
    if (!install_lock) {
        // The lock file is named: one this user cannot open (left 0600 by another user's run) is
        // not ours to change, so whoever may must.
        append_apply_log(log, install_lock.error().os_code == EWOULDBLOCK
                                  ? std::string("等待程序目录锁超时，放弃本次更新")
                                  : fmt::format("无法锁定程序目录：{}：{}", paths.lock.string(),
                                                io_error_text(install_lock.error())));
        restart_old(args.target);
        return HELPER_REFUSED;
    }
    clear_leftovers(paths);
    append_apply_log(log, tools_state_line(paths));

    if (auto backed_up = backup_executable(paths, env.times.rename); !backed_up) {
        append_apply_log(log, fmt::format("备份主程序失败：{}", backed_up.error()));
        restart_old(args.target);
        return HELPER_ROLLED_BACK;
    }
    // The lambda captures this by reference: a rollback after failed staging passes no id, a later
    // one passes the id of the staged tree.
    std::optional<TreeId> new_tools;
    auto roll_back = [&](std::string_view line) {
        append_apply_log(log, line);
        rollback_update(paths, new_tools);
        restart_old(args.target);
        return HELPER_ROLLED_BACK;
    };
    if (auto staged = stage_new_files(paths, args.source, args.tools); !staged)
        return roll_back(fmt::format("替换失败：{}，回滚", staged.error()));
    // Taken while the new tree still lies at its staged path, before swap_tools puts it in place.
    new_tools = tree_id(paths.staged_tools);
    // Read before the swap changes the folder; it only selects the wording of the log line.
    const bool had_tools = platform::metadata(paths.tools, false).has_value();
    if (auto swapped = swap_tools(paths, env.times.rename); !swapped)
        return roll_back(had_tools ? fmt::format("备份 tools 失败：{}", swapped.error())
                                   : fmt::format("替换失败：{}，回滚", swapped.error()));
    // The executable is replaced last, when the tools swap has already succeeded.
    if (auto replaced = put_new_executable(paths, env.times.rename); !replaced)
        return roll_back(fmt::format("替换失败：{}，回滚", replaced.error()));

    // A marker left by an earlier run would make the wait below succeed at once, so it is removed
    // before the launch, not after it.
    const fs::path marker = started_marker_path(args.update_folder, awaited_version(args.new_version));
    ::unlink(marker.c_str());
    auto started = launch_program(args.target);
    if (!started) return roll_back(fmt::format("启动新版失败：{}，回滚", started.error()));
    if (wait_for_marker(marker, started->pid, env.times.marker_wait, env.times.marker_step)) {
        ::unlink(marker.c_str());
        // The backups are what a rollback restores from, so they go only once the new version has
        // reported in.
        remove_path(paths.backup);
        remove_path(paths.tools_backup);
        append_apply_log(log, "更新成功");
        return HELPER_INSTALLED;
    }
    append_apply_log(log, "新版未在超时内上报启动标记，回滚");
    // The new version is killed before its files are taken away, and the marker is removed
    // afterwards in case it was written just after the timeout. The roll_back lambda does not fit
    // here because it has no place for the kill.
    platform::kill_child_group(started->pid);
    rollback_update(paths, new_tools);
    ::unlink(marker.c_str());
    restart_old(args.target);
    return HELPER_ROLLED_BACK;
}

// Runs in the newly started version. The helper tests only that the file exists, so the name
// matters and the JSON contents do not affect the outcome. Failures are ignored here, and a helper
// still waiting would then roll back.
void write_started_marker() {
    auto folder = ensure_update_dir();
    if (!folder) return;
    nlohmann::json marker = {
        {"at", unix_millis()},
        {"pid", static_cast<std::uint64_t>(::getpid())},
        {"version", CURRENT_VERSION},
    };
    (void)write_update_file(started_marker_path(*folder, CURRENT_VERSION), marker.dump());
}

}  // namespace qv::update
