// The program's work files and folders: made held and private, removed by their owner and at
// quit, moved into place; swept only when they are exactly what a kind makes and no live run has
// them; the start-up purge knows every name of the temporary root and what dead processes
// recorded beside the user's files.
#include "engine/core/work_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_lock.h"
#include "platform/held_folder.h"
#include "platform/temp_root.h"
#include "support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

constexpr FileTime TICKS_PER_SECOND = 10'000'000;

// A child process that locks `path` as a live owner does, until the object goes.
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
            const int fd = ::open(path.c_str(), O_RDONLY);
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
    LockingChild(const LockingChild&) = delete;
    LockingChild& operator=(const LockingChild&) = delete;
};

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

void make_old(const fs::path& path, FileTime now) {
    const FileTime old = now - (WORK_GRACE_SECS + 5) * TICKS_PER_SECOND;
    ASSERT_TRUE(platform::set_file_times(path, old, old)) << path;
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

TEST(WorkFiles, MadeHeldAndPrivateAndRemovedByTheirOwnerOrAtQuit) {
    const auto root = platform::private_temp_root();
    ASSERT_TRUE(root);
    fs::path file_path, folder_path;
    {
        auto file = make_work_file(work::SEVENZ_BLOCK_LZMA2, 3);
        ASSERT_TRUE(file) << file.error().display();
        file_path = file->path();
        EXPECT_EQ(file_path.parent_path(), *root);
        EXPECT_TRUE(std::regex_match(file_path.filename().string(), std::regex("quarvel-wg3\\.lz-[0-9A-F]{12}\\.tmp")));
        EXPECT_EQ(mode_of(file_path), 0600u);
        EXPECT_TRUE(platform::is_locked_by_another(file_path)) << "held from the moment it exists";

        auto folder = make_work_folder(work::EDIT_STAGING);
        ASSERT_TRUE(folder);
        folder_path = folder->path();
        EXPECT_TRUE(std::regex_match(folder_path.filename().string(), std::regex("quarvel-edit-[0-9a-f]{16}")));
        EXPECT_EQ(mode_of(folder_path), 0700u);
        EXPECT_TRUE(platform::is_locked_by_another(folder_path));
        test::write_file(folder_path / "inner" / "file", "x");

        // Renamed to another kind, it stays held.
        ASSERT_TRUE(file->rename_as(work::SEVENZ_BLOCK_PLAIN, 3));
        EXPECT_FALSE(fs::exists(file_path));
        file_path = file->path();
        EXPECT_TRUE(std::regex_match(file_path.filename().string(), std::regex("quarvel-wg3\\.bin-[0-9A-F]{12}\\.tmp")));
        EXPECT_TRUE(platform::is_locked_by_another(file_path));
    }
    EXPECT_FALSE(fs::exists(file_path));
    EXPECT_FALSE(fs::exists(folder_path));

    // Quit ends the process without destructors: every live item goes all the same.
    ScratchDir dir;
    auto kept_file = make_work_file(work::JOINED);
    auto kept_folder = make_work_folder(work::OPEN_STAGING);
    auto kept_beside = make_work_folder_beside(dir / "a.zip", work::CREATE_STAGING);
    ASSERT_TRUE(kept_file && kept_folder && kept_beside);
    test::write_file(kept_folder->path() / "x", "x");
    const fs::path paths[] = {kept_file->path(), kept_folder->path(), kept_beside->path()};
    remove_work_items();
    for (const fs::path& p : paths) EXPECT_FALSE(fs::exists(p)) << p;
}

// A work file beside a target is moved over it once complete; a move onto a folder fails and
// takes the work file away, and a long name still fits.
TEST(WorkFiles, BesideATargetCommittedOrRemoved) {
    ScratchDir dir;
    test::write_file(dir / "out.txt", "old");
    {
        auto staged = make_work_file_beside(dir / "out.txt", work::STATE_WRITE);
        ASSERT_TRUE(staged);
        EXPECT_EQ(staged->path().parent_path(), dir.path());
        const std::regex pattern("\\.out\\.txt\\.quarvel-write-[0-9A-F]{16}\\.tmp");
        EXPECT_TRUE(std::regex_match(staged->path().filename().string(), pattern)) << staged->path();
        EXPECT_EQ(mode_of(staged->path()), 0600u);
        auto file = staged->open();
        ASSERT_TRUE(file && file->write_all(std::string_view("new")) && file->close());
        ASSERT_TRUE(staged->commit(dir / "out.txt"));
        EXPECT_TRUE(staged->path().empty());
    }
    EXPECT_EQ(test::read_file(dir / "out.txt"), "new");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"out.txt"}));

    fs::create_directory(dir / "folder");
    test::write_file(dir / "folder/inside", "x");
    {
        auto staged = make_work_file_beside(dir / "folder", work::STATE_WRITE);
        ASSERT_TRUE(staged);
        auto committed = staged->commit(dir / "folder");
        ASSERT_FALSE(committed);
        EXPECT_EQ(committed.error().os_code, EISDIR);
    }
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"out.txt", "folder"}));
    EXPECT_EQ(test::read_file(dir / "folder/inside"), "x");

    // A name near the limit, made of two-byte characters, is shortened on a character boundary.
    std::string long_name;
    while (long_name.size() < 250) long_name += "\xC3\xA9";
    test::write_file(dir / long_name, "old");
    auto staged = make_work_file_beside(dir / long_name, work::EXTRACT_PARTIAL);
    ASSERT_TRUE(staged);
    const std::string name = staged->path().filename().string();
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(name.starts_with(".\xC3\xA9"));
    EXPECT_NE(name.find("\xC3\xA9.quarvel-extract-"), std::string::npos) << name;
    EXPECT_TRUE(is_work_name(name, work::EXTRACT_PARTIAL, long_name));
    ASSERT_TRUE(staged->commit(dir / long_name));
    EXPECT_EQ(test::read_file(dir / long_name), "");

    EXPECT_FALSE(make_work_file_beside(dir.path() / "", work::STATE_WRITE));
}

