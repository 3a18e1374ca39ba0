// Where the program keeps its per-user state: the web view's data and the update folder live in
// the user's data folder ($XDG_DATA_HOME, by default ~/.local/share) under "Quarvel"; without a
// data folder they fall back to the private temporary root.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace qv::host {

// The user's data folder from the two variables (either may be missing): XDG_DATA_HOME when it is
// an absolute path, else HOME/.local/share, else none.
std::optional<std::filesystem::path> data_home(const char* xdg_data_home, const char* home);
// The same from the environment.
std::optional<std::filesystem::path> data_home();

std::filesystem::path webview_data_dir(const std::filesystem::path& data_home);
// "Quarvel-WebView2" in the private temporary root (empty when that root cannot be made).
std::filesystem::path fallback_webview_data_dir();
// The data folder the web view uses in this process.
std::filesystem::path choose_webview_data_dir();

// "Quarvel/update" in the data folder, else "Quarvel-update" in the private temporary root.
std::filesystem::path update_dir();

}  // namespace qv::host
