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

ArchiveKind kind_named(const std::string& name) {
    for (const auto& kind : archive_kinds())
        if (kind.name == name) return kind;
    ADD_FAILURE() << "no archive kind " << name;
    return {};
}

TEST(EditRenames, BatchesOnPeerArchives) {
    test::ScratchDir temp;
    const IsolatedTemp isolated(temp.path());
    const Tree sample = sample_tree();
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
    for (const std::string kind_name : {"zip-peer", "7z-solid"}) {
        const ArchiveKind kind = kind_named(kind_name);
        for (const auto& row : rows) {
            SCOPED_TRACE(kind_name + ": " + row.name);
            test::ScratchDir dir;
            const fs::path archive = make_archive(kind, dir.path());
            std::vector<std::pair<std::uint64_t, std::string>> requests;
            for (const auto& [from, to] : row.requests) requests.emplace_back(index_of(archive, kind.password, from), to);
            NullProgress progress;
            CancelFlag cancel{false};
            auto done = rename_batch(archive, requests, kind.password, test::default_limits(), progress, cancel);
            ASSERT_TRUE(done) << done.error().display();
            Tree expected = sample;
            row.expect(expected);
            verify_archive(archive, kind, expected, std::nullopt);
        }
    }
}

// An entry moved out of a folder that the same list deletes keeps its new name, whether the move
// comes before the delete or after it; what stays in the folder goes with it.
TEST(EditRenames, AMoveOutOfADeletedFolderKeepsItsNewName) {
    test::ScratchDir temp;
    const IsolatedTemp isolated(temp.path());
    using Moves = std::vector<std::pair<std::string, std::string>>;  // old name -> new path
    const struct {
        std::string name;
        Moves moves;
        std::vector<std::string> deleted;
        bool delete_first;
        std::function<void(Tree&)> expect;
    } rows[] = {
        {"a file moved out, then its folder deleted", {{"docs/sub/b.txt", "b.txt"}}, {"docs"}, false,
         [](Tree& t) {
             move_subtree(t, "docs/sub/b.txt", "b.txt");
             std::erase_if(t, [](const auto& item) { return item.first.starts_with("docs"); });
         }},
        {"the same with the delete first", {{"docs/sub/b.txt", "b.txt"}}, {"docs"}, true,
         [](Tree& t) {
             move_subtree(t, "docs/sub/b.txt", "b.txt");
             std::erase_if(t, [](const auto& item) { return item.first.starts_with("docs"); });
         }},
        {"a folder moved out keeps its content", {{"docs/sub", "sub"}}, {"docs"}, true,
         [](Tree& t) {
             move_subtree(t, "docs/sub", "sub");
             std::erase_if(t, [](const auto& item) { return item.first.starts_with("docs"); });
         }},
        {"a folder moved out loses what is deleted inside it", {{"docs", "papers"}}, {"docs/sub"}, true,
         [](Tree& t) {
             std::erase_if(t, [](const auto& item) { return item.first.starts_with("docs/sub"); });
             move_subtree(t, "docs", "papers");
         }},
    };
    for (const std::string kind_name : {"zip-peer", "7z-solid"}) {
        const ArchiveKind kind = kind_named(kind_name);
        for (const auto& row : rows) {
            SCOPED_TRACE(kind_name + ": " + row.name);
            test::ScratchDir dir;
            const fs::path archive = make_archive(kind, dir.path());
            std::vector<EditOp> ops;
            EditOp::Delete deletes;
            for (const std::string& name : row.deleted) deletes.indices.push_back(index_of(archive, kind.password, name));
            if (row.delete_first) ops.push_back({deletes});
            for (const auto& [from, to] : row.moves)
                ops.push_back({EditOp::Rename{index_of(archive, kind.password, from), to}});
            if (!row.delete_first) ops.push_back({deletes});
            NullProgress progress;
            CancelFlag cancel{false};
            auto done = apply_ops(archive, ops, kind.password, test::default_limits(), progress, cancel,
                                  CommentChange::keep());
            ASSERT_TRUE(done) << done.error().display();
            Tree expected = sample_tree();
            row.expect(expected);
            verify_archive(archive, kind, expected, kind.comment);
        }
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
