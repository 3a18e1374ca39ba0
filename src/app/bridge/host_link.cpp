#include "app/bridge/host_link.h"

#include <atomic>
#include <unistd.h>

#include "app/bridge/events.h"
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
    void end_process() override { ::_exit(0); }
};

std::atomic<HostLink*> installed{nullptr};

}  // namespace

std::string HostLink::event_log_text(const nlohmann::json& event) { return masked_event_script(event); }

void HostLink::panic(std::string_view) {}

std::filesystem::path HostLink::program_path() { return platform::executable_path().value_or(std::filesystem::path{}); }

void set_host_link(HostLink* link) { installed.store(link); }

HostLink& host_link() {
    static NoWindow fallback;
    HostLink* link = installed.load();
    return link ? *link : fallback;
}

}  // namespace qv::bridge
