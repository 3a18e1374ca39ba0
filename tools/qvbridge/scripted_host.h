// The host of qvbridge: the real bridge without a window. Every event the page would receive is
// written to standard output as one JSON line; the bridge log, window requests and whatever a
// desktop service was asked to do go to standard error. Desktop services that would ask the user
// (file dialogs, clipboard, drag-out) answer from canned answers looked up by name.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/bridge/host_link.h"

namespace qvbridge {

class ScriptedHost final : public qv::bridge::HostLink {
public:
    // `settings_dir` empty: the settings sit beside the program, as the desktop program keeps them.
    ScriptedHost(std::filesystem::path settings_dir, nlohmann::json answers);

    bool has_proxy() override { return true; }
    bool eval_script(std::string script) override;
    bool show_window() override;
    bool window_command(qv::bridge::WindowCode code) override;
    void log(std::string_view line) override;
    void panic(std::string_view description) override;
    qv::SettingsFiles settings_files() override;
    void end_process() override;

    // The canned answer of a desktop service by its name ("pick_open", "clipboard_files", ...);
    // none when the answers hold nothing for it (a dialog is then cancelled).
    std::optional<nlohmann::json> canned(std::string_view name) const;
    // Records on standard error a request that has no visible effect here (reveal, shell open).
    void record(std::string_view name, const nlohmann::json& detail);

    // Counts one more message with this id that still has to be answered.
    void expect_answer(std::uint64_t id);
    // Waits until every message with this id has answered; false when the deadline came first.
    bool wait_answered(std::uint64_t id, std::chrono::steady_clock::time_point deadline);
    // Gives up on the messages with this id: a late answer still goes to standard output.
    void forget(std::uint64_t id);

    // The status the process ends with, also when `quit` ends it early.
    void set_exit_status(int status);

private:
    void write_line(std::FILE* stream, std::string_view line);

    std::filesystem::path settings_dir_;
    nlohmann::json answers_;
    std::mutex output_mutex_;
    std::mutex pending_mutex_;
    std::condition_variable answered_;
    std::map<std::uint64_t, int> pending_;
    int exit_status_ = 0;
};

}  // namespace qvbridge
