// A host for the bridge without a window: it keeps every event the page would receive, every
// bridge-log line and every window request, and keeps the settings in a scratch folder.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bridge/host_link.h"
#include "support/test_support.h"

namespace qv::test {

class RecordingHost final : public bridge::HostLink {
public:
    RecordingHost();
    ~RecordingHost() override;

    bool has_proxy() override { return proxy; }
    bool eval_script(std::string script) override;
    bool show_window() override;
    bool window_command(bridge::WindowCode code) override;
    void log(std::string_view line) override;
    SettingsFiles settings_files() override { return SettingsFiles::in(settings_dir.path()); }
    void end_process() override;
    std::filesystem::path program_path() override { return program.empty() ? HostLink::program_path() : program; }

    // Runs one command on this thread and gives its done event (null when it sent none).
    nlohmann::json run(const std::string& cmd, nlohmann::json args = nlohmann::json::object());
    // Waits until the done event of `id` has arrived.
    nlohmann::json wait_done(std::uint64_t id);

    std::vector<nlohmann::json> events();
    std::vector<std::string> scripts();
    std::vector<std::string> log_lines();
    std::vector<nlohmann::json> progress_events();
    std::uint64_t next_id();

    bool proxy = true;
    int shows = 0;
    int process_ends = 0;
    std::vector<int> window_codes;
    // Called (outside the lock) for every event that arrives, on the thread that sent it.
    std::function<void(const nlohmann::json&)> on_event;
    ScratchDir settings_dir;
    // What program_path() answers; empty: the test binary itself.
    std::filesystem::path program;

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> scripts_;
    std::vector<nlohmann::json> events_;
    std::vector<std::string> log_;
    std::uint64_t next_id_ = 1000;
};

// The event object inside a page script.
nlohmann::json event_of_script(const std::string& script);

}  // namespace qv::test
