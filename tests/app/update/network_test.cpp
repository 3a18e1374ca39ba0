// Check and download against the loopback HTTPS fixture, through the commands as the page sends
// them: each row gives the server's answers, the exact text the page gets, the events and the
// files left in the update folder.
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "app/bridge/dispatch.h"
#include "app/bridge/recording_host.h"
#include "app/update/auto_check.h"
#include "app/update/download.h"
#include "app/update/https_fixture.h"
#include "app/update/test_seams.h"
#include "app/update/update_dir.h"
#include "app/update/update_env.h"

namespace qv::test {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Runs the update commands and the automatic check end to end and judges them from outside, by the
// done answer, the recorded events, the fixture's request log and the files on disk. A test loads
// the routes, runs a check and then, where needed, a download, which works from the release the
// check kept. The updater's state, the log and the events outlive a table row, so rows reset the
// state and measure requests and events against counts taken beforehand.
constexpr const char* VERSION_PATH = "/p/quarvel/version";
constexpr const char* MANIFEST_PATH = "/p/quarvel/update.json";
// Free to choose, since the client learns it from the manifest's url; the other two paths must
// match what the client asks for by itself.
constexpr const char* PACKAGE_PATH = "/pkg/Quarvel-1.3.0.zip";

// Uses the steady clock, so a change of the system time cannot upset the retry and deadline
// bounds. Fractions are dropped: 2100.9 ms counts as 2100.
long elapsed_ms(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A new object serves each test, so folder, server, events and package start fresh, while the
// updater's own state belongs to the process.
class UpdateNetwork : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so a machine without openssl or
        // python3 reports skipped tests and not failed ones.
        if (!server.ready()) GTEST_SKIP() << server.why;
        write_file(package_file, package);
    }

    std::string package_url(const std::string& listener = "good") const { return server.origin(listener) + PACKAGE_PATH; }

    // A good manifest for the package, with changes applied and then signed.
    json manifest(const json& changes = json::object()) {
        json m = {{"version", "1.3.0"}, {"url", package_url()}, {"sha256", sha256_hex_of(package)},
                  {"size", package.size()}, {"notes", "修复若干问题"}, {"pubDate", "2026-12-01"}};
        // Changes go in before signing, so a changed version or digest still gets a matching
        // signature. A test that wants a bad signature must edit the returned object.
        m.update(changes);
        m["signature"] = server.sign(m["version"].get<std::string>(), m["sha256"].get<std::string>());
        return m;
    }

    // The version route answers 1.3.0, newer than the running 1.2.0, so a check goes on to the
    // manifest. manifest_answer is a single answer and is wrapped here; package_answer is already
    // a list, and null means the real package file.
    json routes_with(const json& manifest_answer, const json& package_answer = json()) {
        // json::array is needed: nlohmann reads a plain braced list of string-first pairs as an
        // object, and a route must hold a list of answers.
        json routes = {{VERSION_PATH, json::array({{{"body", "1.3.0\n"}}})},
                       {MANIFEST_PATH, json::array({manifest_answer})}};
        routes[PACKAGE_PATH] = package_answer.is_null() ? json::array({{{"body_file", package_file.string()}}})
                                                        : package_answer;
        return routes;
    }

    // Returns the update events since the host was made, not those of the last command, so callers
    // look at the end or start from an earlier count.
    std::vector<json> update_events() {
        std::vector<json> found;
        for (const json& event : host.events())
            if (event.value("event", "") == "update") found.push_back(event);
        return found;
    }

    int requests_to(const std::string& path) {
        int count = 0;
        // The blanks around the path make it match whole, so a longer path with the same start is
        // not counted. The comparison adds 0 or 1 for a line.
        for (const auto& line : server.log_lines()) count += line.find(" GET " + path + " ") != std::string::npos;
        return count;
    }

    // Shows whether a redirect to plain http was followed: the redirect rows point at this
    // listener, and a connection to it leaves a line in the log.
    bool plain_listener_reached() {
        for (const auto& line : server.log_lines())
            if (line.starts_with("plain")) return true;
        return false;
    }

