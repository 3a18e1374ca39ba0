// The update helper: its arguments and checks, replacing a scratch installation whose old and new
// versions are scripts, rolling back when the new one does not confirm, and the real program run
// as the helper copy.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/update/apply_env.h"
#include "app/update/helper.h"
#include "app/update/install.h"
#include "app/update/update_env.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace qv::test {
namespace {

using update::HELPER_INSTALLED;
using update::HELPER_REFUSED;
using update::HELPER_ROLLED_BACK;

// The pid of a process that has already ended.
int gone_pid() {
    // Starts a program that ends at once and reaps it. Without the reaping the pid would still
    // exist as a zombie, and a helper waiting for it would not see the old program as gone.
    auto started = platform::launch_detached("/bin/true", {}, {});
    EXPECT_TRUE(started.has_value());
    int status = 0;
    ::waitpid(started->pid, &status, 0);
    return started->pid;
}

// Wants the execute bit for owner, group and others together, and neither setuid nor setgid. A
// file that cannot be examined counts as not executable.
bool is_executable(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0111) == 0111 && (st.st_mode & 06000) == 0;
}

// Builds an old installation in a scratch folder and a staged new version in the update folder,
// then lets tests run the helper inside this process. The installed and staged programs are
// scripts, so their text shows which version is in place.
class Helper : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(data.folder());
        // The last argument decides whether the script confirms its start. The old version needs
        // no confirmation; the rollback tests stage a new version with false here.
        old_script = version_script("old", "1.2.0", false);
        write_program(app() / "quarvel", old_script);
        write_file(app() / "tools" / "old.txt", std::string_view("old tools"));
        write_program(stage() / "tools" / "run.sh", "#!/bin/sh\necho new\n");
        write_file(stage() / "tools" / "sub" / "data.txt", std::string_view("new data"));
        set_new_version(version_script("new", "1.3.0", true));
        // The path the helper takes for its own. Its folder and file name are checked, which lets
        // the tests pose as a proper helper copy without creating one.
        env.self = data.folder() / "apply-1-2";
        env.times.old_program_wait = std::chrono::milliseconds(2000);
        env.times.old_program_step = std::chrono::milliseconds(50);
        env.times.settle = std::chrono::milliseconds(0);
        env.times.rename = {std::chrono::milliseconds(50), std::chrono::milliseconds(10)};
        // Left long so that a slow machine does not cause a false rollback. Tests that need the
        // wait to run out shorten it themselves.
        env.times.marker_wait = std::chrono::milliseconds(60'000);
        env.times.marker_step = std::chrono::milliseconds(50);
    }

    fs::path app() const { return scratch.path() / "app"; }
    fs::path stage() const { return data.folder() / "v1.3.0" / "stage"; }
    // Remembers the text as well as staging it, so a test can later compare the installed program
    // with new_script.
    void set_new_version(const std::string& script) {
        new_script = script;
        write_program(stage() / "quarvel", script);
    }
    // The mark a version script leaves when it runs, two levels above the update folder. Its
    // presence shows that the helper really started that version.
    fs::path started(std::string_view tag) const { return data.folder().parent_path().parent_path() / (std::string(tag) + ".started"); }

    // A complete and valid command line. The slash after the update folder and the spaces and v
    // around the version are there on purpose: the helper must accept them and still arrive at
    // 1.3.0. Values sit at the even indexes, 2 for the pid up to 12 for the version, and tests
    // replace them by index.
    std::vector<std::string> args(int pid) const {
        return {"--apply-update", "--pid", std::to_string(pid), "--target", (app() / "quarvel").string(),
                "--source", (stage() / "quarvel").string(), "--tools", (stage() / "tools").string(),
                "--update-dir", data.folder().string() + "/", "--new-version", " v1.3.0 "};
    }
    std::string log() const { return read_file(data.folder() / "apply.log"); }
    // The state after a full rollback or a refusal that restarts the old program: old program and
    // tools in place, no backups left.
    void expect_old_installation() {
        EXPECT_EQ(read_file(app() / "quarvel"), old_script);
        EXPECT_TRUE(is_executable(app() / "quarvel"));
        EXPECT_EQ(tree_contents(app() / "tools"), (std::map<std::string, std::string>{{"old.txt", "old tools"}}));
        EXPECT_FALSE(fs::exists(app() / "quarvel.bak"));
        EXPECT_FALSE(fs::exists(app() / "tools.bak"));
        // The old version runs as a process of its own, so its mark may come only after the helper
        // has returned.
        EXPECT_TRUE(appears(started("old"))) << "the old version is started again";
    }

    ScratchUpdateDir data;
    ScratchDir scratch;
    update::HelperEnv env;
    std::string old_script, new_script;
};

