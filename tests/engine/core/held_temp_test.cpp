// Held temporary files: removed by their owner and at quit, and by the start-up purge only once
// no live process holds them and they are past the grace period.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "engine/core/held_temp.h"
#include "platform/file.h"
#include "support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

constexpr FileTime TICKS_PER_SECOND = 10'000'000;

// A child process that locks `path` as a live owner does, until the returned pipe is closed.
struct LockingChild {
    pid_t pid = -1;
    int release = -1;
    explicit LockingChild(const fs::path& path) {
        int locked[2], hold[2];
        EXPECT_EQ(::pipe(locked), 0);
        EXPECT_EQ(::pipe(hold), 0);
        pid = ::fork();
        if (pid == 0) {
            // Only the parent may hold the write end, or closing it would never end the read below.
            ::close(hold[1]);
            ::close(locked[0]);
            const int fd = ::open(path.c_str(), O_RDWR);
            char byte = ::flock(fd, LOCK_EX) == 0 ? 1 : 0;
            (void)!::write(locked[1], &byte, 1);
            (void)!::read(hold[0], &byte, 1);
            ::_exit(0);
        }
        ::close(locked[1]);
        ::close(hold[0]);
        char byte = 0;
        EXPECT_EQ(::read(locked[0], &byte, 1), 1);
        EXPECT_EQ(byte, 1);
        ::close(locked[0]);
        release = hold[1];
    }
    ~LockingChild() {
        ::close(release);
        ::waitpid(pid, nullptr, 0);
    }
};

TEST(HeldTemp, TheOwnerAndQuitRemoveTheFile) {
    fs::path first, second;
    {
        auto held = HeldTempFile::create(TAPE_TEMP_TAG);
        ASSERT_TRUE(held) << held.error().display();
        first = held->path();
        EXPECT_TRUE(first.filename().string().starts_with("quarvel-tape-"));
        EXPECT_TRUE(fs::exists(first));
    }
    EXPECT_FALSE(fs::exists(first));

    auto kept = HeldTempFile::create(JOINED_TEMP_TAG);
    ASSERT_TRUE(kept);
    second = kept->path();
    remove_held_temps();  // quit: the owner never runs its destructor
    EXPECT_FALSE(fs::exists(second));
}

TEST(HeldTemp, ThePurgeTakesOnlyOldFilesNoProcessHolds) {
    ScratchDir root;
    const std::string digits = "0123456789ABCDEF";
    const fs::path live = root / ("quarvel-tape-" + digits + ".tmp");
    const fs::path dead = root / ("quarvel-joined-" + digits + ".tmp");
    const fs::path fresh = root / ("quarvel-tape-FEDCBA9876543210.tmp");
    const fs::path other = root / ("quarvel-open-" + digits + ".tmp");
    for (const auto& path : {live, dead, fresh, other}) test::write_file(path, std::string_view("image"));
    const FileTime now = platform::filetime_now();
    const FileTime old = now - (HELD_TEMP_GRACE_SECS + 5) * TICKS_PER_SECOND;
    for (const auto& path : {live, dead, other}) ASSERT_TRUE(platform::set_file_times(path, old, old));

    const LockingChild owner(live);
    purge_dead_held_temps_at(root.path(), now);
    EXPECT_TRUE(fs::exists(live)) << "held by a live process";
    EXPECT_FALSE(fs::exists(dead)) << "its process is gone";
    EXPECT_TRUE(fs::exists(fresh)) << "within the grace period";
    EXPECT_TRUE(fs::exists(other)) << "not a held file";
}

}  // namespace
}  // namespace qv
