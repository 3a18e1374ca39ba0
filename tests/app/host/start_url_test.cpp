/*
 * Checks how command line arguments become the address of the first page. collect_path_args keeps
 * the arguments that name existing paths, has_extract_flag looks for the flag, and build_start_url
 * writes both into the query. start_url_from_args must give the same result as those steps taken
 * one by one.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/host/start_url.h"
#include "support/test_support.h"

namespace qv::host {
namespace {

using qv::test::ScratchDir;
using qv::test::write_file;

TEST(StartUrl, PercentEncodeKeepsOnlyUnreservedBytes) {
    // Encoding works byte by byte, so "é", two bytes in UTF-8, becomes two escapes. The explicit
    // length 3 is needed because a plain literal would end at its leading zero byte.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {" ", "%20"},
        {"[\"/\\:?&=+%\"]", "%5B%22%2F%5C%3A%3F%26%3D%2B%25%22%5D"},
        {"é", "%C3%A9"},
        {"测", "%E6%B5%8B"},
        {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(percent_encode(in), out) << in;
}

// The paths travel as a JSON array of strings, percent-encoded whole: ["/a"] becomes
// %5B%22%2Fa%22%5D. Without paths, argv is left out.
TEST(StartUrl, BuildsQueryFromExtractFlagAndPaths) {
    EXPECT_EQ(build_start_url(false, {}), "quarvel://local/index.html");
    EXPECT_EQ(build_start_url(true, {}), "quarvel://local/index.html?action=extract");
    EXPECT_EQ(build_start_url(false, {"/a"}), "quarvel://local/index.html?argv=%5B%22%2Fa%22%5D");
    // A backslash is written twice in the JSON text, then each byte is encoded.
    std::string url = build_start_url(true, {"C:\\a b.zip"});
    EXPECT_TRUE(url.starts_with("quarvel://local/index.html?action=extract&argv=%5B%22C%3A%5C%5Ca%20b.zip"))
        << url;
    EXPECT_TRUE(url.ends_with("%22%5D"));
}

// Links are followed to test existence but passed on as written, so a dangling one is dropped. The
// flag counts in any place after the program path, and only when spelled exactly.
TEST(StartUrl, KeepsOnlyExistingPathArguments) {
    ScratchDir dir;
    write_file(dir / "a b.zip", "x");
    write_file(dir / "压缩 包.7z", "x");
    write_file(dir / "-dash.zip", "x");
    std::filesystem::create_directory(dir / "folder");
    std::filesystem::create_symlink(dir / "a b.zip", dir / "link.zip");
    std::filesystem::create_symlink(dir / "gone", dir / "dangling.zip");
    std::string spaced = (dir / "a b.zip").string();
    std::string chinese = (dir / "压缩 包.7z").string();
    std::string folder = (dir / "folder").string();
    std::string link = (dir / "link.zip").string();

    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> paths;
        bool extract;
    };
    const Case cases[] = {
        {{"quarvel"}, {}, false},
        {{"quarvel", "--extract"}, {}, true},
        {{"quarvel", spaced, "--extract"}, {spaced}, true},
        {{"quarvel", chinese, folder, link}, {chinese, folder, link}, false},
        {{"quarvel", (dir / "missing.zip").string(), (dir / "dangling.zip").string()}, {}, false},
        {{"quarvel", "-dash.zip", "--extract=1", "-"}, {}, false},
        {{"--extract", spaced}, {spaced}, false},  // the program path itself is not an argument
    };
    // "-dash.zip" exists in the scratch folder, which is the working folder of this case.
    auto cwd = std::filesystem::current_path();
    // This makes the leading dash the reason "-dash.zip" is dropped, not a missing file.
    std::filesystem::current_path(dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "(none)");
        EXPECT_EQ(collect_path_args(c.args), c.paths);
        EXPECT_EQ(has_extract_flag(c.args), c.extract);
        EXPECT_EQ(start_url_from_args(c.args), build_start_url(c.extract, c.paths));
    }
    // The working folder belongs to the whole process, so later tests need it back.
    std::filesystem::current_path(cwd);

    std::string url = start_url_from_args(std::vector<std::string>{"quarvel", "--extract", chinese});
    EXPECT_TRUE(url.ends_with(percent_encode("[\"" + chinese + "\"]"))) << url;
    EXPECT_NE(url.find("%E5%8E%8B%E7%BC%A9%20%E5%8C%85.7z"), std::string::npos) << url;
}

// The byte 0xFF is never valid UTF-8 and comes out as U+FFFD, bytes EF BF BD. Existence has to be
// tested on the original bytes, since no file has the replaced name.
TEST(StartUrl, NonUtf8PathBecomesReplacementCharacter) {
    ScratchDir dir;
    std::string name = (dir / "bad\xff.zip").string();
    write_file(name, "x");
    auto path = next_path_arg(name);
    ASSERT_TRUE(path);
    EXPECT_NE(path->find("bad\xEF\xBF\xBD.zip"), std::string::npos);
}

}  // namespace
}  // namespace qv::host