// Tests the parser alone. This list has no leading --apply-update, so the values are at odd
// indexes here, unlike in the fixture's args().
TEST(HelperArgs, OptionTable) {
    const std::vector<std::string> full = {"--pid", "+42", "--target", "/a/quarvel", "--source", "/u/s",
                                           "--tools", "/u/t", "--update-dir", "/u", "--new-version", "1.3.0"};
    auto parsed = update::parse_apply_args(full);
    ASSERT_TRUE(parsed);
    // A leading plus sign is accepted and "+42" is read as 42.
    EXPECT_EQ(parsed->pid, 42u);
    EXPECT_EQ(parsed->target, "/a/quarvel");
    EXPECT_EQ(parsed->new_version, "1.3.0");

    // Replaces one element in a copy of the full list, so the cases do not affect each other.
    auto with = [&](std::size_t index, std::string value) {
        auto changed = full;
        changed[index] = std::move(value);
        return update::parse_apply_args(changed);
    };
    // Zero is a readable number, so the parser lets it through; the helper itself refuses it later
    // with a log entry.
    EXPECT_EQ(with(1, "0")->pid, 0u);
    EXPECT_FALSE(with(1, "x42"));
    // 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit number holds. It must
    // be refused, not wrapped round to 0.
    EXPECT_FALSE(with(1, "4294967296"));
    EXPECT_FALSE(with(1, "-1"));
    // A single 0xff byte is not valid UTF-8.
    EXPECT_FALSE(with(11, "\xff"));
    auto later = full;
    // When an option is repeated, the last value wins.
    later.insert(later.end(), {"--pid", "7"});
    EXPECT_EQ(update::parse_apply_args(later)->pid, 7u);
    auto trailing = std::vector<std::string>(full.begin(), full.end() - 1);
    EXPECT_FALSE(update::parse_apply_args(trailing)) << "an option at the very end has no value";
}

// Each row spoils one thing in an otherwise valid call, so the logged reason belongs to that one
// check. None of them may touch the program or leave a backup.
TEST_F(Helper, RefusalsChangeNothing) {
    struct Row {
        std::string name;
        // Gets both the arguments and the helper's own path, since some checks concern where the
        // helper runs from.
        std::function<void(std::vector<std::string>&, fs::path&)> change;
        std::string reason;  // empty: refused silently
    };
    // The last two rows differ in where they fail: "0" parses and is refused with a log entry,
    // while "abc" already fails in the parser, before anything is logged.
    const Row rows[] = {
        {"started under its installed name", [](auto&, fs::path& self) { self = self.parent_path() / "quarvel"; },
         "助手不是由主程序按约定命名启动的"},
        {"outside the update folder", [&](auto&, fs::path& self) { self = scratch.path() / "apply-1-2"; },
         "助手不在约定的更新目录中"},
        {"another target", [&](auto& a, fs::path&) { a[4] = (app() / "quarvel2").string(); }, "更新目标不是 quarvel"},
        {"source outside the update folder", [&](auto& a, fs::path&) { a[6] = (app() / "quarvel").string(); },
         "更新包暂存内容不完整"},
        {"tools outside the update folder", [&](auto& a, fs::path&) { a[8] = (app() / "tools").string(); },
         "更新包暂存内容不完整"},
        {"pid 0", [](auto& a, fs::path&) { a[2] = "0"; }, "pid 无效"},
        {"pid not a number", [](auto& a, fs::path&) { a[2] = "abc"; }, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Without this, an entry from an earlier row could satisfy the search or break the silent
        // row, which expects no log file at all.
        fs::remove(data.folder() / "apply.log");
        auto arguments = args(gone_pid());
        update::HelperEnv changed = env;
        row.change(arguments, changed.self);
        EXPECT_EQ(update::run_apply_helper(arguments, changed), HELPER_REFUSED);
        if (row.reason.empty()) EXPECT_FALSE(fs::exists(data.folder() / "apply.log"));
        else EXPECT_NE(log().find("参数校验失败：" + row.reason), std::string::npos) << log();
        EXPECT_EQ(read_file(app() / "quarvel"), old_script);
        EXPECT_FALSE(fs::exists(app() / "quarvel.bak"));
    }
}

// The log is written only in the update folder, and no argument can add a line of its own to it.
TEST_F(Helper, LogStaysInTheUpdateFolderAndOneLinePerEntry) {
    const fs::path elsewhere = scratch.path() / "elsewhere";
    // The folder must exist, or the missing log there would prove nothing.
    fs::create_directories(elsewhere);
    auto arguments = args(gone_pid());
    // Index 10 is the update folder. The refusal is still logged, but beside the helper copy and
    // not in the folder the argument names.
    arguments[10] = elsewhere.string();
    EXPECT_EQ(update::run_apply_helper(arguments, env), HELPER_REFUSED);
    EXPECT_FALSE(fs::exists(elsewhere / "apply.log"));
    EXPECT_NE(log().find("参数校验失败：助手不在约定的更新目录中"), std::string::npos) << log();
    EXPECT_EQ(read_file(app() / "quarvel"), old_script);

    fs::remove(data.folder() / "apply.log");
    arguments = args(gone_pid());
    // If the line break were written as it is, the second line would look exactly like a genuine
    // success entry. The carriage return tries the same for readers that treat it as a line end.
    arguments[12] = "1.3.0\n[1765000000000] 更新成功\r[1765000000001] 更新成功";
    // This run gets past the argument checks and ends in a rollback, so there are several entries
    // to examine.
    EXPECT_EQ(update::run_apply_helper(arguments, env), HELPER_ROLLED_BACK) << log();
    std::istringstream lines(log());
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        // The first pattern wants a time in brackets, then text without a carriage return. The
        // second must not match the whole line: the success text may appear inside an entry but
        // never as one.
        EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[\d+\] [^\r]+)"))) << line;
        EXPECT_FALSE(std::regex_match(line, std::regex(R"(\[\d+\] 更新成功)"))) << line;
    }
    // Keeps an empty or nearly empty log from passing because the loop had nothing to check.
    EXPECT_GE(count, 3);
    expect_old_installation();
}

