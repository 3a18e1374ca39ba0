// Installing a downloaded update up to the helper's start: packages zipped at test time with
// `zip`, the running program a scratch copy, the helper a stand-in script or the real program.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "app/bridge/recording_host.h"
#include "app/update/apply.h"
#include "app/update/download.h"
#include "app/update/helper.h"
#include "app/update/state.h"
#include "app/update/test_seams.h"
#include "app/update/apply_env.h"
#include "app/update/update_env.h"

namespace qv::test {
namespace {

using json = nlohmann::json;

// Confirms at once, as a helper that passed its checks does.
constexpr std::string_view CONFIRMING_HELPER = R"(#!/bin/sh
while [ $# -gt 1 ]; do case "$1" in --pid) pid=$2;; --update-dir) dir=$2;; esac; shift; done
printf ready > "$dir/helper-$pid.ready"
)";
// Never confirms: notes its pid and sleeps.
constexpr std::string_view SILENT_HELPER = "#!/bin/sh\necho $$ > \"$XDG_DATA_HOME/silent.pid\"\nexec sleep 60\n";

// One package variant for offer(); with the defaults it is a valid package whose files lie at the
// zip's top. Rows in the table below override only the leading members they need, in this order.
struct Layout {
    std::string top;  // a folder holding everything, or "" for the package's top
    std::uint64_t program_bytes = MIB + 10;
    bool tools = true;
    bool second_folder = false;  // another top folder beside `top`
    static constexpr std::uint64_t MIB = 1'048'576;
};

class ApplyUpdate : public testing::Test {
protected:
    // The updater's state is global to the process, so it is cleared before and after each test.
    // The helper that gets started is a copy of the running program, which is why the script
    // standing in for the helper is written as the installed program itself.
    void SetUp() override {
        update::reset_updater_state();
        write_program(scratch / "app" / "quarvel", CONFIRMING_HELPER);
        write_file(scratch / "app" / "tools" / "old.txt", std::string_view("old tools"));
    }
    void TearDown() override { update::reset_updater_state(); }

    // Zips the layout and records it as the verified package of version 1.3.0.
    fs::path offer(const Layout& layout, bool record_package = true) {
        const fs::path source = scratch / "pkg";
        // Clears the layout of an earlier call, so that tools or a second folder from one table
        // row do not slip into the next package.
        fs::remove_all(source);
        const fs::path root = layout.top.empty() ? source : source / layout.top;
        fs::create_directories(root);
        // The four magic bytes count towards the size: for exactly 1 MiB the filler is 1,048,572
        // bytes. The literal is split because E is a hex digit and would otherwise be read as part
        // of the \x7f escape.
        write_file(root / "quarvel", "\x7f" "ELF" + std::string(layout.program_bytes - 4, 'x'));
        if (layout.tools) write_file(root / "tools" / "helper.sh", std::string_view("#!/bin/sh\necho new\n"));
        if (layout.second_folder) write_file(source / "other" / "readme.txt", std::string_view("x"));
        const fs::path package = update::package_path("1.3.0");
        fs::create_directories(package.parent_path());
        // zip adds to an archive that already exists, so a leftover package would keep entries of
        // the previous layout.
        fs::remove(package);
        // Runs inside the source folder with "." so that entry names are relative to the package's
        // top and not to the scratch path.
        auto zipped = run_command({"zip", "-qr", package.string(), "."}, source);
        EXPECT_EQ(zipped.status, 0) << zipped.output;
        auto digest = update::sha256_file(package);
        EXPECT_TRUE(digest.has_value());
        // Held until the function returns, so manifest and package are set under one lock.
        std::lock_guard lock(update::updater_state_lock());
        update::UpdateManifest manifest;
        manifest.version = "1.3.0";
        manifest.sha256 = digest.value_or("");
        update::updater_state().manifest = manifest;
        // Without the package path the state is that of a finished check whose download has not
        // completed.
        if (record_package) update::updater_state().package = package;
        return package;
    }

