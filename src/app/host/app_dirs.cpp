#include "app/host/app_dirs.h"

#include <cstdlib>

#include "platform/temp_root.h"

namespace qv::host {

namespace {

std::filesystem::path in_temp_root(std::string_view name) {
    auto root = platform::private_temp_root();
    if (!root) return {};
    return *root / name;
}

}  // namespace

std::optional<std::filesystem::path> data_home(const char* xdg_data_home, const char* home) {
    if (xdg_data_home && *xdg_data_home == '/') return std::filesystem::path(xdg_data_home);
    if (home && *home == '/') return std::filesystem::path(home) / ".local" / "share";
    return std::nullopt;
}

std::optional<std::filesystem::path> data_home() {
    return data_home(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
}

std::filesystem::path webview_data_dir(const std::filesystem::path& data_home) {
    return data_home / "Quarvel" / "WebView2";
}

std::filesystem::path fallback_webview_data_dir() { return in_temp_root("Quarvel-WebView2"); }

std::filesystem::path choose_webview_data_dir() {
    if (auto home = data_home()) return webview_data_dir(*home);
    return fallback_webview_data_dir();
}

std::filesystem::path update_dir() {
    if (auto home = data_home()) return *home / "Quarvel" / "update";
    return in_temp_root("Quarvel-update");
}

}  // namespace qv::host
