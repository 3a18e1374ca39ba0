// Every edit on every writable kind of archive, made by peers and by the engine; the result is
// checked by the engine, by 7zz, by unzip and by python's zipfile, and by full extractions.
#include <gtest/gtest.h>

#include "edit_fixture.h"
#include "engine/edit/edit_plan.h"
#include "engine/edit/edits.h"
#include "support/test_support.h"

namespace qv::edit {
namespace {

using namespace test_fixture;

// One row of the table. `run` edits a real archive on disk while `expect` makes the same change to
// a model of it, and the test compares the two, so a change to one needs the matching change to
// the other.
struct EditCase {
    std::string name;
    bool zip_only = false;
    // `work` is an existing empty folder, made anew for the row, where it can put files to add
    // from disk.
    std::function<Status(const fs::path& archive, const ArchiveKind& kind, const fs::path& work)> run;
    std::function<void(Tree& tree, std::optional<std::string>& comment)> expect;
};

// Erases the entry and what lies below it. The slash added to the prefix spares siblings that
// merely begin alike: "docs/sub" takes "docs/sub/b.txt" with it but would leave "docs/sub2".
void erase_under(Tree& tree, const std::string& name) {
    std::erase_if(tree, [&](const auto& item) { return item.first == name || item.first.starts_with(name + "/"); });
}

// Rows name entries and look their indices up in the archive at hand, so none depends on the order
// in which a tool wrote its entries.
std::vector<EditCase> edit_cases() {
    return {
        {"delete a folder and its file", false,
         [](const fs::path& a, const ArchiveKind& k, const fs::path&) {
             // The list names the file and also the folder that holds it; the overlap must not
             // fail or remove anything more.
             NullProgress p;
             CancelFlag c{false};
             return delete_entries(a, {index_of(a, k.password, "docs/sub/b.txt"), index_of(a, k.password, "docs/sub")},
                                   k.password, test::default_limits(), p, c);
         },
         [](Tree& t, std::optional<std::string>&) { erase_under(t, "docs/sub"); }},
        {"add a file and a folder that replaces a subtree", false,
         [](const fs::path& a, const ArchiveKind& k, const fs::path& work) {
             // new.txt is given a path inside the archive, while docs has none and so goes in
             // under its own name. The incoming docs replaces the old one as a whole instead of
             // merging with it, so docs/a.txt must be gone afterwards.
             test::write_file(work / "new.txt", "brand new\n");
             fs::create_directories(work / "docs");
             test::write_file(work / "docs" / "x.txt", "from disk\n");
             NullProgress p;
             CancelFlag c{false};
             return add_paths(a, {{work / "new.txt", "added/new.txt"}, {work / "docs", std::nullopt}}, k.password,
                              test::default_limits(), p, c);
         },
         [](Tree& t, std::optional<std::string>&) {
             // Erasing comes first, or the new docs/x.txt would be swept away with the old
             // subtree. "added" is expected as a folder although only a file below it was asked
             // for.
             erase_under(t, "docs");
             t["docs"] = "<dir>";
             t["docs/x.txt"] = "from disk\n";
             t["added"] = "<dir>";
             t["added/new.txt"] = "brand new\n";
         }},
        {"rename a folder", false,
         [](const fs::path& a, const ArchiveKind& k, const fs::path&) {
             NullProgress p;
             CancelFlag c{false};
             // The blanks around the new name are trimmed, so the folder ends up as "papers" and
             // its children follow it.
             return rename_entry(a, index_of(a, k.password, "docs"), "  papers ", k.password, test::default_limits(), p,
                                 c);
         },
         [](Tree& t, std::optional<std::string>&) { move_subtree(t, "docs", "papers"); }},
        {"move files into and out of a kept folder", false,
         [](const fs::path& a, const ArchiveKind& k, const fs::path&) {
             NullProgress p;
             CancelFlag c{false};
             // The first target loses its outer blanks and slashes and becomes docs/sub/top.txt.
             // Neither docs nor docs/sub is in the list, so both must stay, even though docs loses
             // one child and docs/sub gains one while another changes its name.
             return rename_batch(a,
                                 {{index_of(a, k.password, "top.txt"), " /docs/sub/top.txt/ "},
                                  {index_of(a, k.password, "docs/a.txt"), "a.txt"},
                                  {index_of(a, k.password, "docs/sub/b.txt"), "docs/sub/renamed.txt"}},
                                 k.password, test::default_limits(), p, c);
         },
         [](Tree& t, std::optional<std::string>&) {
             move_subtree(t, "top.txt", "docs/sub/top.txt");
             move_subtree(t, "docs/a.txt", "a.txt");
             move_subtree(t, "docs/sub/b.txt", "docs/sub/renamed.txt");
         }},
        {"replace the content of an entry inside a folder", false,
         [](const fs::path& a, const ArchiveKind& k, const fs::path&) {
             NullProgress p;
             CancelFlag c{false};
             // The span only views this string, so it has to live until save_entry returns. The
             // length passed is in bytes, which here exceeds the number of characters.
             const std::string text = "gamma 注释\n";
             return save_entry(a, index_of(a, k.password, "docs/sub/b.txt"),
                               std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), k.password,
                               test::default_limits(), p, c);
         },
         [](Tree& t, std::optional<std::string>&) { t["docs/sub/b.txt"] = "gamma 注释\n"; }},
        {"save an empty content", false,
         [](const fs::path& a, const ArchiveKind& k, const fs::path&) {
             NullProgress p;
             CancelFlag c{false};
             // An empty span means content of zero bytes: the entry must stay in the archive, not
             // be deleted.
             return save_entry(a, index_of(a, k.password, "top.txt"), {}, k.password, test::default_limits(), p, c);
         },
         [](Tree& t, std::optional<std::string>&) { t["top.txt"] = ""; }},
        {"set the comment", true,
         [](const fs::path& a, const ArchiveKind& k, const fs::path&) {
             NullProgress p;
             CancelFlag c{false};
             return set_comment(a, "注释 comment ✓", k.password, test::default_limits(), p, c);
         },
         [](Tree&, std::optional<std::string>& comment) { comment = "注释 comment ✓"; }},
        {"clear the comment", true,
         [](const fs::path& a, const ArchiveKind& k, const fs::path&) {
             NullProgress p;
             CancelFlag c{false};
             // With nullopt the archive must end up with no comment, which the model holds as an
             // empty optional, not as an empty string.
             return set_comment(a, std::nullopt, k.password, test::default_limits(), p, c);
         },
         [](Tree&, std::optional<std::string>& comment) { comment.reset(); }},
        {"one list of every kind of op", false,
         [](const fs::path& a, const ArchiveKind& k, const fs::path& work) {
             test::write_file(work / "replacement.txt", "replaced\n");
             NullProgress p;
             CancelFlag c{false};
             // Taken once, before any op: the indices in the list refer to the archive as it was
             // at the start, not to the state left by the ops before them.
             const auto names = index_by_name(a, k.password);
             // AddFile on a name already in use replaces that entry's content. " fresh/dir/ " is
             // trimmed to "fresh/dir", so the next op asks for the same folder again, and "empty"
             // is in the sample tree already; neither repeat may fail or leave a second entry.
             std::vector<EditOp> ops = {
                 {EditOp::AddFile{work / "replacement.txt", "docs/a.txt"}},
                 {EditOp::Rename{names.at("docs/sub"), "docs/sub2"}},
                 {EditOp::Delete{{names.at("top.txt")}}},
                 {EditOp::AddDir{" fresh/dir/ "}},
                 {EditOp::AddDir{"fresh/dir"}},
                 {EditOp::AddDir{"empty"}},
             };
             // The comment is set for ZIP alone; the other formats are told to keep what they
             // have.
             return apply_ops(a, ops, k.password, test::default_limits(), p, c,
                              k.format == ArchiveFormat::Zip ? CommentChange::set("ops") : CommentChange::keep());
         },
         [](Tree& t, std::optional<std::string>& comment) {
             t["docs/a.txt"] = "replaced\n";
             move_subtree(t, "docs/sub", "docs/sub2");
             erase_under(t, "top.txt");
             t["fresh"] = "<dir>";
             t["fresh/dir"] = "<dir>";
             comment = "ops";  // dropped again for the formats without comments
         }},
    };
}

class EditEveryKind : public testing::TestWithParam<ArchiveKind> {};

// Each row gets a fresh archive, so no edit builds on an earlier one and a failure points at a
// single row through the trace.
TEST_P(EditEveryKind, EveryEditGivesAnArchiveThePeersAccept) {
    const ArchiveKind& kind = GetParam();
    test::ScratchDir temp;
    const IsolatedTemp isolated(temp.path());
    for (const EditCase& edit : edit_cases()) {
        if (edit.zip_only && kind.format != ArchiveFormat::Zip) continue;
        SCOPED_TRACE(edit.name);
        test::ScratchDir dir;
        const fs::path archive = make_archive(kind, dir.path());
        // An empty path means this kind cannot be opened here. The skip leaves the whole test, not
        // just the row.
        if (archive.empty()) GTEST_SKIP() << "the engine cannot open " << kind.name << " archives on this build";
        // An unusual mode is set before the edit so that the check further down shows whether it
        // survives the rewriting of the archive.
        fs::permissions(archive, fs::perms(0640), fs::perm_options::replace);
        fs::create_directories(dir / "work");

        auto done = edit.run(archive, kind, dir / "work");
        ASSERT_TRUE(done) << done.error().display();

        Tree expected = sample_tree();
        std::optional<std::string> comment = kind.comment;
        edit.expect(expected, comment);
        // This has to follow `expect`, because a row may set a comment in the model whatever the
        // format.
        if (kind.format != ArchiveFormat::Zip) comment.reset();
        verify_archive(archive, kind, expected, comment);
        // The mask takes in the set-id and sticky bits too, so gaining one of those fails as well.
        EXPECT_EQ(fs::status(archive).permissions() & fs::perms::all, fs::perms(0640));
        EXPECT_EQ(leftovers(archive), std::set<std::string>());
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, EditEveryKind, testing::ValuesIn(archive_kinds()),
                         [](const auto& info) {
                             // gtest refuses a hyphen in a parameter name, so "zip-peer" runs as
                             // "zip_peer". Two kinds that differ only in that character would
                             // collide.
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
}  // namespace qv::edit