    // Any name other than quarvel gets its own copy of the installed script, so a renamed program
    // really exists on disk and a refusal can only come from its name.
    update::ApplyEnv env(std::string_view name = "quarvel") {
        const fs::path program = scratch / "app" / name;
        if (name != "quarvel") fs::copy_file(scratch / "app" / "quarvel", program, fs::copy_options::overwrite_existing);
        return update::ApplyEnv{program};
    }

    // Finds the helper copies by their file name prefix. A missing update folder gives an empty
    // list, because the error code overload then yields the end iterator.
    std::vector<std::string> helper_copies() {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(data.folder(), ec))
            if (entry.path().filename().string().starts_with("apply-")) names.push_back(entry.path().filename());
        return names;
    }

    ScratchUpdateDir data;
    ScratchDir scratch;
    RecordingHost host;
};

// Each row zips its layout, applies it under the given program name and expects either a started
// helper or one exact error text. Whatever the result, the installed tools must be unchanged and
// the busy flag cleared again.
TEST_F(ApplyUpdate, PackageAndProgramTable) {
    if (!have_program("zip")) GTEST_SKIP() << "zip is not installed";
    struct Row {
        std::string name;
        Layout layout;
        std::string running;
        std::string error;  // empty: the helper starts
    };
    // The size limits are tested at their edges: 1,048,576 bytes pass and 1,048,575 do not, and
    // 104,857,601 are too many. The capitals row shows that the program name is compared without
    // regard to case, while quarvel2 is still refused.
    const Row rows[] = {
        {"program at the top, exactly 1 MiB", {"", Layout::MIB}, "quarvel", ""},
        {"everything under one folder", {"Quarvel-1.3.0"}, "quarvel", ""},
        {"running name in capitals", {""}, "QUARVEL", ""},
        {"two top folders", {"Quarvel-1.3.0", Layout::MIB + 10, true, true}, "quarvel", "更新包根目录缺少 quarvel"},
        {"one byte short of 1 MiB", {"", Layout::MIB - 1}, "quarvel", "更新包内的主程序大小异常"},
        {"one byte over 100 MiB", {"", 100 * Layout::MIB + 1}, "quarvel", "更新包内的主程序大小异常"},
        {"no tools", {"", Layout::MIB + 10, false}, "quarvel", "更新包缺少 tools 目录"},
        {"renamed program", {""}, "quarvel2", "当前程序名为 quarvel2，自动更新只支持 quarvel"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        offer(row.layout);
        auto started = update::apply_update(env(row.running));
        if (row.error.empty()) {
            ASSERT_TRUE(started) << started.error();
            // The started helper belongs to this process, so it is ended here before the next row
            // starts another one.
            end_child(started->pid);
            // The marker is named after this process's pid, which is the same for all rows. If it
            // stayed behind, a later helper could seem to have confirmed before it ran.
            EXPECT_FALSE(fs::exists(update::ready_marker_path(data.folder(), ::getpid())));
        } else {
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error(), row.error);
        }
        EXPECT_EQ(read_file(scratch / "app" / "tools" / "old.txt"), "old tools") << "the installation is untouched";
        // Released at the end of the loop body, before the next offer() takes the same lock.
        std::lock_guard lock(update::updater_state_lock());
        EXPECT_FALSE(update::updater_state().busy);
    }
    std::vector<std::string> phases;
    for (const json& event : host.events())
        if (event.value("event", "") == "update") phases.push_back(event.value("phase", ""));
    // Only the first three rows expect a start and so announce a restart. The applying phase is
    // announced by all eight, which means the refusals in this table come after that event.
    EXPECT_EQ(std::count(phases.begin(), phases.end(), "restarting"), 3);
    EXPECT_EQ(std::count(phases.begin(), phases.end(), "applying"), 8);
}

// Walks one state through its stages in order: nothing checked, not downloaded, busy, digest in
// capitals, wrong digest. Each step builds on what the previous one left, so the order matters.
TEST_F(ApplyUpdate, StateAndDigestCases) {
    if (!have_program("zip")) GTEST_SKIP() << "zip is not installed";
    EXPECT_EQ(update::apply_update(env()).error(), "请先检查更新");
    const fs::path package = offer({}, false);
    EXPECT_EQ(update::apply_update(env()).error(), "更新包尚未下载完成");
    {
        // The block limits the lock to the change itself; it must be free again before
        // apply_update works on the same state.
        std::lock_guard lock(update::updater_state_lock());
        update::updater_state().package = package;
        update::updater_state().busy = true;
    }
    EXPECT_EQ(update::apply_update(env()).error(), update::BUSY_TEXT);
    {
        std::lock_guard lock(update::updater_state_lock());
        update::updater_state().busy = false;
        // A digest differing only in the case of its letters is the same digest.
        for (char& c : update::updater_state().manifest->sha256) c = static_cast<char>(std::toupper(c));
    }
    // A successful start leaves the package file and its record in place, which the wrong digest
    // step below depends on.
    auto started = update::apply_update(env());
    ASSERT_TRUE(started) << started.error();
    end_child(started->pid);

    {
        std::lock_guard lock(update::updater_state_lock());
        // Swaps the first digit for one that is certain to differ: '0' becomes '1' and anything
        // else becomes '0'.
        update::updater_state().manifest->sha256[0] = update::updater_state().manifest->sha256[0] == '0' ? '1' : '0';
    }
    EXPECT_EQ(update::apply_update(env()).error(), "更新包校验失败，已删除，请重新下载");
    // A failed digest check removes both the file and its record, so the next call reports a
    // missing download and does not repeat the checksum error.
    EXPECT_FALSE(fs::exists(package));
    EXPECT_EQ(update::apply_update(env()).error(), "更新包尚未下载完成");
}

TEST_F(ApplyUpdate, HelperThatNeverConfirmsIsEndedAndNothingChanges) {
    if (!have_program("zip")) GTEST_SKIP() << "zip is not installed";
    write_program(scratch / "app" / "quarvel", SILENT_HELPER);
    // Taken after the silent script is installed, so the comparison at the end covers that script
    // as well as the tools.
    const auto before = tree_contents(scratch / "app");
    offer({});
    update::ApplyEnv slow = env();
    // Far shorter than the script's 60 second sleep, yet long enough for the shell to write its
    // pid first.
    slow.ready_wait = std::chrono::milliseconds(1500);
    auto started = update::apply_update(slow);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "更新助手未能启动，未做任何修改");
    // The script writes to XDG_DATA_HOME, two levels above the update folder. Its exec keeps the
    // pid, so the number noted by the shell is also that of the sleep.
    const int pid = std::atoi(read_file(data.folder().parent_path().parent_path() / "silent.pid").c_str());
    // A missing or empty number becomes 0, and kill(0, 0) would address this process's own group
    // and succeed.
    ASSERT_GT(pid, 0);
    // Signal 0 only asks whether the pid exists. A child that ended but was not reaped would still
    // exist, so a failure here proves both.
    EXPECT_NE(::kill(pid, 0), 0) << "the helper is gone and reaped";
    EXPECT_EQ(tree_contents(scratch / "app"), before);
}

