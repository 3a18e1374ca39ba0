// Crash safety of installing an update: a child process runs the helper's replace (or a rollback
// after it) and kills itself at every file operation in turn. Whatever the point, the program
// folder holds a complete executable and a complete tools folder, and start-up recovery leaves
// the old program with the old tools or the new with the new, never a mix.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include "app/host/recovery.h"
#include "app/update/apply_env.h"
#include "app/update/helper.h"
#include "app/update/install.h"
#include "app/update/update_env.h"
#include "platform/file.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace qv::test {
namespace {

using Tree = std::map<std::string, std::string>;

fs::path child_path() { return fs::path(QV_QUARVEL).parent_path() / "update_crash_child"; }

Tree without_mark(Tree tree) {
    tree.erase(".quarvel-staged");
    return tree;
}

struct Version {
    std::string program;
    Tree tools;
};

void install(const fs::path& folder, const std::string& program, const Tree& tools) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    write_file(folder / "quarvel", program);
    ::chmod((folder / "quarvel").c_str(), 0755);
    for (const auto& [name, bytes] : tools) {
        if (bytes == "<dir>") {
            fs::create_directories(folder / "tools" / name);
        } else {
            fs::create_directories((folder / "tools" / name).parent_path());
            write_file(folder / "tools" / name, bytes);
        }
    }
}

// The executable's bytes and the tools tree, both complete, as "old" or "new"; "" when neither.
std::string which_version(const fs::path& folder, const Version& old_version, const Version& new_version,
                          bool strict_pair) {
    struct stat st {};
    if (::stat((folder / "quarvel").c_str(), &st) != 0 || (st.st_mode & 0100) == 0) return "";
    const std::string program = read_file(folder / "quarvel");
    const Tree tools = strict_pair ? tree_contents(folder / "tools") : without_mark(tree_contents(folder / "tools"));
    const bool old_program = program == old_version.program, new_program = program == new_version.program;
    const bool old_tools = tools == old_version.tools, new_tools = tools == new_version.tools;
    if (!old_program && !new_program) return "";
    if (!old_tools && !new_tools) return "";
    if (!strict_pair) return "complete";
    if (old_program && old_tools) return "old";
    if (new_program && new_tools) return "new";
    return "";
}

class UpdateCrash : public testing::TestWithParam<std::string> {};

