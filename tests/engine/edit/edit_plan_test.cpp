// Resolving an edit list against a listing: deletes, renames carrying their subtrees, adds, the
// conflict checks, the keep test and the placement of kept entries in the staging folder.
#include <gtest/gtest.h>

#include <regex>

#include "engine/edit/edit_names.h"
#include "engine/edit/edit_plan.h"
#include "engine/edit/edits.h"
#include "engine/edit/rewrite.h"
#include "platform/temp_root.h"
#include "support/test_support.h"

namespace qv::edit {
namespace {

namespace fs = std::filesystem;

// A trailing '/' marks a directory entry.
std::vector<Entry> listing(std::initializer_list<std::string> names) {
    std::vector<Entry> entries;
    for (const auto& name : names) {
        Entry e;
        e.name = name;
        e.is_dir = name.ends_with("/");
        entries.push_back(e);
    }
    return entries;
}

Result<EditPlan> plan(const std::vector<Entry>& entries, const std::vector<EditOp>& ops) {
    std::optional<WorkFolder> folders;
    return plan_edit(entries, ops, folders);
}

std::string error_of(const Status& s) { return s ? "ok" : s.error().display(); }
template <class T>
std::string error_of(const Result<T>& r) { return r ? "ok" : r.error().display(); }

TEST(EditNames, TrimNormalizeAndValidate) {
    EXPECT_EQ(trimmed_name("a/b//"), "a/b");
    EXPECT_EQ(trimmed_name("///"), "");
    EXPECT_TRUE(lies_under("a/b", "a"));
    EXPECT_FALSE(lies_under("ab", "a"));
    EXPECT_FALSE(lies_under("a", "a"));
    EXPECT_FALSE(lies_under("a\\b", "a"));
    EXPECT_EQ(normalize_target("\u3000 /docs/x.txt/ \t\u00a0"), "docs/x.txt");
    EXPECT_EQ(normalize_target(" \n "), "");
    const struct {
        const char* target;
        bool valid;
    } rows[] = {{"docs/x.txt", true}, {"a/..", false}, {"..", false}, {".", false}, {"", false}, {"...", true}, {"a\\b", true}};
    for (const auto& row : rows) EXPECT_EQ(valid_target(row.target), row.valid) << row.target;
    // New names that the next edit could not read back.
    for (const char* bad : {"a/../b", "a/./b", "a//b", "C:/x", "..", "a/"})
        EXPECT_EQ(error_of(check_new_name(bad)), std::string("参数错误: 非法名称：") + bad) << bad;
    // CON and NUL are device names on Windows only.
    for (const char* good : {"a/b", "...", "a\\b", "名字.txt", "CON", "x/nul.txt"})
        EXPECT_TRUE(check_new_name(good)) << good;
}

TEST(ResolveDeleteSet, ReducesToSortedTopmostNames) {
    const auto entries = listing({"x.txt", "z", "a/", "c", "d/", "a/b.txt", "docs", "docs/"});
    const struct {
        std::vector<std::uint64_t> indices;
        std::vector<std::string> expected;
    } rows[] = {
        {{5, 5, 2}, {"a"}},
        {{5}, {"a/b.txt"}},
        {{6, 7}, {"docs"}},
        {{1, 0, 3}, {"c", "x.txt", "z"}},
        {{}, {}},
    };
    for (const auto& row : rows) {
        auto set = resolve_delete_set(entries, row.indices);
        ASSERT_TRUE(set);
        EXPECT_EQ(set->paths, row.expected);
    }
    auto past = resolve_delete_set(entries, {1, 8, 9});
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().kind, ErrorKind::NoSuchEntry);
    EXPECT_EQ(past.error().index, 8u);
}

// Two files stored under one name are two entries: deleting one by its index keeps the other. A
// folder takes every record of its name and everything under it, not a file of its name; a file
// takes itself alone. The same for apply_ops's keep test and delete_entries's.
TEST(ResolveDeleteSet, AnotherFileOfTheSameNameStays) {
    const auto entries = listing({"a.txt", "b.txt", "a.txt", "d/", "d/", "d/x", "f", "f/", "f/y"});
    const struct {
        std::vector<std::uint64_t> indices;
        std::vector<bool> kept;
    } rows[] = {
        {{2}, {true, true, false, true, true, true, true, true, true}},
        {{0}, {false, true, true, true, true, true, true, true, true}},
        {{2, 0}, {false, true, false, true, true, true, true, true, true}},
        {{4}, {true, true, true, false, false, false, true, true, true}},
        {{6}, {true, true, true, true, true, true, false, true, true}},
        {{7}, {true, true, true, true, true, true, true, false, false}},
    };
    for (const auto& row : rows) {
        auto p = plan(entries, {{EditOp::Delete{row.indices}}});
        ASSERT_TRUE(p) << p.error().display();
        std::vector<bool> kept;
        for (std::uint64_t i = 0; i < entries.size(); ++i) kept.push_back(keeps_entry(*p, i, entries[i]));
        EXPECT_EQ(kept, row.kept) << "apply_ops, index " << row.indices[0];
        auto set = resolve_delete_set(entries, row.indices);
        ASSERT_TRUE(set);
        EntryCursor cursor{&entries, 0};
        std::vector<bool> left(entries.size(), false);
        while (auto i = next_not_deleted(cursor, *set)) left[*i] = true;
        EXPECT_EQ(left, row.kept) << "delete_entries, index " << row.indices[0];
    }
}

TEST(PlanEdit, RenamesCarryTheirSubtreeAndKeepExplicitNames) {
    const auto entries = listing({"a/", "a/x", "a/y/", "a/y/z", "ab", "x"});
    auto p = plan(entries, {{EditOp::Rename{0, "b"}}});
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ(p->renames, (Renames{{0, "b"}, {1, "b/x"}, {2, "b/y"}, {3, "b/y/z"}}));

    // An entry renamed explicitly earlier keeps its own name; white space and slashes trimmed.
    p = plan(entries, {{EditOp::Rename{1, " /docs/x.txt/ "}}, {EditOp::Rename{0, "b"}}});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->renames, (Renames{{1, "docs/x.txt"}, {0, "b"}, {2, "b/y"}, {3, "b/y/z"}}));

