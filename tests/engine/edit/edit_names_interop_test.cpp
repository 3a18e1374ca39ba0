// Archives whose names need care: names equal after the name check, repeated names, a folder and
// a file of one name, names with a '\\' that the writers store as '/', and the comment at its
// length limit, checked through python's zipfile.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>
#include <variant>

#include "edit_fixture.h"
#include "engine/archive/archive_ops.h"
#include "engine/archive/create.h"
#include "engine/edit/edit_names.h"
#include "engine/edit/convert.h"
#include "engine/edit/edit_plan.h"
#include "engine/edit/edits.h"
#include "support/test_support.h"

namespace qv::edit {
namespace {

using namespace test_fixture;

// (name, content) of every member, sorted, as python's zipfile reads them.
std::multiset<std::string> python_members(const fs::path& archive) {
    const char* script = R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
for i in z.infolist():
    print(i.filename + '=' + ('<dir>' if i.is_dir() else z.open(i).read().decode()))
)";
    auto r = test::run_command({"python3", "-c", script, archive.string()});
    EXPECT_EQ(r.status, 0) << r.output;
    std::multiset<std::string> members;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) members.insert(line);
    return members;
}

// What a peer extracts from an edited archive: name=text of every file, or the edit's refusal.
using PeerFiles = std::multiset<std::string>;
using EditOutcome = std::variant<PeerFiles, std::string>;

// Runs `edit` on a fresh copy of `fixture` at `archive`. A refusal must leave the archive as it
// was and write no `converted` file; an edit that goes through is extracted by `peer` (the command
// given the archive and the folder to write to), and must write `after`.
void check_edit(const fs::path& fixture, const fs::path& archive, const fs::path& converted,
                const std::function<Status(const fs::path&)>& edit, const EditOutcome& after,
                const std::function<std::vector<std::string>(const fs::path&, const fs::path&)>& peer) {
    fs::remove(archive);
    fs::remove(converted);
    fs::copy_file(fixture, archive);
    auto done = edit(archive);
    if (const auto* refusal = std::get_if<std::string>(&after)) {
        EXPECT_EQ(done ? "ok" : done.error().display(), *refusal);
        EXPECT_TRUE(test::read_file(archive) == test::read_file(fixture)) << "the archive changed";
        EXPECT_FALSE(fs::exists(converted));
        return;
    }
    ASSERT_TRUE(done) << done.error().display();
    const fs::path out = archive.parent_path() / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    const auto extracted = test::run_command(peer(archive, out));
    ASSERT_EQ(extracted.status, 0) << extracted.output;
    PeerFiles found;
    for (const auto& item : fs::recursive_directory_iterator(out))
        if (item.is_regular_file()) found.insert(fs::relative(item.path(), out).string() + "=" + test::read_file(item.path()));
    EXPECT_EQ(found, std::get<PeerFiles>(after));
}

