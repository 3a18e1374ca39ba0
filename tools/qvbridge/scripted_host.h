// The host of qvbridge: the real bridge without a window. Every event the page would receive is
// written to standard output as one JSON line; the bridge log, window requests and whatever a
// desktop service was asked to do go to standard error ("host: NAME {detail}"). The desktop
// services answer from canned answers: looked up by the page command that asked (pick_open,
// pick_files, pick_dir, pick_save, clipboard_files, open_path, reveal_path, reveal, open_external,
// drag_out, set_theme), else by the service's own name (pick, clipboard_files, open_with_default,
// reveal, drag_out, apply_theme). A list answers its calls in order, one element each, and then
// nothing; any other value answers every call. Without an answer a service does what it does
// without a desktop (dialogs cancelled, nothing on the clipboard, opening refused).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

    qv::Status open_with_default(const std::string& text) override;
    qv::Status reveal(const std::filesystem::path& path) override;
    std::vector<std::filesystem::path> clipboard_files() override;
    std::vector<std::filesystem::path> pick(const qv::bridge::FileDialogRequest& request) override;
    std::expected<bool, std::string> drag_out(const std::vector<std::filesystem::path>& paths) override;
    void apply_theme(std::string_view mode) override;

    // Names the page command the calling thread runs, for the answers looked up by command.
    static void set_running_command(std::string cmd);

    // The next canned answer for the running command, else for the service `name`; none when the
    // answers hold nothing (more) for either.
    std::optional<nlohmann::json> canned(std::string_view name);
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
    std::mutex answers_mutex_;
    // How many elements of each listed answer have been used.
    std::map<std::string, std::size_t, std::less<>> answers_used_;
    std::mutex output_mutex_;
    std::mutex pending_mutex_;
    std::condition_variable answered_;
    std::map<std::uint64_t, int> pending_;
    int exit_status_ = 0;
};

}  // namespace qvbridge
