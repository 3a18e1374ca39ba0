/*
 * Tests the folders into which entries are extracted so that other programs can open them, and the
 * previews and thumbnails read from an open archive. The purge test works on a root of its own
 * with fixed times, while the extraction tests use the real open_temp_root. The list behind
 * open_temp_dirs is shared by the process, so the tests compare it with an earlier count instead
 * of assuming it is empty, until cleanup_open_temp clears it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <regex>

#include "engine/edit/open_temp.h"
#include "engine/edit/preview.h"
#include "platform/file.h"
#include "support/test_support.h"

namespace qv::edit {
namespace {

namespace fs = std::filesystem;
// FileTime counts steps of 100 nanoseconds.
constexpr FileTime SECOND = 10'000'000;

TEST(OpenTemp, PurgeRemovesOnlyStaleFolders) {
    test::ScratchDir root, elsewhere;
    // A fixed present makes the ages exact to the second, whatever the clock says.
    const FileTime now = platform::filetime_from_unix(1'800'000'000);
    // The time is set after the folder is made; putting a file into it later would renew the time
    // and spoil the age. A negative age gives a time in the future.
    auto folder_aged = [&](const std::string& name, std::int64_t age_seconds) {
        fs::create_directory(root / name);
        ASSERT_TRUE(platform::set_file_times(root / name, now - static_cast<FileTime>(age_seconds) * SECOND));
    };
    // The limit is one day and exclusive: 86,400 seconds stays and 86,401 goes.
    folder_aged("day", 86400);
    folder_aged("day-and-a-second", 86401);
    folder_aged("future", -3600);
    // Well past the limit, but a plain file, so the purge must leave it alone.
    test::write_file(root / "old-file", "x");
    ASSERT_TRUE(platform::set_file_times(root / "old-file", now - 100000 * SECOND));
    test::write_file(elsewhere / "keep.txt", "target");
    // An old link to a folder is removed as a link; following it would delete files outside the
    // root.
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
    // Marking a file also takes away its execute bits, for the owner, the group and others alike.
    mark_zone_internet(dir / "tool.sh");
    EXPECT_EQ(fs::status(dir / "tool.sh").permissions() &
                  (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec),
              fs::perms::none);
    char value[128];
    const ssize_t n = ::getxattr((dir / "tool.sh").c_str(), "user.Zone.Identifier", value, sizeof value);
    // The permission check above has run by now, but the skip also passes over the name checks
    // below.
    if (n < 0) GTEST_SKIP() << "no user extended attributes on this file system";
    EXPECT_EQ(std::string(value, static_cast<std::size_t>(n)), ZONE_MARK);
    EXPECT_EQ(ZONE_MARK.size(), 44u);

    const auto a = random_dir_name(), b = random_dir_name();
    EXPECT_NE(a, b);
    // 16 lower-case hex digits, which is 64 bits.
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{16}")));
    auto root = open_temp_root();
    ASSERT_TRUE(root);
    EXPECT_EQ(root->filename(), "quarvel-open");
}

}  // namespace
}  // namespace qv::edit

#include "engine/archive/archive_ops.h"

namespace qv::edit {
namespace {

// A ZIP made by python's zipfile: docs/readme.txt, docs/ (a folder entry), a.png and ../evil.txt.
OpenArchive make_zip(const test::ScratchDir& dir) {
    // docs/sub gets no entry of its own, so it has to come from the path of b.txt. The two images
    // straddle the thumbnail limit: 4 bytes of signature plus 4 MiB - 4 zeros is exactly 4 MiB,
    // and big.png is one byte longer.
    const auto zip = dir / "t.zip";
    auto r = test::run_command({"python3", "-c", R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("docs/", "")
    z.writestr("docs/readme.txt", "read me")
    z.writestr("docs/sub/b.txt", "b")
    z.writestr("a.png", b"\x89PNG" + b"\0" * (4 * 1024 * 1024 - 4))
    z.writestr("big.png", b"\x89PNG" + b"\0" * (4 * 1024 * 1024 - 3))
    z.writestr("../evil.txt", "evil")
)", zip.string()});
    EXPECT_EQ(r.status, 0) << r.output;
    return std::move(open_archive(zip, std::nullopt, CancelFlag{false}).value());
}

// Returns the first match. Folder names are listed without their final slash, so "docs/" is found
// as "docs". A missing name marks the test as failed but returns 0, so the caller carries on with
// the first entry.
std::uint64_t index_in(const OpenArchive& archive, std::string_view name) {
    const auto entries = list_entries(archive);
    for (std::uint64_t i = 0; i < entries.size(); ++i)
        if (entries[i].name == name) return i;
    ADD_FAILURE() << "no entry " << name;
    return 0;
}

bool has_zone_mark(const fs::path& file) {
    char value[64];
    const ssize_t n = ::getxattr(file.c_str(), "user.Zone.Identifier", value, sizeof value);
    // getxattr gives -1 when the mark is missing or longer than the buffer. The lengths are
    // compared first, so -1 is never turned into a huge size.
    return n == static_cast<ssize_t>(ZONE_MARK.size()) && std::string_view(value, static_cast<std::size_t>(n)) == ZONE_MARK;
}

TEST(OpenTemp, ExtractsEntriesForOpening) {
    test::ScratchDir dir;
    OpenArchive archive = make_zip(dir);
    CancelFlag go{false};
    const ExtractLimits limits = test::default_limits();
    const auto readme = index_in(archive, "docs/readme.txt");
    // Extracting the same entry twice must give two folders, so that the second copy cannot
    // overwrite one that is already open.
    auto first = extract_entry_to_temp(archive, readme, limits, go);
    auto second = extract_entry_to_temp(archive, readme, limits, go);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->filename(), "readme.txt");
    EXPECT_NE(first->parent_path(), second->parent_path());
    EXPECT_EQ(test::read_file(*first), "read me");
    EXPECT_TRUE(has_zone_mark(*first));
    EXPECT_EQ(first->parent_path().parent_path(), open_temp_root().value());

    // The three refusals that follow must not add a folder to the record. The archive itself
    // opened in spite of the ../ name; only the extraction of that entry is refused.
    const auto before = open_temp_dirs().size();
    EXPECT_EQ(extract_entry_to_temp(archive, index_in(archive, "../evil.txt"), limits, go).error().display(),
              "安全拦截: 条目名包含上级目录跳转: ../evil.txt");
    EXPECT_EQ(extract_entry_to_temp(archive, index_in(archive, "docs"), limits, go).error().display(),
              "参数错误: 该条目是目录");
    EXPECT_EQ(extract_entry_to_temp(archive, 99, limits, go).error().display(), "条目不存在: 索引 99");
    EXPECT_EQ(open_temp_dirs().size(), before);

    // The folder already covers both files listed after it, and each must still come out just
    // once.
    auto folder = extract_entries_to_temp(
        archive, {index_in(archive, "docs"), readme, index_in(archive, "docs/sub/b.txt")}, limits, go);
    ASSERT_TRUE(folder);
    EXPECT_EQ(test::tree_contents(*folder),
              (std::map<std::string, std::string>{{"docs", "<dir>"}, {"docs/readme.txt", "read me"},
                                                  {"docs/sub", "<dir>"}, {"docs/sub/b.txt", "b"}}));
    EXPECT_TRUE(has_zone_mark(*folder / "docs/sub/b.txt"));
    // Selecting nothing is no error: it gives an empty folder, which is recorded like the others.
    auto empty = extract_entries_to_temp(archive, {}, limits, go);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(fs::is_empty(*empty));
    // A cancelled extraction leaves no folder behind.
    const auto folders_in_root = [] {
        // Counts what is on disk instead of the record, so a folder left behind but never recorded
        // would show up too.
        return std::distance(fs::directory_iterator(open_temp_root().value()), fs::directory_iterator{});
    };
    const auto folders_before = folders_in_root();
    CancelFlag raised{true};
    EXPECT_EQ(extract_entries_to_temp(archive, {readme}, limits, raised).error().kind, ErrorKind::Cancelled);
    EXPECT_EQ(folders_in_root(), folders_before);

    // A copy, because the cleanup empties the list. The two new folders are those of the selection
    // and of the empty selection.
    const auto recorded = open_temp_dirs();
    EXPECT_EQ(recorded.size(), before + 2);
    cleanup_open_temp();
    for (const auto& f : recorded) EXPECT_FALSE(fs::exists(f));
    EXPECT_TRUE(open_temp_dirs().empty());
    // A second cleanup finds nothing recorded and must simply return.
    cleanup_open_temp();
}

TEST(OpenTemp, ThumbnailsAndEntryPreviews) {
    test::ScratchDir dir;
    OpenArchive archive = make_zip(dir);
    CancelFlag go{false};
    // Exactly at the limit, which still counts as small enough; big.png below is one byte over and
    // gets no thumbnail.
    auto thumb = make_thumbnail(archive, index_in(archive, "a.png"), go);
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->mime, "png");
    EXPECT_EQ(thumb->data.size(), THUMBNAIL_LIMIT);
    EXPECT_FALSE(make_thumbnail(archive, index_in(archive, "big.png"), go));
    EXPECT_FALSE(make_thumbnail(archive, index_in(archive, "docs/readme.txt"), go));
    // The index one past the last entry gives no thumbnail instead of an error.
    EXPECT_FALSE(make_thumbnail(archive, list_entries(archive).size(), go));

    auto text = preview_entry(archive, index_in(archive, "docs/readme.txt"), go);
    ASSERT_TRUE(text);
    EXPECT_EQ(std::get<PreviewText>(text->body).text, "read me");
    EXPECT_TRUE(std::holds_alternative<PreviewDir>(preview_entry(archive, index_in(archive, "docs"), go)->body));
    EXPECT_EQ(preview_entry(archive, 99, go).error().kind, ErrorKind::NoSuchEntry);
}

}  // namespace
}  // namespace qv::edit

#include "engine/zip/zip_fixture.h"

namespace qv::edit {
namespace {

// An entry that claims 1,000,000,000 bytes from 70,000 packed ones is refused before anything is
// read into memory, as extraction refuses it.
TEST(OpenTemp, SettingsLimitsBoundOpenedEntries) {
    test::ScratchDir dir;
    // The declared size is set apart from the data. 1,000,000,000 over 70,000 is a ratio of about
    // 14,285, which the default limits refuse for a single entry and for a selection alike.
    test::RawEntry bomb{.name = test::to_bytes("bomb.txt"), .data = test::Bytes(70000, 'x'),
                        .size = 1'000'000'000};
    test::write_file(dir / "bomb.zip", test::build_zip({{bomb}}));
    auto archive = open_archive(dir / "bomb.zip", std::nullopt, CancelFlag{false});
    ASSERT_TRUE(archive) << archive.error().display();
    CancelFlag go{false};
    const ExtractLimits limits = test::default_limits();
    auto one = extract_entry_to_temp(*archive, 0, limits, go);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().display(), "安全拦截: 压缩比异常 70000 -> 1000000000，疑似解压炸弹");
    EXPECT_EQ(extract_entries_to_temp(*archive, {0}, limits, go).error().kind, ErrorKind::Security);
}

}  // namespace
}  // namespace qv::edit
