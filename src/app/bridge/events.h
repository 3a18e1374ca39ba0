// Everything the bridge tells the page: done events answering commands, progress events of long
// operations, and the numeric error codes the page acts on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/types.h"

namespace qv::bridge {

// The page's code for an error: 10 unknown format, 2 password, 3 cancelled, 4 security, 5 limit,
// 1 anything else.
std::uint32_t error_code(const ArchiveError& error);

// An event's copy in the bridge log keeps at most this many bytes of its text.
inline constexpr std::size_t LOGGED_EVENT_BYTES = 4096;

// "window.qv&&qv._event&&qv._event(<compact JSON>)"; keys sorted, non-ASCII as itself.
std::string event_script(const nlohmann::json& event);
// The text an event is logged as: every member named "password" (at any depth) masked, and at
// most LOGGED_EVENT_BYTES of the script, followed by the full length when it was cut.
std::string event_log_text(const nlohmann::json& event);

// Logs the event (progress events excepted) and hands its script to the host; false when it was
// dropped (no proxy yet, or the event loop is gone).
bool send_json(const nlohmann::json& event);
void reply_ok(std::uint64_t id, nlohmann::json result);
void reply_error(std::uint64_t id, const ArchiveError& error, bool session_closed = false);
void reply_error_text(std::uint64_t id, std::string_view message);
void report_progress(Stage stage, std::uint64_t done, std::uint64_t total, std::string_view entry);

// A command's cancel flag, shared by the command, the cancel slot and progress sinks.
using CancelToken = std::shared_ptr<CancelFlag>;

// The bridge's progress sink: every report becomes one progress event. It never tests the flag;
// it keeps the token alive as long as the engine may report.
class BridgeProgress final : public Progress {
public:
    explicit BridgeProgress(CancelToken token) : token_(std::move(token)) {}
    void report(Stage stage, std::uint64_t done, std::uint64_t total, std::string_view entry) override {
        report_progress(stage, done, total, entry);
    }

private:
    CancelToken token_;
};

}  // namespace qv::bridge
