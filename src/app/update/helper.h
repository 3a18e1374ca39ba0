// The update helper: a copy of the program in the update folder, started with "--apply-update" by
// the apply step. It waits for the old program to end, replaces the executable and its tools,
// starts the new version and keeps it only when that version reports its start; otherwise the old
// one is put back and started again. Every decision goes to "apply.log".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/update/file_ops.h"

namespace qv::update {

// Exit codes: installed; not installed (the old version restored and started); refused or given
// up before anything changed.
inline constexpr int HELPER_INSTALLED = 0;
inline constexpr int HELPER_ROLLED_BACK = 1;
inline constexpr int HELPER_REFUSED = 2;

struct ApplyArgs {
    std::uint32_t pid = 0;
    std::filesystem::path target;
    std::filesystem::path source;
    std::filesystem::path tools;
    std::filesystem::path update_folder;
    std::string new_version;
};

// The six options from the arguments after the program path; none when one is missing or unusable.
std::optional<ApplyArgs> parse_apply_args(const std::vector<std::string>& args);

struct HelperTimes {
    std::chrono::milliseconds old_program_wait{60'000};
    std::chrono::milliseconds old_program_step{500};
    std::chrono::milliseconds settle{300};
    // Another user's run may hold the install lock for good: the wait for it ends.
    std::chrono::milliseconds install_lock_wait{30'000};
    std::chrono::milliseconds install_lock_step{250};
    RetryWindow rename;
    std::chrono::milliseconds marker_wait{60'000};
    std::chrono::milliseconds marker_step{250};
};

struct HelperEnv {
    std::filesystem::path self;  // the helper's own executable (/proc/self/exe)
    HelperTimes times;
};

// The helper mode; `args` are the arguments after the program path. Answers the exit code.
int run_apply_helper(const std::vector<std::string>& args, const HelperEnv& env);

// "helper-{pid}.ready" and "ok-{version}.json" in the update folder.
std::filesystem::path ready_marker_path(const std::filesystem::path& update_folder, std::uint32_t pid);
std::filesystem::path started_marker_path(const std::filesystem::path& update_folder, std::string_view version);

// True once `marker` exists; false when the child `pid` ends first or `wait` passes.
bool wait_for_marker(const std::filesystem::path& marker, int pid, std::chrono::milliseconds wait,
                     std::chrono::milliseconds step);

// Every normal start, once the window and the web view exist: "ok-{CURRENT_VERSION}.json" with
// {"at","pid","version"}. Failures are ignored.
void write_started_marker();

}  // namespace qv::update
