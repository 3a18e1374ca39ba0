#include "app/bridge/host_link.h"

#include <atomic>
#include <unistd.h>

#include <fmt/format.h>

#include "app/bridge/events.h"
#include "app/update/state.h"
#include "platform/process.h"
#include "platform/user_folders.h"

namespace qv::bridge {

namespace {

// Before the host installs itself there is no window: events are dropped, the log is silent.
class NoWindow final : public HostLink {
public:
    bool has_proxy() override { return false; }
    bool eval_script(std::string) override { return false; }
    bool show_window() override { return false; }
    bool window_command(WindowCode) override { return false; }
    void log(std::string_view) override {}
    SettingsFiles settings_files() override { return qv::settings_files(); }
    void end_process() override { platform::exit_now(0); }
};

// Not owned: the host must outlive its use here. Atomic because worker threads read it.
std::atomic<HostLink*> installed{nullptr};

}  // namespace

void HostLink::panic(std::string_view) {}

// Empty when the path cannot be found out; desktop_exec refuses an empty path.
std::filesystem::path HostLink::program_path() { return platform::executable_path().value_or(std::filesystem::path{}); }

Status HostLink::open_with_default(const std::string&) {
    return std::unexpected(ArchiveError::invalid_argument(std::string(SHELL_OPEN_FAILED)));
}

Status HostLink::reveal(const std::filesystem::path& path) {
    return std::unexpected(ArchiveError::io_text(fmt::format("无法显示 {}", path.string())));
}

std::vector<std::filesystem::path> HostLink::clipboard_files() { return {}; }

std::vector<std::filesystem::path> HostLink::pick(const FileDialogRequest&) { return {}; }

std::expected<bool, std::string> HostLink::drag_out(const std::vector<std::filesystem::path>&) { return false; }
void HostLink::apply_theme(std::string_view) {}

void set_host_link(HostLink* link) {
    // Null brings the windowless fallback back.
    installed.store(link);
    // The updater sits below the bridge: its events reach the page through the bridge's sender.
    update::set_update_event_sink(&send_json);
}

HostLink& host_link() {
    static NoWindow fallback;
    HostLink* link = installed.load();
    return link ? *link : fallback;
}

// Loads the settings at each call and keeps nothing here.
ExtractLimits user_limits() { return settings_limits(load_settings(host_link().settings_files())); }

}  // namespace qv::bridge
