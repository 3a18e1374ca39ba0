// The server of the private scheme: every request of the page is answered from the page files
// compiled into the program, with status 200 and "Cache-Control: no-cache".
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace qv::host {

struct ServedAsset {
    std::string_view content_type;
    // Files without replacements are served from the embedded bytes as they are.
    std::variant<std::string_view, std::string> body;

    std::string_view bytes() const {
        if (auto* view = std::get_if<std::string_view>(&body)) return *view;
        return std::get<std::string>(body);
    }
};

// The page's own origin: the web view loads nothing else and only its pages reach the bridge.
inline constexpr std::string_view APP_ORIGIN = "quarvel://local/";
// Whether a URI is one of the page's own ("quarvel://local/..."; the prefix ends the authority, so
// "quarvel://local.evil/" or "quarvel://local@x/" are not).
bool is_app_uri(std::string_view uri);

// The request path of a scheme URI: the part after the host and before the query ("/" when
// empty). Scheme and host are not looked at.
std::string_view request_path(std::string_view uri);

// Answers one request by its URI; unknown names get "not found" as plain text.
ServedAsset serve_asset(std::string_view uri);

}  // namespace qv::host
