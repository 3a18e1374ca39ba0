// The updater's commands without a server: the state of a fresh process, the automatic-check
// switch with its argument cases, cancel with nothing running, and the schedule record.
#include <gtest/gtest.h>

#include "app/bridge/recording_host.h"
#include "app/update/auto_check.h"
#include "app/update/prefs.h"
#include "app/update/test_seams.h"
#include "app/update/update_env.h"

namespace qv::test {
namespace {

using json = nlohmann::json;

TEST(UpdateCommands, StateOfAFreshProcess) {
    ScratchUpdateDir data;
    RecordingHost host;
    update::reset_updater_state();
    // Only the host is set; the page address expected below is built from it.
    update::set_update_server({"updates.example", "", ""});
    json done = host.run("update_state");
    ASSERT_TRUE(done.value("ok", false)) << done;
    // Compares the whole object, so an added, missing or renamed member fails as well as a wrong
    // value.
    EXPECT_EQ(done["result"], (json{{"version", "1.2.0"}, {"autoCheck", true}, {"latest", nullptr}, {"notes", ""},
                                    {"pubDate", ""}, {"size", 0}, {"ready", false},
                                    {"pageUrl", "https://updates.example/p/quarvel"}, {"busy", false}}));
    EXPECT_FALSE(fs::exists(data.folder())) << "reading the state writes nothing";
}

// Only a real JSON false switches the check off. A missing member, the string "false", 0 and null
// all count as on.
TEST(UpdateCommands, AutoSetArgumentTable) {
    ScratchUpdateDir data;
    RecordingHost host;
    const std::pair<json, bool> rows[] = {
        {json{{"enabled", false}}, false}, {json{{"enabled", true}}, true},   {json::object(), true},
        {json{{"enabled", "false"}}, true}, {json{{"enabled", 0}}, true},     {json{{"enabled", nullptr}}, true},
    };
    for (const auto& [args, enabled] : rows) {
        // Starts from the opposite value, so a command that changes nothing cannot pass.
        update::set_auto_check(!enabled);
        json done = host.run("update_auto_set", args);
        EXPECT_EQ(done["result"], (json{{"autoCheck", enabled}})) << args;
        EXPECT_EQ(host.run("update_state")["result"]["autoCheck"], enabled) << args;
    }
}

TEST(UpdateCommands, CancelWithNothingRunningAndApplyWithNothingChecked) {
    ScratchUpdateDir data;
    RecordingHost host;
    update::reset_updater_state();
    // Cancelling succeeds even when idle, and it leaves a cancel flag behind that the next task
    // has to deal with.
    EXPECT_EQ(host.run("update_cancel")["result"], (json{{"cancelled", true}}));
    // The next task clears the flag first: it fails for its own reason, not as cancelled.
    EXPECT_EQ(host.run("update_download").value("message", ""), "请先检查更新");
    EXPECT_EQ(host.run("update_apply").value("message", ""), "请先检查更新");
    update::reset_updater_state();
}

TEST(UpdateSchedule, RecordKeepsTheOtherMember) {
    ScratchUpdateDir data;
    // With no record file yet, the times read as 0.
    EXPECT_EQ(update::load_auto_check_record().last_ok, 0u);
    // Success sets one member and failure the other: the 5000 must survive the later write of
    // 7000.
    update::record_auto_check(true, 5000);
    update::record_auto_check(false, 7000);
    auto record = update::load_auto_check_record();
    EXPECT_EQ(record.last_ok, 5000u);
    EXPECT_EQ(record.last_fail, 7000u);
    // Checks the exact text on disk, including the member names and their order.
    EXPECT_EQ(read_file(data.folder() / "auto-check.json"), R"({"lastFail":7000,"lastOk":5000})");
    // An array, text that is not JSON, a negative number, a number in a string and a fraction are
    // all read as 0 without an error.
    for (const char* damaged : {"[]", "nope", R"({"lastOk":-5,"lastFail":"7"})", R"({"lastOk":1.5})"}) {
        write_file(data.folder() / "auto-check.json", damaged);
        record = update::load_auto_check_record();
        EXPECT_EQ(record.last_ok, 0u) << damaged;
        EXPECT_EQ(record.last_fail, 0u) << damaged;
    }
}

}  // namespace
}  // namespace qv::test
