// Archives whose names need care: names equal after the name check, repeated names, and the
// comment at its length limit, checked through python's zipfile.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "edit_fixture.h"
#include "engine/archive/archive_ops.h"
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
    NullProgress progress;
    CancelFlag cancel{false};
    auto done = rename_entry(archive, index_of(archive, std::nullopt, "other.txt"), "renamed.txt", std::nullopt,
                             test::default_limits(), progress, cancel);
    ASSERT_TRUE(done) << done.error().display();
    // The ZIP reader lists a '\\' in a name as '/', so three entries now share one name; each
    // keeps its own content.
    EXPECT_EQ(python_members(archive),
              (std::multiset<std::string>{"d/=<dir>", "d/x.txt=first", "d/x.txt=backslash", "d/./x.txt=dotted",
                                          "d/x.txt=repeated", "renamed.txt=other"}));
    EXPECT_EQ(leftovers(archive), std::set<std::string>());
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
