/*
 * Plays the desktop for the bridge: scripts meant for the page become output lines, and service
 * requests become log lines answered from a JSON table. A service call is recorded first, then
 * looks for a canned answer, and falls back to the base class when there is none. Separately, a
 * count per message id ties the input loop to the workers: the loop raises it before posting, a
 * "done" event lowers it, and the waiting loop wakes when the id is gone. Output, answer positions
 * and pending counts each have their own mutex, since workers call in from several threads.
 */
#include "tools/qvbridge/scripted_host.h"

#include <cstdio>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/process.h"

namespace qvbridge {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// The page command the calling worker runs (set by qvbridge before the worker starts).
thread_local std::string running_command;

constexpr std::string_view dialog_kind_name(qv::bridge::FileDialogKind kind) {
    switch (kind) {
        case qv::bridge::FileDialogKind::OpenFile: return "open_file";
        case qv::bridge::FileDialogKind::OpenFiles: return "open_files";
        case qv::bridge::FileDialogKind::Folder: return "folder";
        case qv::bridge::FileDialogKind::Save: return "save";
    }
    return "unknown";
}

// The paths an answer names: null none, a text one, {"path": p} or {"paths": [...]}.
std::vector<fs::path> answer_paths(const json& answer) {
    std::vector<fs::path> paths;
    // Starts at the whole answer and narrows. "paths" is looked up last, so it wins over "path"
    // when both are present. An object with neither stays an object, which is neither text nor
    // list, and so yields no paths.
    const json* list = &answer;
    if (answer.is_object()) {
        if (auto one = answer.find("path"); one != answer.end()) list = &*one;
        if (auto many = answer.find("paths"); many != answer.end()) list = &*many;
    }
    if (list->is_string()) paths.emplace_back(list->get<std::string>());
    if (list->is_array())
        for (const json& path : *list)
            if (path.is_string()) paths.emplace_back(path.get<std::string>());
    return paths;
}

// The failure an answer asks for ({"error": text}); none when the service succeeds.
std::optional<std::string> answer_error(const json& answer) {
    if (!answer.is_object()) return std::nullopt;
    auto error = answer.find("error");
    if (error == answer.end()) return std::nullopt;
    // An error that is not text still counts as a failure, with its JSON as the message: {"error":
    // 5} fails with "5", and {"error": null} with "null".
    return error->is_string() ? error->get<std::string>() : error->dump();
}

json paths_json(const std::vector<fs::path>& paths) {
    json list = json::array();
    for (const fs::path& path : paths) list.push_back(path.string());
    return list;
}

constexpr std::string_view EVENT_CALL = "window.qv&&qv._event&&qv._event(";

// The event's JSON text inside the page script, as the page's router receives it.
std::optional<std::string_view> event_text(std::string_view script) {
    if (!script.starts_with(EVENT_CALL) || !script.ends_with(')')) return std::nullopt;
    // The prefix ends in '(' and the script in ')', so a script passing both tests is at least one
    // character longer than the prefix and the length cannot wrap below zero.
    return script.substr(EVENT_CALL.size(), script.size() - EVENT_CALL.size() - 1);
}

}  // namespace

ScriptedHost::ScriptedHost(std::filesystem::path settings_dir, json answers)
    : settings_dir_(std::move(settings_dir)), answers_(std::move(answers)) {}

