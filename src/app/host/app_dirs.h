// Where the program keeps its per-user state: the web view's data lives in the user's data folder
// ($XDG_DATA_HOME, by default ~/.local/share) under "Quarvel". The update folder belongs to the
// updater (app/update/update_dir.h).
#pragma once

#include <filesystem>

namespace qv::host {

std::filesystem::path webview_data_dir(const std::filesystem::path& data_home);
// The data folder the web view uses in this process.
std::filesystem::path choose_webview_data_dir();

}  // namespace qv::host