    // Every file below the update folder, relative.
    std::vector<std::string> files_left() {
        std::vector<std::string> files;
        // The directory iterator throws when the folder does not exist, and a run that wrote
        // nothing may not have created it.
        if (!fs::exists(data.folder())) return files;
        for (const auto& item : fs::recursive_directory_iterator(data.folder()))
            if (!item.is_directory()) files.push_back(fs::relative(item.path(), data.folder()).string());
        return files;
    }

    ScratchUpdateDir data;
    HttpsFixture server;
    RecordingHost host;
    // The length shows up elsewhere: the short-body row expects "4000 / 4096" in its message. It
    // also lies well above the size at which a package is refused as too small.
    std::string package = random_text(4096, 77);
    // Must stay below server, because members are built in the order declared and this one uses
    // the server's scratch folder.
    fs::path package_file = server.scratch() / "package.zip";
};

TEST_F(UpdateNetwork, GoodCheckThenDownload) {
    server.set_routes(routes_with({{"body", manifest().dump()}}));
    json done = host.run("update_check");
    ASSERT_TRUE(done.value("ok", false)) << done;
    // The manifest names no page, so pageUrl falls back to the product page on the configured
    // server.
    EXPECT_EQ(done["result"],
              (json{{"upToDate", false}, {"latest", "1.3.0"}, {"notes", "修复若干问题"}, {"pubDate", "2026-12-01"},
                    {"size", package.size()}, {"pageUrl", server.origin() + "/p/quarvel"}, {"note", nullptr}}));
    auto events = host.events();
    // Guards the index below, which would wrap with fewer than two events.
    ASSERT_GE(events.size(), 2u);
    // The update event comes before the done event.
    EXPECT_EQ(events[events.size() - 2],
              (json{{"event", "update"}, {"phase", "available"}, {"version", "1.2.0"}, {"latest", "1.3.0"},
                    {"notes", "修复若干问题"}}));
    // Read before the download, so this covers the requests of the check.
    for (const auto& line : server.log_lines()) {
        EXPECT_NE(line.find("UA=Quarvel/1.2.0 (Linux)"), std::string::npos) << line;
        EXPECT_NE(line.find("AE=gzip, deflate"), std::string::npos) << line;
    }

    done = host.run("update_download");
    ASSERT_TRUE(done.value("ok", false)) << done;
    EXPECT_EQ(done["result"], (json{{"version", "1.3.0"}}));
    auto updates = update_events();
    ASSERT_GE(updates.size(), 3u);
    // Index 1 follows the "available" event of the check. The first progress event reports 0 bytes
    // and takes its total from the manifest's size.
    EXPECT_EQ(updates[1], (json{{"event", "update"}, {"phase", "downloading"}, {"version", "1.2.0"},
                                {"latest", "1.3.0"}, {"done", 0}, {"total", package.size()}}));
    EXPECT_EQ(updates[updates.size() - 2]["done"], package.size());  // completion always reported
    EXPECT_EQ(updates.back(), (json{{"event", "update"}, {"phase", "ready"}, {"version", "1.2.0"},
                                    {"latest", "1.3.0"}, {"notes", "修复若干问题"}}));
    // Comparing the whole list also proves that no partial or temporary file stays beside the
    // package.
    EXPECT_EQ(files_left(), std::vector<std::string>{"v1.3.0/Quarvel-V1.3.0.zip"});
    EXPECT_EQ(read_file(data.folder() / "v1.3.0" / "Quarvel-V1.3.0.zip"), package);
    json state = host.run("update_state")["result"];
    EXPECT_EQ(state["ready"], true);
    EXPECT_EQ(state["latest"], "1.3.0");
    // Readiness depends on the file on disk and not just on a remembered success: once the package
    // is deleted, the state must say so.
    fs::remove(data.folder() / "v1.3.0" / "Quarvel-V1.3.0.zip");
    EXPECT_EQ(host.run("update_state")["result"]["ready"], false);
}

