#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <regex>

#include "engine/edit/open_temp.h"
#include "platform/file.h"
#include "support/test_support.h"

namespace qv::edit {
namespace {

namespace fs = std::filesystem;
constexpr FileTime SECOND = 10'000'000;

TEST(OpenTemp, PurgeRemovesOnlyStaleFolders) {
    test::ScratchDir root, elsewhere;
    const FileTime now = platform::filetime_from_unix(1'800'000'000);
    auto folder_aged = [&](const std::string& name, std::int64_t age_seconds) {
        fs::create_directory(root / name);
        ASSERT_TRUE(platform::set_file_times(root / name, now - static_cast<FileTime>(age_seconds) * SECOND));
    };
    folder_aged("day", 86400);
    folder_aged("day-and-a-second", 86401);
    folder_aged("future", -3600);
    test::write_file(root / "old-file", "x");
    ASSERT_TRUE(platform::set_file_times(root / "old-file", now - 100000 * SECOND));
    test::write_file(elsewhere / "keep.txt", "target");
    fs::create_directory_symlink(elsewhere.path(), root / "old-link");
    ASSERT_TRUE(platform::set_file_times(root / "old-link", now - 100000 * SECOND));

    purge_stale_open_temp_at(root.path(), now);
    EXPECT_TRUE(fs::exists(root / "day"));
    EXPECT_FALSE(fs::exists(root / "day-and-a-second"));
    EXPECT_TRUE(fs::exists(root / "future"));
    EXPECT_TRUE(fs::exists(root / "old-file"));
    EXPECT_FALSE(fs::is_symlink(root / "old-link"));
    EXPECT_EQ(test::read_file(elsewhere / "keep.txt"), "target");  // the link's target is untouched
}

TEST(OpenTemp, ZoneMarkAndNames) {
    test::ScratchDir dir;
    test::write_file(dir / "tool.sh", "#!/bin/sh\n");
    fs::permissions(dir / "tool.sh", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    mark_zone_internet(dir / "tool.sh");
    EXPECT_EQ(fs::status(dir / "tool.sh").permissions() &
                  (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec),
              fs::perms::none);
    char value[128];
    const ssize_t n = ::getxattr((dir / "tool.sh").c_str(), "user.Zone.Identifier", value, sizeof value);
    if (n < 0) GTEST_SKIP() << "no user extended attributes on this file system";
    EXPECT_EQ(std::string(value, static_cast<std::size_t>(n)), ZONE_MARK);
    EXPECT_EQ(ZONE_MARK.size(), 44u);

    const auto a = random_dir_name(), b = random_dir_name();
    EXPECT_NE(a, b);
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{16}")));
    auto root = open_temp_root();
    ASSERT_TRUE(root);
    EXPECT_EQ(root->filename(), "quarvel-open");
}

}  // namespace
}  // namespace qv::edit