    // A rename of an entry that a later Delete removes is passed over; so is a rename to itself.
    p = plan(entries, {{EditOp::Rename{5, "q"}}, {EditOp::Rename{4, " ab/ "}}, {EditOp::Delete{{5}}}});
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->renames.empty());
    EXPECT_EQ(p->delete_set.paths, std::vector<std::string>{"x"});
}

// An entry moved out of a deleted folder keeps its new name wherever the Delete stands; a moved
// folder carries what it holds, but not what a Delete inside it removes. '\\' is read as '/'.
TEST(PlanEdit, MovesOutOfADeletedFolderStay) {
    const auto entries = listing({"d/", "d/f", "d/a/", "d/a/x", "d/a/s/", "d/a/s/y", "d/g"});
    const struct {
        std::vector<EditOp> ops;
        Renames renames;
        std::vector<bool> kept;
    } rows[] = {
        {{{EditOp::Rename{1, "top_f"}}, {EditOp::Delete{{0}}}}, {{1, "top_f"}},
         {false, true, false, false, false, false, false}},
        {{{EditOp::Delete{{0}}}, {EditOp::Rename{1, "top_f"}}}, {{1, "top_f"}},
         {false, true, false, false, false, false, false}},
        {{{EditOp::Delete{{0, 4}}}, {EditOp::Rename{2, "a"}}}, {{2, "a"}, {3, "a/x"}},
         {false, false, true, true, false, false, false}},
        {{{EditOp::Delete{{1}}}, {EditOp::Rename{1, "top_f"}}}, {}, {true, false, true, true, true, true, true}},
        {{{EditOp::Rename{6, "d\\a\\g"}}}, {{6, "d/a/g"}}, {true, true, true, true, true, true, true}},
        // A rename into the deleted folder, whatever the order, goes with it, as the page shows it;
        // onto the folder's own name it moves out.
        {{{EditOp::Rename{1, "d/h"}}, {EditOp::Delete{{0}}}}, {}, {false, false, false, false, false, false, false}},
        {{{EditOp::Delete{{0}}}, {EditOp::Rename{6, "d/a/g"}}}, {}, {false, false, false, false, false, false, false}},
        {{{EditOp::Delete{{2}}}, {EditOp::Rename{1, "d/a/f"}}}, {}, {true, false, false, false, false, false, true}},
        {{{EditOp::Rename{2, "d/b"}}, {EditOp::Delete{{2}}}}, {}, {true, true, false, false, false, false, true}},
        {{{EditOp::Rename{1, "d"}}, {EditOp::Delete{{0}}}}, {{1, "d"}}, {false, true, false, false, false, false, false}},
    };
    for (const auto& row : rows) {
        auto p = plan(entries, row.ops);
        ASSERT_TRUE(p) << p.error().display();
        EXPECT_EQ(p->renames, row.renames);
        std::vector<bool> kept;
        for (std::uint64_t i = 0; i < entries.size(); ++i) kept.push_back(keeps_entry(*p, i, entries[i]));
        EXPECT_EQ(kept, row.kept);
    }
}