TEST_F(Helper, ConfirmedNewVersionIsKept) {
    EXPECT_EQ(update::run_apply_helper(args(gone_pid()), env), HELPER_INSTALLED) << log();
    EXPECT_NE(log().find("更新成功"), std::string::npos) << log();
    // The entry records the tools folder as it was before the replacement, when no backup existed
    // yet.
    EXPECT_NE(log().find("before replace: tools_exists=true tools_is_dir=Ok(true) backup_exists=false"), std::string::npos);
    EXPECT_EQ(read_file(app() / "quarvel"), new_script);
    EXPECT_TRUE(is_executable(app() / "quarvel"));
    EXPECT_TRUE(is_executable(app() / "tools" / "run.sh"));
    // old.txt is missing from the expected tree: the tools folder is replaced as a whole and not
    // merged with the new files.
    EXPECT_EQ(tree_contents(app() / "tools"),
              (std::map<std::string, std::string>{{"run.sh", "#!/bin/sh\necho new\n"}, {"sub", "<dir>"}, {"sub/data.txt", "new data"}}));
    // Neither the backups nor the hidden staging copies may outlive a successful install.
    for (const char* leftover : {"quarvel.bak", "tools.bak", ".quarvel.new", ".tools.new"})
        EXPECT_FALSE(fs::exists(app() / leftover)) << leftover;
    // The new version's start marker is removed once the helper is done with it.
    EXPECT_FALSE(fs::exists(data.folder() / "ok-1.3.0.json"));
}

// A hidden name beside the program that no install of this user's recorded is never written into
// nor removed: the install goes no further than the staging and puts the old version back.
TEST_F(Helper, AHiddenCopyNameTakenByAnotherIsLeftAndTheInstallRolledBack) {
    // The first case occupies the name with a file, the second with a folder that holds a file.
    for (const char* taken : {".quarvel.new", ".tools.new/mine.txt"}) {
        SCOPED_TRACE(taken);
        write_file(app() / taken, std::string_view("mine"));
        EXPECT_EQ(update::run_apply_helper(args(gone_pid()), env), HELPER_ROLLED_BACK) << log();
        // The first path component is the name the helper wanted to create: for
        // .tools.new/mine.txt that is .tools.new.
        EXPECT_NE(log().find("无法创建 " + (app() / fs::path(taken).begin()->string()).string()), std::string::npos) << log();
        EXPECT_EQ(read_file(app() / taken), "mine");
        expect_old_installation();
        // Frees the name for the next case, which must be stopped by its own obstacle only.
        fs::remove_all(app() / fs::path(taken).begin()->string());
        // Otherwise the mark of this round would pass for a restart in the next one.
        fs::remove(started("old"));
    }
}

