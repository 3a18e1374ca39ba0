/*
 * Exercises the file helpers against real scratch folders, from retried opens and renames to
 * directory listing, path prefixing and private temporary names. Lock errors come from
 * InjectedFaults, which is given a failure count and an error code and then reports the attempts
 * and sleeps, so the backoff can be checked exactly. Other failures, such as a missing file or a
 * folder as rename target, come from the file system itself. The temporary-root test plants
 * obstacles at the expected path and checks that another folder is chosen.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <regex>
#include <set>

#include "engine/core/file_helpers.h"
#include "base/paths.h"
#include "platform/temp_root.h"
#include "support/test_support.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::ScratchDir;

using test::InjectedFaults;

TEST(LockedFileRetry, ScheduleAndAttempts) {
    ScratchDir dir;
    test::write_file(dir / "a.bin", "data");
    {
        // Released after five failures: opened on the 6th attempt.
        InjectedFaults faults(5, EBUSY);
        ASSERT_TRUE(open_file_retry(dir / "a.bin"));
        EXPECT_EQ(faults.attempts, 6);
        // The delay doubles from 10 up to 160 and then stays at 250. A sleep follows each failed
        // attempt except the last, hence one fewer sleep than attempts.
        EXPECT_EQ(faults.sleeps, (std::vector<long>{10, 20, 40, 80, 160}));
    }
    {
        // Held for good: 12 attempts, 11 sleeps, the last error handed on.
        InjectedFaults faults(100, ETXTBSY);
        auto r = read_file_retry(dir / "a.bin");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().os_code, ETXTBSY);
        EXPECT_EQ(faults.attempts, 12);
        EXPECT_EQ(faults.sleeps, (std::vector<long>{10, 20, 40, 80, 160, 250, 250, 250, 250, 250, 250}));
    }
    {
        // Other errors are not retried.
        InjectedFaults faults(0, 0);
        // With zero failures injected, ENOENT comes from the real lookup and the object only
        // records sleeps.
        auto r = metadata_retry(dir / "missing");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().os_code, ENOENT);
        EXPECT_TRUE(faults.sleeps.empty());
        InjectedFaults denied(100, EACCES);
        EXPECT_FALSE(create_file_retry(dir / "b.bin"));
        // A hundred failures were on offer, so a single attempt shows that EACCES ends the loop at
        // once.
        EXPECT_EQ(denied.attempts, 1);
    }
}

TEST(ReplaceFile, RetriesALockedTargetAndRefusesFolders) {
    ScratchDir dir;
    test::write_file(dir / "new", "new");
    test::write_file(dir / "old", "old");
    {
        // The target is held, not the new file: only the rename meets the lock.
        InjectedFaults faults(3, EBUSY, "replace");
        ASSERT_TRUE(replace_file_with_retry(dir / "new", dir / "old"));
        EXPECT_EQ(faults.sleeps, (std::vector<long>{10, 20, 40}));
    }
    EXPECT_EQ(test::read_file(dir / "old"), "new");
    EXPECT_FALSE(std::filesystem::exists(dir / "new"));
    std::filesystem::create_directory(dir / "folder");
    test::write_file(dir / "f", "f");
    // A refused replace must leave the source in place, or the caller would lose the new content.
    EXPECT_FALSE(replace_file_with_retry(dir / "f", dir / "folder"));
    EXPECT_TRUE(std::filesystem::exists(dir / "f"));
}

// Two creates writing beside each other remove their staging folders while the other lists the
// folder: a name that vanishes between readdir and lstat is left out, never a failed listing.
TEST(ReadDir, EntriesVanishingDuringTheListingAreLeftOut) {
    ScratchDir dir;
    test::write_file(dir / "kept.txt", "kept");
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        for (unsigned round = 0; !stop; ++round) {
            // Names repeat after 64 rounds, and each file is removed before the next is written,
            // so the folder stays small however long the thread runs.
            const auto name = dir / ("churn" + std::to_string(round % 64));
            test::write_file(name, "x");
            std::filesystem::remove(name);
        }
    });
    int failures = 0;
    for (int i = 0; i < 3000; ++i) {
        const auto listing = read_dir_retry(dir.path());
        if (!listing) {
            // Failures are counted rather than asserted: an ASSERT would return with the thread
            // still joinable, and its destructor would then terminate the program.
            ++failures;
            continue;
        }
        EXPECT_TRUE(std::ranges::any_of(*listing, [](const DirEntry& e) { return e.name == "kept.txt"; }));
    }
    // Must come before join, since the thread's loop ends only on this flag.
    stop = true;
    churn.join();
    EXPECT_EQ(failures, 0);
}

TEST(LongPath, OnlyLongDrivePathsArePrefixed) {
    const std::string drive = "C:\\";
    // The drive takes 3 characters, so 237 letters make a path of exactly 240, the longest left
    // alone; one more gets the prefix.
    const std::string at_limit = drive + std::string(240 - drive.size(), 'a');
    const std::string over = drive + std::string(241 - drive.size(), 'a');
    EXPECT_EQ(long_path(at_limit).native(), at_limit);
    EXPECT_EQ(long_path(over).native(), "\\\\?\\" + over);
    const std::string prefixed = "\\\\?\\" + over;
    // A path that already has the prefix comes back unchanged, so applying long_path twice equals
    // applying it once.
    EXPECT_EQ(long_path(prefixed).native(), prefixed);
    const std::string unc = "\\\\server\\share\\" + std::string(300, 'b');
    EXPECT_EQ(long_path(unc).native(), unc);
    const std::string drive_relative = "C:" + std::string(300, 'c');
    EXPECT_EQ(long_path(drive_relative).native(), "\\\\?\\" + drive_relative);
    const std::string posix = "/home/" + std::string(400, 'd');
    EXPECT_EQ(long_path(posix).native(), posix);
}

TEST(EnsureParentDir, CreatesMissingFolders) {
    ScratchDir dir;
    ASSERT_TRUE(ensure_parent_dir(dir / "x/y/z/file.txt"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "x/y/z"));
    // A bare file name has no parent to create, and that counts as success.
    EXPECT_TRUE(ensure_parent_dir("file-without-parent"));
}

TEST(TempNames, FormatAndPrivateRoot) {
    auto a = temp_path("joined");
    auto b = temp_path("joined");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    const std::regex pattern("quarvel-joined-[0-9A-F]{16}\\.tmp");
    EXPECT_TRUE(std::regex_match(a->filename().string(), pattern)) << *a;
    auto root = platform::private_temp_root();
    ASSERT_TRUE(root);
    EXPECT_EQ(a->parent_path(), *root);
    // Only a name is handed out; creating the file is left to the caller.
    EXPECT_FALSE(std::filesystem::exists(*a));
}

TEST(PrivateTempRoot, RefusesPlantedLinksAndOpenFolders) {
    ScratchDir base;
    const auto own = base / ("quarvel-" + std::to_string(::geteuid()));
    {
        auto root = platform::make_private_root(base.path());
        ASSERT_TRUE(root);
        EXPECT_EQ(*root, own);
        // The mask drops the set-id and sticky bits, so only the rwx bits are compared: full
        // access for the owner, none for others.
        EXPECT_EQ(std::filesystem::status(own).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all);
    }
    std::filesystem::remove(own);
    ScratchDir elsewhere;
    std::filesystem::create_directory_symlink(elsewhere.path(), own);
    auto root = platform::make_private_root(base.path());
    ASSERT_TRUE(root);
    // A link at the expected name leads to a different folder, not to an error.
    EXPECT_NE(*root, own);
    EXPECT_TRUE(std::filesystem::is_directory(*root));
    // is_directory follows links, so this separate check is needed to show the result is a real
    // folder.
    EXPECT_FALSE(std::filesystem::is_symlink(*root));

    // Removes the link itself, not the folder it points to.
    std::filesystem::remove(own);
    std::filesystem::create_directory(own);
    // Set explicitly because the umask would normally strip write access from a newly created
    // folder.
    std::filesystem::permissions(own, std::filesystem::perms::all);
    auto open_root = platform::make_private_root(base.path());
    ASSERT_TRUE(open_root);
    EXPECT_NE(*open_root, own);
}

}  // namespace
}  // namespace qv
