// Renames end to end: swaps, a name given twice, a folder moved while one child has a path of its
// own, moves out of a folder the same list deletes, and a comment-only edit list.
#include <gtest/gtest.h>

#include "edit_fixture.h"
#include "engine/archive/archive_ops.h"
#include "engine/edit/edit_plan.h"
#include "engine/edit/edits.h"
#include "support/test_support.h"

namespace qv::edit {
namespace {

using namespace test_fixture;

// Runs `edit` on a fresh archive of the sample tree made by zip and by 7zz (solid), and checks the
// result against the sample tree as `expect` changes it.
void on_peer_archives(const std::string& name, const std::function<Status(const fs::path&, const ArchiveKind&)>& edit,
                      const std::function<void(Tree&)>& expect) {
    for (const ArchiveKind& kind : archive_kinds()) {
        if (kind.name != "zip-peer" && kind.name != "7z-solid") continue;
        SCOPED_TRACE(kind.name + ": " + name);
        test::ScratchDir dir;
        const fs::path archive = make_archive(kind, dir.path());
        auto done = edit(archive, kind);
        ASSERT_TRUE(done) << done.error().display();
        Tree expected = sample_tree();
        expect(expected);
        verify_archive(archive, kind, expected, kind.comment);
    }
}

TEST(EditRenames, BatchesOnPeerArchives) {
    test::ScratchDir temp;
    const IsolatedTemp isolated(temp.path());
    using Requests = std::vector<std::pair<std::string, std::string>>;  // old name -> new path
    const struct {
        std::string name;
        Requests requests;
        std::function<void(Tree&)> expect;
    } rows[] = {
        {"swap two files", {{"top.txt", "docs/a.txt"}, {"docs/a.txt", "top.txt"}},
         [&](Tree& t) { std::swap(t["top.txt"], t["docs/a.txt"]); }},
        {"the first path of an index counts", {{"top.txt", "first.txt"}, {"top.txt", "second.txt"}},
         [](Tree& t) { move_subtree(t, "top.txt", "first.txt"); }},
        {"a folder moved, one child to a path of its own",
         {{"docs", "new/dir"}, {"docs/sub/b.txt", "b-alone.txt"}},
         [](Tree& t) {
             move_subtree(t, "docs/sub/b.txt", "b-alone.txt");
             move_subtree(t, "docs", "new/dir");
             t["new"] = "<dir>";
         }},
        {"a folder into another folder", {{"empty", "docs/sub/empty"}},
         [](Tree& t) { move_subtree(t, "empty", "docs/sub/empty"); }},
    };
    for (const auto& row : rows) {
        on_peer_archives(row.name, [&](const fs::path& archive, const ArchiveKind& kind) {
            std::vector<std::pair<std::uint64_t, std::string>> requests;
            for (const auto& [from, to] : row.requests) requests.emplace_back(index_of(archive, kind.password, from), to);
            NullProgress progress;
            CancelFlag cancel{false};
            return rename_batch(archive, requests, kind.password, test::default_limits(), progress, cancel);
        }, row.expect);
    }
}

// An entry moved out of a folder that the same list deletes keeps its new name, whether the move
// comes before the delete or after it; what stays in the folder goes with it.
TEST(EditRenames, AMoveOutOfADeletedFolderKeepsItsNewName) {
    test::ScratchDir temp;
    const IsolatedTemp isolated(temp.path());
    using Moves = std::vector<std::pair<std::string, std::string>>;  // old name -> new path
    const auto gone = [](Tree& t, const std::string& name) {
        std::erase_if(t, [&](const auto& item) { return item.first == name || item.first.starts_with(name + "/"); });
    };
    const auto b_out = [&](Tree& t) {
        move_subtree(t, "docs/sub/b.txt", "b.txt");
        gone(t, "docs");
    };
    const struct {
        std::string name;
        Moves moves;
        std::vector<std::string> deleted;
        bool delete_first;
        std::function<void(Tree&)> expect;
    } rows[] = {
        {"a file moved out, then its folder deleted", {{"docs/sub/b.txt", "b.txt"}}, {"docs"}, false, b_out},
        {"the same with the delete first", {{"docs/sub/b.txt", "b.txt"}}, {"docs"}, true, b_out},
        {"a folder moved out keeps its content", {{"docs/sub", "sub"}}, {"docs"}, true,
         [&](Tree& t) {
             move_subtree(t, "docs/sub", "sub");
             gone(t, "docs");
         }},
        {"a folder moved out loses what is deleted inside it", {{"docs", "papers"}}, {"docs/sub"}, true,
         [&](Tree& t) {
             gone(t, "docs/sub");
             move_subtree(t, "docs", "papers");
         }},
    };
    for (const auto& row : rows) {
        on_peer_archives(row.name, [&](const fs::path& archive, const ArchiveKind& kind) {
            std::vector<EditOp> ops;
            EditOp::Delete deletes;
            for (const std::string& name : row.deleted) deletes.indices.push_back(index_of(archive, kind.password, name));
            if (row.delete_first) ops.push_back({deletes});
            for (const auto& [from, to] : row.moves)
                ops.push_back({EditOp::Rename{index_of(archive, kind.password, from), to}});
            if (!row.delete_first) ops.push_back({deletes});
            NullProgress progress;
            CancelFlag cancel{false};
            return apply_ops(archive, ops, kind.password, test::default_limits(), progress, cancel, CommentChange::keep());
        }, row.expect);
    }
}

TEST(EditRenames, ACommentAloneRewritesAZip) {
    test::ScratchDir temp;
    const IsolatedTemp isolated(temp.path());
    ArchiveKind kind = archive_kinds()[1];  // made by the engine, with a comment
    for (const auto& [change, comment] : {std::pair(CommentChange::set("only the comment"), std::optional<std::string>("only the comment")),
                                          std::pair(CommentChange::clear(), std::optional<std::string>())}) {
        test::ScratchDir dir;
        const fs::path archive = make_archive(kind, dir.path());
        NullProgress progress;
        CancelFlag cancel{false};
        auto done = apply_ops(archive, {}, std::nullopt, test::default_limits(), progress, cancel, change);
        ASSERT_TRUE(done) << done.error().display();
        verify_archive(archive, kind, sample_tree(), comment);
    }
}

}  // namespace
}  // namespace qv::edit