void ScriptedHost::write_line(std::FILE* stream, std::string_view line) {
    // One lock serves both streams, so lines from different workers do not mix even when both go
    // to the same place.
    std::lock_guard lock(output_mutex_);
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

bool ScriptedHost::eval_script(std::string script) {
    auto text = event_text(script);
    if (!text) {
        write_line(stderr, "script: " + script);
        return true;
    }
    // Written before the count falls, so whoever waits for the answer finds its line already out
    // and may end the process.
    write_line(stdout, *text);
    // Parsing without exceptions gives a discarded value for malformed text; it is not an object,
    // so it ends at the check below.
    auto event = json::parse(*text, nullptr, false);
    auto kind = event.is_object() ? event.find("event") : event.end();
    if (kind == event.end() || *kind != "done") return true;
    auto id = event.find("id");
    if (id == event.end() || !id->is_number_unsigned()) return true;
    {
        std::lock_guard lock(pending_mutex_);
        auto found = pending_.find(id->get<std::uint64_t>());
        // An id posted twice counts 2: the first "done" leaves 1, the second erases the entry. An
        // id already forgotten is passed over.
        if (found != pending_.end() && --found->second <= 0) pending_.erase(found);
    }
    answered_.notify_all();
    return true;
}

bool ScriptedHost::show_window() {
    record("show_window", json::object());
    return true;
}

bool ScriptedHost::window_command(qv::bridge::WindowCode code) {
    record("window_command", {{"code", static_cast<int>(code)}});
    return true;
}

void ScriptedHost::log(std::string_view line) { write_line(stderr, fmt::format("log: {}", line)); }

void ScriptedHost::panic(std::string_view description) {
    write_line(stderr, fmt::format("panic: {}", description));
}

qv::SettingsFiles ScriptedHost::settings_files() {
    return settings_dir_.empty() ? qv::settings_files() : qv::SettingsFiles::in(settings_dir_);
}

void ScriptedHost::end_process() {
    int status = 0;
    {
        std::lock_guard lock(pending_mutex_);
        status = exit_status_;
    }
    // Held through the exit call, so the process does not end while another worker is halfway
    // through a line.
    std::lock_guard lock(output_mutex_);
    std::fflush(stdout);
    std::fflush(stderr);
    // Other commands may still be running: no static destructors, as in the desktop program.
    qv::platform::exit_now(status);
}

void ScriptedHost::set_running_command(std::string cmd) { running_command = std::move(cmd); }

std::optional<json> ScriptedHost::canned(std::string_view name) {
    auto found = answers_.end();
    if (!running_command.empty()) found = answers_.find(running_command);
    if (found == answers_.end()) found = answers_.find(name);
    if (found == answers_.end()) return std::nullopt;
    // A list is always a sequence of calls: ["/a","/b"] gives "/a" to the first call and "/b" to
    // the second. To give both at once, nest them: [["/a","/b"]].
    if (!found->is_array()) return *found;
    std::lock_guard lock(answers_mutex_);
    std::size_t& used = answers_used_[found.key()];
    // A used-up list under the command's name ends the search here; the service's own entry is not
    // tried.
    if (used >= found->size()) return std::nullopt;
    return (*found)[used++];
}

void ScriptedHost::record(std::string_view name, const json& detail) {
    json line = detail;
    if (line.is_object() && !running_command.empty()) line["command"] = running_command;
    write_line(stderr, fmt::format("host: {} {}", name, line.dump(-1, ' ', false, json::error_handler_t::replace)));
}

qv::Status ScriptedHost::open_with_default(const std::string& text) {
    record("open_with_default", {{"path", text}});
    auto answer = canned("open_with_default");
    if (!answer) return HostLink::open_with_default(text);
    // Any answer without "error", even null, means success.
    if (auto error = answer_error(*answer)) return std::unexpected(qv::ArchiveError::invalid_argument(*error));
    return {};
}

qv::Status ScriptedHost::reveal(const fs::path& path) {
    record("reveal", {{"path", path.string()}});
    auto answer = canned("reveal");
    if (!answer) return HostLink::reveal(path);
    if (auto error = answer_error(*answer)) return std::unexpected(qv::ArchiveError::io_text(*error));
    return {};
}

std::vector<fs::path> ScriptedHost::clipboard_files() {
    record("clipboard_files", json::object());
    auto answer = canned("clipboard_files");
    return answer ? answer_paths(*answer) : HostLink::clipboard_files();
}

std::vector<fs::path> ScriptedHost::pick(const qv::bridge::FileDialogRequest& request) {
    json filters = json::array();
    for (const auto& filter : request.filters)
        filters.push_back({{"label", filter.label}, {"extensions", filter.extensions}});
    record("pick", {{"kind", dialog_kind_name(request.kind)}, {"filters", std::move(filters)}, {"name", request.file_name}});
    auto answer = canned("pick");
    return answer ? answer_paths(*answer) : HostLink::pick(request);
}

std::expected<bool, std::string> ScriptedHost::drag_out(const std::vector<fs::path>& paths) {
    record("drag_out", {{"paths", paths_json(paths)}});
    auto answer = canned("drag_out");
    if (!answer) return HostLink::drag_out(paths);
    if (auto error = answer_error(*answer)) return std::unexpected(*error);
    if (answer->is_boolean()) return answer->get<bool>();
    // An object without "dropped", or any other kind of value, reports that nothing was dropped.
    return answer->is_object() && answer->value("dropped", false);
}

void ScriptedHost::apply_theme(std::string_view mode) { record("apply_theme", {{"mode", mode}}); }

void ScriptedHost::expect_answer(std::uint64_t id) {
    std::lock_guard lock(pending_mutex_);
    // Must run before the message is posted: a "done" arriving first would find no entry, and the
    // count raised afterwards would keep the waiter until its deadline.
    ++pending_[id];
}

bool ScriptedHost::wait_answered(std::uint64_t id, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(pending_mutex_);
    // An id with no entry counts as answered, so this returns true at once for one that was never
    // expected.
    return answered_.wait_until(lock, deadline, [&] { return !pending_.contains(id); });
}

void ScriptedHost::forget(std::uint64_t id) {
    std::lock_guard lock(pending_mutex_);
    pending_.erase(id);
}

void ScriptedHost::set_exit_status(int status) {
    std::lock_guard lock(pending_mutex_);
    exit_status_ = status;
}

}  // namespace qvbridge
