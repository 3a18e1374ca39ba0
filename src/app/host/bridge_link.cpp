/*
 * Carries the bridge's requests to the host: window requests become user events, while log,
 * settings and theme requests call the host directly. Requests that need the toolkit go through a
 * shared atomic pointer to the desktop services and get the base class's answer while it is null.
 * The pointer is read afresh on each such call, so it may be set before or after the link is
 * installed.
 */
#include "app/host/bridge_link.h"

#include <atomic>
#include <string>
#include <unistd.h>

#include "app/bridge/host_link.h"
#include "app/host/logs.h"
#include "app/host/user_event.h"
#include "app/host/window_theme.h"
#include "platform/process.h"

namespace qv::host {

namespace {

// Not owned: the object must outlive every call that may have loaded the pointer.
std::atomic<DesktopServices*> desktop{nullptr};

class HostBridgeLink final : public bridge::HostLink {
public:
    bool has_proxy() override { return has_event_proxy(); }
    bool eval_script(std::string script) override { return send_user_event(EvalScript{std::move(script)}); }
    bool show_window() override { return send_user_event(ShowWindow{}); }
    bool window_command(bridge::WindowCode code) override {
        // The cast carries the number over unchanged, so both enums must give a command the same
        // value.
        return send_user_event(WindowAction{static_cast<WindowCommand>(code)});
    }
    void log(std::string_view line) override { bridge_log(line); }
    void panic(std::string_view description) override { write_panic_log(description); }
    SettingsFiles settings_files() override { return qv::settings_files(); }
    std::expected<bool, std::string> drag_out(const std::vector<std::filesystem::path>& paths) override {
        // Loaded once, so the null test and the call see the same pointer even if it is replaced
        // meanwhile.
        DesktopServices* services = desktop.load();
        return services && !paths.empty() ? services->drag_out(paths) : HostLink::drag_out(paths);
    }
    void apply_theme(std::string_view mode) override { apply_window_theme(mode); }
    Status open_with_default(const std::string& text) override {
        DesktopServices* services = desktop.load();
        return services ? services->open_with_default(text) : HostLink::open_with_default(text);
    }
    Status reveal(const std::filesystem::path& path) override {
        DesktopServices* services = desktop.load();
        return services ? services->reveal(path) : HostLink::reveal(path);
    }
    std::vector<std::filesystem::path> clipboard_files() override {
        DesktopServices* services = desktop.load();
        return services ? services->clipboard_files() : HostLink::clipboard_files();
    }
    std::vector<std::filesystem::path> pick(const bridge::FileDialogRequest& request) override {
        DesktopServices* services = desktop.load();
        return services ? services->pick(request) : HostLink::pick(request);
    }
    // Workers may still run: no static destructors.
    void end_process() override { platform::exit_now(0); }
};

}  // namespace

void set_desktop_services(DesktopServices* services) { desktop.store(services); }

void install_bridge_link() {
    static HostBridgeLink link;
    // A local static is initialized once, even when several threads arrive together.
    static const bool installed = (bridge::set_host_link(&link), true);
    (void)installed;
}

}  // namespace qv::host
