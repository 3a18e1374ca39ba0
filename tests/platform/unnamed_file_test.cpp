// A file made without a name shows in its folder only once it is named, whole: a name taken
// meanwhile is refused and left as it is, and a file never named (its process ended, killed or
// not) leaves nothing behind.
#include "platform/file.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "support/test_support.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) names.insert(item.path().filename().string());
    return names;
}

TEST(UnnamedFiles, ShowOnlyOnceNamedAndNeverOverAnotherFile) {
    test::ScratchDir dir;
    const fs::path folder = dir / "out";
    fs::create_directories(folder);
    EXPECT_TRUE(folder_is_empty(folder));
    EXPECT_FALSE(folder_is_empty(dir / "missing"));

    auto made = File::create_unnamed(folder, 0640);
    if (!made && made.error().os_code == EOPNOTSUPP) GTEST_SKIP() << "no unnamed files on this file system";
    ASSERT_TRUE(made) << made.error().display();
    File first = std::move(*made);
    ASSERT_TRUE(first.write_all(std::string_view("first, whole")));
    EXPECT_EQ(names_in(folder), std::set<std::string>());
    EXPECT_TRUE(folder_is_empty(folder));
    ASSERT_TRUE(name_unnamed(first, folder / "a.txt"));
    EXPECT_EQ(test::read_file(folder / "a.txt"), "first, whole");
    struct stat st {};
    ASSERT_EQ(::stat((folder / "a.txt").c_str(), &st), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 07777, 0640 & ~mask);

    // A second file meets the name taken: refused, the name keeps the first, and it goes elsewhere.
    File second = *File::create_unnamed(folder, 0644);
    ASSERT_TRUE(second.write_all(std::string_view("second")));
    const Status taken = name_unnamed(second, folder / "a.txt");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().os_code, EEXIST);
    EXPECT_EQ(test::read_file(folder / "a.txt"), "first, whole");
    ASSERT_TRUE(name_unnamed(second, folder / "b.txt"));
    EXPECT_EQ(test::read_file(folder / "b.txt"), "second");

    // Never named: closed, or its process killed while it writes.
    {
        File dropped = *File::create_unnamed(folder, 0644);
        ASSERT_TRUE(dropped.write_all(std::string_view("dropped")));
    }
    const pid_t child = ::fork();
    if (child == 0) {
        auto killed = File::create_unnamed(folder, 0644);
        if (killed) (void)killed->write_all(std::string_view("killed midway"));
        ::raise(SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"a.txt", "b.txt"}));
    EXPECT_FALSE(folder_is_empty(folder));
}

}  // namespace
}  // namespace qv::platform
