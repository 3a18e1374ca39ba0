/*
 * Checks how archive entry names become paths on disk: which names are accepted and how they split
 * into components, which are refused and with what message, and how the accepted components are
 * joined under a destination. Further tests cover a target that already exists and the size and
 * ratio limits on unpacked data. Tables of names and expected results drive the naming tests,
 * while tests that need real files build them in a ScratchDir of their own. Many error texts are
 * compared whole, so new wording in the engine has to be carried over here.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/core/name_safety.h"
#include "support/test_support.h"

namespace qv {
namespace {

using test::ScratchDir;

// The table the page's storedPath is held to as well (tests/page/doc.test.mjs).
TEST(EntryKey, NamesExtractionWritesToOnePathAreOne) {
    const auto table = nlohmann::json::parse(test::read_file(std::filesystem::path(QV_SOURCE_DIR) / "tests/support/entry_keys.json"));
    // An empty table would let the loop below pass without checking a single name.
    ASSERT_FALSE(table["cases"].empty());
    for (const auto& row : table["cases"]) {
        const std::string name = row[0];
        EXPECT_EQ(entry_key(name), row[1].get<std::string>()) << name;
        // Where extraction accepts the name, it writes it to the key's path.
        if (auto parts = sanitize_entry_name(name)) EXPECT_EQ(joined_name(*parts), entry_key(name)) << name;
    }
}

TEST(SanitizeEntryName, AcceptedNames) {
    struct Row {
        std::string name;
        SafeName want;
    };
    // Slashes and backslashes both separate components, and empty and "." components vanish. A
    // colon alone is no reason to refuse: "bb:c" passes here, while "c:x", with one letter before
    // the colon, is taken for a drive in the refused names.
    const std::vector<Row> rows = {
        {"a\\b\\c.txt", {"a", "b", "c.txt"}},
        {"./a//b/", {"a", "b"}},
        {"/etc/x", {"etc", "x"}},
        {"com1", {"com1"}},
        {"nul2.txt", {"nul2.txt"}},
        {"con ", {"con "}},
        // Names Windows keeps for devices are ordinary names on this platform.
        {"dir/con.txt", {"dir", "con.txt"}},
        {"Aux", {"Aux"}},
        {"x/nul.tar.gz", {"x", "nul.tar.gz"}},
        {"PRN", {"PRN"}},
        {"a/bb:c/d.", {"a", "bb:c", "d."}},
        {"中文/名字.txt", {"中文", "名字.txt"}},
        {"dir/ ", {"dir", " "}},
        // Blanks are names like any others, as 7zz and GNU tar write them.
        {"   ", {"   "}},
        {" a ", {" a "}},
        {"./ /\t", {" ", "\t"}},
    };
    for (const auto& row : rows) {
        auto got = sanitize_entry_name(row.name);
        ASSERT_TRUE(got) << row.name << ": " << got.error().display();
        EXPECT_EQ(*got, row.want) << row.name;
    }
}

TEST(SanitizeEntryName, RefusedNames) {
    struct Row {
        std::string name;
        std::string want;
    };
    // The first name carries its length, 9, because a plain literal would end at its NUL. It also
    // begins like a UNC path, so its row fixes that the NUL check comes first; its message still
    // shows backslashes, where the later ones show slashes.
    const std::vector<Row> rows = {
        {std::string("\\\\srv\\x\0y", 9), "安全拦截: 条目名包含 NUL 字符: \\\\\\\\srv\\\\x\\x00y"},
        {"\\\\server\\share\\f", "安全拦截: 条目名是 UNC 路径: //server/share/f"},
        {"/", "安全拦截: 条目名为空路径: /"},
        {"\\", "安全拦截: 条目名为空路径: /"},
        {"", "安全拦截: 条目名为空路径"},
        {"./", "安全拦截: 条目名规范化后为空: ./"},
        {"/./", "安全拦截: 条目名规范化后为空: /./"},
        {"a/../b", "安全拦截: 条目名包含上级目录跳转: a/../b"},
        {"../../etc/passwd", "安全拦截: 条目名包含上级目录跳转: ../../etc/passwd"},
        {"C:\\x", "安全拦截: 条目名包含盘符: C:/x"},
        {"a/c:x", "安全拦截: 条目名包含盘符: a/c:x"},
    };
    for (const auto& row : rows) {
        auto got = sanitize_entry_name(row.name);
        ASSERT_FALSE(got) << row.name;
        EXPECT_EQ(got.error().display(), row.want);
    }
}

TEST(SafeJoin, StaysUnderTheDestination) {
    // The test creates none of these folders, so joining must not depend on their being there.
    auto joined = safe_join("/dest/out", {"a", "b.txt"});
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->string(), "/dest/out/a/b.txt");
    EXPECT_EQ(safe_join("/dest/", {"a"})->string(), "/dest/a");
    // An interior "." in the destination is no component; a leading one and ".." are refused.
    EXPECT_TRUE(safe_join("/dest/./x", {"a"}));
    auto dotted = safe_join("./x", {"a"});
    ASSERT_FALSE(dotted);
    EXPECT_EQ(dotted.error().display(), "安全拦截: 路径解析后越界: ./x/a");
    EXPECT_FALSE(safe_join("/dest/../etc", {"a"}));
}

TEST(ResolveConflict, Policies) {
    ScratchDir dir;
    const auto free_target = dir / "free.txt";
    for (auto policy : {OverwritePolicy::Overwrite, OverwritePolicy::Skip, OverwritePolicy::Rename})
        EXPECT_EQ(resolve_conflict(free_target, policy), free_target);
    const auto taken = dir / "report.pdf";
    test::write_file(taken, "x");
    // With the first numbered name taken as well, Rename has to go on counting and ends at 2.
    test::write_file(dir / "report (1).pdf", "x");
    EXPECT_EQ(resolve_conflict(taken, OverwritePolicy::Overwrite), taken);
    EXPECT_EQ(resolve_conflict(taken, OverwritePolicy::Skip), std::nullopt);
    EXPECT_EQ(resolve_conflict(taken, OverwritePolicy::Rename), dir / "report (2).pdf");
    EXPECT_EQ(overwrite_policy_from_text("rename"), OverwritePolicy::Rename);
    EXPECT_EQ(overwrite_policy_from_text("skip"), OverwritePolicy::Skip);
    // Text that names no policy gives Overwrite instead of an error.
    EXPECT_EQ(overwrite_policy_from_text("whatever"), OverwritePolicy::Overwrite);
}

TEST(UniqueRename, StemAndExtension) {
    ScratchDir dir;
    // None of these files exists, yet each name gets a number: the function does not first try the
    // name as given. Only the last extension is split off, and the leading dot of ".profile" does
    // not begin one.
    EXPECT_EQ(security::unique_rename(dir / ".profile"), dir / ".profile (1)");
    EXPECT_EQ(security::unique_rename(dir / "archive.tar.gz"), dir / "archive.tar (1).gz");
    EXPECT_EQ(security::unique_rename(dir / "a."), dir / "a (1).");
    EXPECT_EQ(security::unique_rename(dir / "noext"), dir / "noext (1)");
    EXPECT_EQ(security::unique_rename("bare.txt"), std::filesystem::path("./bare (1).txt"));
    // A folder given with its trailing separators gets a sibling, not a name inside it.
    EXPECT_EQ(security::unique_rename(dir / "folder/"), dir / "folder (1)");
    EXPECT_EQ(security::unique_rename(dir / "photos.d//"), dir / "photos (1).d");
}

TEST(ResolveOutputPath, ListsExistingTargetsAndStopsOnBadNames) {
    ScratchDir dir;
    test::write_file(dir / "a/b.txt", "x");
    auto existing = resolve_output_path(dir.path(), {"a/b.txt", "c.txt", "a"});
    ASSERT_TRUE(existing);
    // The result keeps the order of the request, and a folder counts as an existing target too.
    EXPECT_EQ(*existing, (std::vector<std::string>{"a/b.txt", "a"}));
    EXPECT_FALSE(resolve_output_path(dir.path(), {"c.txt", "../x"}));
}

TEST(CheckLimits, BoundsAndRunningTotal) {
    std::uint64_t total = 0;
    // The ratio is a whole-number division: 655,435,536 / 65,537 gives 10,000 with a remainder and
    // passes, and one byte more gives 10,001. The 700,000,000 bytes above would also exceed the
    // ratio, but 65,536 packed bytes or fewer are not judged.
    ExtractLimits ratio{.max_ratio = 10000};
    EXPECT_TRUE(check_limits(ratio, 700'000'000, 65'536, total));  // too small to judge
    EXPECT_TRUE(check_limits(ratio, 655'435'536, 65'537, total));  // exactly 10,000
    auto bomb = check_limits(ratio, 655'435'537, 65'537, total);
    ASSERT_FALSE(bomb);
    EXPECT_EQ(bomb.error().display(), "安全拦截: 压缩比异常 65537 -> 655435537，疑似解压炸弹");

    ExtractLimits entry{.max_entry = 100};
    total = 0;
    EXPECT_TRUE(check_limits(entry, 100, 0, total));
    EXPECT_EQ(check_limits(entry, 101, 0, total).error().display(), "安全拦截: 单条目解压量超限 101 > 100");

    ExtractLimits sum{.max_total = 100};
    total = 60;
    // 60 + 40 meets the limit of 100 exactly and passes. The refused calls after it must leave the
    // total at 100.
    EXPECT_EQ(check_limits(sum, 40, 0, total).value(), 40u);
    EXPECT_EQ(total, 100u);
    EXPECT_EQ(check_limits(sum, 1, 0, total).error().display(), "安全拦截: 总解压量超限，已中止");
    EXPECT_EQ(total, 100u);
    // A declared size near 2^64 must not wrap the running total into a pass.
    EXPECT_FALSE(check_limits(sum, UINT64_MAX, 0, total));
    EXPECT_EQ(total, 100u);

    // Reset first, because UINT64_MAX fits in 64 bits only when added to 0.
    total = 0;
    EXPECT_TRUE(check_limits(ExtractLimits{}, UINT64_MAX, 1, total));
}

}  // namespace
}  // namespace qv