// Beside the user's files, a sweep removes exactly what the record of a dead run names while it
// still is what the record says: never a look-alike, an item put in its place, a live run's, one
// within the grace, or what the caller's run needs.
TEST(WorkFiles, BesideTheUsersFilesOnlyWhatADeadRunsRecordNamesGoes) {
    ScratchDir dir;
    const fs::path here = dir / "here", elsewhere = dir / "elsewhere";
    fs::create_directories(here);
    fs::create_directories(elsewhere);
    struct Row {
        std::string why;
        const WorkKind* kind;  // null: made by the user, not by a run
        bool goes;
        fs::path path = {};
    };
    Row rows[] = {
        {"a dead create's staging folder", &work::CREATE_STAGING, true},
        {"a dead extraction's partial file", &work::EXTRACT_PARTIAL, true},
        {"a dead bsdtar extraction's folder, holding a tree", &work::BSDTAR_STAGING, true},
        {"the user's look-alike folder", nullptr, false, here / ".t.zip.quarvel-create-0123456789ABCDEF.tmp"},
        {"the user's file put in place of a dead run's", &work::REWRITE_OUTPUT, false},
        {"a link put in place of a dead run's folder", &work::LINK_STAGING, false},
        {"written within the grace", &work::EXTRACT_PARTIAL, false},
        {"held by a live process", &work::EXTRACT_PARTIAL, false},
        {"the caller's own", &work::EXTRACT_PARTIAL, false},
        {"a folder holding one of the caller's inputs", &work::CREATE_STAGING, false},
        {"in another folder", &work::EXTRACT_PARTIAL, false},
    };
    const auto row_of = [&](std::string_view why) -> Row& {
        return *std::ranges::find_if(rows, [&](const Row& r) { return r.why == why; });
    };
    // The run makes its items and is killed: its items and its record stay as a kill leaves them.
    int made[2];
    ASSERT_EQ(::pipe(made), 0);
    const pid_t run = ::fork();
    if (run == 0) {
        std::vector<WorkFile> files;
        std::vector<WorkFolder> folders;
        std::string paths;
        for (const Row& row : rows) {
            if (!row.kind) {
                paths += '\n';
                continue;
            }
            const fs::path folder = row.why == "in another folder" ? elsewhere : here;
            if (row.kind == &work::BSDTAR_STAGING) {
                folders.push_back(*make_work_folder_inside(folder, *row.kind));
                fs::create_directories(folders.back().path() / "photos");
                test::write_file(folders.back().path() / "photos" / "p1.jpg", "x");
            } else if (row.kind->item == WorkItem::Folder) {
                folders.push_back(*make_work_folder_beside(folder / "t.zip", *row.kind));
                test::write_file(folders.back().path() / "t.zip", "x");
            } else {
                files.push_back(*make_work_file_beside(folder / "t.zip", *row.kind));
            }
            paths += (row.kind->item == WorkItem::Folder ? folders.back().path() : files.back().path()).string() + '\n';
        }
        (void)!::write(made[1], paths.data(), paths.size());
        std::raise(SIGKILL);
    }
    ::close(made[1]);
    std::string paths;
    char buffer[4096];
    for (ssize_t n; (n = ::read(made[0], buffer, sizeof buffer)) > 0;) paths.append(buffer, static_cast<std::size_t>(n));
    ::close(made[0]);
    ASSERT_EQ(::waitpid(run, nullptr, 0), run);
    std::size_t at = 0;
    for (Row& row : rows) {
        const std::size_t end = paths.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "the run made nothing";
        if (row.kind) row.path = paths.substr(at, end - at);
        at = end + 1;
    }

    test::write_file(row_of("the user's look-alike folder").path / "docs" / "p1.jpg", "mine");
    // A new file under the same name: made first and moved there, so it is another file.
    test::write_file(dir / "mine", "mine");
    fs::rename(dir / "mine", row_of("the user's file put in place of a dead run's").path);
    const fs::path linked = row_of("a link put in place of a dead run's folder").path;
    fs::remove_all(linked);
    fs::create_directory_symlink(row_of("a dead create's staging folder").path, linked);
    test::write_file(row_of("a folder holding one of the caller's inputs").path / "in.txt", "input");
    test::age_tree(dir.path());
    test::write_file(row_of("written within the grace").path, "new");
    const LockingChild holder(row_of("held by a live process").path);

    const fs::path own = row_of("the caller's own").path;
    const auto meta = platform::metadata(row_of("a folder holding one of the caller's inputs").path / "in.txt");
    ASSERT_TRUE(meta);
    const KeepWork inputs = keeping_inputs({{.device = meta->device, .inode = meta->inode}});
    DeadWork::read().sweep_folder(here, [&](const fs::path& path) { return path == own || inputs(path); });
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(!fs::exists(fs::symlink_status(row.path)), row.goes);
    }
    EXPECT_TRUE(fs::is_symlink(linked)) << "a link is never taken";
    EXPECT_EQ(test::read_file(row_of("the user's look-alike folder").path / "docs" / "p1.jpg"), "mine");
    // The killed run's record names what stays: it goes with the scratch folder, not to later tests.
    for (const auto& name : names_in(*platform::private_temp_root()))
        if (const fs::path record = *platform::private_temp_root() / name;
            name.starts_with("quarvel-beside") && test::read_file(record).find(dir.path().string()) != std::string::npos)
            fs::remove(record);
}

