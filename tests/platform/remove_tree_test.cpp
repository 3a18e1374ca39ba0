// Removing a tree in a folder that someone else may write to: whatever that someone puts under the
// name meanwhile, the removal never reaches through a link.
#include "platform/file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

#include <fmt/format.h>

#include "support/test_support.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

// Path -> mode and contents of everything below `root`, the root's own mode first.
std::map<std::string, std::string> modes_and_contents(const fs::path& root) {
    std::map<std::string, std::string> seen;
    struct stat st {};
    ::lstat(root.c_str(), &st);
    seen["."] = fmt::format("{:o}", st.st_mode & 07777);
    for (const auto& [name, bytes] : test::tree_contents(root)) {
        ::lstat((root / name).c_str(), &st);
        seen[name] = fmt::format("{:o} {}", st.st_mode & 07777, bytes);
    }
    return seen;
}

TEST(RemoveTree, ALinkSwappedInNeverReachesTheUsersFolders) {
    if (!test::running_as_root()) GTEST_SKIP() << "the other user's side needs root to play";
    test::ScratchDir dir;
    // The user's own folders, which the removal must leave exactly as they are.
    const fs::path victim = dir / "victim";
    fs::create_directories(victim / "sub");
    test::write_file(victim / "sub" / "keep.txt", "mine");
    fs::permissions(victim, fs::perms(0755));
    fs::permissions(victim / "sub", fs::perms(0750));
    test::give_to_normal_user(victim);
    const auto before = modes_and_contents(victim);

    // A folder others may write to, with the sticky bit, where another user keeps swapping the name
    // the user removes between a folder of its own and a link to the user's folder.
    const fs::path shared = dir / "program";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms(01777));
    const fs::path name = shared / ".tools.new", spare = shared / ".spare";
    fs::create_directories(name / "inner");
    fs::create_directory_symlink(victim, spare);
    test::give_to_normal_user(dir.path());
    ::chown(dir.path().c_str(), 0, 0);
    for (const fs::path& p : {shared, name, name / "inner", spare}) ::lchown(p.c_str(), 0, 0);

    const pid_t swapper = ::fork();
    if (swapper == 0) {
        for (;;) ::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE);
    }
    ASSERT_GT(swapper, 0);
    constexpr int TRIES = 20000;
    const int changed_at = test::run_as_normal_user(
        [&] {
            for (int i = 1; i <= TRIES; ++i) {
                remove_tree_quietly(name);
                if (i % 100 == 0 && modes_and_contents(victim) != before) return 1;
            }
            return 0;
        },
        std::chrono::seconds(600));
    ::kill(swapper, SIGKILL);
    ::waitpid(swapper, nullptr, 0);
    EXPECT_EQ(changed_at, 0) << "the user's folders changed within " << TRIES << " removals";
    EXPECT_EQ(modes_and_contents(victim), before);
}

// What a removal has to leave it names, with why; the rest goes all the same. A path that is not
// there is no error.
TEST(RemoveTree, NamesWhatStays) {
    test::ScratchDir dir;
    const fs::path tree = dir / "tree", kept = tree / "inner" / "kept.txt";
    fs::create_directories(kept.parent_path());
    test::write_file(kept, "kept");
    test::write_file(tree / "gone.txt", "gone");
    // An immutable file, which not even root may remove.
    const int fd = ::open(kept.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    const bool immutable = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                           (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (!immutable) {
        ::close(fd);
        GTEST_SKIP() << "no immutable file here (it takes root, and a file system that keeps the flag)";
    }
    const Status removed = remove_tree(tree);
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().display(), kept.string() + ": 无法删除: io: Operation not permitted (os error 1)");
    EXPECT_FALSE(fs::exists(tree / "gone.txt"));
    EXPECT_TRUE(remove_tree(tree));
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_TRUE(remove_tree(tree));
}

// A tree of any depth goes, with a bounded number of descriptors and memory that grows with its
// depth alone: a chain of folders 2,000 deep (a path of about 500 KB) with a file at its bottom,
// beside chains 100 deep and files at its top, removed by a process that may have no more than
// 32 files open at once.
TEST(RemoveTree, GoesAtAnyDepthWithFewDescriptors) {
    test::ScratchDir dir;
    const fs::path tree = dir / "tree";
    fs::create_directories(tree);
    test::make_folder_chain(tree, 2000, "bottom");
    for (const char* side : {"a", "b", "c"}) {
        fs::create_directories(tree / side);
        test::make_folder_chain(tree / side, 100, side);
    }
    for (int i = 0; i < 100; ++i) test::write_file(tree / fmt::format("file-{}", i), "x");
    const pid_t child = ::fork();
    if (child == 0) {
        const rlimit few{32, 32};
        rusage before{}, after{};
        ::getrusage(RUSAGE_SELF, &before);
        const bool removed = ::setrlimit(RLIMIT_NOFILE, &few) == 0 && remove_tree(tree);
        ::getrusage(RUSAGE_SELF, &after);
        // The peak of resident memory, in KiB.
        const long grown = after.ru_maxrss - before.ru_maxrss;
        ::_exit(!removed ? 1 : fs::exists(tree) ? 2 : grown > 64 * 1024 ? 3 : 0);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 1) << "the removal failed";
    EXPECT_NE(WEXITSTATUS(status), 2) << "the tree stays";
    EXPECT_NE(WEXITSTATUS(status), 3) << "the removal took more than 64 MiB";
    (void)remove_tree(tree);
}

}  // namespace
}  // namespace qv::platform
