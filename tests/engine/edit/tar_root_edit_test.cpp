// A tarball made with `tar -C dir -czf t.tar.gz .` starts with a "./" entry for its root: every
// edit must still go through, leaving that entry out and keeping the rest.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/archive/archive_ops.h"
#include "engine/edit/edits.h"
#include "support/test_support.h"

namespace qv::edit {
namespace {

using namespace qv::test;

// Lists the archive with the external tar program, so the check does not rest on the engine's own
// reader. Names come back sorted, which lets callers compare content without depending on entry
// order.
std::vector<std::string> gnu_listing(const fs::path& archive) {
    auto r = run_command({"tar", "-tzf", archive.string()});
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<std::string> names;
    std::size_t start = 0;
    for (std::size_t end; (end = r.output.find('\n', start)) != std::string::npos; start = end + 1)
        names.push_back(r.output.substr(start, end - start));
    std::sort(names.begin(), names.end());
    return names;
}

TEST(TarRootEntry, EditsOfADotRootedTarballSucceed) {
    ScratchDir dir;
    write_file(dir / "src/a.txt", "alpha");
    write_file(dir / "src/sub/b.txt", "beta");
    write_file(dir / "extra.txt", "added");
    const fs::path archive = dir / "t.tar.gz";
    auto made = run_command({"tar", "-C", (dir / "src").string(), "-czf", archive.string(), "."});
    ASSERT_EQ(made.status, 0) << made.output;

    NullProgress progress;
    CancelFlag cancel{false};
    std::uint64_t a_index = 0;
    {
        // Opened in its own scope, so this handle is gone before the edits below rewrite the
        // archive by path.
        auto opened = open_archive(archive, std::nullopt, cancel);
        ASSERT_TRUE(opened);
        const auto entries = list_entries(*opened);
        // The engine lists the root as "." at index 0 while the other names keep their "./"
        // prefix. The index found next therefore counts the root, and the delete must resolve it
        // against that same listing.
        ASSERT_EQ(entries.front().name, ".");
        while (entries[a_index].name != "./a.txt") ++a_index;
    }
    auto deleted = delete_entries(archive, {a_index}, std::nullopt, test::default_limits(), progress, cancel);
    ASSERT_TRUE(deleted) << deleted.error().display();
    auto added = add_paths(archive, {{dir / "extra.txt", std::string("extra.txt")}}, std::nullopt,
                           test::default_limits(), progress, cancel);
    ASSERT_TRUE(added) << added.error().display();
    // The root and ./a.txt are gone, and the added file carries exactly the name it was given,
    // without "./".
    EXPECT_EQ(gnu_listing(archive), (std::vector<std::string>{"./sub/", "./sub/b.txt", "extra.txt"}));
}

}  // namespace
}  // namespace qv::edit
