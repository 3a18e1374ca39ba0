// The small file operations the update helper is built from: removing a tree, the retried rename,
// copying a folder tree, starting a program on its own and the helper's log. Each operation that
// changes the disk passes the fault-injector seam first, so tests can fail or interrupt it there.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "app/update/update_dir.h"
#include "platform/process.h"

namespace qv::update {

// How long a failing rename (or link) is tried again, and how often.
struct RetryWindow {
    std::chrono::milliseconds window{30'000};
    std::chrono::milliseconds step{200};
};

// The seam: fails with the injected errno text when a test asks for it. `operation` names the step.
TextResult<void> fault_point(std::string_view operation, const std::filesystem::path& path);

// A folder that is not a link goes with its whole tree, anything else as a file; failures ignored.
void remove_path(const std::filesystem::path& path);

// rename(2) over an existing file, tried again every `step` until `window` has passed. Failure
// "无法移动 {from}：{error}".
TextResult<void> rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                                   RetryWindow retry = {});

// Copies one file to a new file at `to` (an existing one is replaced, a link there is never
// followed), synced, with `mode`. Failure: the system's error text.
TextResult<void> copy_file_synced(const std::filesystem::path& from, const std::filesystem::path& to, unsigned mode);

// Copies the files and folders below `source` into `target` (created as needed); links are
// skipped. Files that start like a program (ELF or "#!") get 0755, others 0644; no set-id bits.
// Failures "无法创建 {}：{}", "无法读取 {}：{}", "复制 {} 失败：{}"; the first one ends the copy.
TextResult<void> copy_dir_tree(const std::filesystem::path& source, const std::filesystem::path& target);

// Starts the program with no arguments in its own folder, detached. Failure "无法启动 quarvel：{}".
TextResult<platform::DetachedProcess> launch_program(const std::filesystem::path& executable);

// Appends "[{unix_millis}] {message}\n" to "apply.log" in `folder` (created when missing), with
// each control character of `message` written as an escape (\n, \r, \x1b...), so that one call
// is one line. Never fails towards the caller.
void append_apply_log(const std::filesystem::path& folder, std::string_view message);

}  // namespace qv::update
