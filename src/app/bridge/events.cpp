/*
 * Builds the events for the page and sends them as script calls. The reply functions and
 * report_progress shape a JSON object and pass it to send_json, which logs a masked copy and gives
 * the full script to the host. Errors are reduced to the few codes of the table below.
 */
#include "app/bridge/events.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "app/bridge/host_link.h"

namespace qv::bridge {

namespace {

using json = nlohmann::json;

constexpr std::string_view PASSWORD_MASK = "***";

// One row per error kind, in the kind's numeric order.
constexpr std::array<std::pair<ErrorKind, std::uint32_t>, 14> ERROR_CODES = {{
    {ErrorKind::Io, 1},
    {ErrorKind::UnknownFormat, 10},
    {ErrorKind::Corrupt, 1},
    {ErrorKind::Unsupported, 1},
    {ErrorKind::PasswordRequired, 2},
    {ErrorKind::WrongPassword, 2},
    {ErrorKind::NoSuchEntry, 1},
    {ErrorKind::Security, 4},
    {ErrorKind::Limit, 5},
    {ErrorKind::Cancelled, 3},
    {ErrorKind::MissingVolume, 1},
    {ErrorKind::PasswordMismatch, 1},
    {ErrorKind::InvalidArgument, 1},
    {ErrorKind::AtPath, 1},
}};

// Walks objects and arrays to any depth. A matching member is replaced whole, whatever its type,
// so nothing nested in it remains.
void mask_passwords(json& value) {
    if (value.is_object()) {
        for (auto& [key, member] : value.items()) {
            if (key == "password")
                member = PASSWORD_MASK;
            else
                mask_passwords(member);
        }
    } else if (value.is_array()) {
        for (auto& element : value) mask_passwords(element);
    }
}

// Cuts `text` to at most `limit` bytes without splitting a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
    // When cutting, text[limit] exists and is the first byte left out. While it is a continuation
    // byte the cut moves back: "a…" is 61 E2 80 A6, so limit 2 steps from 80 to E2 and leaves "a".
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace

std::uint32_t error_code(const ArchiveError& error) {
    for (const auto& [kind, code] : ERROR_CODES)
        if (kind == error.kind) return code;
    // A kind without a row in the table counts as a general error.
    return 1;
}

// The two && tests make the script do nothing while the page has not yet defined qv or its _event.
std::string event_script(const json& event) {
    // Invalid UTF-8 in a name must not make the event undeliverable: it becomes U+FFFD.
    return fmt::format("window.qv&&qv._event&&qv._event({})",
                       event.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string event_log_text(const json& event) {
    // Masks a copy, since the page must get the real values, and does so before the cut, while the
    // structure is still there to walk.
    json masked = event;
    mask_passwords(masked);
    std::string script = event_script(masked);
    if (script.size() <= LOGGED_EVENT_BYTES) return script;
    return fmt::format("{}… ({} bytes)", utf8_prefix(script, LOGGED_EVENT_BYTES), script.size());
}

bool send_json(const json& event) {
    HostLink& host = host_link();
    if (!host.has_proxy()) {
        host.log("send_json: PROXY 未就绪，事件被丢弃");
        return false;
    }
    std::string script = event_script(event);
    const auto kind = event.find("event");
    // The type is tested before get, which throws on a member that is not a string. An event
    // without a text kind is logged like a normal one.
    const bool progress = kind != event.end() && kind->is_string() && kind->get<std::string>() == "progress";
    if (!progress) host.log(fmt::format("send_json: {}", event_log_text(event)));
    return host.eval_script(std::move(script));
}

void reply_ok(std::uint64_t id, json result) {
    // Each inner list is a pair starting with a string, which makes nlohmann build an object and
    // not an array.
    send_json(json{{"event", "done"}, {"id", id}, {"ok", true}, {"result", std::move(result)}});
}

void reply_error(std::uint64_t id, const ArchiveError& error, bool session_closed) {
    send_json(json{{"code", error_code(error)},
                   {"event", "done"},
                   {"id", id},
                   {"message", error.display()},
                   {"ok", false},
                   {"session_closed", session_closed}});
}

// For failures that come as plain text and not as an ArchiveError; the code is fixed at 1.
void reply_error_text(std::uint64_t id, std::string_view message) {
    send_json(json{{"code", 1}, {"event", "done"}, {"id", id}, {"message", message}, {"ok", false}});
}

void report_progress(Stage stage, std::uint64_t done, std::uint64_t total, std::string_view entry) {
    // A stage beyond the label table gives an empty phase and not a read past its end.
    const auto label = static_cast<std::size_t>(stage) < STAGE_LABELS.size()
                           ? STAGE_LABELS[static_cast<std::size_t>(stage)]
                           : std::string_view{};
    send_json(json{{"done", done}, {"entry", entry}, {"event", "progress"}, {"phase", label}, {"total", total}});
}

}  // namespace qv::bridge
