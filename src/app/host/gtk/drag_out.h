// The drag of extracted files out of the window, as GTK runs it on the UI thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "app/host/gtk/host_window.h"

namespace qv::host {

// Drags `paths` out of the window (text/uri-list, copy or move, first button) from a worker
// thread: whether a target took them, or why the drag could not start.
std::expected<bool, std::string> drag_out_files(HostWindow& host, const std::vector<std::filesystem::path>& paths);

}  // namespace qv::host