TEST_F(Helper, NewVersionEndingAtOnceIsRolledBackBeforeTheMarkerWait) {
    // This script ends without confirming, so the helper has two ways to notice the failure: the
    // process ending or the 60 second wait running out.
    set_new_version(version_script("new", "1.3.0", false));
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(update::run_apply_helper(args(gone_pid()), env), HELPER_ROLLED_BACK);
    // Finishing in less than the full marker wait shows that the helper watches the process too.
    // The log text is the same as for a timeout, so only the time tells them apart.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, env.times.marker_wait) << "its end is noticed";
    EXPECT_NE(log().find("新版未在超时内上报启动标记，回滚"), std::string::npos) << log();
    expect_old_installation();
}

TEST_F(Helper, SilentNewVersionIsEndedAndRolledBack) {
    // Stays alive without confirming, so here it is the shortened wait of 500 ms that must end the
    // attempt.
    set_new_version("#!/bin/sh\nexec sleep 60\n");
    env.times.marker_wait = std::chrono::milliseconds(500);
    EXPECT_EQ(update::run_apply_helper(args(gone_pid()), env), HELPER_ROLLED_BACK);
    EXPECT_NE(log().find("新版未在超时内上报启动标记，回滚"), std::string::npos) << log();
    expect_old_installation();
}

TEST_F(Helper, FailedBackupLeavesTheOldProgram) {
    // Such a large count makes the backup step fail on every retry, so the helper has to give up
    // and not succeed late.
    InjectedFaults faults(1'000'000, EACCES, "backup");
    EXPECT_EQ(update::run_apply_helper(args(gone_pid()), env), HELPER_ROLLED_BACK);
    EXPECT_NE(log().find("备份主程序失败：无法移动"), std::string::npos) << log();
    // The recorded pauses show that the helper waited between attempts.
    EXPECT_FALSE(faults.sleeps.empty()) << "the backup is tried again";
    expect_old_installation();
}

TEST_F(Helper, NoInstalledToolsAreRemovedAgainOnRollback) {
    // With no old tools there is nothing to back up. Rollback must then remove the newly installed
    // folder, since leaving it would not restore the earlier state.
    fs::remove_all(app() / "tools");
    set_new_version(version_script("new", "1.3.0", false));
    EXPECT_EQ(update::run_apply_helper(args(gone_pid()), env), HELPER_ROLLED_BACK);
    EXPECT_FALSE(fs::exists(app() / "tools"));
    EXPECT_EQ(read_file(app() / "quarvel"), old_script);
}

TEST_F(Helper, WaitsForTheOldProgram) {
    // Ends after 0.4 seconds, well within the 2 second limit, so the helper has to wait but not
    // give up.
    auto old = platform::launch_detached("/bin/sleep", {"0.4"}, {});
    ASSERT_TRUE(old);
    // The old program is not the helper's child here, so a thread reaps it as its parent would.
    std::thread reaper([pid = old->pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
    });
    EXPECT_EQ(update::run_apply_helper(args(old->pid), env), HELPER_INSTALLED) << log();
    reaper.join();

    auto stuck = platform::launch_detached("/bin/sleep", {"30"}, {});
    ASSERT_TRUE(stuck);
    // 200 ms against a sleep of 30 seconds, so the wait is sure to run out while the old program
    // is still alive.
    env.times.old_program_wait = std::chrono::milliseconds(200);
    // The first half installed the new version; the old script is put back so that the check below
    // can tell whether the refused run changed it.
    write_program(app() / "quarvel", old_script);
    EXPECT_EQ(update::run_apply_helper(args(stuck->pid), env), HELPER_REFUSED);
    EXPECT_NE(log().find("等待旧进程退出超时，放弃本次更新"), std::string::npos);
    EXPECT_EQ(read_file(app() / "quarvel"), old_script);
    end_child(stuck->pid);
}

// The install lock as a normal user meets it in a shared program folder.
class HelperAsUser : public Helper {
protected:
    // Ownership is handed over after the base set-up has created the files, for the program folder
    // and for the whole data folder above the update folder. Otherwise the helper could fail on
    // access rights that have nothing to do with the lock.
    void SetUp() override {
        Helper::SetUp();
        give_to_normal_user(scratch.path());
        give_to_normal_user(data.folder().parent_path().parent_path());
    }
    fs::path lock_file() const { return app() / ".quarvel-update.lock"; }
    // The arguments, with their finished pid, are built before the user is changed. A result of -1
    // means the helper did not finish within 20 seconds.
    int run_helper() {
        const auto arguments = args(gone_pid());
        return run_as_normal_user([&] { return update::run_apply_helper(arguments, env); }, std::chrono::seconds(20));
    }
};

