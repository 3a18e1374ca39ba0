/*
 * Builds program folders with leftovers of an update in them, runs the start-up tidying and checks
 * what was put back, removed or left. recover_update_backups handles the ".bak" copies and an
 * install's hidden staged copies, while purge_stale_update_files clears old helper files from the
 * update folder. Both take "now" as an argument, so the tests move the clock instead of waiting.
 * Ages of backups count from the status change time, which a test cannot set, so "now" is worked
 * out from the value read back.
 */
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "app/host/recovery.h"
#include "app/update/install.h"
#include "platform/file.h"
#include "support/test_support.h"

namespace qv::host {
namespace {

namespace fs = std::filesystem;
using qv::test::ScratchDir;
using qv::test::read_file;
using qv::test::write_file;

// FileTime ticks in one second, each tick being 100 ns.
constexpr FileTime SECOND = 10'000'000;

// The time of the last change to the file's metadata, which a rename also updates. Call it only
// for a path that exists.
FileTime status_change_time(const fs::path& p) { return platform::metadata(p, false)->ctime; }

// Part seconds are dropped: one tick short of 3601 s counts as 3600. A start even one tick after
// "now" gives no value rather than 0, so callers can tell the future from a fresh file.
TEST(Recovery, AgeIsWholeSecondsAndNoneInTheFuture) {
    EXPECT_EQ(age_seconds(100 * SECOND, 100 * SECOND), 0u);
    EXPECT_EQ(age_seconds(100 * SECOND, 3701 * SECOND - 1), 3600u);
    EXPECT_EQ(age_seconds(100 * SECOND, 3701 * SECOND), 3601u);
    EXPECT_FALSE(age_seconds(100 * SECOND + 1, 100 * SECOND));
}

// With no live executable the backup is put back whatever its age. Beside a live one it goes only
// when its whole-second age exceeds 3600, and a backup from the future stays.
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
        // Read after set_file_times, because setting a file's times moves its status change time
        // as well.
        FileTime changed = status_change_time(dir / "quarvel.bak");
        // Worked out in signed numbers because the age may be negative: -10 puts "now" 100,000,000
        // ticks before the rename.
        recover_update_backups(exe, static_cast<FileTime>(static_cast<std::int64_t>(changed) + c.age * std::int64_t(SECOND)));
        EXPECT_EQ(fs::exists(dir / "quarvel.bak"), c.backup_left);
        EXPECT_EQ(read_file(exe), c.live_text);
    }
}

// Runs on the real clock: the write time lies in 1970 but the status change is moments old.
// Judging by the write time would delete the backup at once.
TEST(Recovery, FreshBackupWithOldWriteTimeIsKept) {
    ScratchDir dir;
    write_file(dir / "quarvel", "new");
    write_file(dir / "quarvel.bak", "old");
    ASSERT_TRUE(platform::set_file_times(dir / "quarvel.bak", platform::filetime_from_unix(1000)));
    recover_update_backups(dir / "quarvel", platform::filetime_now());
    EXPECT_TRUE(fs::exists(dir / "quarvel.bak"));
}

// The folder follows the executable's rules: a lone tools.bak is moved back with its whole tree,
// and one beside a live tools folder is removed after 3600 s.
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

// The hidden copies of an install (".quarvel.new", ".tools.new") go at a start only where the
// install's record names them and they still are the copies it names: never by their names alone,
// nor by a record that is not the user's own with mode 0600.
TEST(Recovery, HiddenCopiesGoOnlyWhereTheInstallsRecordNamesThem) {
    struct Row {
        std::string why;
        std::function<void(const update::InstallPaths&)> change;  // after an install staged its copies
        bool staged;  // whether an install was cut short after staging its copies
        bool go;
    };
    const Row rows[] = {
        {"no install made them", {}, false, false},
        {"an install cut short after staging them", {}, true, true},
        {"others put in their places", [](const update::InstallPaths& paths) {
             // Made first and moved there, so they are other files.
             const fs::path mine = paths.target.parent_path().parent_path();
             write_file(mine / "mine", "mine");
             write_file(mine / "mine-tools" / "mine.txt", "mine");
             fs::rename(mine / "mine", paths.staged_exe);
             // A folder can be renamed only onto a missing or empty one, so the staged tree goes
             // first. The staged file above needs no such step, since rename replaces a file.
             fs::remove_all(paths.staged_tools);
             fs::rename(mine / "mine-tools", paths.staged_tools);
         }, true, false},
        {"a record others may read", [](const update::InstallPaths& paths) {
             fs::permissions(paths.record, fs::perms::others_read, fs::perm_options::add);
         }, true, false},
        {"a record of another user", [](const update::InstallPaths& paths) {
             ASSERT_EQ(::chown(paths.record.c_str(), test::NORMAL_USER, test::NORMAL_USER), 0);
         }, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // Giving a file to another user needs root. The row is picked by its text, so a new
        // wording there must be repeated here.
        if (row.why == "a record of another user" && !test::running_as_root()) continue;
        ScratchDir dir;
        write_file(dir / "new" / "quarvel", "new program");
        write_file(dir / "new" / "tools" / "t.txt", "new tools");
        write_file(dir / "app" / "quarvel", "old program");
        write_file(dir / "app" / "tools" / "t.txt", "old tools");
        const update::InstallPaths paths = update::install_paths(dir / "app" / "quarvel");
        if (row.staged) {
            ASSERT_TRUE(update::stage_new_files(paths, dir / "new" / "quarvel", dir / "new" / "tools"));
        } else {
            // The same names an install would use, but with no record naming them, so they must
            // stay.
            write_file(paths.staged_exe, "mine");
            write_file(paths.staged_tools / "mine.txt", "mine");
        }
        if (row.change) row.change(paths);
        recover_update_backups(paths.target, platform::filetime_now());
        // Both copies share one outcome, while the installed program and tools below stay
        // untouched in every row.
        EXPECT_EQ(!fs::exists(paths.staged_exe), row.go);
        EXPECT_EQ(!fs::exists(paths.staged_tools), row.go);
        EXPECT_EQ(read_file(paths.target), "old program");
        EXPECT_EQ(read_file(paths.tools / "t.txt"), "old tools");
    }
}

// Only plain files named like "apply-1-2" or "helper-7.ready" are removed, and only past 86400 s:
// 86400 is kept, 86401 goes. The log, the preferences, a folder with a helper's name and a file
// dated in the future all stay.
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
    // A fixed "now", far enough after base that even the largest age, 999999 s, lands one second
    // after it.
    const FileTime now = base + 1'000'000 * SECOND;
    for (const auto& item : items) {
        auto p = dir / item.name;
        if (item.folder) fs::create_directory(p);
        else write_file(p, "x");
        // These ages count from the time set here, unlike those of the backups, which count from
        // the status change.
        FileTime when = static_cast<FileTime>(static_cast<std::int64_t>(now) - item.age * std::int64_t(SECOND));
        ASSERT_TRUE(platform::set_file_times(p, when));
    }
    purge_stale_update_files(dir.path(), now);
    for (const auto& item : items) EXPECT_EQ(fs::exists(dir / item.name), item.kept) << item.name;
}

}  // namespace
}  // namespace qv::host
