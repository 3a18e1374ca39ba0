// A temporary folder on a file system that keeps no locks (NFS without a lock service, here a
// preloaded flock that always fails): the locks there serve only tidying, and every command that
// needs temporary space works without them.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

TEST(NoLocks, CommandsThatNeedTemporarySpaceStillWork) {
    for (const char* tool : {"tar", "7zz"})
        if (!test::have_program(tool)) GTEST_SKIP() << "needs " << tool;
    test::ScratchDir dir;
    test::write_file(dir / "in" / "a.txt", std::string_view("alpha\n"));
    test::write_file(dir / "in" / "b.txt", std::string_view("beta\n"));
    ASSERT_EQ(test::run_command({"tar", "czf", "in.tar.gz", "in"}, dir.path()).status, 0);
    // Two files in one solid block: the block is decoded into a temporary file.
    ASSERT_EQ(test::run_command({"7zz", "a", "-ms=on", "solid.7z", "in"}, dir.path()).status, 0);

    struct Row {
        std::string name;
        std::vector<std::string> args;
        fs::path made;  // what the command writes
    };
    const std::string tool = test::qvtool_path().string();
    const Row rows[] = {
        {"a tarball's image", {"extract", "in.tar.gz", "from-tar"}, "from-tar/in/b.txt"},
        {"a solid 7z block", {"extract", "solid.7z", "from-7z"}, "from-7z/in/b.txt"},
        {"a ZIP's spool files", {"create", "new.zip", "in"}, "new.zip"},
    };
    std::string asan = "verify_asan_link_order=0";
    if (const char* old = std::getenv("ASAN_OPTIONS"); old && *old) asan = std::string(old) + ":" + asan;
    for (const int code : {ENOLCK, EOPNOTSUPP}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name + ", flock failing with errno " + std::to_string(code));
            const fs::path tmp = dir / ("tmp-" + std::to_string(code));
            fs::create_directories(tmp);
            std::vector<std::string> argv{"env", "LD_PRELOAD=" QV_NO_LOCKS, "QV_FLOCK_ERRNO=" + std::to_string(code),
                                          "ASAN_OPTIONS=" + asan, "TMPDIR=" + tmp.string(), tool};
            argv.insert(argv.end(), row.args.begin(), row.args.end());
            const auto done = test::run_command(argv, dir.path());
            EXPECT_EQ(done.status, 0) << done.output;
            EXPECT_TRUE(fs::exists(dir.path() / row.made));
            fs::remove_all(dir.path() / *row.made.begin());
        }
    }
}

}  // namespace
}  // namespace qv
