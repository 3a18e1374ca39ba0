// Renames end to end: swaps, a name given twice, a folder moved while one child has a path of its
// own, and a comment-only edit list.
#include <gtest/gtest.h>

#include "edit_fixture.h"
#include "engine/archive/archive_ops.h"
#include "engine/edit/edit_plan.h"
#include "engine/edit/edits.h"
#include "support/test_support.h"

namespace qv::edit {
namespace {

using namespace test_fixture;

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
        ArchiveKind kind;
        for (const auto& k : archive_kinds())
            if (k.name == kind_name) kind = k;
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
