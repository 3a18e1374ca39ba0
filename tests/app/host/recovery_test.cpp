#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/host/recovery.h"
#include "platform/file.h"
#include "support/test_support.h"

namespace qv::host {
namespace {

namespace fs = std::filesystem;
using qv::test::ScratchDir;
using qv::test::read_file;
using qv::test::write_file;

constexpr FileTime SECOND = 10'000'000;

FileTime status_change_time(const fs::path& p) { return platform::metadata(p, false)->ctime; }

TEST(Recovery, AgeIsWholeSecondsAndNoneInTheFuture) {
    EXPECT_EQ(age_seconds(100 * SECOND, 100 * SECOND), 0u);
    EXPECT_EQ(age_seconds(100 * SECOND, 3701 * SECOND - 1), 3600u);
    EXPECT_EQ(age_seconds(100 * SECOND, 3701 * SECOND), 3601u);
    EXPECT_FALSE(age_seconds(100 * SECOND + 1, 100 * SECOND));
}

TEST(Recovery, ExecutableBackupByAgeSinceItsRename) {
    struct Case {
        const char* name;
        bool live_exists;
        std::int64_t age;  // seconds between the backup's rename and "now"; negative: in the future
        bool backup_left;
        const char* live_text;
    };
    const Case cases[] = {
        {"lone backup is put back", false, 999999, false, "old"},
        {"3600 s is kept", true, 3600, true, "new"},
        {"3601 s is removed", true, 3601, false, "new"},
        {"future is kept", true, -10, true, "new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        auto exe = dir / "quarvel";
        write_file(dir / "quarvel.bak", "old");
        if (c.live_exists) write_file(exe, "new");
        // An old last-write time does not make a fresh backup stale: its rename time counts.
        ASSERT_TRUE(platform::set_file_times(dir / "quarvel.bak", platform::filetime_from_unix(1000)));
        FileTime changed = status_change_time(dir / "quarvel.bak");
        recover_update_backups(exe, static_cast<FileTime>(static_cast<std::int64_t>(changed) + c.age * std::int64_t(SECOND)));
        EXPECT_EQ(fs::exists(dir / "quarvel.bak"), c.backup_left);
        EXPECT_EQ(read_file(exe), c.live_text);
    }
}

TEST(Recovery, FreshBackupWithOldWriteTimeIsKept) {
    ScratchDir dir;
    write_file(dir / "quarvel", "new");
    write_file(dir / "quarvel.bak", "old");
    ASSERT_TRUE(platform::set_file_times(dir / "quarvel.bak", platform::filetime_from_unix(1000)));
    recover_update_backups(dir / "quarvel", platform::filetime_now());
    EXPECT_TRUE(fs::exists(dir / "quarvel.bak"));
}

TEST(Recovery, ToolsBackupFolder) {
    {
        ScratchDir dir;
        fs::create_directories(dir / "tools.bak" / "sub");
        write_file(dir / "tools.bak" / "sub" / "f", "x");
        recover_update_backups(dir / "quarvel", platform::filetime_now());
        EXPECT_FALSE(fs::exists(dir / "tools.bak"));
        EXPECT_EQ(read_file(dir / "tools" / "sub" / "f"), "x");
    }
    {
        ScratchDir dir;
        fs::create_directories(dir / "tools.bak" / "sub");
        fs::create_directories(dir / "tools");
        write_file(dir / "tools.bak" / "sub" / "f", "x");
        FileTime changed = status_change_time(dir / "tools.bak");
        recover_update_backups(dir / "quarvel", changed + 3601 * SECOND);
        EXPECT_FALSE(fs::exists(dir / "tools.bak"));
        EXPECT_TRUE(fs::exists(dir / "tools"));
    }
}

TEST(Recovery, UpdateFolderKeepsAllButStaleHelperFiles) {
    ScratchDir dir;
    const FileTime base = platform::filetime_from_unix(1'700'000'000);
    struct Item {
        const char* name;
        bool folder;
        std::int64_t age;
        bool kept;
    };
    const Item items[] = {
        {"apply-1-2", false, 86400, true},
        {"apply-3-4", false, 86401, false},
        {"helper-7.ready", false, 90000, false},
        {"helper-8.ready", false, -5, true},
        {"apply.log", false, 999999, true},
        {"prefs.json", false, 999999, true},
        {"helper-dir", true, 999999, true},
    };
    const FileTime now = base + 1'000'000 * SECOND;
    for (const auto& item : items) {
        auto p = dir / item.name;
        if (item.folder) fs::create_directory(p);
        else write_file(p, "x");
        FileTime when = static_cast<FileTime>(static_cast<std::int64_t>(now) - item.age * std::int64_t(SECOND));
        ASSERT_TRUE(platform::set_file_times(p, when));
    }
    purge_stale_update_files(dir.path(), now);
    for (const auto& item : items) EXPECT_EQ(fs::exists(dir / item.name), item.kept) << item.name;
}

}  // namespace
}  // namespace qv::host
