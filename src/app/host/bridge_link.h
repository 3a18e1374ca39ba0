// The host's side of the command bridge: the window through EVENT_PROXY, the bridge log, the
// settings files and the end of the process.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "app/bridge/host_link.h"
#include "base/error.h"

namespace qv::host {

// The desktop services that need the toolkit (default programs, the file manager, the clipboard,
// file dialogs, dragging files out). The window installs them; without them the bridge gets the windowless answers.
class DesktopServices {
public:
    virtual ~DesktopServices() = default;
    virtual Status open_with_default(const std::string& text) = 0;
    virtual Status reveal(const std::filesystem::path& path) = 0;
    virtual std::vector<std::filesystem::path> clipboard_files() = 0;
    virtual std::vector<std::filesystem::path> pick(const bridge::FileDialogRequest& request) = 0;
    // Whether a target took the files, or why the drag could not start; returns when the drag
    // has ended. Never called with no paths.
    virtual std::expected<bool, std::string> drag_out(const std::vector<std::filesystem::path>& paths) = 0;
};

// Kept for the life of the process.
void set_desktop_services(DesktopServices* services);

// Installs the host's link for the bridge once; later calls do nothing.
void install_bridge_link();

}  // namespace qv::host
