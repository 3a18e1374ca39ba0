// Entry positions belong to the file the session listed. Another program that replaces or
// rewrites the archive while it is open (by a rename over it, in place, with its size and time put
// back) makes every command that names entries by position refuse, also when the change comes in
// the middle of an edit; a change of the file's metadata alone refuses nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <csignal>
#include <functional>
#include <thread>

#include "app/bridge/commands.h"
#include "app/bridge/recording_host.h"
#include "platform/file.h"
#include "platform/file_lock.h"

namespace qv::test {
namespace {

using json = nlohmann::json;

// The refusals name the archive; they do not call the change a wrong argument.
std::string edit_refused(const fs::path& archive) { return archive.string() + ": 压缩包已被其他程序修改，请重新打开后再保存"; }
std::string read_refused(const fs::path& archive) { return archive.string() + ": 压缩包已被其他程序修改，请重新打开"; }

class ListedArchive : public ::testing::Test {
protected:
    RecordingHost host;
    ScratchDir dir;

    // ZIPs written by zip, the members in the order given: the same three entries in two orders,
    // all of one size, so the files are of one length; and the second order with a fourth entry.
    // Made once, copied for each case.
    void make_zips() {
        const fs::path members = dir / "members";
        for (const auto& [name, text] : {std::pair{"a.txt", "alpha"}, std::pair{"b.txt", "bravo"},
                                         std::pair{"c.txt", "charl"}, std::pair{"report.txt", "new"}})
            write_file(members / name, text);
        const std::vector<std::pair<std::string, std::vector<std::string>>> zips = {
            {"abc.zip", {"a.txt", "b.txt", "c.txt"}},
            {"acb.zip", {"a.txt", "c.txt", "b.txt"}},
            {"acbr.zip", {"a.txt", "c.txt", "b.txt", "report.txt"}},
        };
        for (const auto& [zip, names] : zips) {
            std::vector<std::string> args = {"zip", "-q", "-X", (dir / zip).string()};
            args.insert(args.end(), names.begin(), names.end());
            const auto made = run_command(args, members);
            ASSERT_EQ(made.status, 0) << made.output;
        }
    }
    fs::path copy_of(const std::string& fixture, const std::string& name) {
        const fs::path copy = dir / name;
        fs::remove(copy);
        fs::copy_file(dir / fixture, copy);
        return copy;
    }
    // Two 7z archives of stored files of equal sizes and times: one length, other bytes.
    std::pair<fs::path, fs::path> twin_7z() {
        std::pair<fs::path, fs::path> made{dir / "one.7z", dir / "two.7z"};
        for (const auto& [out, text] : {std::pair{made.first, "first"}, std::pair{made.second, "other"}}) {
            const fs::path tree = dir / ("tree-" + out.stem().string());
            write_file(tree / "a.txt", text);
            write_file(tree / "b.txt", "bravo");
            for (const char* name : {"a.txt", "b.txt"})
                fs::last_write_time(tree / name, fs::file_time_type(std::chrono::seconds(1'700'000'000)));
            const auto packed = run_command({"7zz", "a", "-bd", "-mx0", "-mhc=off", out.string(), "a.txt", "b.txt"}, tree);
            EXPECT_EQ(packed.status, 0) << packed.output;
        }
        EXPECT_EQ(fs::file_size(made.first), fs::file_size(made.second));
        return made;
    }
    // Writes `bytes` into the file in place (same inode), and puts its times back when asked.
    void rewrite_in_place(const fs::path& file, const std::string& bytes, bool times_back) {
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        {
            std::ofstream out(file, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
            out << bytes;
        }
        if (!times_back) return;
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    void expect_refused(const json& done, const std::string& message) {
        EXPECT_EQ(done["ok"], false) << done.dump();
        EXPECT_EQ(done["message"], message) << done.dump();
    }
};

// Another program renames another archive over the open one while an edit runs: once it is
// past its own open, and once it is staging the entries. Nothing is edited by the old positions
// (entry 1 is c.txt in the new file), and the other program's file stays as it wrote it.
TEST_F(ListedArchive, AnArchiveReplacedWhileAnEditRunsIsNotWrittenOver) {
    struct Row {
        std::string cmd;
        json args;
    };
    const Row rows[] = {
        {"delete", {{"indices", {1}}}},
        {"save_entry", {{"index", 1}, {"text", "edited b"}, {"name", "b.txt"}}},
        {"rename", {{"index", 1}, {"name", "q.txt"}}},
    };
    make_zips();
    // "open_archive": the edit's own open of the archive; "metadata": the look at its file and
    // at each staged entry, after the listing.
    for (const std::string hook : {"open_archive", "metadata"}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(hook + ": " + row.cmd);
            const fs::path zip = copy_of("abc.zip", "open.zip");
            const fs::path alt = copy_of("acbr.zip", "alt.zip");
            const std::string replaced = read_file(alt);
            ASSERT_EQ(host.run("open", {{"path", zip.string()}})["ok"], true);
            bool done_once = false;
            platform::set_fault_injector([&](std::string_view operation, const fs::path&) {
                if (operation == hook && !done_once) {
                    done_once = true;
                    fs::rename(alt, zip);
                }
                return 0;
            });
            const json done = host.run(row.cmd, row.args);
            platform::set_fault_injector(nullptr);
            EXPECT_TRUE(done_once);
            expect_refused(done, edit_refused(zip));
            EXPECT_TRUE(read_file(zip) == replaced) << "the other program's archive was written over";
        }
    }
}

// Another Quarvel process in the middle of its commit holds the archive's lock and puts its own
// file in the archive's place: an edit that meets it waits, finds the archive changed, refuses,
// and the other file stays as it was written.
TEST_F(ListedArchive, AnEditMeetingAnotherCommitRefuses) {
    make_zips();
    const fs::path zip = copy_of("abc.zip", "open.zip");
    const fs::path alt = copy_of("acbr.zip", "alt.zip");
    const std::string replaced = read_file(alt);
    ASSERT_EQ(host.run("open", {{"path", zip.string()}})["ok"], true);
    const int other = ::open(zip.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    std::thread committer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        fs::rename(alt, zip);
        ::close(other);
    });
    const json done = host.run("delete", {{"indices", {1}}});
    committer.join();
    expect_refused(done, edit_refused(zip));
    EXPECT_TRUE(read_file(zip) == replaced) << "written over while another commit held the archive";
}

// Another program (flock(1) here) holds a lock on the archive and changes nothing: the save waits
// a moment, then says the archive is in use (not that it changed, which would have the user reopen
// it and lose the staged edits), and writes nothing. Once the lock is let go, the same save lands.
TEST_F(ListedArchive, AnotherProgramsLockIsWaitedForThenTheArchiveIsInUse) {
    if (!have_program("flock")) GTEST_SKIP() << "needs flock";
    make_zips();
    const fs::path zip = copy_of("abc.zip", "open.zip");
    const std::string before = read_file(zip);
    ASSERT_EQ(host.run("open", {{"path", zip.string()}})["ok"], true);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::setsid();
        ::execlp("flock", "flock", "-o", zip.c_str(), "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!platform::is_locked_by_another(zip) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto started = std::chrono::steady_clock::now();
    const json done = host.run("delete", {{"indices", {1}}});
    const auto waited = std::chrono::steady_clock::now() - started;
    ::kill(-holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    expect_refused(done, zip.string() + ": 正被其他程序占用，请稍后再保存");
    EXPECT_GE(waited, std::chrono::milliseconds(1500)) << "gave up without waiting";
    EXPECT_TRUE(read_file(zip) == before) << "written over while another program held the archive";
    const json again = host.run("delete", {{"indices", {1}}});
    EXPECT_EQ(again["ok"], true) << again.dump();
}

// A chmod while the save runs, after the archive was listed: the new file takes the mode the
// archive has when the new file replaces it, not the one it had when the save began.
TEST_F(ListedArchive, AModeChangedDuringTheSaveIsKept) {
    make_zips();
    const fs::path zip = copy_of("abc.zip", "open.zip");
    fs::permissions(zip, fs::perms(0644));
    ASSERT_EQ(host.run("open", {{"path", zip.string()}})["ok"], true);
    bool changed = false;
    platform::set_fault_injector([&](std::string_view operation, const fs::path& path) {
        // The new archive's work file beside the archive: everything has been staged.
        if (operation == "create" && !changed && path.filename().string().find("qvrewrite") != std::string::npos) {
            changed = true;
            fs::permissions(zip, fs::perms(0640));
        }
        return 0;
    });
    const json done = host.run("delete", {{"indices", {1}}});
    platform::set_fault_injector(nullptr);
    ASSERT_TRUE(changed);
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(fs::status(zip).permissions() & fs::perms::all, fs::perms(0640));
}

// Another program rewrites the archive in place while the kept entries are staged: the staging
// reads damaged data, which is the archive's change, not damage of the archive. The save says the
// archive changed, and writes nothing.
TEST_F(ListedArchive, AChangeWhileEntriesAreStagedIsAChangeNotDamage) {
    make_zips();
    const fs::path members = dir / "members";
    ASSERT_EQ(run_command({"zip", "-q", "-X", "-P", "pw", (dir / "locked.zip").string(), "a.txt", "b.txt", "c.txt"}, members)
                  .status,
              0);
    write_file(dir / "big.txt", random_text(200'000, 4));
    ASSERT_EQ(run_command({"7zz", "a", "-bd", "-mx1", "-ms=off", (dir / "abc.7z").string(), (members / "a.txt").string(),
                           (dir / "big.txt").string(), (members / "c.txt").string()})
                  .status,
              0);
    ASSERT_EQ(run_command({"gzip", "-k", "-n", (dir / "big.txt").string()}).status, 0);
    struct Row {
        std::string fixture;
        std::string password;
        std::string cmd;
        json args;
    };
    const Row rows[] = {
        {"abc.zip", "", "delete", {{"indices", {1}}}},
        {"locked.zip", "pw", "delete", {{"indices", {1}}}},
        {"abc.7z", "", "delete", {{"indices", {0}}}},
        {"big.txt.gz", "", "rename", {{"index", 0}, {"name", "renamed.txt"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fixture);
        const std::string suffix = row.fixture.substr(row.fixture.find('.'));
        const fs::path archive = copy_of(row.fixture, "open" + suffix);
        json opening = {{"path", archive.string()}};
        if (!row.password.empty()) opening["password"] = row.password;
        ASSERT_EQ(host.run("open", opening)["ok"], true);
        // Cut short in place, as a program writing the file anew leaves it for a moment.
        const std::string cut = read_file(archive).substr(0, 60);
        // The edit reports each kept entry, then stages them all.
        bool changed = false;
        host.on_event = [&](const json& event) {
            if (event.value("event", "") == "progress" && !changed) {
                changed = true;
                rewrite_in_place(archive, cut, false);
            }
        };
        const json done = host.run(row.cmd, row.args);
        host.on_event = nullptr;
        EXPECT_TRUE(changed);
        expect_refused(done, edit_refused(archive));
        EXPECT_TRUE(read_file(archive) == cut) << "the changed archive was written over";
    }
}

// chmod, touch -a and a hard link change the file's metadata, not its content: reads and edits
// go on. A rewrite of the same length with its times put back is a change, found in the ZIP
// central directory and in the 7z header.
TEST_F(ListedArchive, AChangeOfMetadataAloneIsNoChangeAndOneOfContentIs) {
    const auto [seven, seven_other] = twin_7z();
    const std::string other_7z = read_file(seven_other);
    make_zips();
    const std::string acb = read_file(dir / "acb.zip");
    struct Row {
        std::string label;
        std::function<void(const fs::path&)> change;
        bool refused;
    };
    const Row rows[] = {
        {"chmod g+w", [](const fs::path& f) { fs::permissions(f, fs::perms::group_write, fs::perm_options::add); }, false},
        {"touch -a",
         [](const fs::path& f) {
             const struct timespec times[2] = {{1'600'000'000, 0}, {0, UTIME_OMIT}};
             ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
         },
         false},
        {"ln", [&](const fs::path& f) { fs::create_hard_link(f, dir / "snap"); }, false},
        {"same length, times put back", {}, true},
    };
    for (const std::string format : {"zip", "7z"}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(format + ": " + row.label);
            fs::remove(dir / "snap");
            const fs::path archive = copy_of(format == "zip" ? "abc.zip" : seven.filename().string(), "open." + format);
            ASSERT_EQ(host.run("open", {{"path", archive.string()}})["ok"], true);
            if (row.change) row.change(archive);
            else rewrite_in_place(archive, format == "zip" ? acb : other_7z, true);
            const std::string changed = read_file(archive);
            const json tested = host.run("test");
            const json edited = host.run("delete", {{"indices", {1}}});
            if (row.refused) {
                expect_refused(tested, read_refused(archive));
                expect_refused(edited, edit_refused(archive));
                EXPECT_TRUE(read_file(archive) == changed) << "the changed archive was written over";
            } else {
                EXPECT_EQ(tested["ok"], true) << tested.dump();
                ASSERT_EQ(edited["ok"], true) << edited.dump();
                EXPECT_EQ(edited["result"]["entries"].size(), format == "zip" ? 2u : 1u) << edited.dump();
            }
        }
    }
}

// doc.zip [a, b, c] rewritten by another program as [a, c, b], all of one size, while it is open:
// what the page shows as c.txt is not read from b's place, in any command that reads entries.
TEST_F(ListedArchive, ReadsOfAReorderedArchiveAreRefused) {
    make_zips();
    const std::string acb = read_file(dir / "acb.zip");
    struct Row {
        std::string cmd;
        json args;
    };
    const Row rows[] = {
        {"preview", {{"index", 2}}},
        {"extract", {{"indices", {2}}, {"dest", (dir / "out").string()}}},
        {"extract", {{"dest", (dir / "out").string()}}},
        {"test", json::object()},
        {"hash", {{"index", 2}}},
        {"open_external", {{"index", 2}}},
        {"drag_out", {{"indices", {2}}}},
    };
    for (const bool times_back : {false, true}) {
        SCOPED_TRACE(times_back ? "times put back" : "new time");
        fs::remove_all(dir / "out");
        const fs::path zip = copy_of("abc.zip", "doc.zip");
        ASSERT_EQ(host.run("open", {{"path", zip.string()}})["ok"], true);
        rewrite_in_place(zip, acb, times_back);
        for (const Row& row : rows) {
            SCOPED_TRACE(row.cmd + " " + row.args.dump());
            expect_refused(host.run(row.cmd, row.args), read_refused(zip));
        }
        EXPECT_FALSE(fs::exists(dir / "out" / "c.txt"));
        // Opened again, c.txt is entry 1.
        ASSERT_EQ(host.run("open", {{"path", (dir / "doc.zip").string()}})["ok"], true);
        const json hashed = host.run("hash", {{"index", 1}});
        EXPECT_EQ(hashed["ok"], true) << hashed.dump();
    }
}

}  // namespace
}  // namespace qv::test
