/*
 * Builds script texts for the page, with JSON as the quoting for strings.
 */
#include "app/host/page_scripts.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace qv::host {

std::string win_state_script(bool maximized) {
    // Doubled braces are literal ones in a format string: true gives _winState({maximized:true}).
    return fmt::format("window.qv&&window.qv._winState&&window.qv._winState({{maximized:{}}})", maximized);
}

std::string drop_script(const std::vector<std::string>& paths, std::int64_t x, std::int64_t y) {
    nlohmann::json list = nlohmann::json::array();
    // dump() throws on bytes that are not UTF-8, so each path is made valid first.
    for (const auto& path : paths) list.push_back(utf8_lossy(path));
    return fmt::format("window.qv&&qv._dropped&&qv._dropped({}, {}, {});", list.dump(), x, y);
}

std::string keys_down_script(const std::optional<std::vector<std::string_view>>& names) {
    // Stays null without names, while an empty list is sent as [].
    nlohmann::json list = nullptr;
    if (names) {
        list = nlohmann::json::array();
        for (std::string_view name : *names) list.push_back(name);
    }
    return fmt::format("window.qv&&qv._keysDown&&qv._keysDown({})", list.dump());
}

}  // namespace qv::host