// What a record names goes only when this user's run wrote the record (owned by the user, mode
// 0600, as every run makes it), and a line of a piece moved onto its final name only where it
// names a piece of the output the record's staging folder was made for: that output's name, "."
// and three or more digits, in the same folder; or, for a create's folder, the new archive itself
// (a split's folder is made for its source, which is never placed).
TEST(WorkFiles, OnlyTheUsersOwnRecordsAreObeyedAndTheirPieceLinesNameOnlyPieces) {
    ScratchDir dir;
    const fs::path here = dir / "here", elsewhere = dir / "elsewhere";
    fs::create_directories(here);
    fs::create_directories(elsewhere);
    // Files of the user's that a killed split's record names as the pieces it moved.
    struct Piece {
        fs::path path;
        bool goes;
        bool of_create = false;  // named by a killed create's record, not a split's
    };
    const Piece pieces[] = {
        {here / "s.bin.001", true},
        {here / "s.bin.1000", true},
        {here / "notes.txt", false},
        {here / "s.bin.01", false},
        {here / "s.bin.00a", false},
        {here / "other.bin.001", false},
        {here / "s.bin", false},
        {elsewhere / "s.bin.002", false},
        {here / "c.7z", true, true},
        {here / "c.7z.002", true, true},
        {here / "c.7z.02", false, true},
        {here / "c.zip", false, true},
    };
    for (const Piece& piece : pieces) test::write_file(piece.path, "mine");
    // Killed runs, each with a record of its own: an extraction's partial file (by its target's
    // name), and a split whose staging folder is made for here/s.bin.
    const auto killed_run = [&](const std::function<void()>& work) {
        const pid_t run = ::fork();
        if (run == 0) {
            work();
            std::raise(SIGKILL);
        }
        ASSERT_EQ(::waitpid(run, nullptr, 0), run);
    };
    for (const char* target : {"own.zip", "open.zip", "other-user.zip"})
        killed_run([&] {
            const auto partial = make_work_file_beside(here / target, work::EXTRACT_PARTIAL);
            std::raise(SIGKILL);
        });
    for (const bool create : {false, true})
        killed_run([&] {
            auto staging = create ? make_work_folder_beside(here / "c.7z", work::CREATE_STAGING)
                                  : make_work_folder_beside(here / "s.bin", work::SPLIT_STAGING);
            PlacedFiles placed(work::SPLIT_PLACED);
            for (const Piece& piece : pieces)
                if (piece.of_create == create) placed.note(piece.path, piece.path);
            std::raise(SIGKILL);
        });
    const fs::path root = *platform::private_temp_root();
    std::map<std::string, fs::path> record_of;  // by what it names
    for (const auto& name : names_in(root)) {
        const std::string text = name.starts_with("quarvel-beside") ? test::read_file(root / name) : "";
        for (const char* named : {"own.zip", "open.zip", "other-user.zip", "s.bin", "c.7z"})
            if (text.find((here / ("." + std::string(named) + ".")).string()) != std::string::npos) record_of[named] = root / name;
    }
    ASSERT_EQ(record_of.size(), 5u);
    fs::permissions(record_of["open.zip"], fs::perms::others_read | fs::perms::group_read, fs::perm_options::add);
    const bool as_root = test::running_as_root();
    if (as_root) {
        ASSERT_EQ(::chown(record_of["other-user.zip"].c_str(), test::NORMAL_USER, test::NORMAL_USER), 0);
    }
    // The runs' work made old; the pieces are told by their last-write times, which stay.
    for (const auto& name : names_in(here))
        if (name.starts_with(".")) test::age_tree(here / name);

    DeadWork::read().sweep_folder(here);
    DeadWork::read().sweep_folder(elsewhere);
    const auto partial_stays = [&](const std::string& target) {
        for (const auto& name : names_in(here))
            if (is_work_name(name, work::EXTRACT_PARTIAL, target)) return true;
        return false;
    };
    EXPECT_FALSE(partial_stays("own.zip")) << "a record of the user's own";
    EXPECT_TRUE(partial_stays("open.zip")) << "a record others may read";
    if (as_root) {
        EXPECT_TRUE(partial_stays("other-user.zip")) << "a record of another user";
    }
    for (const Piece& piece : pieces) EXPECT_EQ(!fs::exists(piece.path), piece.goes) << piece.path;
    for (const auto& [named, record] : record_of) fs::remove(record);
    if (!as_root) GTEST_SKIP() << "only root can give a record to another user: that row was not tried";
}