TEST(PlanEdit, EveryRefusalNamesItsCause) {
    test::ScratchDir dir;
    test::write_file(dir / "f.txt", "f");
    fs::create_directories(dir / "folder");
    const auto entries = listing({"x", "docs/", "docs/a.txt", "y"});
    const std::string missing = (dir / "missing").string();
    const struct {
        std::vector<EditOp> ops;
        std::string error;
    } rows[] = {
        {{{EditOp::Delete{{1}}}, {EditOp::Delete{{4, 7}}}}, "条目不存在: 索引 4"},
        {{{EditOp::Rename{9, "q"}}}, "条目不存在: 索引 9"},
        {{{EditOp::Rename{0, "a/.."}}}, "参数错误: 非法名称：a/.."},
        {{{EditOp::Rename{0, "  "}}}, "参数错误: 非法名称："},
        {{{EditOp::Rename{0, "../up"}}}, "参数错误: 非法名称：../up"},
        {{{EditOp::AddFile{dir / "missing", "m"}}}, missing + ": 路径不存在"},
        {{{EditOp::AddFile{dir / "f.txt", "a/."}}}, "参数错误: 非法名称：a/."},
        {{{EditOp::AddFile{dir / "f.txt", "t"}}, {EditOp::AddFile{dir / "folder", "/t/"}}}, "参数错误: 新增目标重名：t"},
        {{{EditOp::AddFile{dir / "f.txt", "n"}}, {EditOp::Rename{0, "n"}}}, "参数错误: 新增目标与改名结果重名：n"},
        {{{EditOp::AddDir{"a/../../etc"}}}, "安全拦截: 条目名包含上级目录跳转: a/../../etc"},
        {{{EditOp::Rename{0, "z"}}, {EditOp::Rename{3, "z"}}}, "参数错误: 重命名结果重名：z"},
        {{{EditOp::Rename{0, "docs"}}}, "参数错误: 包内已存在同名条目：docs"},
        {{{EditOp::Rename{3, "docs/a.txt/"}}}, "参数错误: 包内已存在同名条目：docs/a.txt"},
        {{{EditOp::Rename{1, "docs/sub/docs"}}}, "参数错误: 不能把文件夹移到它自己或它的子文件夹里"},
        {{{EditOp::Rename{1, "docs\\d"}}}, "参数错误: 不能把文件夹移到它自己或它的子文件夹里"},
        {{{EditOp::AddFile{dir / "folder", "x"}}}, "参数错误: 包内已存在同名条目：x"},
        {{{EditOp::AddFile{dir / "f.txt", "docs"}}}, "参数错误: 包内已存在同名条目：docs"},
    };
    for (const auto& row : rows) EXPECT_EQ(error_of(plan(entries, row.ops)), row.error);

    // The survivor named is the first in list order that is docs or lies under it.
    const auto nested = listing({"x", "docs/b.txt", "docs/", "docs/a.txt"});
    EXPECT_EQ(error_of(plan(nested, {{EditOp::Rename{0, "docs"}}})), "参数错误: 包内已存在同名条目：docs/b.txt");
    // A deleted entry is no conflict, nor a file moved away from a folder's new name.
    EXPECT_TRUE(plan(entries, {{EditOp::Rename{0, "docs"}}, {EditOp::Delete{{1}}}}));
    EXPECT_TRUE(plan(entries, {{EditOp::Delete{{0}}}, {EditOp::AddFile{dir / "folder", "x"}}}));
    EXPECT_TRUE(plan(entries, {{EditOp::Rename{0, "x2"}}, {EditOp::AddFile{dir / "folder", "x"}}}));
}

