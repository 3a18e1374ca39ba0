/*
 * Stands in for the window side of the bridge and records what the bridge asks of it. Constructing
 * it links it as the bridge's host, and destroying it unlinks it. Scripts sent to the page come in
 * through eval_script, which unpacks the event and stores both forms; run and wait_done then find
 * a command's done event by its id. One mutex guards the recorded lists, and arrived_ wakes
 * waiters after a new event or log line.
 */
#include "app/bridge/recording_host.h"

#include <gtest/gtest.h>

#include "app/bridge/dispatch.h"
#include "app/bridge/session.h"

namespace qv::test {

using json = nlohmann::json;

namespace {
constexpr std::string_view SCRIPT_HEAD = "window.qv&&qv._event&&qv._event(";
}

// Cuts off the head and the closing parenthesis, which is the extra 1, and parses what is between.
// The checks only mark the test failed, so a malformed script still goes on to the parser.
json event_of_script(const std::string& script) {
    EXPECT_TRUE(script.starts_with(SCRIPT_HEAD)) << script;
    EXPECT_TRUE(script.ends_with(")")) << script;
    return json::parse(script.substr(SCRIPT_HEAD.size(), script.size() - SCRIPT_HEAD.size() - 1));
}

// Closing first drops a session left by an earlier test before this host starts recording.
RecordingHost::RecordingHost() {
    bridge::close_session();
    bridge::set_host_link(this);
}

// The session is closed while this host is still linked; only then is the link cleared, so the
// bridge keeps no pointer to a destroyed host.
RecordingHost::~RecordingHost() {
    bridge::close_session();
    bridge::set_host_link(nullptr);
}

bool RecordingHost::eval_script(std::string script) {
    json event = event_of_script(script);
    {
        std::lock_guard lock(mutex_);
        scripts_.push_back(std::move(script));
        events_.push_back(event);
    }
    // Notifying and calling on_event wait until the lock is released: the mutex isn't recursive,
    // so a callback that asks for events() would otherwise deadlock.
    arrived_.notify_all();
    if (on_event) on_event(event);
    return true;
}

bool RecordingHost::show_window() {
    std::lock_guard lock(mutex_);
    ++shows;
    return true;
}

bool RecordingHost::window_command(bridge::WindowCode code) {
    std::lock_guard lock(mutex_);
    window_codes.push_back(static_cast<int>(code));
    return true;
}

void RecordingHost::log(std::string_view line) {
    {
        std::lock_guard lock(mutex_);
        log_.emplace_back(line);
    }
    arrived_.notify_all();
}

void RecordingHost::apply_theme(std::string_view mode) {
    std::lock_guard lock(mutex_);
    themes.emplace_back(mode);
}

void RecordingHost::panic(std::string_view description) {
    std::lock_guard lock(mutex_);
    panics.emplace_back(description);
}

void RecordingHost::end_process() {
    std::lock_guard lock(mutex_);
    ++process_ends;
}

Status RecordingHost::open_with_default(const std::string& text) {
    std::lock_guard lock(mutex_);
    opened.push_back(text);
    return open_answer;
}

std::expected<bool, std::string> RecordingHost::drag_out(const std::vector<std::filesystem::path>& paths) {
    {
        std::lock_guard lock(mutex_);
        dragged.push_back(paths);
    }
    // Called without the lock, so the test's answer may use this host. With no answer set, the
    // result is false.
    return drag_answer ? drag_answer(paths) : false;
}

Status RecordingHost::reveal(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    revealed.push_back(path);
    return reveal_answer;
}

std::vector<std::filesystem::path> RecordingHost::clipboard_files() { return clipboard; }

std::vector<std::filesystem::path> RecordingHost::pick(const bridge::FileDialogRequest& request) {
    std::lock_guard lock(mutex_);
    dialogs.push_back(request);
    return pick_answer;
}

std::uint64_t RecordingHost::next_id() {
    std::lock_guard lock(mutex_);
    return ++next_id_;
}

json RecordingHost::run(const std::string& cmd, json args) {
    const std::uint64_t id = next_id();
    args["cmd"] = cmd;
    args["id"] = id;
    // Through the text form, as the page's messages arrive.
    bridge::ipc_worker(id, cmd, json::parse(args.dump()));
    // Locked only now, because eval_script takes the same mutex while the command runs. An event
    // without an id counts as 0, which next_id never gives: its first id is 1001.
    std::lock_guard lock(mutex_);
    for (const json& event : events_)
        if (event.value("event", "") == "done" && event.value("id", std::uint64_t{0}) == id) return event;
    return nullptr;
}

json RecordingHost::wait_done(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    json found;
    // The condition is tested before the first sleep, so an event that came before the call is
    // found too. There is no time limit: if the event never comes, this never returns.
    arrived_.wait(lock, [&] {
        for (const json& event : events_)
            if (event.value("event", "") == "done" && event.value("id", std::uint64_t{0}) == id) {
                found = event;
                return true;
            }
        return false;
    });
    return found;
}

std::vector<json> RecordingHost::events() {
    std::lock_guard lock(mutex_);
    // A copy, so the caller can walk it while other threads add events.
    return events_;
}

std::vector<std::string> RecordingHost::scripts() {
    std::lock_guard lock(mutex_);
    return scripts_;
}

std::vector<std::string> RecordingHost::log_lines() {
    std::lock_guard lock(mutex_);
    return log_;
}

std::vector<json> RecordingHost::progress_events() {
    std::lock_guard lock(mutex_);
    std::vector<json> progress;
    for (const json& event : events_)
        if (event.value("event", "") == "progress") progress.push_back(event);
    return progress;
}

}  // namespace qv::test
