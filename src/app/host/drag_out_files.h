// Dragging extracted files out of the window. The window installs the drag once it exists; before
// that (and without a window) nothing is dropped.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qv::host {

using DragOut = std::function<std::expected<bool, std::string>(const std::vector<std::filesystem::path>&)>;

// Whether a target took the files, or why the drag could not start. Called on a worker thread;
// returns when the drag has ended.
std::expected<bool, std::string> drag_out_files(const std::vector<std::filesystem::path>& paths);

// Set by the window.
void set_drag_out(DragOut drag);

}  // namespace qv::host
