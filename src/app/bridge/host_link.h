// What the command bridge needs of the program around it: the window (through the event proxy),
// the bridge log, the settings files and the end of the process. The desktop host implements it;
// tests install a recording fake, so the bridge runs on JSON messages alone. qvbridge implements it
// too (tools/qvbridge/scripted_host.h): a service that would ask the user answers there from
// `canned(name)` (the method's name), one without a visible effect is written down with `record`.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/core/settings.h"

namespace qv::bridge {

// The page's window commands, by their codes on the wire.
enum class WindowCode : int { Drag = 0, Resize = 1, Minimize = 2, ToggleMaximize = 3 };

class HostLink {
public:
    virtual ~HostLink() = default;
    // Whether the event proxy to the UI thread exists yet.
    virtual bool has_proxy() = 0;
    // Queues a script for the page; false when the event loop is gone.
    virtual bool eval_script(std::string script) = 0;
    virtual bool show_window() = 0;
    virtual bool window_command(WindowCode code) = 0;
    // One line of the bridge log; failures are the host's to swallow.
    virtual void log(std::string_view line) = 0;
    // An internal fault ("file:line:column: message") for the panic log.
    virtual void panic(std::string_view description);
    // The copy of an event that goes into the bridge log: passwords masked.
    virtual std::string event_log_text(const nlohmann::json& event);
    // Where the settings and the recent list are kept.
    virtual SettingsFiles settings_files() = 0;
    // The running program's own file: the preview program and the self-extractor stub are looked
    // for beside it. Empty when the system cannot tell.
    virtual std::filesystem::path program_path();
    // Ends the process at once with status 0, without static destructors; a fake may return.
    virtual void end_process() = 0;
};

// Installs the host (kept for the life of the process; nullptr falls back to a host without a
// window whose events are dropped).
void set_host_link(HostLink* link);
HostLink& host_link();

}  // namespace qv::bridge