// Entries whose names stage at one place: each reaches the new archive with its own content. Two
// of them are stored under other names than d/x.txt ("d\\x.txt", "d/./x.txt"), which the new
// archive would store as d/x.txt beside the two d/x.txt: an unrelated rename is refused, and one
// that gives them names of their own goes through. The name stored twice stays twice.
TEST(EditAwkwardNames, EntriesThatStageAtOnePlaceAllSurvive) {
    test::ScratchDir temp;
    const IsolatedTemp isolated(temp.path());
    test::ScratchDir dir;
    const fs::path archive = dir / "awkward.zip";
    const char* make = R"(
import sys, zipfile, warnings
warnings.simplefilter('ignore')
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('d/', '')
    z.writestr('d/x.txt', 'first')
    z.writestr('d\\x.txt', 'backslash')
    z.writestr('d/./x.txt', 'dotted')
    z.writestr('d/x.txt', 'repeated')
    z.writestr('other.txt', 'other')
)";
    ASSERT_EQ(test::run_command({"python3", "-c", make, archive.string()}).status, 0);
    const std::string before = test::read_file(archive);
    NullProgress progress;
    CancelFlag cancel{false};
    auto refused = rename_entry(archive, index_of(archive, std::nullopt, "other.txt"), "renamed.txt", std::nullopt,
                                test::default_limits(), progress, cancel);
    EXPECT_EQ(refused ? "ok" : refused.error().display(), "参数错误: 包内已存在同名条目：d/x.txt");
    EXPECT_TRUE(test::read_file(archive) == before) << "a refused edit wrote the archive";
    auto done = apply_ops(archive,
                          {{EditOp::Rename{index_of(archive, std::nullopt, "other.txt"), "renamed.txt"}},
                           {EditOp::Rename{index_of(archive, std::nullopt, "d\\x.txt"), "d/y.txt"}},
                           {EditOp::Rename{index_of(archive, std::nullopt, "d/./x.txt"), "d/z.txt"}}},
                          std::nullopt, test::default_limits(), progress, cancel, CommentChange::keep());
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(python_members(archive),
              (std::multiset<std::string>{"d/=<dir>", "d/x.txt=first", "d/y.txt=backslash", "d/z.txt=dotted",
                                          "d/x.txt=repeated", "renamed.txt=other"}));
    EXPECT_EQ(leftovers(archive), std::set<std::string>());
}

// A python string literal of ASCII text.
std::string py_text(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\\' || c == '\'') out.push_back('\\');
        out.push_back(c);
    }
    return out + "'";
}

// Makes `archive` with python's zipfile from (name, content) pairs; a name ending in '/' is a
// folder entry.
void python_zip(const fs::path& archive, const std::vector<std::pair<std::string, std::string>>& members) {
    std::string script = "import sys, zipfile, warnings\nwarnings.simplefilter('ignore')\n"
                         "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n";
    for (const auto& [name, content] : members) {
        script += "    z.writestr(" + py_text(name) + ", " + py_text(content) + ")\n";
    }
    const auto made = test::run_command({"python3", "-c", script, archive.string()});
    ASSERT_EQ(made.status, 0) << made.output;
}

using Members = std::multiset<std::string>;

std::uint64_t entry_at(const fs::path& archive, const std::string& name, bool is_dir) {
    CancelFlag cancel{false};
    const auto entries = list_entries(*open_archive(archive, std::nullopt, cancel));
    for (std::uint64_t i = 0; i < entries.size(); ++i)
        if (trimmed_name(entries[i].name) == name && entries[i].is_dir == is_dir) return i;
    ADD_FAILURE() << "no entry " << name;
    return entries.size();
}

Status ops(const fs::path& archive, std::vector<EditOp> list) {
    NullProgress progress;
    CancelFlag cancel{false};
    return apply_ops(archive, list, std::nullopt, test::default_limits(), progress, cancel, CommentChange::keep());
}

