#include "tools/qvbridge/scripted_host.h"

#include <cstdio>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/process.h"

namespace qvbridge {

namespace {

using json = nlohmann::json;

constexpr std::string_view EVENT_CALL = "window.qv&&qv._event&&qv._event(";

// The event's JSON text inside the page script, as the page's router receives it.
std::optional<std::string_view> event_text(std::string_view script) {
    if (!script.starts_with(EVENT_CALL) || !script.ends_with(')')) return std::nullopt;
    return script.substr(EVENT_CALL.size(), script.size() - EVENT_CALL.size() - 1);
}

}  // namespace

ScriptedHost::ScriptedHost(std::filesystem::path settings_dir, json answers)
    : settings_dir_(std::move(settings_dir)), answers_(std::move(answers)) {}

void ScriptedHost::write_line(std::FILE* stream, std::string_view line) {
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
    write_line(stdout, *text);
    auto event = json::parse(*text, nullptr, false);
    auto kind = event.is_object() ? event.find("event") : event.end();
    if (kind == event.end() || *kind != "done") return true;
    auto id = event.find("id");
    if (id == event.end() || !id->is_number_unsigned()) return true;
    {
        std::lock_guard lock(pending_mutex_);
        auto found = pending_.find(id->get<std::uint64_t>());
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
    std::lock_guard lock(output_mutex_);
    std::fflush(stdout);
    std::fflush(stderr);
    // Other commands may still be running: no static destructors, as in the desktop program.
    qv::platform::exit_now(status);
}

std::optional<json> ScriptedHost::canned(std::string_view name) const {
    auto found = answers_.find(name);
    if (found == answers_.end()) return std::nullopt;
    return *found;
}

void ScriptedHost::record(std::string_view name, const json& detail) {
    write_line(stderr, fmt::format("host: {} {}", name, detail.dump(-1, ' ', false, json::error_handler_t::replace)));
}

void ScriptedHost::expect_answer(std::uint64_t id) {
    std::lock_guard lock(pending_mutex_);
    ++pending_[id];
}

bool ScriptedHost::wait_answered(std::uint64_t id, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(pending_mutex_);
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