// The start-up purge knows every name the program makes in the temporary root, and takes what no
// live process holds, whatever its age; what a dead process recorded beside the user's files goes
// once it is also past the grace, and the record with it once nothing of it is left.
TEST(WorkFiles, ThePurgeTakesEveryKindOfTheRootThatNoProcessHolds) {
    ScratchDir root, user;
    const FileTime now = platform::filetime_now();
    struct Row {
        std::string name;
        bool folder;
        bool goes;
    };
    const Row rows[] = {
        {"quarvel-tape-0123456789ABCDEF.tmp", false, true},
        {"quarvel-joined-0123456789ABCDEF.tmp", false, true},
        {"quarvel-zw-0123456789ABCDEF.tmp", false, true},
        {"quarvel-data-0123456789ABCDEF.tmp", false, true},
        {"quarvel-s12-0123456789ABCDEF.tmp", false, true},
        {"quarvel-bcj2s3-0123456789ABCDEF.tmp", false, true},
        {"quarvel-salvage-0123456789ABCDEF.tmp", false, true},
        {"quarvel-wg17.lz-0123456789AB.tmp", false, true},
        {"quarvel-wg0.enc-0123456789AB.tmp", false, true},
        {"quarvel-whdr.in-0123456789AB.tmp", false, true},
        {"quarvel-libarchive-cache-0123456789ABCDEF.tmp", true, true},
        {"quarvel-open-0123456789ABCDEF.tmp", true, true},
        {"quarvel-edit-0123456789abcdef", true, true},
        {"quarvel-opsdir-0123456789abcdef", true, true},
        {"quarvel-sandbox-a1B2c3", true, true},
        {"quarvel-wg.lz-0123456789AB.tmp", false, false},
        {"quarvel-s-0123456789ABCDEF.tmp", false, false},
        {"quarvel-tape-0123456789ABCDEF.tmp.bak", false, false},
        {"quarvel-edit-0123456789ABCDEF", true, false},
        {"quarvel-data-0123456789ABCDEF.tmp.d", true, false},
        {"quarvel-libarchive-entry-0123456789ABCDEF.tmp", false, false},
        {"quarvel-bridge.log", false, false},
        {"quarvel-open", true, false},
    };
    for (const Row& row : rows) {
        if (row.folder) test::write_file(root / row.name / "inside", "x");
        else test::write_file(root / row.name, "x");
        make_old(root / row.name, now);
    }
    const fs::path live = root / "quarvel-tape-FEDCBA9876543210.tmp";
    const fs::path fresh = root / "quarvel-joined-FEDCBA9876543210.tmp";
    test::write_file(live, "x");
    test::write_file(fresh, "x");
    make_old(live, now);
    const LockingChild owner(live);

    // Two records of dead processes: one lists only old items, one an item still in its grace.
    const auto record = [&](const std::string& name, const std::vector<std::pair<std::string, fs::path>>& items) {
        std::string text;
        for (const auto& [kind, path] : items) text += kind + '\0' + path.string() + '\0';
        test::write_file(root / name, text);
        fs::permissions(root / name, fs::perms::owner_read | fs::perms::owner_write);  // as a run makes it
        make_old(root / name, now);
    };
    const fs::path partial = user / ".big.bin.quarvel-extract-0123456789ABCDEF.tmp";
    const fs::path staging = user / ".a.zip.quarvel-create-0123456789ABCDEF.tmp";
    const fs::path young = user / ".b.zip.qvrewrite-0123456789ABCDEF.tmp";
    const fs::path looks_like = user / ".c.zip.qvrewrite-0123456789ABCDEF.tmp";  // recorded as a folder kind
    const fs::path users_own = user / "notes.txt";
    test::write_file(partial, "x");
    test::write_file(staging / "a.zip", "x");
    test::write_file(young, "x");
    test::write_file(looks_like, "x");
    test::write_file(users_own, "x");
    for (const fs::path& p : {partial, staging, looks_like, users_own}) make_old(p, now);
    record("quarvel-beside-0123456789ABCDEF.tmp", {{"fquarvel-extract", partial}, {"dquarvel-create", staging},
                                                  {"dqvrewrite", looks_like}, {"fquarvel-extract", users_own}});
    record("quarvel-beside-1123456789ABCDEF.tmp", {{"fqvrewrite", young}});
    // Records that name nothing, just written: one held by its live process, one held by none.
    const fs::path empty_live = root / "quarvel-beside-2123456789ABCDEF.tmp";
    const fs::path empty_dead = root / "quarvel-beside-3123456789ABCDEF.tmp";
    for (const fs::path& p : {empty_live, empty_dead}) {
        test::write_file(p, "");
        fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
    }
    const LockingChild record_owner(empty_live);

    purge_dead_work_at(root.path(), now);
    for (const Row& row : rows) EXPECT_EQ(!fs::exists(root / row.name), row.goes) << row.name;
    EXPECT_TRUE(fs::exists(live)) << "held by a live process";
    EXPECT_FALSE(fs::exists(fresh)) << "held by none, whatever its age";
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_TRUE(fs::exists(young));
    EXPECT_TRUE(fs::exists(looks_like)) << "a file under a kind of folder";
    EXPECT_TRUE(fs::exists(users_own)) << "no name the program makes";
    EXPECT_FALSE(fs::exists(root / "quarvel-beside-0123456789ABCDEF.tmp")) << "nothing of it is left";
    EXPECT_TRUE(fs::exists(root / "quarvel-beside-1123456789ABCDEF.tmp")) << "its item is still in its grace";
    EXPECT_TRUE(fs::exists(empty_live)) << "held by a live process";
    EXPECT_FALSE(fs::exists(empty_dead)) << "names nothing, held by none, whatever its age";
}

