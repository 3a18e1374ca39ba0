/*
 * Requests pages by URI through serve_asset and checks the content type and bytes that come back.
 * Expected bytes come from page_files(), the table of files built into the program, so most
 * answers are compared with their source. index.html and app.js have placeholders replaced on the
 * way out and get a test of their own. The last two tests cover request_path and is_app_uri, which
 * work on the URI text alone.
 */
#include <string>

#include <gtest/gtest.h>

#include "app/host/page_files.h"
#include "app/host/page_server.h"

namespace qv::host {
namespace {

// Looks a file up by exact name and returns a copy. An unknown name gives an empty string, so
// callers check for content before relying on it.
std::string embedded(std::string_view name) {
    for (const auto& f : page_files())
        if (f.name == name) return std::string(f.bytes);
    return {};
}

struct ServeCase {
    const char* uri;
    const char* file;  // embedded file served, or nullptr for "not found"
    const char* content_type;
};

// Only the path picks the file: another host or a query changes nothing, and doubled leading
// slashes count as one. Names match exactly, so another case, "%2E" for a dot or a "./" in front
// ends in "not found".
TEST(PageServer, AnswersEachRequestByItsPath) {
    const ServeCase cases[] = {
        {"quarvel://local/", "index.html", "text/html; charset=utf-8"},
        {"quarvel://local", "index.html", "text/html; charset=utf-8"},
        {"quarvel://local/index.html", "index.html", "text/html; charset=utf-8"},
        {"quarvel://local/index.html?action=extract&argv=%5B%5D", "index.html", "text/html; charset=utf-8"},
        {"quarvel://local//app.js", "app.js", "text/javascript; charset=utf-8"},
        {"quarvel://local/app.css", "app.css", "text/css; charset=utf-8"},
        {"quarvel://elsewhere/app.css", "app.css", "text/css; charset=utf-8"},
        {"quarvel://local/archive-tree.js", "archive-tree.js", "text/javascript; charset=utf-8"},
        {"quarvel://local/archive-doc.js", "archive-doc.js", "text/javascript; charset=utf-8"},
        {"quarvel://local/archive-split.js", "archive-split.js", "text/javascript; charset=utf-8"},
        {"quarvel://local/logo.png", "logo.png", "image/png"},
        {"quarvel://local/App.js", nullptr, "text/plain; charset=utf-8"},
        {"quarvel://local/ui/app.js", nullptr, "text/plain; charset=utf-8"},
        {"quarvel://local/app.js.map", nullptr, "text/plain; charset=utf-8"},
        {"quarvel://local/app%2Ejs", nullptr, "text/plain; charset=utf-8"},
        {"quarvel://local/./app.css", nullptr, "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        auto asset = serve_asset(c.uri);
        EXPECT_EQ(asset.content_type, c.content_type);
        if (!c.file) {
            EXPECT_EQ(asset.bytes(), "not found");
            continue;
        }
        std::string file = embedded(c.file);
        ASSERT_FALSE(file.empty());
        // These two are served with replacements, so their bytes differ from the embedded ones.
        // The string_view makes this compare characters rather than pointers.
        if (std::string_view(c.file) != "index.html" && std::string_view(c.file) != "app.js") {
            EXPECT_EQ(asset.bytes(), file);
            // Files without replacements come straight from the embedded bytes.
            EXPECT_TRUE(std::holds_alternative<std::string_view>(asset.body));
        }
    }
}

TEST(PageServer, FillsInTheVersionAndTheTitleBarFlag) {
    std::string raw = embedded("index.html");
    // Shows that the placeholder is in the source, so its absence below comes from the
    // replacement.
    ASSERT_NE(raw.find("__QV_VERSION__"), std::string::npos);
    std::string html(serve_asset("quarvel://local/index.html").bytes());
    EXPECT_EQ(html.find("__QV_VERSION__"), std::string::npos);
    EXPECT_EQ(html.find("__QV_CUSTOM_TITLEBAR__"), std::string::npos);
    EXPECT_NE(html.find("data-custom=\"true\""), std::string::npos);
    std::size_t versions = 0;
    // Each search restarts one past the last hit. The text and the count follow the page: a new
    // version number or another place showing it changes them.
    for (auto pos = html.find("1.2.0"); pos != std::string::npos; pos = html.find("1.2.0", pos + 1)) ++versions;
    EXPECT_EQ(versions, 6u);

    std::string script(serve_asset("quarvel://local/app.js").bytes());
    EXPECT_EQ(script.find("__QV_VERSION__"), std::string::npos);
    EXPECT_NE(script.find("'1.2.0'"), std::string::npos);
    // The icon table was filled in from the icon set at build time.
    EXPECT_EQ(script.find("/*QV_ICON_TABLE*/"), std::string::npos);
    EXPECT_NE(html.find("<symbol id=\"i-restore\""), std::string::npos);
}

TEST(PageServer, LogoIsA512PixelRgbaPng) {
    std::string png(serve_asset("quarvel://local/logo.png").bytes());
    // The 8-byte signature and the 25-byte IHDR chunk make 33 bytes, so every index below is in
    // range.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    auto be32 = [&](std::size_t at) {
        // Going through uint8_t keeps a byte above 0x7F from being sign-extended. Bytes 00 00 02
        // 00 give 2 << 8 = 512.
        return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
    };
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(be32(16), 512u);
    EXPECT_EQ(be32(20), 512u);
    EXPECT_EQ(png[24], 8);  // bit depth
    EXPECT_EQ(png[25], 6);  // RGBA
}

// An empty path becomes "/", but doubled slashes stay as they are here, although serve_asset still
// finds app.js behind them.
TEST(PageServer, RequestPathIgnoresSchemeHostAndQuery) {
    const std::pair<const char*, const char*> cases[] = {
        {"quarvel://local/index.html?x=1", "/index.html"},
        {"quarvel://local?x=1", "/"},
        {"quarvel://local", "/"},
        {"quarvel://local/a#frag", "/a"},
        {"quarvel://local//app.js", "//app.js"},
    };
    for (const auto& [uri, path] : cases) EXPECT_EQ(request_path(uri), path) << uri;
}

// The slash after "local" is required, as it ends the host name; without it "localhost" or
// "local.evil" would match too. The prefix must also start the URI, not just occur in it.
TEST(PageServer, OnlyTheAppOriginIsTheApp) {
    const std::pair<const char*, bool> cases[] = {
        {"quarvel://local/index.html?argv=%5B%5D", true},
        {"quarvel://local/", true},
        {"quarvel://local", false},
        {"quarvel://local.evil/index.html", false},
        {"quarvel://local@evil/", false},
        {"quarvel://localhost/", false},
        {"http://127.0.0.1:8000/quarvel://local/", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& [uri, app] : cases) EXPECT_EQ(is_app_uri(uri), app) << uri;
}

}  // namespace
}  // namespace qv::host
