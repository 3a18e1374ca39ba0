/*
 * Desktop integration is installed and removed by shell scripts shipped near the program, and this
 * code finds and runs them. `run_shell_script` picks the script, hands it the program path and
 * version through the environment, and limits its run with a watchdog thread. Its result says
 * little about success, so `shell_package_installed` looks for the package folder instead.
 */
#include "app/bridge/shell_integration.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/file.h"
#include "platform/process.h"
#include "platform/user_folders.h"

namespace qv::bridge {

namespace fs = std::filesystem;

namespace {

constexpr auto SCRIPT_WAIT = std::chrono::seconds(30);

}  // namespace

fs::path shell_script_path(const fs::path& program, bool install) {
    const char* name = install ? "install.sh" : "uninstall.sh";
    // A program path without a folder leaves `folder` empty, so the candidates are then relative
    // to the working directory.
    const fs::path folder = program.has_parent_path() ? program.parent_path() : fs::path{};
    for (const fs::path& candidate : {folder / "scripts" / name, folder / name})
        if (platform::metadata(candidate, /*follow=*/true)) return candidate;
    return {};
}

bool run_shell_script(const fs::path& program, std::string_view version, bool install) {
    const fs::path script = shell_script_path(program, install);
    if (script.empty()) return false;
    const auto shell = platform::find_program("sh");
    if (!shell) return false;

    platform::ProcessSpec job;
    job.program = *shell;
    job.args = {script.string()};
    // Being set is enough: even an empty value of the variable adds the flag, and only when
    // installing.
    if (install && std::getenv("QUARVEL_DEV") != nullptr) job.args.push_back("--self-sign");
    job.env = {{"QUARVEL_PROGRAM", program.string()}, {"QUARVEL_VERSION", std::string(version)}};

    // A script that hangs is ended with its process group, so no child outlives the command.
    CancelFlag give_up{false};
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        // The predicate covers a script that ends before the wait begins: `done` is already true
        // and the wait returns at once, without the 30 seconds. Only a time-out with `done` still
        // false cancels the run.
        if (!finished.wait_for(lock, SCRIPT_WAIT, [&] { return done; })) give_up.store(true);
    });
    const auto result = platform::run_process(job, &give_up);
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    finished.notify_one();
    // The thread uses locals of this function by reference, and destroying it unjoined would end
    // the process.
    watchdog.join();
    // The script's own outcome is seen through the marker folder, not through its exit status.
    return result.has_value() || result.error().kind == ErrorKind::Cancelled;
}

bool shell_package_installed() {
    std::error_code ec;
    const fs::path packages = platform::user_data_home() / "quarvel" / "packages";
    // A missing folder sets `ec` at once and the loop never runs, giving false; an error while
    // stepping ends the search the same way.
    for (auto it = fs::directory_iterator(packages, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->path().filename().string().starts_with(SHELL_PACKAGE_PREFIX)) return true;
    return false;
}

}  // namespace qv::bridge
