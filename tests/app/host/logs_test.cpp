/*
 * Checks the bridge log, the panic log, the text of logged events and the crash hook by calling
 * them and reading back the files or strings they produce. Both logs live at paths shared by the
 * tests, so a test puts the file into a known state before it judges the contents. The last test
 * lets a child process die and has the parent read the panic log left on disk.
 */
#include <sys/stat.h>

#include <csignal>
#include <stdexcept>
#include <thread>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "app/bridge/events.h"
#include "app/host/logs.h"
#include "support/test_support.h"

namespace qv::host {
namespace {

namespace fs = std::filesystem;
using qv::test::read_file;
using qv::test::write_file;
using bridge::event_log_text;
using bridge::LOGGED_EVENT_BYTES;

unsigned mode_of(const fs::path& p) {
    // Zeroed first, so a failed lstat yields mode 0 and the comparison with 0600 fails. lstat
    // reports on a link itself, not on its target.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(BridgeLog, LinesAreStampedAndAppended) {
    reset_bridge_log();
    bridge_log("-> open id=1");
    bridge_log("中文 行");
    std::string text = read_file(bridge_log_path());
    // regex_match must cover the whole file, so an extra or missing line fails too.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[unix-\d{10}\] -> open id=1\n\[unix-\d{10}\] 中文 行\n)"))) << text;
    EXPECT_EQ(mode_of(bridge_log_path()), 0600u);

    reset_bridge_log();
    EXPECT_EQ(read_file(bridge_log_path()), "");
    fs::remove(bridge_log_path());
    bridge_log("again");  // a deleted log comes back with the next line
    EXPECT_TRUE(read_file(bridge_log_path()).ends_with("] again\n"));
}

// Takes the two log paths back from a test that put links there.
struct RemoveLogsAfter {
    ~RemoveLogsAfter() {
        std::error_code ec;
        // The error_code overload keeps a missing file from throwing out of the destructor.
        // Removing a link leaves its target alone.
        fs::remove(bridge_log_path(), ec);
        fs::remove(panic_log_path(), ec);
    }
};

TEST(BridgeLog, NeverWritesThroughALink) {
    qv::test::ScratchDir dir;
    // Declared after dir, so it is destroyed first and the links go while their target's directory
    // still exists.
    RemoveLogsAfter remove_links;
    write_file(dir / "target", "untouched");
    // create_symlink fails if the path already exists, so the real log has to go first.
    fs::remove(bridge_log_path());
    fs::create_symlink(dir / "target", bridge_log_path());
    bridge_log("line");
    reset_bridge_log();
    write_panic_log("x");
    EXPECT_EQ(read_file(dir / "target"), "untouched");

    fs::remove(panic_log_path());
    fs::create_symlink(dir / "target", panic_log_path());
    write_panic_log("fault");
    EXPECT_EQ(read_file(dir / "target"), "untouched");
}

TEST(BridgeLog, OldLogWithWideModeIsClosedToOthers) {
    write_file(bridge_log_path(), "old\n");
    // A creation mode applies only to new files, so the reset must also tighten a file that is
    // already there.
    fs::permissions(bridge_log_path(), fs::perms(0644));
    reset_bridge_log();
    EXPECT_EQ(mode_of(bridge_log_path()), 0600u);
    EXPECT_EQ(read_file(bridge_log_path()), "");
}

TEST(EventLog, MasksPasswordsAtEveryDepth) {
    nlohmann::json event = {{"event", "done"}, {"id", 3}, {"ok", true},
                            {"result", {{"password", "s3cret"}, {"items", {{{"password", "two"}, {"n", 1}}}}}}};
    std::string text = event_log_text(event);
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(text.find("two"), std::string::npos);
    // The JSON object sorts its keys, so "items" comes before "password" whatever the order above.
    EXPECT_EQ(text, "window.qv&&qv._event&&qv._event({\"event\":\"done\",\"id\":3,\"ok\":true,\"result\":"
                    "{\"items\":[{\"n\":1,\"password\":\"***\"}],\"password\":\"***\"}})");
}

TEST(EventLog, KeepsAtMostFourKibibytesWithTheFullLength) {
    std::string big;
    // That makes 9000 bytes of data and 9087 for the full script. The text before the data takes
    // 83 bytes, so a 4096-byte limit fits 1337 whole characters and the cut falls at 4094.
    for (int i = 0; i < 3000; ++i) big += "图";  // 3 bytes each: the cut must not split one
    nlohmann::json event = {{"event", "done"}, {"id", 1}, {"ok", true}, {"result", {{"data", big}}}};
    std::string full = "window.qv&&qv._event&&qv._event(" + event.dump() + ")";
    std::string text = event_log_text(event);
    std::string tail = "… (" + std::to_string(full.size()) + " bytes)";
    // Must stop the test on failure, because the subtraction below would wrap around if the tail
    // were missing.
    ASSERT_TRUE(text.ends_with(tail)) << text.substr(text.size() - 40);
    std::string kept = text.substr(0, text.size() - tail.size());
    EXPECT_LE(kept.size(), LOGGED_EVENT_BYTES);
    // Backing up to a character boundary costs at most two bytes here, so a larger loss means the
    // cut is too early.
    EXPECT_GT(kept.size(), LOGGED_EVENT_BYTES - 3);
    EXPECT_TRUE(full.starts_with(kept));

    nlohmann::json small = {{"event", "done"}, {"id", 1}};
    EXPECT_EQ(event_log_text(small), "window.qv&&qv._event&&qv._event({\"event\":\"done\",\"id\":1})");
}

TEST(PanicLog, HoldsOnlyTheLastFault) {
    write_panic_log(fault_description("first", std::source_location::current()));
    write_panic_log("src/x.cpp:10:5: second");
    // The first fault must be gone: the pattern allows a single line.
    std::string text = read_file(panic_log_path());
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[unix-\d+\] panic: src/x\.cpp:10:5: second\n)"))) << text;
    EXPECT_EQ(mode_of(panic_log_path()), 0600u);
    EXPECT_TRUE(std::regex_search(fault_description("m", std::source_location::current()),
                                  std::regex(R"(logs_test\.cpp:\d+:\d+: m$)")));
}

}  // namespace
}  // namespace qv::host

namespace qv::host {
namespace {

// A fault in a child process: the hook writes the panic log, then the fault takes its course.
TEST(PanicHook, UncaughtExceptionAndFatalSignalAreWritten) {
    // The fast style forks without starting the test program again, so the child runs the
    // statement from this point.
    GTEST_FLAG_SET(death_test_style, "fast");
    struct Case {
        void (*fault)();
        const char* logged;
    };
    const Case cases[] = {
        // Thrown on a thread of its own, where nothing catches it.
        {[] { std::thread([] { throw std::runtime_error("坏了"); }).join(); }, R"(\[unix-\d+\] panic: uncaught exception: 坏了\n)"},
        {[] { std::raise(SIGSEGV); }, R"(\[unix-\d+\] panic: fatal signal 11\n)"},
    };
    for (const auto& c : cases) {
        // Removed in the parent, so a log left by the previous case cannot satisfy this one.
        std::filesystem::remove(panic_log_path());
        // The hook is installed only in the child, leaving this process's handlers alone. The
        // empty pattern accepts whatever the child prints, as the proof is in the file.
        EXPECT_DEATH(
            {
                install_panic_hook();
                c.fault();
            },
            "");
        std::string text = read_file(panic_log_path());
        EXPECT_TRUE(std::regex_match(text, std::regex(c.logged))) << text;
    }
}

}  // namespace
}  // namespace qv::host