TEST(PlanEdit, AddsReplaceEntriesAndEmptyFoldersShareOneFolder) {
    test::ScratchDir dir;
    test::write_file(dir / "f.txt", "f");
    fs::create_directories(dir / "pics");
    const auto entries = listing({"pics/", "pics/a.png", "pics/b/", "pics/b/c.png", "f.txt", "picsx", "old/"});
    std::optional<WorkFolder> folders;
    auto p = plan_edit(entries,
                       {{EditOp::AddFile{dir / "pics", "pics"}},
                        {EditOp::AddFile{dir / "f.txt", "f.txt"}},
                        {EditOp::AddDir{"new/one"}},
                        {EditOp::AddDir{"new/two/"}},
                        {EditOp::AddDir{"old"}},
                        {EditOp::AddDir{"pics"}},
                        {EditOp::AddDir{"  "}}},
                       folders);
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ(p->add_targets, (std::vector<std::string>{"pics", "f.txt", "new/one", "new/two"}));
    EXPECT_EQ(p->folder_add_targets, std::vector<std::string>{"pics"});
    ASSERT_TRUE(folders.has_value());
    const fs::path shared = folders->path();
    EXPECT_TRUE(std::regex_match(shared.filename().string(), std::regex("quarvel-opsdir-[0-9a-f]{16}")));
    EXPECT_TRUE(fs::is_directory(shared / "new" / "one"));
    EXPECT_TRUE(fs::is_directory(shared / "new" / "two"));
    EXPECT_EQ(p->adds[2].path, shared / "new" / "one");

    std::vector<bool> kept;
    for (std::uint64_t i = 0; i < entries.size(); ++i) kept.push_back(keeps_entry(*p, i, entries[i]));
    EXPECT_EQ(kept, (std::vector<bool>{false, false, false, false, false, true, true}));
    folders.reset();
    EXPECT_FALSE(fs::exists(shared));
}

TEST(KeepsEntry, DeleteThenRenameThenAdds) {
    EditPlan p;
    p.delete_set.paths = {"gone"};
    p.delete_set.removed = {true, true};
    p.renames = {{2, "moved"}};
    p.add_targets = {"t", "dir"};
    p.file_add_targets = {"t"};
    p.folder_add_targets = {"dir"};
    const struct {
        std::uint64_t index;
        std::string name;
        bool keep;
    } rows[] = {{0, "gone/", false},     {1, "gone/x", false}, {2, "t", true},   {3, "t", false},
                {4, "t/inner", true},    {5, "dir/inner", false}, {6, "dirx", true}, {7, "dir", false},
                {8, "t/", true},         {9, "dir/", false},   {10, "t\\", false}};
    for (const auto& row : rows) {
        Entry entry;
        entry.name = row.name;
        entry.is_dir = row.name.ends_with("/");
        EXPECT_EQ(keeps_entry(p, row.index, entry), row.keep) << row.name;
    }
}