// A folder entry x/ and a file entry x are two items: each edit of one leaves the other as it was,
// and a file added as x replaces the file alone. A '\\' in a new name is stored as '/': the name
// rules see the name the archive will hold, so no edit or create writes two entries of one name.
TEST(EditAwkwardNames, EachEditReachesTheNameItNamesAndNoOther) {
    test::ScratchDir temp;
    const IsolatedTemp isolated(temp.path());
    test::ScratchDir dir;
    // Each fixture made once by python, copied for every row.
    const fs::path ff = dir / "ff.zip";
    const fs::path df = dir / "df.zip";
    python_zip(ff, {{"x/", ""}, {"x/in.txt", "inside"}, {"x", "file x"}, {"t/", ""}});
    python_zip(df, {{"d/", ""}, {"d/f", "old"}, {"x.txt", "x"}});
    test::write_file(dir / "new" / "x", "new x");
    test::write_file(dir / "new" / "n.txt", "new");
    const fs::path work = dir / "new";
    const auto folder = [](const fs::path& a) { return entry_at(a, "x", true); };
    const auto file = [](const fs::path& a) { return entry_at(a, "x", false); };
    NullProgress progress;
    CancelFlag cancel{false};
    const ExtractLimits limits = test::default_limits();
    const struct {
        std::string name;
        const fs::path& fixture;
        std::function<Status(const fs::path& archive)> run;
        std::variant<Members, std::string> after;  // the members, or the refusal
    } rows[] = {
        {"apply_ops deletes the folder", ff, [&](const fs::path& a) { return ops(a, {{EditOp::Delete{{folder(a)}}}}); },
         Members{"x=file x", "t/=<dir>"}},
        {"apply_ops deletes the file", ff, [&](const fs::path& a) { return ops(a, {{EditOp::Delete{{file(a)}}}}); },
         Members{"x/=<dir>", "x/in.txt=inside", "t/=<dir>"}},
        {"delete_entries deletes the folder", ff,
         [&](const fs::path& a) { return delete_entries(a, {folder(a)}, std::nullopt, limits, progress, cancel); },
         Members{"x=file x", "t/=<dir>"}},
        {"apply_ops renames the folder", ff, [&](const fs::path& a) { return ops(a, {{EditOp::Rename{folder(a), "y"}}}); },
         Members{"y/=<dir>", "y/in.txt=inside", "x=file x", "t/=<dir>"}},
        {"apply_ops moves the folder into t", ff,
         [&](const fs::path& a) { return ops(a, {{EditOp::Rename{folder(a), "t/x"}}}); },
         Members{"t/x/=<dir>", "t/x/in.txt=inside", "x=file x", "t/=<dir>"}},
        {"rename_entry renames the folder", ff,
         [&](const fs::path& a) { return rename_entry(a, folder(a), "y", std::nullopt, limits, progress, cancel); },
         Members{"y/=<dir>", "y/in.txt=inside", "x=file x", "t/=<dir>"}},
        {"rename_entry renames the file", ff,
         [&](const fs::path& a) { return rename_entry(a, file(a), "z", std::nullopt, limits, progress, cancel); },
         Members{"x/=<dir>", "x/in.txt=inside", "z=file x", "t/=<dir>"}},
        {"apply_ops adds a file x", ff, [&](const fs::path& a) { return ops(a, {{EditOp::AddFile{work / "x", "x"}}}); },
         Members{"x/=<dir>", "x/in.txt=inside", "x=new x", "t/=<dir>"}},
        {"apply_ops deletes the file and adds a file x, as the page sends it", ff,
         [&](const fs::path& a) { return ops(a, {{EditOp::Delete{{file(a)}}}, {EditOp::AddFile{work / "x", "x"}}}); },
         Members{"x/=<dir>", "x/in.txt=inside", "x=new x", "t/=<dir>"}},
        {"add_paths adds a file x", ff,
         [&](const fs::path& a) { return add_paths(a, {{work / "x", std::nullopt}}, std::nullopt, limits, progress, cancel); },
         Members{"x/=<dir>", "x/in.txt=inside", "x=new x", "t/=<dir>"}},
        {"apply_ops adds d\\f over d/f", df, [&](const fs::path& a) { return ops(a, {{EditOp::AddFile{work / "n.txt", "d\\f"}}}); },
         Members{"d/=<dir>", "d/f=new", "x.txt=x"}},
        {"add_paths adds d\\f over d/f", df,
         [&](const fs::path& a) { return add_paths(a, {{work / "n.txt", "d\\f"}}, std::nullopt, limits, progress, cancel); },
         Members{"d/=<dir>", "d/f=new", "x.txt=x"}},
        {"apply_ops renames x.txt to d\\f", df,
         [&](const fs::path& a) { return ops(a, {{EditOp::Rename{entry_at(a, "x.txt", false), "d\\f"}}}); },
         "参数错误: 包内已存在同名条目：d/f"},
        {"rename_batch renames x.txt to d\\f", df,
         [&](const fs::path& a) {
             return rename_batch(a, {{entry_at(a, "x.txt", false), "d\\f"}}, std::nullopt, limits, progress, cancel);
         },
         "参数错误: 包内已存在同名条目：d/f"},
        {"create from a folder holding a/b/ and a file named a\\b", df,
         [&](const fs::path&) {
             fs::create_directories(work / "c" / "a" / "b");
             test::write_file(work / "c" / "a\\b", "clash");
             return create_archive(work / "c.zip", {{work / "c", std::nullopt}}, CreateOptions{}, progress, cancel);
         },
         "参数错误: 包内已存在同名条目：c/a/b"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path archive = dir / "edited.zip";
        fs::remove(archive);
        fs::copy_file(row.fixture, archive);
        auto done = row.run(archive);
        if (const auto* members = std::get_if<Members>(&row.after)) {
            ASSERT_TRUE(done) << done.error().display();
            EXPECT_EQ(python_members(archive), *members);
        } else {
            EXPECT_EQ(done ? "ok" : done.error().display(), std::get<std::string>(row.after));
            EXPECT_TRUE(test::read_file(archive) == test::read_file(row.fixture)) << "the archive changed";
            EXPECT_FALSE(fs::exists(work / "c.zip"));
        }
    }
}

// d/f ("SLASH") beside d\f ("BACKSL"), as python's zipfile and tarfile write them, which unzip,
// 7zz and tar extract as two files: no edit stores them as one name twice, and no conversion keeps
// one and drops the other, unless the same save renames or deletes one of the pair.
TEST(EditAwkwardNames, ABackslashNameBesideItsSlashTwinIsNeverMergedIntoIt) {
    test::ScratchDir temp;
    const IsolatedTemp isolated(temp.path());
    test::ScratchDir dir;
    const auto made = test::python_zip_and_tar({{"d/", ""}, {"d/f", "SLASH"}, {"d\\f", "BACKSL"}, {"keep", "keep"}},
                                               dir / "twins.zip", dir / "twins.tar");
    ASSERT_EQ(made.status, 0) << made.output;
    NullProgress progress;
    CancelFlag cancel{false};
    const ExtractLimits limits = test::default_limits();
    const std::string taken = "参数错误: 包内已存在同名条目：d/f";
    for (const std::string format : {"zip", "tar"}) {
        const fs::path fixture = dir / ("twins." + format);
        const auto with = [&](const fs::path& a, std::vector<EditOp> more) {
            std::vector<EditOp> list = {{EditOp::Rename{index_of(a, std::nullopt, "keep"), "kept"}}};
            list.insert(list.end(), more.begin(), more.end());
            return ops(a, list);
        };
        const struct {
            std::string name;
            std::function<Status(const fs::path&)> run;
            EditOutcome after;  // names=texts by peers, or the refusal
        } rows[] = {
            {"an unrelated rename", [&](const fs::path& a) { return with(a, {}); }, taken},
            {"a delete of keep",
             [&](const fs::path& a) {
                 return delete_entries(a, {index_of(a, std::nullopt, "keep")}, std::nullopt, limits, progress, cancel);
             },
             taken},
            {"the rename with a delete of d\\f",
             [&](const fs::path& a) { return with(a, {{EditOp::Delete{{index_of(a, std::nullopt, "d\\f")}}}}); },
             std::multiset<std::string>{"d/f=SLASH", "kept=keep"}},
            {"the rename with a rename of d\\f",
             [&](const fs::path& a) { return with(a, {{EditOp::Rename{index_of(a, std::nullopt, "d\\f"), "d/g"}}}); },
             std::multiset<std::string>{"d/f=SLASH", "d/g=BACKSL", "kept=keep"}},
            {"a conversion to ZIP",
             [&](const fs::path& a) {
                 return convert_archive(a, dir / "converted.zip", {.format = ArchiveFormat::Zip}, std::nullopt, limits,
                                        progress, cancel);
             },
             taken},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(format + ": " + row.name);
            check_edit(fixture, dir / ("edited." + format), dir / "converted.zip", row.run, row.after,
                       [](const fs::path& archive, const fs::path& out) {
                           return std::vector<std::string>{"bsdtar", "-xf", archive.string(), "-C", out.string()};
                       });
        }
    }
}

// A 7z holding d/f ("SLASH") and d\f ("BACKSL"), as 7zz stores them from standard input: the
// engine lists both as d/f, and 7zz extracts them as two files. Every edit refuses the pair as a
// name taken twice, since the new archive would store d\f as d/f beside d/f and 7zz would write
// one of them; a save that deletes or renames one of the pair goes through, and a conversion
// refuses it too. A 7z that stores d/f twice already keeps both through an edit, as a ZIP does.
TEST(EditAwkwardNames, A7zBackslashNameBesideItsSlashTwinIsRefusedByEveryEditUnlessTheSaveResolvesIt) {
    if (!test::have_program("7zz")) GTEST_SKIP() << "needs 7zz";
    test::ScratchDir temp;
    const IsolatedTemp isolated(temp.path());
    test::ScratchDir dir;
    const fs::path fixture = dir / "twins.7z";
    for (const auto& [name, text] : {std::pair{"d/f", "SLASH"}, std::pair{"d\\f", "BACKSL"}, std::pair{"keep", "keep"}}) {
        const auto added = test::run_shell("printf '" + std::string(text) + "' | 7zz a -bd -si'" + name + "' " +
                                           fixture.string() + " >/dev/null");
        ASSERT_EQ(added.status, 0) << added.output;
    }
    test::write_file(dir / "new.txt", "new");
    NullProgress progress;
    CancelFlag cancel{false};
    const ExtractLimits limits = test::default_limits();
    const std::string taken = "参数错误: 包内已存在同名条目：d/f";
    // Listed in the order 7zz stored them: 0 is d/f, 1 is d\f, 2 is keep.
    constexpr std::uint64_t SLASH = 0, BACKSL = 1, KEEP = 2;
    const std::vector<std::uint8_t> edited = {'e', 'd', 'i', 't', 'e', 'd'};
    using Files = PeerFiles;
    const struct {
        std::string name;
        std::function<Status(const fs::path&)> run;
        EditOutcome after;  // name=text of what 7zz extracts, or the refusal
    } rows[] = {
        {"delete of an unrelated entry", [&](const fs::path& a) { return ops(a, {{EditOp::Delete{{KEEP}}}}); }, taken},
        {"delete_entries of an unrelated entry",
         [&](const fs::path& a) { return delete_entries(a, {KEEP}, std::nullopt, limits, progress, cancel); }, taken},
        {"rename", [&](const fs::path& a) { return ops(a, {{EditOp::Rename{KEEP, "kept"}}}); }, taken},
        {"move", [&](const fs::path& a) { return ops(a, {{EditOp::Rename{KEEP, "sub/keep"}}}); }, taken},
        {"rename_entry",
         [&](const fs::path& a) { return rename_entry(a, KEEP, "kept", std::nullopt, limits, progress, cancel); }, taken},
        {"rename_batch",
         [&](const fs::path& a) { return rename_batch(a, {{KEEP, "sub/kept"}}, std::nullopt, limits, progress, cancel); },
         taken},
        {"add", [&](const fs::path& a) { return ops(a, {{EditOp::AddFile{dir / "new.txt", "new.txt"}}}); }, taken},
        {"add_paths",
         [&](const fs::path& a) {
             return add_paths(a, {{dir / "new.txt", std::nullopt}}, std::nullopt, limits, progress, cancel);
         },
         taken},
        {"add_dir", [&](const fs::path& a) { return ops(a, {{EditOp::AddDir{"made"}}}); }, taken},
        {"save_entry",
         [&](const fs::path& a) { return save_entry(a, KEEP, edited, std::nullopt, limits, progress, cancel); }, taken},
        {"rename_entry of one of the pair",
         [&](const fs::path& a) { return rename_entry(a, BACKSL, "g", std::nullopt, limits, progress, cancel); },
         Files{"d/f=SLASH", "d/g=BACKSL", "keep=keep"}},
        {"a conversion",
         [&](const fs::path& a) {
             return convert_archive(a, dir / "converted.zip", {.format = ArchiveFormat::Zip}, std::nullopt, limits,
                                    progress, cancel);
         },
         taken},
        {"an unrelated rename with a delete of d\\f",
         [&](const fs::path& a) { return ops(a, {{EditOp::Rename{KEEP, "kept"}}, {EditOp::Delete{{BACKSL}}}}); },
         Files{"d/f=SLASH", "kept=keep"}},
        {"an unrelated delete with a rename of d\\f",
         [&](const fs::path& a) { return ops(a, {{EditOp::Delete{{KEEP}}}, {EditOp::Rename{BACKSL, "d/g"}}}); },
         Files{"d/f=SLASH", "d/g=BACKSL"}},
        {"a delete of d/f",
         [&](const fs::path& a) { return delete_entries(a, {SLASH}, std::nullopt, limits, progress, cancel); },
         Files{"d/f=BACKSL", "keep=keep"}},
        {"a move of d/f",
         [&](const fs::path& a) { return rename_batch(a, {{SLASH, "e/f"}}, std::nullopt, limits, progress, cancel); },
         Files{"e/f=SLASH", "d/f=BACKSL", "keep=keep"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path archive = dir / "edited.7z";
        check_edit(fixture, archive, dir / "converted.zip", row.run, row.after,
                   [](const fs::path& edited, const fs::path& out) {
                       return std::vector<std::string>{"7zz", "x", "-bd", "-y", edited.string(), "-o" + out.string()};
                   });
        EXPECT_EQ(leftovers(archive), std::set<std::string>());
    }

    // Written by the engine's 7z writer, which stores what it is given (7zz would replace the first).
    const fs::path twice = dir / "twice.7z";
    std::vector<InputItem> items;
    for (const auto& [name, text] : {std::pair{"d/f", "ONE"}, std::pair{"d/f", "TWO"}, std::pair{"keep", "keep"}}) {
        const fs::path source = dir / "twice" / text;
        test::write_file(source, text);
        items.push_back({.path = source, .name = name, .mtime = std::nullopt, .unix_mode = 0100644});
    }
    ASSERT_TRUE(write_archive(twice, items, {.format = ArchiveFormat::SevenZ}, progress, cancel));
    auto done = delete_entries(twice, {KEEP}, std::nullopt, limits, progress, cancel);
    ASSERT_TRUE(done) << done.error().display();
    const auto listed = test::run_command({"7zz", "l", "-ba", "-slt", twice.string()});
    EXPECT_EQ(listed.output.find("Path = keep"), std::string::npos) << listed.output;
    const auto first = listed.output.find("Path = d/f\n");
    ASSERT_NE(first, std::string::npos) << listed.output;
    EXPECT_NE(listed.output.find("Path = d/f\n", first + 1), std::string::npos) << "one of the two d/f was dropped";
}

TEST(EditAwkwardNames, ACommentOfExactlyTheLimitIsWritten) {
    test::ScratchDir dir;
    const fs::path src = dir / "a.txt";
    test::write_file(src, "a");
    std::string cjk;
    for (int i = 0; i < 21845; ++i) cjk += "注";
    for (const std::string& comment : {std::string(65535, 'c'), cjk}) {
        const fs::path archive = dir / "c.zip";
        fs::remove(archive);
        ASSERT_EQ(test::run_command({"zip", "-q", "-j", archive.string(), src.string()}).status, 0);
        NullProgress progress;
        CancelFlag cancel{false};
        auto done = set_comment(archive, comment, std::nullopt, test::default_limits(), progress, cancel);
        ASSERT_TRUE(done) << done.error().display();
        auto py = test::run_command({"python3", "-c",
                                     "import sys, zipfile; print(len(zipfile.ZipFile(sys.argv[1]).comment))",
                                     archive.string()});
        EXPECT_EQ(py.output, "65535\n");
        CancelFlag c{false};
        EXPECT_EQ(archive_comment(*open_archive(archive, std::nullopt, c)), comment);
    }
}

}  // namespace
}  // namespace qv::edit