// Failures of the check: the exact text with code 1, no update event, no manifest kept, nothing
// written.
TEST_F(UpdateNetwork, CheckFailureTable) {
    struct Row {
        const char* name;
        json version_answers;  // null: "1.3.0"
        std::function<json()> manifest_answer;
        const char* message;
        // Counts attempts: 503 is tried three times, while 404, a redirect or an unreadable
        // version ends the check at once. One listed answer serves repeated requests.
        int version_requests;
    };
    auto html = [] { return json{{"body", "<html><body>Bad Gateway</body></html>"}}; };
    const Row rows[] = {
        {"html instead of json", nullptr, html, "更新清单格式无法识别（服务器可能返回了错误页面）", 1},
        {"version 404", json::array({{{"status", 404}, {"body", "nope"}}}), html, "官网尚未提供 Quarvel 更新服务", 1},
        {"version 503 three times", json::array({{{"status", 503}}}), html, "更新服务器暂时不可用（HTTP 503）", 3},
        {"version unreadable", json::array({{{"body", "latest"}}}), html, "官网返回的版本号无法识别", 1},
        {"manifest 403", nullptr, [] { return json{{"status", 403}}; }, "更新清单返回 HTTP 403", 1},
        {"unsigned", nullptr, [this] {
             json m = manifest();
             m.erase("signature");
             return json{{"body", m.dump()}};
         }, "更新清单签名无效", 1},
        {"signed for another version", nullptr, [this] {
             // Signs 1.2.5 and then relabels the manifest as 1.3.0, so the signature is genuine
             // but covers another version.
             json m = manifest({{"version", "1.2.5"}});
             m["version"] = "1.3.0";
             return json{{"body", m.dump()}};
         }, "更新清单签名无效", 1},
        {"redirect to http", json::array({{{"status", 302}, {"location", "http://127.0.0.1:{plain}/p/quarvel/version"}}}),
         html, "版本接口返回 HTTP 302", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Drops what an earlier row left in the updater.
        update::reset_updater_state();
        json routes = routes_with(row.manifest_answer());
        if (!row.version_answers.is_null()) routes[VERSION_PATH] = row.version_answers;
        server.set_routes(routes);
        const std::size_t events_before = host.events().size();
        const int requests_before = requests_to(VERSION_PATH);
        const auto start = Clock::now();
        json done = host.run("update_check");
        // The defaults are the opposite of what is expected, so an answer that lacks the key fails
        // the test instead of passing it.
        EXPECT_EQ(done.value("ok", true), false) << done;
        EXPECT_EQ(done.value("message", ""), row.message);
        EXPECT_EQ(done.value("code", 0), 1);
        EXPECT_FALSE(done.contains("session_closed"));
        EXPECT_EQ(host.events().size(), events_before + 1) << "only the done event";
        EXPECT_EQ(requests_to(VERSION_PATH) - requests_before, row.version_requests);
        // Three attempts have two pauses between them, at least 700 and 1400 ms, so 2100 ms in
        // total.
        if (row.version_requests == 3) EXPECT_GE(elapsed_ms(start), 700 + 1400);
        EXPECT_EQ(host.run("update_state")["result"]["latest"], nullptr);
        EXPECT_TRUE(files_left().empty());
    }
    EXPECT_FALSE(plain_listener_reached());
}

// Up to date: from the version text itself, and when the manifest does not offer what the version
// text said (the note). A manifest kept earlier stays in the second case.
TEST_F(UpdateNetwork, UpToDateAndMismatchNote) {
    // There is no manifest route: a version text that is not newer ends the check by itself. The
    // answer trims the blanks but keeps the "v" as the server sent it.
    server.set_routes({{VERSION_PATH, json::array({{{"body", "  v1.2.0\n"}, {"gzip", true}}})}});
    json done = host.run("update_check");
    ASSERT_TRUE(done.value("ok", false)) << done;
    EXPECT_EQ(done["result"], (json{{"upToDate", true}, {"latest", "v1.2.0"}, {"notes", ""}, {"pubDate", ""}, {"size", 0},
                                    {"pageUrl", server.origin() + "/p/quarvel"}, {"note", nullptr}}));
    EXPECT_EQ(update_events().back(), (json{{"event", "update"}, {"phase", "up-to-date"}, {"version", "1.2.0"},
                                            {"latest", "v1.2.0"}}));

    server.set_routes(routes_with({{"body", manifest().dump()}}));
    ASSERT_TRUE(host.run("update_check").value("ok", false));
    // The version text still says 1.3.0 while the signed manifest says 1.2.0. The check then
    // succeeds as up to date with a note, reports the manifest's version and leaves the 1.3.0
    // release from the check before in place.
    server.set_routes(routes_with({{"body", manifest({{"version", "1.2.0"}}).dump()}}));
    done = host.run("update_check");
    ASSERT_TRUE(done.value("ok", false)) << done;
    EXPECT_EQ(done["result"]["upToDate"], true);
    EXPECT_EQ(done["result"]["latest"], "1.2.0");
    EXPECT_EQ(done["result"]["note"], "官网版本接口与更新包版本不一致，请稍后再试");
    EXPECT_EQ(update_events().back()["phase"], "up-to-date");
    EXPECT_EQ(host.run("update_state")["result"]["latest"], "1.3.0");
}

// Certificates the client must refuse: nothing is written and the page gets curl's code 60.
TEST_F(UpdateNetwork, RefusedCertificates) {
    for (const char* listener : {"expired", "wronghost"}) {
        SCOPED_TRACE(listener);
        update::set_update_server({server.origin(listener).substr(8), server.ca_file.string(), server.release_key});
        server.set_routes(routes_with({{"body", manifest().dump()}}));
        const auto before = requests_to(VERSION_PATH);
        json done = host.run("update_check");
        EXPECT_EQ(done.value("message", ""), "连接更新服务器失败（错误码 60）");
        // The handshake fails before a request is sent, so the log must not grow.
        EXPECT_EQ(requests_to(VERSION_PATH), before);
        EXPECT_TRUE(files_left().empty());
    }
}

// Failures of the download: the text, the files left (none), the record (none).
TEST_F(UpdateNetwork, DownloadFailureTable) {
    struct Row {
        const char* name;
        // Applied through manifest(), so the result is signed and the check succeeds; the failure
        // then belongs to the download.
        json manifest_changes;
        json package_answers;  // null: the package
        std::string message;
        int package_requests;
    };
    const std::string other_digest = sha256_hex_of("something else");
    const std::string redirect = "http://127.0.0.1:{plain}/pkg";
    // Broken transfers are tried three times; a wrong digest, a body that is too small or too
    // large, and an HTTP error are final after one request. A manifest size of 0 takes the length
    // comparison out, so the other limits are reached: curl's code 18 after 3 of 4096 announced
    // bytes, the size floor with a matching digest, and the size cap on an endless body. The
    // address with a user part passes the manifest's https test and is refused before connecting.
    const Row rows[] = {
        {"wrong sha-256", {{"sha256", other_digest}}, nullptr, "更新包校验失败（SHA-256 不一致），已删除", 1},
        {"short body three times", json::object(), json::array({{{"body", std::string(4000, 'x')}}}),
         "更新包不完整（收到 4000 / 4096 字节）", 3},
        {"connection cut short", {{"size", 0}}, json::array({{{"body", "abc"}, {"content_length", 4096}}}),
         "读取更新数据失败（错误码 18）", 3},
        {"1,023 bytes", {{"size", 0}, {"sha256", sha256_hex_of(std::string(1023, 'y'))}},
         json::array({{{"body", std::string(1023, 'y')}}}), "更新包内容异常（文件过小）", 1},
        {"never stops sending", {{"size", 0}}, json::array({{{"endless", true}}}), "更新包超过大小上限", 1},
        {"404", json::object(), json::array({{{"status", 404}}}), "下载更新包失败（HTTP 404）", 1},
        {"redirect to http", json::object(), json::array({{{"status", 302}, {"location", redirect}}}),
         "下载更新包失败（HTTP 302）", 1},
        {"user part in the address", {{"url", "https://x@localhost:" + std::to_string(server.port("good")) + PACKAGE_PATH}},
         nullptr, "连接服务器失败（错误码 3）", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        update::reset_updater_state();
        server.set_routes(routes_with({{"body", manifest(row.manifest_changes).dump()}}, row.package_answers));
        ASSERT_TRUE(host.run("update_check").value("ok", false));
        const int before = requests_to(PACKAGE_PATH);
        const auto start = Clock::now();
        json done = host.run("update_download");
        EXPECT_EQ(done.value("ok", true), false) << done;
        EXPECT_EQ(done.value("message", ""), row.message);
        EXPECT_EQ(requests_to(PACKAGE_PATH) - before, row.package_requests);
        if (row.package_requests == 3) EXPECT_GE(elapsed_ms(start), 700 + 1400);
        // front() is safe to write here because gtest evaluates the message just when the
        // expectation fails, and then the list is not empty.
        EXPECT_TRUE(files_left().empty()) << files_left().front();
        json state = host.run("update_state")["result"];
        EXPECT_EQ(state["ready"], false);
        // The failed download must give up the task slot, or the check of the next row would be
        // refused as busy.
        EXPECT_EQ(state["busy"], false);
    }
    EXPECT_FALSE(plain_listener_reached());
}

// A server sending a byte a second: a check meanwhile is refused without an event, and a cancel
// ends the download promptly with no file left.
TEST_F(UpdateNetwork, CancelASlowDownload) {
    server.set_routes(routes_with({{"body", manifest().dump()}}, json::array({{{"trickle", 4096}}})));
    ASSERT_TRUE(host.run("update_check").value("ok", false));
    const std::uint64_t id = host.next_id();
    // The download blocks its caller, so it gets a thread of its own. The lambda refers to locals,
    // and a thread must be joined before it is destroyed; for that reason the lines up to join()
    // use EXPECT, which does not leave the test early as ASSERT does.
    std::thread download([&] { bridge::ipc_worker(id, "update_download", json{{"cmd", "update_download"}, {"id", id}}); });
    while (update_events().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    while (requests_to(PACKAGE_PATH) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));

    // By now both waits are over: a second update event has followed "available", and the server
    // has logged the package request, so the transfer is under way.
    const std::size_t updates_before = update_events().size();
    json refused = host.run("update_check");
    EXPECT_EQ(refused.value("message", ""), "已有更新任务正在进行");
    EXPECT_EQ(update_events().size(), updates_before);
    EXPECT_EQ(host.run("update_state")["result"]["busy"], true);

    const auto start = Clock::now();
    EXPECT_EQ(host.run("update_cancel")["result"], (json{{"cancelled", true}}));
    // The cancel command has its own answer; the download's answer arrives separately under the id
    // taken before the thread started.
    json done = host.wait_done(id);
    download.join();
    // At one byte a second the 4096 bytes would take over an hour, so ending within 5 seconds
    // proves that the cancel stopped the transfer.
    EXPECT_LT(elapsed_ms(start), 5000);
    EXPECT_EQ(done.value("message", ""), "已取消");
    EXPECT_TRUE(files_left().empty());
    EXPECT_EQ(host.run("update_state")["result"]["busy"], false);
}

// A server answering 4 bytes a second, too fast for curl's stall limit: the check and the download
// each end at their overall deadline (made short here) with the page's text, and leave no file.
TEST_F(UpdateNetwork, TrickleEndsAtTheDeadline) {
    update::set_update_deadlines({std::chrono::seconds(3), std::chrono::seconds(3)});
    // 100000 bytes at 4 a second would take 25000 seconds, so just the 3-second deadline can end
    // the request in time. That 3 also appears in the expected messages.
    const json trickle = json::array({{{"trickle", 100000}, {"per_second", 4}}});
    json routes = routes_with({{"body", manifest().dump()}});
    routes[VERSION_PATH] = trickle;
    server.set_routes(routes);
    json done = host.run("update_check");
    EXPECT_EQ(done.value("message", ""), "检查更新超时（3 秒内未完成）") << done;
    EXPECT_EQ(requests_to(VERSION_PATH), 1) << "no attempt after the deadline";
    EXPECT_EQ(host.run("update_state")["result"]["busy"], false);

    server.set_routes(routes_with({{"body", manifest().dump()}}, trickle));
    ASSERT_TRUE(host.run("update_check").value("ok", false));
    done = host.run("update_download");
    EXPECT_EQ(done.value("message", ""), "下载更新包超时（3 秒内未完成）") << done;
    EXPECT_EQ(requests_to(PACKAGE_PATH), 1);
    EXPECT_TRUE(files_left().empty());
    EXPECT_EQ(host.run("update_state")["result"]["busy"], false);
    // The deadlines are shared by the process, so the defaults are put back for later tests.
    update::set_update_deadlines({});
}

// The automatic check's work after its start delay: the record it leaves and what the page hears.
TEST_F(UpdateNetwork, AutomaticCheck) {
    struct Row {
        const char* name;
        json routes;
        // Tells whether the check succeeded, not the download: the row with the failed download
        // still records a success.
        bool ok;
        std::vector<std::string> phases;
        bool package_left;
    };
    // Without a newer version the automatic check sends no update event, unlike the update_check
    // command, which announces "up-to-date".
    const Row rows[] = {
        {"up to date", {{VERSION_PATH, json::array({{{"body", "1.2.0"}}})}}, true, {}, false},
        {"server down", {{VERSION_PATH, json::array({{{"status", 404}}})}}, false, {}, false},
        {"newer, downloaded", routes_with({{"body", manifest().dump()}}), true,
         {"available", "downloading", "ready"}, true},
        // A failed download announces the version again, as available but not downloaded.
        {"newer, download fails", routes_with({{"body", manifest().dump()}}, json::array({{{"status", 404}}})), true,
         {"available", "downloading", "available"}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        update::reset_updater_state();
        // Removes the record and package of the row before; a leftover last_ok would spoil the
        // test that one of the two times is set and the other is 0.
        fs::remove_all(data.folder());
        server.set_routes(row.routes);
        const std::size_t before = update_events().size();
        update::auto_update_check();
        std::vector<std::string> phases;
        auto events = update_events();
        // Progress events depend on timing; runs of one phase count once.
        for (std::size_t i = before; i < events.size(); ++i)
            if (phases.empty() || phases.back() != events[i]["phase"]) phases.push_back(events[i]["phase"]);
        EXPECT_EQ(phases, row.phases);
        auto record = update::load_auto_check_record();
        EXPECT_EQ(record.last_ok != 0, row.ok);
        EXPECT_EQ(record.last_fail != 0, !row.ok);
        EXPECT_EQ(fs::exists(data.folder() / "v1.3.0" / "Quarvel-V1.3.0.zip"), row.package_left);
    }
}

// A cancel during the automatic download: "available" once, before the download, and no more.
TEST_F(UpdateNetwork, AutomaticCheckCancelled) {
    server.set_routes(routes_with({{"body", manifest().dump()}}, json::array({{{"trickle", 4096}}})));
    std::thread check([] { update::auto_update_check(); });
    while (requests_to(PACKAGE_PATH) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    host.run("update_cancel");
    // Joined before the events are read, so the list is final.
    check.join();
    std::vector<std::string> phases;
    for (const json& event : update_events())
        if (phases.empty() || phases.back() != event["phase"]) phases.push_back(event["phase"]);
    // Unlike a failed download, a cancelled one does not announce the version a second time.
    EXPECT_EQ(phases, (std::vector<std::string>{"available", "downloading"}));
    // The check itself had finished, so its record stays even though the download was cancelled
    // and its partial file removed.
    EXPECT_TRUE(files_left() == std::vector<std::string>{"auto-check.json"});
}

// A download has no address or digest to work from until a check has kept a release, so the
// command refuses and asks for a check first.
TEST_F(UpdateNetwork, DownloadBeforeAnyCheck) {
    EXPECT_EQ(host.run("update_download").value("message", ""), "请先检查更新");
}

}  // namespace
}  // namespace qv::test
