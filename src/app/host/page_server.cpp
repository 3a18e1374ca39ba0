/*
 * Answers page requests from a fixed table that maps request names to embedded files and content
 * types. serve_asset reduces the URI to a path, drops its leading slashes and looks for an exact
 * match in the table. The start page and the main script get their placeholders filled in on each
 * request, and the other files go out as views of the embedded bytes.
 */
#include "app/host/page_server.h"

#include <array>

#include "app/host/page_files.h"
#include "app/version.h"

namespace qv::host {

namespace {

// `name` is the request path without leading slashes, `file` the name among the embedded page
// files; they differ for the empty path, which gives the start page.
struct ServedName {
    std::string_view name;
    std::string_view file;
    std::string_view content_type;
};

constexpr std::string_view HTML = "text/html; charset=utf-8";
constexpr std::string_view SCRIPT = "text/javascript; charset=utf-8";

constexpr std::array SERVED = {
    ServedName{"", "index.html", HTML},
    ServedName{"index.html", "index.html", HTML},
    ServedName{"app.js", "app.js", SCRIPT},
    ServedName{"app.css", "app.css", "text/css; charset=utf-8"},
    ServedName{"archive-tree.js", "archive-tree.js", SCRIPT},
    ServedName{"archive-doc.js", "archive-doc.js", SCRIPT},
    ServedName{"archive-split.js", "archive-split.js", SCRIPT},
    ServedName{"logo.png", "logo.png", "image/png"},
};

// Replaces matches from left to right without scanning the inserted text again. `from` must not be
// empty: `pos` would then never advance and the loop would not end.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0;;) {
        auto hit = text.find(from, pos);
        if (hit == std::string_view::npos) {
            out.append(text.substr(pos));
            return out;
        }
        out.append(text.substr(pos, hit - pos)).append(to);
        pos = hit + from.size();
    }
}

// A name that was not compiled in gives an empty view, which the caller serves as an empty body.
std::string_view embedded(std::string_view file) {
    for (const auto& f : page_files())
        if (f.name == file) return f.bytes;
    return {};
}

}  // namespace

bool is_app_uri(std::string_view uri) { return uri.starts_with(APP_ORIGIN); }

std::string_view request_path(std::string_view uri) {
    auto scheme_end = uri.find(':');
    std::string_view rest = scheme_end == std::string_view::npos ? uri : uri.substr(scheme_end + 1);
    if (rest.starts_with("//")) {
        // The search starts behind the two slashes, which would otherwise count as the authority's
        // end.
        auto authority_end = rest.find_first_of("/?#", 2);
        rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    }
    rest = rest.substr(0, rest.find_first_of("?#"));
    return rest.empty() ? std::string_view("/") : rest;
}

ServedAsset serve_asset(std::string_view uri) {
    std::string_view name = request_path(uri);
    while (name.starts_with('/')) name.remove_prefix(1);
    for (const auto& served : SERVED) {
        if (served.name != name) continue;
        std::string_view bytes = embedded(served.file);
        if (served.file == "index.html") {
            auto versioned = replace_all(bytes, "__QV_VERSION__", CURRENT_VERSION);
            return {served.content_type,
                    replace_all(versioned, "__QV_CUSTOM_TITLEBAR__", CUSTOM_TITLEBAR ? "true" : "false")};
        }
        if (served.file == "app.js")
            return {served.content_type, replace_all(bytes, "__QV_VERSION__", CURRENT_VERSION)};
        return {served.content_type, bytes};
    }
    // The view is spelled out because a bare literal converts equally well to both alternatives of
    // the body.
    return {"text/plain; charset=utf-8", std::string_view("not found")};
}

}  // namespace qv::host
