/*
 * Turns a posted text into a PageMessage and starts a detached thread that owns the message's
 * parts, so the caller returns without waiting for the command.
 */
#include "app/host/page_intake.h"

#include <system_error>
#include <thread>

#include "app/bridge/dispatch.h"
#include "app/host/bridge_link.h"
#include "app/host/logs.h"

namespace qv::host {

std::optional<PageMessage> parse_page_message(std::string_view text) {
    // With exceptions turned off, a malformed text comes back as a discarded value instead of a
    // throw.
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    PageMessage message;
    if (value.is_object()) {
        auto id = value.find("id");
        // The parser marks only integers without a sign as unsigned, so -1, 3.0 or "7" leave the
        // id at 0.
        if (id != value.end() && id->is_number_unsigned()) message.id = id->get<std::uint64_t>();
        auto cmd = value.find("cmd");
        if (cmd != value.end() && cmd->is_string()) message.cmd = cmd->get<std::string>();
    }
    // Moved last, because the iterators above point into this value.
    message.msg = std::move(value);
    return message;
}

void on_ipc_message(std::string_view text) {
    install_bridge_link();
    auto message = parse_page_message(text);
    if (!message) {
        bridge_log("!! IPC 报文无法解析: " + std::string(text));
        return;
    }
    try {
        std::thread(bridge::ipc_worker, message->id, std::move(message->cmd), std::move(message->msg)).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the command still gets its one answer.
        bridge::answer_unstarted(message->id, message->cmd);
    }
}

}  // namespace qv::host
