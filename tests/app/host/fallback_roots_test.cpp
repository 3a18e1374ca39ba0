// A start tidies what runs that are gone left in the temporary roots, and nothing of live ones: in
// the user's own root, and in a shared temporary folder where another user already has
// "quarvel-<uid>" (each run of the normal user then works in a fallback root of its own), by the
// same rules.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/host/logs.h"
#include "engine/core/work_files.h"
#include "platform/file.h"
#include "platform/temp_root.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace qv::test;

const std::string USER_ROOT = "quarvel-" + std::to_string(NORMAL_USER);
const auto NOW = fs::file_time_type::clock::now();
const auto TWO_MINUTES_AGO = NOW - std::chrono::minutes(2);
const auto TWO_DAYS_AGO = NOW - std::chrono::hours(48);

// A temporary folder shared by every user, as /tmp is, where root made the normal user's
// "quarvel-<uid>" first.
class SharedTmp {
public:
    SharedTmp() {
        std::string templ = "/tmp/qvtest-shared-XXXXXX";
        EXPECT_NE(::mkdtemp(templ.data()), nullptr);
        path_ = templ;
        ::chmod(path_.c_str(), 01777);
        ::mkdir((path_ / USER_ROOT).c_str(), 0700);
    }
    ~SharedTmp() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    SharedTmp(const SharedTmp&) = delete;
    SharedTmp& operator=(const SharedTmp&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A run of the program's own code as the normal user: it makes its temporary root, its logs, a held
// file and an open-with folder, reports its root and then either dies at once (killed, nothing
// tidied) or stays until the test kills it.
struct UserRun {
    pid_t pid = -1;
    fs::path root;
};

UserRun start_run(const fs::path& tmpdir, bool stays) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return {};
    UserRun run;
    run.pid = start_as_normal_user([&] {
        ::close(report[0]);
        ::setenv("TMPDIR", tmpdir.c_str(), 1);
        auto root = qv::platform::private_temp_root();
        if (!root) return 1;
        qv::host::reset_bridge_log();
        qv::host::write_panic_log("test");
        auto held = qv::make_work_file(qv::work::JOINED);
        if (!held) return 2;
        write_file(*root / "quarvel-open" / "0123456789abcdef" / "a.txt", "x");
        const std::string line = root->string();
        if (::write(report[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 3;
        ::close(report[1]);
        if (!stays) ::raise(SIGKILL);
        for (;;) ::pause();
    });
    ::close(report[1]);
    std::string line;
    char buffer[256];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) line.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    run.root = line;
    return run;
}

fs::path held_file(const fs::path& root) {
    for (const auto& entry : fs::directory_iterator(root))
        if (entry.path().filename().string().starts_with("quarvel-joined-")) return entry.path();
    return {};
}

// What of a run goes by its age made old enough for the purges' rules: the open-with folder and the
// logs past a day (its held file goes once no process holds it, at any age).
void age(const fs::path& root) {
    std::error_code ec;
    fs::last_write_time(root / "quarvel-open" / "0123456789abcdef", TWO_DAYS_AGO, ec);
    for (auto log : {qv::host::BRIDGE_LOG_NAME, qv::host::PANIC_LOG_NAME}) fs::last_write_time(root / log, TWO_DAYS_AGO, ec);
}

// Stale things of the kind the purges remove, in a folder that is not one of the user's fallback
// roots.
void plant_stale(const fs::path& folder) {
    write_file(folder / "quarvel-joined-0123456789abcdef.tmp", "x");
    write_file(folder / "quarvel-open" / "0123456789abcdef" / "a.txt", "x");
    write_file(folder / std::string(qv::host::BRIDGE_LOG_NAME), "");
    fs::last_write_time(folder / "quarvel-joined-0123456789abcdef.tmp", TWO_MINUTES_AGO);
    fs::last_write_time(folder / "quarvel-open" / "0123456789abcdef", TWO_DAYS_AGO);
    fs::last_write_time(folder / std::string(qv::host::BRIDGE_LOG_NAME), TWO_DAYS_AGO);
}

// The program started as the normal user without a display: it tidies, then gives up on its window.
// With `open_files`, it may have no more files open at once than that.
int start_program(const fs::path& tmpdir, const fs::path& home, unsigned open_files = 0) {
    const fs::path program = normal_user_program(QV_QUARVEL);
    return run_as_normal_user(
        [&] {
            const rlimit files{open_files, open_files};
            if (open_files > 0 && ::setrlimit(RLIMIT_NOFILE, &files) != 0) return 126;
            ::unsetenv("DISPLAY");
            ::unsetenv("WAYLAND_DISPLAY");
            ::setenv("TMPDIR", tmpdir.c_str(), 1);
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
            ::execl(program.c_str(), "quarvel", static_cast<char*>(nullptr));
            return 127;
        },
        std::chrono::seconds(60));
}

TEST(FallbackRoots, AStartTidiesWhatEndedRunsLeftAndNothingElse) {
    if (!running_as_root()) GTEST_SKIP() << "another user's folders need root to make";
    SharedTmp tmp;
    const fs::path& base = tmp.path();
    const fs::path home = base / "home";
    fs::create_directories(home);
    give_to_normal_user(home);

    const UserRun killed = start_run(base, false);
    const UserRun killed_lately = start_run(base, false);
    const UserRun live = start_run(base, true);
    const struct Ender {
        pid_t pid;
        ~Ender() {
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } end_live{live.pid};
    for (const UserRun* run : {&killed, &killed_lately, &live}) {
        ASSERT_FALSE(run->root.empty());
        EXPECT_TRUE(run->root.filename().string().starts_with(USER_ROOT + "-")) << run->root;
        if (run != &live) ::waitpid(run->pid, nullptr, 0);
    }
    age(killed.root);
    age(live.root);

    // Folders that are not the user's fallback roots, each with stale things in it.
    struct Other {
        std::string name;
        fs::path folder;  // what the stale things are in
    };
    const fs::path elsewhere = base / "elsewhere";
    const Other others[] = {
        {"another user's", base / (USER_ROOT + "-ROOTxx")},
        {"open to others", base / (USER_ROOT + "-OPENxx")},
        {"a link to one of the user's folders", elsewhere},
        {"not named as a fallback root", base / (USER_ROOT + "-short")},
        {"another uid's name", base / ("quarvel-" + std::to_string(NORMAL_USER) + "0-ABCDEF")},
    };
    for (const Other& other : others) {
        fs::create_directories(other.folder);
        plant_stale(other.folder);
        if (other.name != "another user's") give_to_normal_user(other.folder);
        fs::permissions(other.folder, other.name == "open to others" ? fs::perms(0755) : fs::perms(0700));
    }
    fs::create_directory_symlink(elsewhere, base / (USER_ROOT + "-LINKxx"));
    ::lchown((base / (USER_ROOT + "-LINKxx")).c_str(), NORMAL_USER, NORMAL_USER);

    EXPECT_EQ(start_program(base, home), 101);

    EXPECT_FALSE(fs::exists(killed.root)) << "a root whose run is gone goes once nothing is left in it";
    EXPECT_TRUE(held_file(killed_lately.root).empty()) << "its dead held file goes";
    EXPECT_TRUE(fs::exists(killed_lately.root / "quarvel-open" / "0123456789abcdef")) << "its recent open-with folder stays";
    EXPECT_FALSE(held_file(live.root).empty()) << "a live run's held file stays";
    EXPECT_TRUE(fs::exists(live.root / "quarvel-open" / "0123456789abcdef"));
    EXPECT_TRUE(fs::exists(live.root / qv::host::BRIDGE_LOG_NAME));
    for (const Other& other : others) {
        SCOPED_TRACE(other.name);
        EXPECT_EQ(tree_contents(other.folder),
                  (std::map<std::string, std::string>{{"quarvel-joined-0123456789abcdef.tmp", "x"},
                                                      {"quarvel-open", "<dir>"},
                                                      {"quarvel-open/0123456789abcdef", "<dir>"},
                                                      {"quarvel-open/0123456789abcdef/a.txt", "x"},
                                                      {std::string(qv::host::BRIDGE_LOG_NAME), ""}}));
    }
    EXPECT_TRUE(fs::is_symlink(base / (USER_ROOT + "-LINKxx")));

}

// ---- the user's own root --------------------------------------------------------------------

// A temporary folder of the normal user's own, in /tmp.
class UserTmp {
public:
    UserTmp() {
        std::string templ = "/tmp/qvtest-user-XXXXXX";
        EXPECT_NE(::mkdtemp(templ.data()), nullptr);
        path_ = templ;
        give_to_normal_user(path_);
    }
    ~UserTmp() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    UserTmp(const UserTmp&) = delete;
    UserTmp& operator=(const UserTmp&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A program of the normal user's, with `tmpdir` as its temporary folder; the test reaps it.
pid_t start_user_program(const std::vector<std::string>& argv, const fs::path& tmpdir) {
    return start_as_normal_user([&] {
        ::setenv("TMPDIR", tmpdir.c_str(), 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        return 127;
    });
}

// Polls for `ready`, with a deadline generous enough for a loaded machine.
bool wait_until(const std::function<bool()>& ready) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(folder, ec)) names.insert(item.path().filename().string());
    return names;
}

bool any_starts_with(const std::set<std::string>& names, std::string_view prefix) {
    return std::ranges::any_of(names, [&](const std::string& n) { return n.starts_with(prefix); });
}

// The names `now` holds that `before` did not.
std::set<std::string> added(const std::set<std::string>& now, const std::set<std::string>& before) {
    std::set<std::string> fresh;
    for (const auto& n : now)
        if (!before.contains(n)) fresh.insert(n);
    return fresh;
}

// Whether no process holds a lock on `path` any more.
bool unlocked(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// A stopped process (SIGSTOP), or none when it ended first.
bool stopped(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status);
}

void end_process(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

TEST(OwnRoot, AStartTidiesTheWorkOfKilledRunsAndNothingOfLiveOnes) {
    if (!running_as_root()) GTEST_SKIP() << "the runs are started as the normal user, which needs root";
    if (!have_program("zip")) GTEST_SKIP() << "needs zip";
    UserTmp tmp;
    const fs::path base = tmp.path(), home = base / "home", root = base / USER_ROOT;
    fs::create_directories(home);
    write_file(base / "in" / "one.bin", random_text(3 << 20, 1));
    write_file(base / "in" / "two.bin", random_text(3 << 20, 2));
    write_file(base / "added.bin", random_text(1 << 20, 3));
    ASSERT_EQ(run_command({"zip", "-qr0", "a.zip", "in"}, base).status, 0);
    give_to_normal_user(base);
    const std::string crash_child = normal_user_program(qvtool_path().parent_path() / "crash_child").string();
    // Every run still there at the end of the test goes then.
    struct Runs {
        std::set<pid_t> pids;
        ~Runs() {
            for (pid_t pid : pids) end_process(pid);
        }
        pid_t add(pid_t pid) { return *pids.insert(pid).first; }
        void end(pid_t pid) {
            if (pids.erase(pid)) end_process(pid);
        }
    } runs;

    // An edit stopped where its staging folder and a spool file of the new archive both exist.
    int copies = 0;
    const auto start_edit = [&](const std::string& point) {
        const fs::path archive = base / ("edit-" + std::to_string(++copies) + ".zip");
        fs::copy_file(base / "a.zip", archive);
        give_to_normal_user(archive);
        return runs.add(
            start_user_program({crash_child, point, "edit", archive.string(), (base / "added.bin").string()}, base));
    };
    std::string point;
    pid_t killed_edit = -1;
    for (long n = 1; n < 1000 && point.empty(); ++n) {
        const pid_t edit = start_edit("stop:" + std::to_string(n));
        ASSERT_TRUE(stopped(edit)) << "the edit ended before a spool file stood beside its staging folder";
        const auto names = names_in(root);
        if (any_starts_with(names, "quarvel-edit-") && any_starts_with(names, "quarvel-zw-")) {
            point = "stop:" + std::to_string(n);
            killed_edit = edit;
        } else {
            runs.end(edit);
            for (const auto& name : names) fs::remove_all(root / name);
        }
    }
    ASSERT_FALSE(point.empty());
    const std::set<std::string> killed_work = names_in(root);
    const pid_t live_edit = start_edit(point);
    ASSERT_TRUE(stopped(live_edit));
    const std::set<std::string> live_work = added(names_in(root), killed_work);
    runs.end(killed_edit);

    // Preview runs: the host of one is killed during the run, the other's runs on.
    const auto start_preview = [&] {
        const auto before = names_in(root);
        const pid_t host = runs.add(start_user_program({normal_user_program(QV_SANDBOX_RUN).string(), "--",
                                                        normal_user_program(QV_SANDBOX_CHILD).string(), "sleep-fork"},
                                                       base));
        std::set<std::string> scratch;
        EXPECT_TRUE(wait_until([&] {
            scratch = added(names_in(root), before);
            return any_starts_with(scratch, "quarvel-sandbox-");
        }));
        return std::pair(host, scratch);
    };
    const auto [killed_host, killed_scratch] = start_preview();
    const std::set<std::string> live_scratch = start_preview().second;
    runs.end(killed_host);
    // The run ends with its host: then nothing holds its scratch folder.
    for (const auto& name : killed_scratch) ASSERT_TRUE(wait_until([&] { return unlocked(root / name); })) << name;

    std::set<std::string> killed = killed_work, live = live_work;
    killed.insert(killed_scratch.begin(), killed_scratch.end());
    live.insert(live_scratch.begin(), live_scratch.end());
    // What the edits keep beside the archives made older than the grace there (the work in the
    // temporary root goes at any age once no process holds it).
    for (const auto& name : names_in(base))
        if (name.starts_with(".")) fs::last_write_time(base / name, TWO_MINUTES_AGO);

    EXPECT_EQ(start_program(base, home), 101);

    const auto left = names_in(root);
    for (const auto& name : killed) EXPECT_FALSE(left.contains(name)) << name << ": of a killed run";
    for (const auto& name : live) EXPECT_TRUE(left.contains(name)) << name << ": of a live run";
    EXPECT_TRUE(any_starts_with(live, "quarvel-edit-") && any_starts_with(live, "quarvel-zw-") &&
                any_starts_with(live, "quarvel-sandbox-"));
}

// A start removes a leftover of any depth (a chain of folders 3,000 deep with a file at its bottom),
// also where the program may have no more than 256 files open at once, and logs what it cannot
// remove.
TEST(OwnRoot, AStartRemovesDeepLeftoversAndLogsWhatStays) {
    if (!running_as_root()) GTEST_SKIP() << "the start runs as the normal user, and what it cannot remove is root's: both need root";
    UserTmp tmp;
    const fs::path base = tmp.path(), home = base / "home", root = base / USER_ROOT;
    fs::create_directories(home);
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    give_to_normal_user(base);
    const fs::path deep = root / "quarvel-sandbox-Deep01", kept = root / "quarvel-sandbox-Kept01";
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
    make_folder_chain(deep, 3000, "bottom", NORMAL_USER);
    // A file in a folder of root's, which the normal user may not remove.
    write_file(kept / "inner" / "kept.txt", "kept");
    ::chown(kept.c_str(), NORMAL_USER, NORMAL_USER);
    for (const fs::path& leftover : {deep, kept}) ::chown(leftover.c_str(), NORMAL_USER, NORMAL_USER);

    EXPECT_EQ(start_program(base, home, 256), 101);

    EXPECT_FALSE(fs::exists(deep)) << "the deep leftover stays";
    EXPECT_TRUE(fs::exists(kept / "inner" / "kept.txt"));
    const std::string log = read_file(root / std::string(qv::host::BRIDGE_LOG_NAME));
    EXPECT_NE(log.find((kept / "inner" / "kept.txt").string()), std::string::npos) << log;
    (void)qv::platform::remove_tree(deep);
}

}  // namespace
