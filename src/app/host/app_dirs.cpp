/*
 * Builds the web view's data folder path from a base folder: the user's data home, or a private
 * temporary root.
 */
#include "app/host/app_dirs.h"

#include "platform/temp_root.h"
#include "platform/user_folders.h"

namespace qv::host {

std::filesystem::path webview_data_dir(const std::filesystem::path& data_home) {
    return data_home / "Quarvel" / "WebView2";
}

std::filesystem::path fallback_webview_data_dir() {
    auto root = platform::private_temp_root();
    // An empty path means no private root.
    if (!root) return {};
    return *root / "Quarvel-WebView2";
}

std::filesystem::path choose_webview_data_dir() {
    return webview_data_dir(platform::user_data_home());
}

}  // namespace qv::host