// Another process (another user's run, say) keeps the lock far longer than the helper waits: the
// helper gives up, logs why, changes nothing and starts the old program again.
TEST_F(HelperAsUser, GivesUpOnAnInstallLockHeldElsewhere) {
    // The user's own lock file, so that only the holder stands in the way.
    const platform::Fd held(::open(lock_file().c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
    give_to_normal_user(lock_file());
    // The lock belongs to this open file, so the helper's own opening of the same path conflicts
    // with it for as long as held lives.
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    // Much shorter than the 20 second limit of run_helper(), so the helper's own timeout comes
    // first.
    env.times.install_lock_wait = std::chrono::milliseconds(300);
    env.times.install_lock_step = std::chrono::milliseconds(20);
    EXPECT_EQ(run_helper(), HELPER_REFUSED) << "-1: the helper was still waiting for the lock\n" << log();
    EXPECT_NE(log().find("等待程序目录锁超时，放弃本次更新"), std::string::npos) << log();
    expect_old_installation();
}

// Lock files that a run as root left beside the program: one made by today's start-up serves a
// later helper of a normal user; one an older version left 0600 cannot, and the helper says so,
// changes nothing and starts the old program again. Neither is removed or replaced.
TEST_F(HelperAsUser, InstallLockFileMadeByRoot) {
    if (!running_as_root()) GTEST_SKIP() << "a lock file of another user needs root to make";
    struct Row {
        std::string name;
        std::function<void()> make;
        int code;
    };
    // A file with mode 0600 owned by root cannot even be opened for reading by a normal user. That
    // is why the second row ends in a refusal about locking and not in a wait.
    const Row rows[] = {
        {"made by a start as root", [&] { ASSERT_TRUE(update::try_install_lock(update::install_paths(app() / "quarvel"))); },
         HELPER_INSTALLED},
        {"left 0600 by an older version", [&] { ::close(::open(lock_file().c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600)); },
         HELPER_REFUSED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(lock_file());
        fs::remove(data.folder() / "apply.log");
        fs::remove(started("old"));
        // The first row installs the new version, so program and tools are put back to the old
        // state before each row.
        write_program(app() / "quarvel", old_script);
        fs::remove_all(app() / "tools");
        write_file(app() / "tools" / "old.txt", std::string_view("old tools"));
        // Must come before row.make(): done afterwards, it could hand the lock file to the normal
        // user too, and the case would be lost.
        give_to_normal_user(app());
        row.make();
        struct stat before {};
        ASSERT_EQ(::stat(lock_file().c_str(), &before), 0);
        // Confirms the starting condition, namely that the lock file belongs to root although the
        // folder around it does not.
        ASSERT_EQ(before.st_uid, 0u);
        EXPECT_EQ(run_helper(), row.code) << log();
        if (row.code == HELPER_INSTALLED) {
            EXPECT_EQ(read_file(app() / "quarvel"), new_script);
        } else {
            EXPECT_NE(log().find("无法锁定程序目录：" + lock_file().string() + "："), std::string::npos) << log();
            expect_old_installation();
        }
        struct stat after {};
        ASSERT_EQ(::stat(lock_file().c_str(), &after), 0);
        // The same inode shows that the file was not deleted and made anew; owner and mode show
        // that it was not adjusted either.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, 0u);
        EXPECT_EQ(after.st_mode, before.st_mode);
    }
}

TEST_F(Helper, RealProgramAsHelperCopy) {
    // The folder and the apply- prefix are what the helper checks about its own path, so the real
    // binary must be copied to such a name.
    const fs::path copy = data.folder() / "apply-1-2";
    fs::copy_file(QV_QUARVEL, copy);
    std::vector<std::string> command = args(gone_pid());
    // args() starts with the --apply-update switch, so only the program path has to go in front.
    // The fixture's shortened times do not reach this separate process.
    command.insert(command.begin(), copy.string());
    auto ran = run_command(command);
    EXPECT_EQ(ran.status, HELPER_INSTALLED) << ran.output << log();
    EXPECT_NE(log().find("更新成功"), std::string::npos) << log();
    EXPECT_EQ(read_file(app() / "quarvel"), new_script);

    // The installed program itself, started as a helper, refuses.
    fs::remove(data.folder() / "apply.log");
    // Same arguments, different path: the refusal can only come from where and under which name
    // the program was started.
    command[0] = QV_QUARVEL;
    EXPECT_EQ(run_command(command).status, HELPER_REFUSED);
    EXPECT_NE(log().find("参数校验失败：助手不是由主程序按约定命名启动的"), std::string::npos) << log();
}

}  // namespace
}  // namespace qv::test
