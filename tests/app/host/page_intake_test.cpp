/*
 * Follows messages from the page to the host and events back again: parsing, the worker that
 * answers each message, the log lines around it, and the script texts handed to the UI thread. A
 * RecordingLoop takes the window's place by registering as the process-wide event proxy and
 * collecting scripts. Only one proxy can be registered at a time, so a test that sets one must
 * clear it before the next test runs. Answers arrive from other threads, which is why tests wait
 * for them and for the log.
 */
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/bridge/events.h"
#include "app/host/bridge_link.h"
#include "app/host/logs.h"
#include "app/host/page_intake.h"
#include "app/host/page_scripts.h"
#include "app/host/user_event.h"
#include "support/test_support.h"

namespace qv::host {
namespace {

using qv::test::read_file;
using bridge::event_script;

// Events go out through the bridge once the host's link to it is installed.
bool send_json(const nlohmann::json& event) {
    install_bridge_link();
    return bridge::send_json(event);
}

// Stands in for the window while it lives: records what reaches the UI thread.
struct RecordingLoop {
    // Guards scripts, which worker threads append to while the test thread waits.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> scripts;

    RecordingLoop() {
        // Registration fails if an earlier test left its proxy behind, and this expectation
        // reports it.
        EXPECT_TRUE(set_event_proxy([this](UserEvent event) {
            std::lock_guard lock(mutex);
            // Other kinds of event are accepted but not recorded, so counts cover scripts alone.
            if (auto* eval = std::get_if<EvalScript>(&event)) scripts.push_back(eval->script);
            arrived.notify_all();
            return true;
        }));
    }
    // The registered sender holds a pointer to this object and must be gone before the members are
    // destroyed.
    ~RecordingLoop() { reset_event_proxy_for_tests(); }
    // A copy would not be the registered receiver, yet its destructor would clear the proxy.
    RecordingLoop(const RecordingLoop&) = delete;
    RecordingLoop& operator=(const RecordingLoop&) = delete;
    // Waits for `count` scripts; a missing answer fails the test instead of hanging it.
    std::vector<std::string> wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        // The predicate covers scripts that arrived before the wait and spurious wakeups. After a
        // timeout the list is shorter than count, so callers check its size.
        arrived.wait_for(lock, std::chrono::seconds(60), [&] { return scripts.size() >= count; });
        return scripts;
    }
};

TEST(PageIntake, TakesIdAndCommandLeniently) {
    struct Case {
        const char* text;
        std::uint64_t id;
        const char* cmd;
    };
    // An id counts only as a non-negative JSON integer; a string, a negative or a fraction gives
    // 0. So does 1e2, which the parser reads as floating point although it equals 100. The largest
    // 64-bit value survives intact, and a cmd that is not a string becomes empty.
    const Case cases[] = {
        {R"({"id":7,"cmd":"open","path":"/a"})", 7, "open"},
        {R"({"id":"7","cmd":"open"})", 0, "open"},
        {R"({"cmd":"close"})", 0, "close"},
        {R"({"id":-1,"cmd":"x"})", 0, "x"},
        {R"({"id":1.5,"cmd":"x"})", 0, "x"},
        {R"({"id":1e2,"cmd":"x"})", 0, "x"},
        {R"({"id":18446744073709551615,"cmd":5})", 18446744073709551615ull, ""},
        {R"([1,2])", 0, ""},
        {"42", 0, ""},
        {" \n{\"id\":3,\"cmd\":\"quit\"}\t ", 3, "quit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto message = parse_page_message(c.text);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->id, c.id);
        EXPECT_EQ(message->cmd, c.cmd);
    }
    auto full = parse_page_message(R"({"id":7,"cmd":"open","path":"/a"})");
    // The whole parsed message is kept, so a command can read its own arguments from it.
    EXPECT_EQ(full->msg.at("path"), "/a");
    // Leniency ends at the syntax: trailing text, a missing brace and single quotes are all
    // refused.
    for (const char* bad : {"abc", "", "{\"id\":1} x", "{\"id\":1", "{'id':1}"})
        EXPECT_FALSE(parse_page_message(bad)) << bad;
}

TEST(PageIntake, UnparsableTextIsLoggedAndNotAnswered) {
    RecordingLoop loop;
    reset_bridge_log();
    on_ipc_message("abc");
    std::string log = read_file(bridge_log_path());
    EXPECT_TRUE(log.ends_with("] !! IPC 报文无法解析: abc\n")) << log;
    // A single line also shows that no worker wrote its opening or closing line.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    EXPECT_TRUE(loop.scripts.empty());
}

TEST(PageIntake, EveryMessageIsAnsweredOnceOnItsOwnWorker) {
    RecordingLoop loop;
    reset_bridge_log();
    on_ipc_message(R"({"id":4,"cmd":"close"})");
    on_ipc_message(R"([1])");
    auto scripts = loop.wait_for(2);
    ASSERT_EQ(scripts.size(), 2u);
    // The two workers may finish in either order. Sorting puts the error first, since its text
    // starts with "code" and the other with "event".
    std::sort(scripts.begin(), scripts.end());
    // A message without a command is an unknown (empty) command.
    EXPECT_EQ(scripts[0], event_script({{"code", 1}, {"event", "done"}, {"id", 0}, {"message", "参数错误: 未知命令 "},
                                        {"ok", false}, {"session_closed", false}}));
    EXPECT_EQ(scripts[1], event_script({{"event", "done"}, {"id", 4}, {"ok", true}, {"result", {{"closed", true}}}}));
    // The worker's closing line follows the event's line, which follows its opening line.
    std::string log;
    // Two messages with three lines each make six. The closing line comes after the event is sent,
    // so having both scripts does not mean the log is complete; this polls for up to about 60
    // seconds.
    for (int i = 0; i < 600 && std::count(log.begin(), log.end(), '\n') < 6; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        log = read_file(bridge_log_path());
    }
    // Lines of the other worker may fall in between, so only the relative order of these three is
    // compared.
    auto start = log.find("-> close id=4");
    auto sent = log.find("send_json: window.qv&&qv._event&&qv._event({\"event\":\"done\",\"id\":4");
    auto end = log.find("<- close id=4 ");
    ASSERT_NE(start, std::string::npos) << log;
    ASSERT_NE(sent, std::string::npos) << log;
    ASSERT_NE(end, std::string::npos) << log;
    EXPECT_LT(start, sent);
    EXPECT_LT(sent, end);
}

TEST(PageEvents, WithoutTheProxyEventsAreDroppedWithALine) {
    reset_bridge_log();
    // Depends on no proxy being registered at this point.
    EXPECT_FALSE(send_json({{"event", "done"}, {"id", 1}}));
    EXPECT_TRUE(read_file(bridge_log_path()).ends_with("] send_json: PROXY 未就绪，事件被丢弃\n"));
}

TEST(PageEvents, ProgressIsSentButNotLogged) {
    RecordingLoop loop;
    reset_bridge_log();
    EXPECT_TRUE(send_json({{"event", "progress"}, {"done", 1}, {"total", 2}, {"entry", "a"}, {"phase", "解压"}}));
    EXPECT_TRUE(send_json({{"event", "done"}, {"id", 2}, {"ok", true}, {"result", {{"password", "pw"}}}}));
    auto scripts = loop.wait_for(2);
    ASSERT_EQ(scripts.size(), 2u);
    // No sorting is needed, as both events are sent from this thread in order.
    EXPECT_EQ(scripts[0], "window.qv&&qv._event&&qv._event({\"done\":1,\"entry\":\"a\",\"event\":\"progress\","
                          "\"phase\":\"解压\",\"total\":2})");
    // The page gets the password; the log does not.
    EXPECT_NE(scripts[1].find("\"password\":\"pw\""), std::string::npos);
    std::string log = read_file(bridge_log_path());
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("\"password\":\"***\""), std::string::npos);
    EXPECT_EQ(log.find("progress"), std::string::npos);
}

TEST(EventProxy, FirstSenderStays) {
    int first = 0, second = 0;
    EXPECT_TRUE(set_event_proxy([&](UserEvent) { ++first; return true; }));
    EXPECT_FALSE(set_event_proxy([&](UserEvent) { ++second; return true; }));
    EXPECT_TRUE(send_user_event(ShowWindow{}));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    // The stored sender refers to this test's local counters, so it must not outlive them.
    reset_event_proxy_for_tests();
}

TEST(PageScripts, ExactTexts) {
    EXPECT_EQ(CLOSE_SCRIPT.size(), 127u);
    EXPECT_EQ(win_state_script(true), "window.qv&&window.qv._winState&&window.qv._winState({maximized:true})");
    EXPECT_EQ(win_state_script(false), "window.qv&&window.qv._winState&&window.qv._winState({maximized:false})");
    // Paths are written as JSON strings: a backslash is doubled, while non-ASCII text stays as it
    // is.
    EXPECT_EQ(drop_script({"C:\\a.zip", "/b c/中.7z"}, 300, 120),
              "window.qv&&qv._dropped&&qv._dropped([\"C:\\\\a.zip\",\"/b c/中.7z\"], 300, 120);");
    // The byte FF is not valid UTF-8. It comes out as U+FFFD, the bytes EF BF BD, where the JSON
    // library's default dump would throw.
    EXPECT_EQ(drop_script({std::string("x\xff")}, 0, 0), "window.qv&&qv._dropped&&qv._dropped([\"x\xEF\xBF\xBD\"], 0, 0);");
    EXPECT_EQ(event_script({{"z", 1}, {"a", "é\n"}}), "window.qv&&qv._event&&qv._event({\"a\":\"é\\n\",\"z\":1})");
    EXPECT_EQ(keys_down_script(std::vector<std::string_view>{"KeyO", "ControlLeft"}),
              "window.qv&&qv._keysDown&&qv._keysDown([\"KeyO\",\"ControlLeft\"])");
    // An empty list and no list are different answers to the page: [] here, null below.
    EXPECT_EQ(keys_down_script(std::vector<std::string_view>{}), "window.qv&&qv._keysDown&&qv._keysDown([])");
    EXPECT_EQ(keys_down_script(std::nullopt), "window.qv&&qv._keysDown&&qv._keysDown(null)");
}

}  // namespace
}  // namespace qv::host