TEST_P(UpdateCrash, KilledAnywhereLeavesOneWholeVersion) {
    if (!fs::exists(child_path())) GTEST_SKIP() << "update_crash_child is not built";
    ScratchDir scratch;
    const Version old_version{random_text(300'000, 1), {{"a.txt", "old a"}, {"bin", "<dir>"}, {"bin/t", random_text(90'000, 2)}}};
    const Version new_version{random_text(310'000, 3),
                              {{"a.txt", "new a"}, {"b.txt", "new b"}, {"bin", "<dir>"}, {"bin/t", random_text(95'000, 4)}}};
    const fs::path staged = scratch / "stage";
    install(staged, new_version.program, new_version.tools);
    const fs::path folder = scratch / "app";

    std::set<std::string> seen;
    bool finished = false;
    for (long point = 1; point < 400 && !finished; ++point) {
        SCOPED_TRACE("killed at point " + std::to_string(point));
        install(folder, old_version.program, old_version.tools);
        auto ran = run_command({child_path().string(), std::to_string(point), GetParam(), (folder / "quarvel").string(),
                                (staged / "quarvel").string(), (staged / "tools").string()});
        finished = ran.status == 0;
        ASSERT_TRUE(finished || ran.status == -1) << ran.output;
        EXPECT_EQ(which_version(folder, old_version, new_version, false), "complete");
        host::recover_update_backups(folder / "quarvel", platform::filetime_now());
        const std::string version = which_version(folder, old_version, new_version, true);
        ASSERT_NE(version, "") << "a mix after recovery";
        seen.insert(version);
        for (const char* leftover : {".quarvel.new", ".tools.new"}) EXPECT_FALSE(fs::exists(folder / leftover)) << leftover;
    }
    EXPECT_TRUE(finished) << "the sequence ends";
    EXPECT_EQ(seen, (std::set<std::string>{"old", "new"}));
}

INSTANTIATE_TEST_SUITE_P(Sequences, UpdateCrash, testing::Values("replace", "rollback"));

// The program is started again while the helper is between swapping the tools and renaming the
// new executable: that start's tidying leaves the install alone, which then completes.
TEST(UpdateInstall, SecondStartDuringTheInstallLeavesItAlone) {
    ScratchUpdateDir data;
    ScratchDir scratch;
    const fs::path app = scratch / "app", stage = data.folder() / "v1.3.0" / "stage";
    write_program(app / "quarvel", version_script("old", "1.2.0", false));
    write_file(app / "tools" / "old.txt", "old tools");
    const std::string new_script = version_script("new", "1.3.0", true);
    write_program(stage / "quarvel", new_script);
    write_file(stage / "tools" / "new.txt", "new tools");

    auto ended = platform::launch_detached("/bin/true", {}, {});
    ASSERT_TRUE(ended);
    int status = 0;
    ::waitpid(ended->pid, &status, 0);
    update::HelperEnv env;
    env.self = data.folder() / "apply-1-2";
    env.times.settle = std::chrono::milliseconds(0);
    env.times.rename = {std::chrono::milliseconds(50), std::chrono::milliseconds(10)};
    env.times.marker_step = std::chrono::milliseconds(50);

    int second_starts = 0;
    platform::set_fault_injector([&](std::string_view operation, const fs::path& path) {
        if (operation == "rename" && path == app / ".quarvel.new" && second_starts++ == 0)
            host::recover_update_backups(app / "quarvel", platform::filetime_now());
        return 0;
    });
    const int code = update::run_apply_helper(
        {"--apply-update", "--pid", std::to_string(ended->pid), "--target", (app / "quarvel").string(), "--source",
         (stage / "quarvel").string(), "--tools", (stage / "tools").string(), "--update-dir", data.folder().string(),
         "--new-version", "1.3.0"},
        env);
    platform::set_fault_injector({});
    const std::string log = read_file(data.folder() / "apply.log");
    EXPECT_EQ(second_starts, 1);
    EXPECT_EQ(code, update::HELPER_INSTALLED) << log;
    EXPECT_EQ(read_file(app / "quarvel"), new_script);
    EXPECT_EQ(tree_contents(app / "tools"), (Tree{{"new.txt", "new tools"}}));
    // A start after the install finds nothing to do.
    host::recover_update_backups(app / "quarvel", platform::filetime_now());
    EXPECT_EQ(tree_contents(app / "tools"), (Tree{{"new.txt", "new tools"}}));
}

// A rollback that finds the old tools back in place (put back by a start that did not wait for the
// install) leaves them there: they are the only copy.
TEST(UpdateInstall, RollbackNeverRemovesTheOldTools) {
    ScratchDir scratch;
    const Version old_version{"old program", {{"a.txt", "old a"}}};
    const Version new_version{"new program", {{"a.txt", "new a"}, {"b.txt", "new b"}}};
    const fs::path staged = scratch / "stage", folder = scratch / "app";
    install(staged, new_version.program, new_version.tools);
    install(folder, old_version.program, old_version.tools);
    const update::InstallPaths paths = update::install_paths(folder / "quarvel");
    ASSERT_TRUE(update::backup_executable(paths, {}));
    ASSERT_TRUE(update::stage_new_files(paths, staged / "quarvel", staged / "tools"));
    const auto new_tools = update::tree_id(paths.staged_tools);
    ASSERT_TRUE(update::swap_tools(paths, {}));
    update::settle_interrupted_replace(folder / "quarvel");
    ASSERT_EQ(which_version(folder, old_version, new_version, true), "old");
    update::rollback_update(paths, new_tools);
    EXPECT_EQ(which_version(folder, old_version, new_version, true), "old");
}

}  // namespace
}  // namespace qv::test
