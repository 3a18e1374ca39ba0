// The program's start-up as a process: what it does before and instead of making its window.
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using qv::test::read_file;
using qv::test::run_shell;
using qv::test::ScratchDir;
using qv::test::write_file;

// Runs quarvel with its own temporary folder and data folder, without any display.
qv::test::CommandResult run_without_display(const ScratchDir& dir, const std::string& args) {
    return run_shell("env -u DISPLAY -u WAYLAND_DISPLAY TMPDIR='" + dir.path().string() + "' XDG_DATA_HOME='" +
                     (dir / "data").string() + "' '" + QV_QUARVEL + "' " + args);
}

fs::path private_root(const ScratchDir& dir) {
    for (const auto& entry : fs::directory_iterator(dir.path()))
        if (entry.path().filename().string().starts_with("quarvel-")) return entry.path();
    return {};
}

TEST(StartUp, WithoutADisplayExitsWith101AndWritesThePanicLog) {
    ScratchDir dir;
    auto result = run_without_display(dir, "");
    EXPECT_EQ(result.status, 101) << result.output;
    auto root = private_root(dir);
    ASSERT_FALSE(root.empty());
    std::string panic = read_file(root / "quarvel-panic.log");
    EXPECT_TRUE(std::regex_match(panic, std::regex(R"(\[unix-\d+\] panic: \S+main\.cpp:\d+:\d+: .+\n)"))) << panic;
    // The bridge log was emptied before the window was tried.
    EXPECT_EQ(read_file(root / "quarvel-bridge.log"), "");
}

// Only a first argument "--apply-update" makes the helper; anywhere else (a file's name split off
// by a file manager, say) the program starts as usual and tries its window.
TEST(StartUp, HelperModeOnlyFromTheFirstArgumentAndLeavesTheBridgeLogAlone) {
    const std::pair<const char*, bool> rows[] = {
        {"--apply-update", true},
        {"--apply-update --pid x", true},
        {"x --apply-update --pid 1", false},
        {"'/tmp/x' --apply-update", false},
        {"--extract --apply-update", false},
    };
    for (const auto& [args, helper] : rows) {
        SCOPED_TRACE(args);
        ScratchDir dir;
        auto first = run_without_display(dir, "");  // makes the private root and its logs
        ASSERT_EQ(first.status, 101);
        auto root = private_root(dir);
        write_file(root / "quarvel-bridge.log", "kept\n");
        auto result = run_without_display(dir, args);
        EXPECT_EQ(result.status, helper ? 2 : 101) << result.output;
        EXPECT_EQ(read_file(root / "quarvel-bridge.log"), helper ? "kept\n" : "");
    }
}

TEST(StartUp, PutsBackAToolsBackupBesideTheExecutable) {
    ScratchDir dir;
    fs::copy_file(QV_QUARVEL, dir / "quarvel");
    fs::create_directories(dir / "tools.bak");
    write_file(dir / "tools.bak" / "marker", "x");
    auto result = run_shell("env -u DISPLAY -u WAYLAND_DISPLAY TMPDIR='" + dir.path().string() + "' '" +
                            (dir / "quarvel").string() + "'");
    EXPECT_EQ(result.status, 101) << result.output;
    EXPECT_EQ(read_file(dir / "tools" / "marker"), "x");
    EXPECT_FALSE(fs::exists(dir / "tools.bak"));
}

TEST(StartUp, RemovesOnlyStaleOpenWithFolders) {
    ScratchDir dir;
    auto root = dir / ("quarvel-" + std::to_string(::geteuid()));
    fs::create_directory(root);
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(root / "quarvel-open" / "0123456789abcdef");
    fs::create_directories(root / "quarvel-open" / "fedcba9876543210");
    write_file(root / "quarvel-open" / "0123456789abcdef" / "a.txt", "x");
    auto two_days_ago = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(root / "quarvel-open" / "0123456789abcdef", two_days_ago);
    auto result = run_without_display(dir, "");
    EXPECT_EQ(result.status, 101) << result.output;
    EXPECT_FALSE(fs::exists(root / "quarvel-open" / "0123456789abcdef"));
    EXPECT_TRUE(fs::exists(root / "quarvel-open" / "fedcba9876543210"));
}

}  // namespace
