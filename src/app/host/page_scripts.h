// The scripts the host evaluates in the page. Each guards its call with the existence of the
// page's object, so none of them throws before the page has loaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::host {

inline constexpr std::string_view BOOT_SCRIPT = "window.qv&&qv.booted&&qv.booted()";
// Asks the page to close; a page without its close sequence posts `quit` itself.
inline constexpr std::string_view CLOSE_SCRIPT =
    "window.qv&&qv.requestClose?qv.requestClose():window.chrome&&chrome.webview&&"
    "chrome.webview.postMessage('{\"id\":0,\"cmd\":\"quit\"}')";

std::string win_state_script(bool maximized);
// The drop of `paths` at (x, y) physical pixels from the web view's top-left corner.
std::string drop_script(const std::vector<std::string>& paths, std::int64_t x, std::int64_t y);
// The keys down when the window got the focus back, by the page's names; null when the display
// cannot be asked.
std::string keys_down_script(const std::optional<std::vector<std::string_view>>& names);

}  // namespace qv::host