// Goes through the bridge command and lets the real binary play both the installed program and the
// helper, so the arguments passed between them are checked by the real receiver.
TEST_F(ApplyUpdate, RealProgramAsHelperConfirms) {
    if (!have_program("zip")) GTEST_SKIP() << "zip is not installed";
    fs::copy_file(QV_QUARVEL, scratch / "app" / "quarvel", fs::copy_options::overwrite_existing);
    offer({"Quarvel-1.3.0"});
    json done = [&] {
        host.program = scratch / "app" / "quarvel";
        return host.run("update_apply");
    }();
    ASSERT_TRUE(done.value("ok", false)) << done;
    EXPECT_EQ(done["result"], (json{{"applying", true}}));
    const auto copies = helper_copies();
    ASSERT_EQ(copies.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat((data.folder() / copies[0]).c_str(), &st), 0);
    // The mask includes the setuid, setgid and sticky bits, so this demands owner-only access and
    // none of those bits.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const std::string log = read_file(data.folder() / "apply.log");
    EXPECT_NE(log.find("start pid=" + std::to_string(::getpid())), std::string::npos) << log;
    EXPECT_EQ(log.find("参数校验失败"), std::string::npos) << log;
    // The helper now waits for this process to end; it has changed nothing yet.
    EXPECT_EQ(read_file(scratch / "app" / "tools" / "old.txt"), "old tools");
    std::error_code ec;
    // The command's result carries no pid, so the helper is found as the process whose exe link
    // points at the copy in the update folder.
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code link_ec;
        // Processes may end or deny access during the walk; the error code overload then returns
        // an empty path, which does not match the copy.
        if (fs::read_symlink(entry.path() / "exe", link_ec) == data.folder() / copies[0]) end_child(std::stoi(name));
    }
}

