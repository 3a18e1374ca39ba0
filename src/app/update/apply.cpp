/*
 * Takes a downloaded package as far as a running update helper. apply_update claims the updater,
 * checks the package's digest, unpacks it into a fresh stage folder and checks what came out. It
 * then tests that the program's folder can be written, copies the running executable into the
 * update folder and launches that copy with the paths it needs. Success is reported only after the
 * helper's ready marker has appeared; the steps before that leave the installed program and its
 * tools as they were.
 */
#include "app/update/apply.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "app/update/download.h"
#include "app/update/file_ops.h"
#include "app/update/helper.h"
#include "app/update/state.h"
#include "engine/archive/archive_ops.h"
#include "engine/archive/extract.h"
#include "engine/core/file_helpers.h"
#include "engine/core/work_files.h"
#include "base/utf8.h"
#include "platform/file.h"
#include "platform/process.h"

namespace qv::update {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view PROGRAM_NAME = "quarvel";

// A path whose metadata cannot be read counts as not being a file, so callers need no separate
// error case.
bool is_plain_file(const fs::path& path) {
    auto meta = platform::metadata(path, false);
    return meta && meta->kind == platform::FileKind::File;
}

// Compares hex digests without regard to ASCII case, so "AB12" matches "ab12". Different lengths
// never match.
bool digests_match(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Ignores ASCII case only, so "Quarvel" passes and "quarvel-2" fails on its length. PROGRAM_NAME
// must stay in lower case, since only the given name is folded.
bool is_program_name(std::string_view name) {
    if (name.size() != PROGRAM_NAME.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
        if (c != PROGRAM_NAME[i]) return false;
    }
    return true;
}

// Copies of the shared state, so later changes to it do not reach a running apply step. The claim
// travels with them and has to live as long as the package is in use.
struct ApplyInputs {
    UpdateManifest manifest;
    fs::path package;
    BusyClaim claim;
};

// Manifest and package in one lock section, and the updater busy until the apply step ends, so
// nothing rewrites the package between its verification and its unpacking.
TextResult<ApplyInputs> take_inputs() {
    std::lock_guard lock(updater_state_lock());
    UpdaterState& state = updater_state();
    if (state.busy) return std::unexpected(std::string(BUSY_TEXT));
    if (!state.manifest) return std::unexpected("请先检查更新");
    if (!state.package || !is_plain_file(*state.package)) return std::unexpected("更新包尚未下载完成");
    // Set under the same lock as the checks above, so of two simultaneous calls the second finds
    // the updater busy.
    state.busy = true;
    return ApplyInputs{*state.manifest, *state.package, BusyClaim::adopt()};
}

void forget_package(const fs::path& package) {
    ::unlink(package.c_str());
    // The state is cleared only if it still names this package; another path recorded in the
    // meantime is kept.
    std::lock_guard lock(updater_state_lock());
    if (updater_state().package == package) updater_state().package.reset();
}

// Leaves an empty stage folder, since files from an earlier attempt would otherwise mix with the
// new package.
TextResult<void> prepare_stage(const fs::path& stage) {
    std::error_code ec;
    if (platform::metadata(stage, false)) {
        platform::remove_tree_quietly(stage);
        // The removal reports no errors, so a second look decides whether it worked; what remains
        // is reported as "not empty".
        if (platform::metadata(stage, false))
            return std::unexpected(fmt::format("无法清理暂存目录：{}", io_error_text(ArchiveError::io(ENOTEMPTY))));
    }
    if (auto made = platform::create_folders(stage); !made)
        return std::unexpected(fmt::format("无法创建暂存目录：{}", io_error_text(made.error())));
    return {};
}

// The unpacked package's executable and tools, checked.
TextResult<fs::path> check_package_root(const fs::path& stage) {
    const fs::path root = QV_TRY(find_package_root(stage));
    auto meta = platform::metadata(root / PROGRAM_NAME, false);
    if (!meta) return std::unexpected(fmt::format("更新包内缺少 {}：{}", PROGRAM_NAME, io_error_text(meta.error())));
    // Both size limits are themselves allowed. The test catches a truncated or wrong file before
    // the helper is given it.
    if (meta->kind != platform::FileKind::File || meta->size < MIN_EXECUTABLE_BYTES || meta->size > MAX_EXECUTABLE_BYTES)
        return std::unexpected("更新包内的主程序大小异常");
    auto tools = platform::metadata(root / "tools", false);
    if (!tools || !tools->is_dir()) return std::unexpected("更新包缺少 tools 目录");
    return root;
}

// Polls until the marker appears, the helper ends or the deadline passes. After the helper's end
// the marker is looked for once more, because it may have been written between the first look and
// that end.
bool ready_marker_seen(const fs::path& marker, int helper, const ApplyEnv& env) {
    const auto deadline = Clock::now() + env.ready_wait;
    for (;;) {
        if (platform::metadata(marker, false)) return true;
        // A helper that gave up will never write it.
        if (platform::child_has_ended(helper)) return platform::metadata(marker, false).has_value();
        // Tested after the marker, so even a wait of zero looks once.
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(env.ready_step);
    }
}

}  // namespace

// Runs to its end or to an error: nothing sets the cancel flag, and progress goes to a sink. An
// error can leave a partly filled stage, which the next prepare_stage clears.
TextResult<void> unpack_update_package(const fs::path& package, const fs::path& stage) {
    CancelFlag never{false};
    auto archive = open_archive(package, std::nullopt, never);
    if (!archive) return std::unexpected(fmt::format("无法打开更新包：{}", archive.error().display()));
    ExtractOptions options;
    options.dest = stage;
    NullProgress progress;
    if (auto extracted = extract_all(*archive, stage, options, OverwritePolicy::Overwrite, progress, never); !extracted)
        return std::unexpected(fmt::format("解包更新失败：{}", extracted.error().display()));
    return {};
}

// Accepts the executable directly in the stage or inside its one top-level folder. Loose files
// beside that folder do not matter, but a second folder makes the choice ambiguous and fails.
TextResult<fs::path> find_package_root(const fs::path& stage) {
    if (is_plain_file(stage / PROGRAM_NAME)) return stage;
    std::vector<fs::path> folders;
    // A listing that fails leaves `folders` empty and ends in the same error as a missing
    // executable.
    if (auto entries = read_dir_retry(stage)) {
        for (const auto& entry : *entries)
            if (entry.metadata.kind == platform::FileKind::Folder) folders.push_back(stage / entry.name);
    }
    if (folders.size() == 1 && is_plain_file(folders[0] / PROGRAM_NAME)) return folders[0];
    return std::unexpected(fmt::format("更新包根目录缺少 {}", PROGRAM_NAME));
}

// Tries a real write instead of reading permission bits, which would not show a read-only mount or
// a full disk. Closing must succeed too, as some file systems report a failed write only then.
TextResult<void> check_dir_writable(const fs::path& executable) {
    if (!executable.has_parent_path()) return std::unexpected("无法定位程序目录");
    const fs::path folder = executable.parent_path();
    // A new file beside the program, never through a link someone left under the probe's name.
    bool written = false;
    if (auto probe = make_work_file_beside(executable, work::UPDATE_PROBE)) {
        if (auto file = probe->open())
            written = file->write_all(std::string_view("probe")).has_value() && file->close().has_value();
    }
    if (!written)
        return std::unexpected(fmt::format(
            "程序目录不可写（{}）。请把 Quarvel 放到可写目录，或手动下载新版覆盖", folder.string()));
    return {};
}

TextResult<HelperStarted> apply_update(const ApplyEnv& env) {
    // Held until the function returns, which keeps the updater busy through every step below.
    ApplyInputs inputs = QV_TRY(take_inputs());
    const UpdateManifest& manifest = inputs.manifest;
    const std::string digest = QV_TRY(sha256_file(inputs.package));
    if (!digests_match(digest, manifest.sha256)) {
        // Dropping the file and its record makes the next attempt ask for a download instead of
        // failing on the same bytes again.
        forget_package(inputs.package);
        return std::unexpected("更新包校验失败，已删除，请重新下载");
    }
    send_update_event("applying", manifest.version);

    const fs::path stage = version_dir(manifest.version) / "stage";
    QV_TRY(prepare_stage(stage));
    QV_TRY(unpack_update_package(inputs.package, stage));
    const fs::path root = QV_TRY(check_package_root(stage));

    if (env.executable.empty()) return std::unexpected("无法定位当前程序：" + io_error_text(ArchiveError::io(ENOENT)));
    std::string name = env.executable.filename().string();
    // A name that is not UTF-8 is emptied, which fails the next test and keeps invalid bytes out
    // of the message.
    if (!is_valid_utf8(name)) name.clear();
    if (!is_program_name(name))
        return std::unexpected(fmt::format("当前程序名为 {}，自动更新只支持 quarvel", name));
    QV_TRY(check_dir_writable(env.executable));

    const fs::path folder = QV_TRY(ensure_update_dir());
    // The helper runs from this copy, so the executable it replaces is not the one it is running
    // from. The "apply-" prefix lets purge_stale_update_files recognise old copies, and process id
    // and time keep the names of separate attempts apart.
    const fs::path helper_copy = folder / fmt::format("apply-{}-{}", ::getpid(), unix_millis());
    if (auto copied = copy_file_synced(env.executable, helper_copy, 0700); !copied)
        return std::unexpected(fmt::format("无法准备更新助手：{}", copied.error()));
    const auto own_pid = static_cast<std::uint32_t>(::getpid());
    // The marker's name depends on this process's id, which the system can reuse. One left by an
    // earlier process would pass for the new helper's, so it is removed before the launch.
    const fs::path marker = ready_marker_path(folder, own_pid);
    ::unlink(marker.c_str());

    // The source and tools paths lie inside the stage, so the stage has to stay in place after
    // this function returns.
    const std::vector<std::string> args = {
        "--apply-update",
        "--pid",         std::to_string(own_pid),
        "--target",      env.executable.string(),
        "--source",      (root / PROGRAM_NAME).string(),
        "--tools",       (root / "tools").string(),
        "--update-dir",  folder.string(),
        "--new-version", manifest.version,
    };
    auto helper = platform::launch_detached(helper_copy, args, {});
    if (!helper) return std::unexpected(fmt::format("无法启动更新助手：{}", io_error_text(helper.error())));
    if (!ready_marker_seen(marker, helper->pid, env)) {
        // The helper may be slow and not dead, so its group is killed before the caller is told
        // that nothing was changed.
        platform::kill_child_group(helper->pid);
        ::unlink(marker.c_str());
        return std::unexpected("更新助手未能启动，未做任何修改");
    }
    ::unlink(marker.c_str());
    send_update_event("restarting", manifest.version);
    return HelperStarted{helper->pid};
}

}  // namespace qv::update
