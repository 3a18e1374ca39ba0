// A handler that stops on an internal fault: the panic log gets the fault, the page gets one
// failure answer with code 1, and the session lock the handler held is free for the next command.
#include <gtest/gtest.h>

#include <stdexcept>

#include <fmt/format.h>

#include "app/bridge/recording_host.h"

namespace qv::test {
namespace {

using json = nlohmann::json;

TEST(BridgeFault, ThrowingHandlerWritesThePanicLogAnswersCodeOneAndFreesTheSession) {
    if (!have_program("zip")) GTEST_SKIP() << "zip is missing";
    RecordingHost host;
    ScratchDir dir;
    write_file(dir / "a.txt", random_text(3000, 7));
    write_file(dir / "b.txt", random_text(3000, 8));
    ASSERT_EQ(run_command({"zip", "-q", "t.zip", "a.txt", "b.txt"}, dir.path()).status, 0);
    ASSERT_EQ(host.run("open", {{"path", (dir / "t.zip").string()}})["ok"], true);

    // `test` holds the session while it reports progress: the first report throws inside it.
    bool thrown = false;
    host.on_event = [&](const json& event) {
        if (event["event"] == "progress" && !thrown) {
            thrown = true;
            throw std::runtime_error("坏了");
        }
    };
    const json failed = host.run("test");
    ASSERT_TRUE(thrown);
    ASSERT_TRUE(failed.is_object());
    EXPECT_EQ(failed["ok"], false);
    EXPECT_EQ(failed["code"], 1);
    EXPECT_EQ(failed["message"], "内部错误: 坏了");
    const auto id = failed["id"].get<std::uint64_t>();
    int answers = 0;
    for (const json& event : host.events())
        if (event["event"] == "done" && event["id"] == id) ++answers;
    EXPECT_EQ(answers, 1);
    ASSERT_EQ(host.panics.size(), 1u);
    EXPECT_TRUE(host.panics[0].ends_with(fmt::format(": test id={}: 坏了", id))) << host.panics[0];
    EXPECT_NE(host.panics[0].find("dispatch.cpp:"), std::string::npos) << host.panics[0];
    const auto log = host.log_lines();
    EXPECT_TRUE(log.back().starts_with(fmt::format("<- test id={} ", id))) << log.back();

    // The lock came back: the same command runs to its end now.
    const json again = host.run("test");
    EXPECT_EQ(again["ok"], true) << again;
    EXPECT_EQ(again["result"]["failed"], json::array());
}

}  // namespace
}  // namespace qv::test