// An item beside the user's files is written down in the process's record while it lives: a
// start after a kill finds it there.
TEST(WorkFiles, ItemsBesideTheUsersFilesAreRecordedWhileTheyLive) {
    ScratchDir dir;
    const auto root = platform::private_temp_root();
    ASSERT_TRUE(root);
    const auto records = [&] {
        std::string all;
        for (const auto& name : names_in(*root))
            if (name.starts_with("quarvel-beside")) all += test::read_file(*root / name);
        return all;
    };
    auto partial = make_work_file_beside(dir / "x.bin", work::EXTRACT_PARTIAL);
    ASSERT_TRUE(partial);
    EXPECT_NE(records().find(fs::absolute(partial->path()).string()), std::string::npos);
    partial->remove();
    EXPECT_EQ(records(), "") << "emptied once nothing beside the user's files lives";
}

// Makers and purges at once on one temporary root, the purges with a clock far ahead (age must
// not matter there): an item is taken only before its maker holds it, and then the maker makes
// another. No maker ends up holding an item whose name is gone, nor fails for it, and no purge
// takes an item a maker holds.
TEST(WorkFiles, MakersAndPurgesAtOnceNeverTakeAHeldItemNorLeaveAMakerWithoutOne) {
    const auto root = platform::private_temp_root();
    ASSERT_TRUE(root);
    const FileTime ahead = platform::filetime_now() + 86'400 * TICKS_PER_SECOND;
    std::atomic<bool> stop{false};
    std::atomic<int> made{0};
    std::mutex faults_mutex;
    std::vector<std::string> faults;
    const auto fault = [&](std::string what) {
        std::lock_guard lock(faults_mutex);
        if (faults.size() < 10) faults.push_back(std::move(what));
    };
    // Whether `path` still names the item made: there, of its type, and (a file) the one held.
    const auto still_there = [](const fs::path& path, int fd) {
        struct stat named {}, held {};
        if (::lstat(path.c_str(), &named) != 0) return false;
        if (fd < 0) return S_ISDIR(named.st_mode) && platform::is_locked_by_another(path);
        return ::fstat(fd, &held) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    };
    const auto maker = [&](int which) {
        for (int round = 0; !stop; ++round) {
            const int kind = (which + round) % 3;
            fs::path path;
            int fd = -1;
            std::optional<WorkFile> file;
            std::optional<WorkFolder> folder;
            std::optional<platform::HeldFolder> scratch;
            if (kind == 0) {
                auto made_file = make_work_file(work::SEVENZ_DATA);
                if (!made_file) { fault("a file: " + made_file.error().display()); continue; }
                file = std::move(*made_file);
                path = file->path();
                fd = file->fd();
            } else if (kind == 1) {
                auto made_folder = make_work_folder(work::BSDTAR_MEMBER);
                if (!made_folder) { fault("a folder: " + made_folder.error().display()); continue; }
                folder = std::move(*made_folder);
                path = folder->path();
            } else {
                // The sandbox's scratch folder, made by mkdtemp.
                auto made_scratch = platform::HeldFolder::make_unique(*root, "quarvel-sandbox-");
                if (!made_scratch) { fault("a scratch folder: " + made_scratch.error().display()); continue; }
                scratch = std::move(*made_scratch);
                path = scratch->path();
            }
            ++made;
            if (!still_there(path, fd)) {
                fault(path.filename().string() + ": held, its name gone once made");
                continue;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (!still_there(path, fd)) fault(path.filename().string() + ": taken while held");
        }
    };
    const auto purger = [&] {
        while (!stop) purge_dead_work_at(*root, ahead);
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back(maker, i);
    for (int i = 0; i < 3; ++i) threads.emplace_back(purger);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_GT(made.load(), 100);
    EXPECT_EQ(faults, std::vector<std::string>());
    for (const std::string& name : names_in(*root))
        for (const char* prefix : {"quarvel-data-", "quarvel-libarchive-entry-", "quarvel-sandbox-"})
            EXPECT_FALSE(name.starts_with(prefix)) << name << ": every maker removes its own";
}

// A killed create over an older piece, in `folder`: its staging folder beside folder/x.7z, the
// older folder/x.7z.001 set aside into it, written down in its record. The staging folder's path.
fs::path killed_create_setting_aside(const fs::path& folder) {
    test::write_file(folder / "x.7z.001", "the older piece");
    int made[2];
    EXPECT_EQ(::pipe(made), 0);
    const pid_t run = ::fork();
    if (run == 0) {
        auto staging = make_work_folder_beside(folder / "x.7z", work::CREATE_STAGING);
        PlacedFiles placed(work::SPLIT_PLACED);
        placed.note_aside(staging->path() / "x.7z.001", folder / "x.7z.001");
        std::filesystem::rename(folder / "x.7z.001", staging->path() / "x.7z.001");
        (void)!::write(made[1], staging->path().c_str(), staging->path().native().size());
        std::raise(SIGKILL);
    }
    ::close(made[1]);
    std::string path;
    char buffer[4096];
    for (ssize_t n; (n = ::read(made[0], buffer, sizeof buffer)) > 0;) path.append(buffer, static_cast<std::size_t>(n));
    ::close(made[0]);
    EXPECT_EQ(::waitpid(run, nullptr, 0), run);
    return path;
}

// The records in the temporary root that name something in `folder`.
std::vector<fs::path> records_naming(const fs::path& folder) {
    std::vector<fs::path> found;
    const fs::path root = *platform::private_temp_root();
    for (const auto& name : names_in(root))
        if (name.starts_with("quarvel-beside") && test::read_file(root / name).find(folder.string()) != std::string::npos)
            found.push_back(root / name);
    return found;
}

// The current folder for a while.
struct InFolder {
    fs::path before = fs::current_path();
    explicit InFolder(const fs::path& folder) { fs::current_path(folder); }
    ~InFolder() { fs::current_path(before); }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;
};

// A killed run's items, made beside a folder's files named in one form, are found by a sweep of
// that folder named in another (bare, "./", with "." inside, absolute, through a link), and what
// the caller's run needs, named in the caller's form, stays.
TEST(WorkFiles, ASweepFindsADeadRunsItemsWhateverFormEitherGaveTheFolderIn) {
    ScratchDir dir;
    fs::create_directories(dir / "k" / "sub");
    fs::create_directory_symlink("k", dir / "link");
    // ".." after a link goes up from the link's target: "down/.." is k, not the folder of "down".
    fs::create_directory_symlink("k/sub", dir / "down");
    const InFolder in(dir.path());
    const std::vector<fs::path> forms = {"k", "./k", "k/./", dir / "k", "link", dir / "link", "down/..", dir / "down/.."};
    for (std::size_t i = 0; i < forms.size(); ++i) {
        const fs::path made_in = forms[i], swept_in = forms[(i + 1) % forms.size()];
        SCOPED_TRACE("made in " + made_in.string() + ", swept in " + swept_in.string());
        const std::string needed = "needed-" + std::to_string(i) + ".zip", dead = "dead-" + std::to_string(i) + ".zip";
        int made[2];
        ASSERT_EQ(::pipe(made), 0);
        const pid_t run = ::fork();
        if (run == 0) {
            auto first = make_work_folder_beside(made_in / needed, work::CREATE_STAGING);
            auto second = make_work_folder_beside(made_in / dead, work::CREATE_STAGING);
            const std::string names = first->path().filename().string() + "\n" + second->path().filename().string();
            (void)!::write(made[1], names.data(), names.size());
            std::raise(SIGKILL);
        }
        ::close(made[1]);
        std::string names;
        char buffer[4096];
        for (ssize_t n; (n = ::read(made[0], buffer, sizeof buffer)) > 0;) names.append(buffer, static_cast<std::size_t>(n));
        ::close(made[0]);
        ASSERT_EQ(::waitpid(run, nullptr, 0), run);
        const std::string needed_folder = names.substr(0, names.find('\n')), dead_folder = names.substr(names.find('\n') + 1);
        test::age_tree(dir / "k");
        DeadWork::read().sweep_folder(swept_in, [&](const fs::path& path) { return path == swept_in / needed_folder; });
        EXPECT_TRUE(fs::exists(dir / "k" / needed_folder)) << "needed by the caller";
        EXPECT_FALSE(fs::exists(dir / "k" / dead_folder)) << "a dead run's";
        for (const fs::path& record : records_naming(fs::canonical(dir / "k"))) fs::remove(record);
    }
}

// A killed run's record naming a folder that cannot be reached at a start (moved away, as a drive
// taken out; or a mount point left empty, its drive not mounted) is kept for a later start, which
// finds the folder back and puts back what the run set aside; past the bound, a start lets the
// record go and leaves the folder as it is.
TEST(WorkFiles, ARecordOfAFolderThatCannotBeReachedIsKeptForALaterStartForABoundedTime) {
    ScratchDir dir;
    const fs::path root = *platform::private_temp_root();
    const FileTime now = platform::filetime_now();
    const FileTime past_bound = now + (UNREACHABLE_RECORD_DAYS + 1) * 86'400 * TICKS_PER_SECOND;
    struct Row {
        std::string why;
        bool mounted;    // the folder is a mount point whose drive is taken away
        bool past;       // the start comes past the bound
    };
    const Row rows[] = {
        {"a folder moved away and back", false, false},
        {"a drive not mounted at its mount point", true, false},
        {"a folder away past the bound", false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        const fs::path folder = dir / std::to_string(&row - rows) / "k", away = folder.parent_path() / "away";
        fs::create_directories(folder);
        const fs::path drive = folder.parent_path() / "drive";
        if (row.mounted) {
            fs::create_directories(drive);
            if (::system(("mount -t tmpfs quarvel-test '" + drive.string() + "' 2>/dev/null && mount --bind '" +
                          drive.string() + "' '" + folder.string() + "'").c_str()) != 0) {
                ::system(("umount '" + drive.string() + "' 2>/dev/null").c_str());
                std::cout << "no mounts here: " << row.why << " not tried\n";
                continue;
            }
        }
        const auto take_away = [&] {
            if (row.mounted) ASSERT_EQ(::system(("umount '" + folder.string() + "'").c_str()), 0);
            else fs::rename(folder, away);
        };
        const auto bring_back = [&] {
            if (row.mounted) ASSERT_EQ(::system(("mount --bind '" + drive.string() + "' '" + folder.string() + "'").c_str()), 0);
            else fs::rename(away, folder);
        };
        const fs::path staging = killed_create_setting_aside(folder);
        ASSERT_FALSE(staging.empty());
        ASSERT_EQ(records_naming(folder).size(), 1u);
        take_away();
        purge_dead_work_at(root, row.past ? past_bound : now);
        EXPECT_EQ(records_naming(folder).size(), row.past ? 0u : 1u);
        bring_back();
        fs::last_write_time(staging, fs::file_time_type::clock::now() - std::chrono::minutes(2));
        purge_dead_work_at(root, now);
        if (row.past) {
            EXPECT_EQ(test::read_file(staging / "x.7z.001"), "the older piece") << "left as it was";
        } else {
            EXPECT_EQ(test::read_file(folder / "x.7z.001"), "the older piece") << "put back";
            EXPECT_FALSE(fs::exists(staging));
            EXPECT_EQ(records_naming(folder).size(), 0u);
        }
        for (const fs::path& record : records_naming(folder)) fs::remove(record);
        if (row.mounted) {
            ::system(("umount '" + folder.string() + "'; umount '" + drive.string() + "'").c_str());
        }
    }
}

}  // namespace
}  // namespace qv