TEST(RandomTempDir, FreshPrivateFoldersWithoutExtension) {
    auto ga = make_work_folder(work::EDIT_STAGING);
    auto gb = make_work_folder(work::EDIT_STAGING);
    ASSERT_TRUE(ga && gb);
    const fs::path a = ga->path(), b = gb->path();
    EXPECT_NE(a, b);
    for (const fs::path& p : {a, b}) {
        EXPECT_TRUE(std::regex_match(p.filename().string(), std::regex("quarvel-edit-[0-9a-f]{16}")));
        EXPECT_TRUE(fs::is_directory(p));
        EXPECT_EQ(p.parent_path(), *platform::private_temp_root());
    }
}

std::vector<KeptEntry> kept_listing(std::initializer_list<std::string> names) {
    std::vector<KeptEntry> kept;
    std::uint64_t i = 0;
    for (const Entry& e : listing(names)) kept.push_back({i++, e});
    return kept;
}

// (index, root, final name, own input) of each placement.
std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string, bool>> placed(const std::vector<KeptEntry>& kept,
                                                                                const Renames& renames) {
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string, bool>> out;
    for (const auto& p : place_kept_entries(kept, renames)) out.emplace_back(p.index, p.root, p.final_name, p.own_input);
    return out;
}

constexpr std::uint64_t S = SHARED_ROOT;

TEST(PlaceKeptEntries, FoldersCarryWhatTheirWalkBringsUnderItsFinalName) {
    using Row = std::tuple<std::uint64_t, std::uint64_t, std::string, bool>;
    const auto kept = kept_listing({"docs/a.txt", "docs/", "docs/sub/b.txt", "top.txt", "docs-x/"});
    // Nothing renamed: one folder input carries both files, wherever the folder is listed.
    EXPECT_EQ(placed(kept, {}), (std::vector<Row>{{0, S, "docs/a.txt", false},
                                                  {1, S, "docs", true},
                                                  {2, S, "docs/sub/b.txt", false},
                                                  {3, S, "top.txt", true},
                                                  {4, S, "docs-x", true}}));
    // The folder renamed with its subtree: still one input, now named papers.
    EXPECT_EQ(placed(kept, {{1, "papers"}, {0, "papers/a.txt"}, {2, "papers/sub/b.txt"}}),
              (std::vector<Row>{{0, S, "papers/a.txt", false},
                                {1, S, "papers", true},
                                {2, S, "papers/sub/b.txt", false},
                                {3, S, "top.txt", true},
                                {4, S, "docs-x", true}}));
    // Renamed inside the folder, moved out of it, moved into it: each given alone, and the
    // folder, whose staged tree would now bring a.txt under its old name, staged apart.
    EXPECT_EQ(placed(kept, {{0, "docs/c.txt"}, {2, "b.txt"}, {3, "docs/top.txt"}}),
              (std::vector<Row>{{0, S, "docs/c.txt", true},
                                {1, 1, "docs", true},
                                {2, S, "b.txt", true},
                                {3, S, "docs/top.txt", true},
                                {4, S, "docs-x", true}}));
}

TEST(PlaceKeptEntries, NamesEqualAfterTheNameCheckAreStagedApart) {
    using Row = std::tuple<std::uint64_t, std::uint64_t, std::string, bool>;
    const auto kept = kept_listing({"d/", "d/x", "d/./x", "d\\x", "d/x", "d/"});
    EXPECT_EQ(placed(kept, {}), (std::vector<Row>{{0, S, "d", true},
                                                  {1, S, "d/x", false},
                                                  {2, 2, "d/./x", true},
                                                  {3, 3, "d\\x", true},
                                                  {4, 4, "d/x", true},
                                                  {5, 5, "d", true}}));
}

}  // namespace
}  // namespace qv::edit
