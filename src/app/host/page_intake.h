// Page messages: each posted text is parsed on the UI thread and its command handed to a worker
// thread of its own, so the UI thread never waits for command work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::host {

struct PageMessage {
    std::uint64_t id = 0;  // 0 unless the member is a non-negative integer
    std::string cmd;       // empty unless the member is a string
    nlohmann::json msg;    // the whole message; commands read their arguments from it
};

// None when the text is not one JSON value (trailing text other than white space included).
std::optional<PageMessage> parse_page_message(std::string_view text);

// The message handler: a parse failure is logged ("!! IPC ...") and gets no answer; anything
// else starts the bridge's worker on a thread that nothing joins.
void on_ipc_message(std::string_view text);

}  // namespace qv::host
