// Where the program keeps its per-user state: the web view's data lives in the user's data folder
// ($XDG_DATA_HOME, by default ~/.local/share) under "Quarvel"; without a data folder it falls back
// to the private temporary root. The update folder belongs to the updater (app/update/update_dir.h).
#pragma once

#include <filesystem>
#include <optional>

namespace qv::host {

std::filesystem::path webview_data_dir(const std::filesystem::path& data_home);
// "Quarvel-WebView2" in the private temporary root (empty when that root cannot be made).
std::filesystem::path fallback_webview_data_dir();
// The data folder the web view uses in this process.
std::filesystem::path choose_webview_data_dir();

}  // namespace qv::host
