// Crash safety of installing an update: a child process runs the helper's replace (or a rollback
// after it) and kills itself at every file operation in turn. Whatever the point, the program
// folder holds a complete executable and a complete tools folder, and start-up recovery leaves
// the old program with the old tools or the new with the new, never a mix.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/host/recovery.h"
#include "platform/file.h"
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

}  // namespace
}  // namespace qv::test