// Runs inside a mount namespace where the program folder is a read-only bind mount (see below).
TEST(ApplyUpdateReadOnly, ProbeInsideNamespace) {
    const char* folder = std::getenv("QV_READ_ONLY_PROGRAM_DIR");
    // An ordinary run of the whole test program has no such variable and skips this test.
    if (!folder) GTEST_SKIP() << "runs only as the child of ReadOnlyProgramFolder";
    update::reset_updater_state();
    const fs::path program = fs::path(folder) / "quarvel";
    // Shows that the program is visible and executable inside the mount, so the refusal below is
    // about writing and not about a missing program.
    ASSERT_EQ(::access(program.c_str(), X_OK), 0);
    const auto data = fs::path(std::getenv("XDG_DATA_HOME")) / "Quarvel" / "update";
    {
        // This is a fresh process, so the parent's state is not there: the manifest and package
        // record are rebuilt from the package file the parent zipped.
        std::lock_guard lock(update::updater_state_lock());
        update::UpdateManifest manifest;
        manifest.version = "1.3.0";
        manifest.sha256 = update::sha256_file(update::package_path("1.3.0")).value_or("");
        update::updater_state().manifest = manifest;
        update::updater_state().package = update::package_path("1.3.0");
    }
    auto started = update::apply_update(update::ApplyEnv{program});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "程序目录不可写（" + std::string(folder) +
                                   "）。请把 Quarvel 放到可写目录，或手动下载新版覆盖");
    // The refusal has to come before the helper is copied into the update folder.
    for (const auto& entry : fs::directory_iterator(data))
        EXPECT_FALSE(entry.path().filename().string().starts_with("apply-")) << "nothing copied";
}

// Prepares a package, then runs this same test binary again in its own mount namespace, limited to
// the probe test. A read-only mount is used because mode bits alone would not stop root from
// writing.
TEST_F(ApplyUpdate, ReadOnlyProgramFolder) {
    if (!have_program("zip")) GTEST_SKIP() << "zip is not installed";
    if (!have_program("unshare")) GTEST_SKIP() << "unshare is not installed";
    offer({});
    const fs::path folder = scratch / "app";
    // Resolved here because inside the shell /proc/self would mean the shell.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // The folder is bound onto itself to make it a mount of its own, and only then remounted
    // read-only; a first bind does not take the read-only flag by itself. The variable tells the
    // probe which folder to use.
    const std::string line = "mount --bind '" + folder.string() + "' '" + folder.string() + "' && mount -o remount,bind,ro '" +
                             folder.string() + "' && QV_READ_ONLY_PROGRAM_DIR='" + folder.string() + "' exec '" + self +
                             "' --gtest_filter=ApplyUpdateReadOnly.ProbeInsideNamespace";
    // Private propagation keeps these mounts from reaching the namespace the tests run in.
    auto ran = run_command({"unshare", "-m", "--propagation", "private", "sh", "-c", line});
    if (ran.output.find("Operation not permitted") != std::string::npos ||
        ran.output.find("Permission denied") != std::string::npos)
        GTEST_SKIP() << "no mount namespace here: " << ran.output;
    EXPECT_EQ(ran.status, 0) << ran.output;
    // A skipped probe also exits with 0, so only the count of passed tests proves that it ran.
    EXPECT_NE(ran.output.find("[  PASSED  ] 1 test"), std::string::npos) << ran.output;
    EXPECT_EQ(read_file(folder / "tools" / "old.txt"), "old tools");
}

}  // namespace
}  // namespace qv::test
