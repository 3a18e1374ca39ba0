// The dispatcher's frame without an archive: argument readers, unknown and unbuilt commands, the
// wire form of events, error codes, the log, window and lifecycle commands.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/bridge/args.h"
#include "app/bridge/dispatch.h"
#include "app/bridge/events.h"
#include "app/bridge/recording_host.h"
#include "app/bridge/session.h"
#include "app/update/test_seams.h"

namespace qv::test {
namespace {

using json = nlohmann::json;

// Every row goes through the five readers, so the table fixes how they differ on the same input. A
// value of the wrong type gives nullopt, except from get_str, which gives an empty string and so
// can't tell a missing key from an empty one.
TEST(BridgeReaders, LenientTable) {
    struct Row {
        const char* message;
        std::optional<std::uint64_t> u64;
        // Holds the low 32 bits of the u64 reading, not a range-checked value: 4294967302 is 2^32
        // + 6 and reads as 6, and the largest u64 reads as 0xFFFFFFFF.
        std::optional<std::uint32_t> u32;
        std::string str;
        // Differs from str where the text is empty: "" becomes nullopt, while two spaces count as
        // text and pass through untrimmed.
        std::optional<std::string> nonempty;
        std::optional<bool> boolean;
    };
    // The JSON parser stores 2.0 and 2e0 as floating point, so they are refused although their
    // value is whole. 18446744073709551616 is 2^64, one past the u64 range, so it is parsed as
    // floating point too and meets the same refusal. The last rows show that keys are
    // case-sensitive and that a root which is no object reads as a missing key.
    const Row rows[] = {
        {R"({"k":2})", 2, 2, "", std::nullopt, std::nullopt},
        {R"({"k":2.0})", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
        {R"({"k":-1})", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
        {R"({"k":2e0})", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
        {R"({"k":"2"})", std::nullopt, std::nullopt, "2", "2", std::nullopt},
        {R"({"k":4294967302})", 4294967302ULL, 6, "", std::nullopt, std::nullopt},
        {R"({"k":18446744073709551615})", 18446744073709551615ULL, 0xFFFFFFFFu, "", std::nullopt, std::nullopt},
        {R"({"k":18446744073709551616})", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
        {R"({"k":""})", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
        {R"({"k":"  "})", std::nullopt, std::nullopt, "  ", "  ", std::nullopt},
        {R"({"k":true})", std::nullopt, std::nullopt, "", std::nullopt, true},
        {R"({"k":null})", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
        {R"({"K":5})", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
        {R"([5])", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
        {R"("k")", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        const json msg = json::parse(row.message);
        EXPECT_EQ(bridge::get_u64(msg, "k"), row.u64);
        EXPECT_EQ(bridge::get_u32(msg, "k"), row.u32);
        EXPECT_EQ(bridge::get_str(msg, "k"), row.str);
        EXPECT_EQ(bridge::get_nonempty_str(msg, "k"), row.nonempty);
        EXPECT_EQ(bridge::get_bool(msg, "k"), row.boolean);
    }
}

// Unusable elements are skipped one by one without spoiling the list, so the second row keeps 1
// and 6. Order and duplicates survive, and a root that is no array gives an empty list, even a
// bare 7.
TEST(BridgeReaders, IndexListsKeepNonNegativeIntegersOnly) {
    const std::pair<const char*, std::vector<std::uint64_t>> rows[] = {
        {R"([3, 3, 0])", {3, 3, 0}},
        {R"([1, -1, 1.5, "2", null, [4], {"a":5}, 6])", {1, 6}},
        {R"([])", {}},
        {R"("1,2")", {}},
        {R"({"0":1})", {}},
        {R"(7)", {}},
    };
    for (const auto& [text, want] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(bridge::json_indices(json::parse(text)), want);
    }
}

// Names must match exactly: a capital letter, a trailing space or an empty name makes the command
// unknown. The answer repeats the name as it was received.
TEST(BridgeDispatch, UnknownCommandsAnswerCodeOne) {
    RecordingHost host;
    for (const std::string cmd : {"Open", "", "nope", "open "}) {
        SCOPED_TRACE(cmd);
        const json done = host.run(cmd);
        ASSERT_TRUE(done.is_object());
        EXPECT_EQ(done["ok"], false);
        EXPECT_EQ(done["code"], 1);
        EXPECT_EQ(done["message"], "参数错误: 未知命令 " + cmd);
        EXPECT_EQ(done["session_closed"], false);
    }
}

TEST(BridgeDispatch, TheLastGroupAnswersForItself) {
    RecordingHost host;
    // The expected message depends on updater state that outlives a single host, so it is cleared
    // before the command runs.
    update::reset_updater_state();
    const json done = host.run("update_apply");
    EXPECT_EQ(done["code"], 1);
    EXPECT_EQ(done["message"], "请先检查更新");
    EXPECT_EQ(done["ok"], false);
}

// nlohmann::json keeps object keys in sorted order by default, which makes the exact script text
// predictable.
TEST(BridgeEvents, DoneEventKeysAreSortedOnTheWire) {
    RecordingHost host;
    const json done = host.run("close");
    EXPECT_EQ(done["result"], json({{"closed", true}}));
    const std::string script = host.scripts().back();
    // Doubled braces are fmt's escape for single ones; the lone {} takes the id, which has to be
    // read from the answer because the host hands it out.
    const std::string want = fmt::format(R"(window.qv&&qv._event&&qv._event({{"event":"done","id":{},"ok":true,"result":{{"closed":true}}}}))",
                                         done["id"].get<std::uint64_t>());
    EXPECT_EQ(script, want);

    host.run("nope");
    const std::string failure = host.scripts().back();
    EXPECT_LT(failure.find("\"code\""), failure.find("\"event\""));
    EXPECT_LT(failure.find("\"message\""), failure.find("\"ok\""));
    EXPECT_LT(failure.find("\"ok\""), failure.find("\"session_closed\""));
}

TEST(BridgeEvents, ProgressEventsCarryTheStageLabelAndAreNotLogged) {
    RecordingHost host;
    bridge::report_progress(Stage::Done, 0, 0, "");
    // The entry name mixes a quote, a backslash, a newline and a non-ASCII character, so the event
    // matches below only if escaping into the script and reading back lose nothing.
    bridge::report_progress(Stage::Extract, 5, 9, "a\"b\\c\n名");
    const auto progress = host.progress_events();
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress[0], json({{"done", 0}, {"entry", ""}, {"event", "progress"}, {"phase", "完成"}, {"total", 0}}));
    EXPECT_EQ(progress[1]["entry"], "a\"b\\c\n名");
    EXPECT_EQ(progress[1]["phase"], "解压");
    EXPECT_NE(host.scripts()[1].find("名"), std::string::npos);  // written as itself
    for (const std::string& line : host.log_lines()) EXPECT_EQ(line.find("progress"), std::string::npos) << line;
}

TEST(BridgeEvents, ErrorCodesByKind) {
    // Both a needed and a wrong password give 2, so the page can't tell them apart by code.
    // password_mismatch is not in that group and gives 1, like the other kinds without a code of
    // their own.
    const std::pair<ArchiveError, std::uint32_t> rows[] = {
        {ArchiveError::io(5), 1},
        {ArchiveError::unknown_format("x"), 10},
        {ArchiveError::corrupt("x"), 1},
        {ArchiveError::unsupported("x"), 1},
        {ArchiveError::password_required(), 2},
        {ArchiveError::wrong_password(), 2},
        {ArchiveError::no_such_entry(3), 1},
        {ArchiveError::security("x"), 4},
        {ArchiveError::limit("x"), 5},
        {ArchiveError::cancelled(), 3},
        {ArchiveError::missing_volume("x"), 1},
        {ArchiveError::password_mismatch(), 1},
        {ArchiveError::invalid_argument("x"), 1},
        {ArchiveError::at_path("/p", "x"), 1},
    };
    for (const auto& [error, code] : rows) {
        SCOPED_TRACE(error.display());
        EXPECT_EQ(bridge::error_code(error), code);
    }
}

TEST(BridgeEvents, PasswordsAreMaskedInTheLogOnly) {
    RecordingHost host;
    // One password sits directly in the result and one deeper under "list", so masking has to
    // descend through nested values.
    const json event = {{"event", "done"}, {"id", 7}, {"ok", true},
                        {"result", {{"password", "hunter2"}, {"list", {{{"password", "deep"}}}}}}};
    bridge::send_json(event);
    EXPECT_EQ(host.events().back(), event);
    // Without this flag the two absence checks would also pass on a log that never mentioned the
    // event.
    bool logged = false;
    for (const std::string& line : host.log_lines()) {
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
        EXPECT_EQ(line.find("deep"), std::string::npos) << line;
        if (line.starts_with("send_json: window.qv&&qv._event&&qv._event(")) logged = true;
    }
    EXPECT_TRUE(logged);
}

TEST(BridgeEvents, WithoutProxyEventsAreDroppedWithALogLine) {
    RecordingHost host;
    host.proxy = false;
    bridge::reply_ok(1, json::object());
    EXPECT_TRUE(host.events().empty());
    EXPECT_EQ(host.log_lines().back(), "send_json: PROXY 未就绪，事件被丢弃");
}

// Comparing the whole object proves that session_closed is absent, unlike in the failure answer to
// an unknown command.
TEST(BridgeEvents, PlainTextFailureHasNoSessionMember) {
    RecordingHost host;
    bridge::reply_error_text(9, "下载失败");
    EXPECT_EQ(host.events().back(),
              json({{"code", 1}, {"event", "done"}, {"id", 9}, {"message", "下载失败"}, {"ok", false}}));
}

TEST(BridgeWorker, LogLinesSurroundTheDoneEvent) {
    RecordingHost host;
    const json done = host.run("close");
    const auto id = done["id"].get<std::uint64_t>();
    const auto lines = host.log_lines();
    // An ASSERT, because the checks below index three lines. Their order shows that the answer is
    // sent before the closing line with the elapsed time is written.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], fmt::format("-> close id={}", id));
    EXPECT_TRUE(lines[1].starts_with("send_json: "));
    EXPECT_TRUE(lines[2].starts_with(fmt::format("<- close id={} ", id))) << lines[2];
    EXPECT_TRUE(lines[2].ends_with("ms"));
}

TEST(BridgeWorker, UnstartedWorkerAnswersCodeOne) {
    RecordingHost host;
    bridge::answer_unstarted(12, "extract");
    const json done = host.events().back();
    EXPECT_EQ(done["id"], 12);
    EXPECT_EQ(done["code"], 1);
    EXPECT_EQ(done["ok"], false);
}

TEST(BridgeWindow, WindowCommandsForwardTheirCodes) {
    RecordingHost host;
    for (const char* cmd : {"win_drag", "win_resize", "win_min", "win_max"}) EXPECT_EQ(host.run(cmd)["result"], json::object());
    // The codes follow the order of the commands in the loop, from win_drag as 0 to win_max as 3.
    EXPECT_EQ(host.window_codes, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(host.run("ui_ready")["result"], json::object());
    EXPECT_EQ(host.run("ui_ready")["ok"], true);
    // Two ui_ready commands give two shows; a repeat is not swallowed.
    EXPECT_EQ(host.shows, 2);
}

TEST(BridgeWindow, WithoutProxyWindowCommandsAreDroppedAndLogged) {
    RecordingHost host;
    host.proxy = false;
    // The worker is called directly with fixed ids, and the outcome is read from the host's
    // records and log, since events are dropped as well while the proxy is off.
    bridge::ipc_worker(3, "win_max", json::object());
    bridge::ipc_worker(4, "ui_ready", json::object());
    EXPECT_TRUE(host.window_codes.empty());
    EXPECT_EQ(host.shows, 0);
    const auto lines = host.log_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "win_*: PROXY 未就绪，窗口命令被丢弃"), lines.end());
}

// The reply is the same with nothing to stop, so "cancelled": true doesn't prove that a job was
// running.
TEST(BridgeLifecycle, CancelWithNothingRunningAnswersCancelled) {
    RecordingHost host;
    EXPECT_EQ(host.run("cancel")["result"], json({{"cancelled", true}}));
}

TEST(BridgeLifecycle, QuitEndsTheProcessWithoutAnswer) {
    RecordingHost host;
    const json done = host.run("quit");
    // A null from run means that no done event arrived for the command.
    EXPECT_TRUE(done.is_null());
    EXPECT_EQ(host.process_ends, 1);
}

TEST(BridgeSession, CommandsNeedAnOpenArchive) {
    RecordingHost host;
    // The missing archive is reported ahead of any complaint about arguments: set_encoding gets
    // none, extract and compare get paths, and the message is the same.
    const std::pair<const char*, json> rows[] = {
        {"extract", {{"dest", "/nonexistent-dest"}}},
        {"extract_conflicts", json::object()},
        {"smart_dest", json::object()},
        {"test", json::object()},
        {"hash", json::object()},
        {"comment_get", json::object()},
        {"set_encoding", json::object()},
        {"compare", {{"path", "/x.zip"}}},
    };
    for (const auto& [cmd, args] : rows) {
        SCOPED_TRACE(cmd);
        const json done = host.run(cmd, args);
        EXPECT_EQ(done["code"], 1);
        EXPECT_EQ(done["message"], "参数错误: 尚未打开归档");
    }
    EXPECT_FALSE(bridge::session_is_joined());
    EXPECT_FALSE(bridge::session_snapshot().has_value());
}

TEST(BridgeSession, EntryTimesAndChecksums) {
    Entry with;
    with.name = "a.txt";
    // 43981 is 0xABCD, which the list shows as eight uppercase hex digits padded with zeros.
    with.crc32 = 43981;
    // 2024-03-05 14:07:59 UTC
    with.mtime = UNIX_EPOCH_FILETIME + 1709647679ULL * 10'000'000;
    Entry without;
    without.name = "old";
    without.mtime = 0;  // 1601
    Entry none;
    none.name = "d/";
    none.is_dir = true;
    const json list = bridge::entries_to_json({with, without, none});
    EXPECT_EQ(list[0]["crc32"], "0000ABCD");
    // The time 14:07:59 loses its seconds by truncation; rounding would give 14:08.
    EXPECT_EQ(list[0]["mtime"], "2024-03-05 14:07");
    // A set time before 1970 is raised to the Unix epoch, while an unset one becomes null, as the
    // third entry shows.
    EXPECT_EQ(list[1]["mtime"], "1970-01-01 00:00");
    EXPECT_TRUE(list[2]["crc32"].is_null());
    EXPECT_TRUE(list[2]["mtime"].is_null());
    EXPECT_EQ(list[2]["isDir"], true);
    // Position 1 is right after the opening brace.
    EXPECT_EQ(list[0].dump().find("\"crc32\""), 1u);  // sorted: crc32 first
}

}  // namespace
}  // namespace qv::test
