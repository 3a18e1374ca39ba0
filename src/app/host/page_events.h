// Sending an event object to the page: it travels as a script that the UI thread evaluates.
#pragma once

#include <nlohmann/json.hpp>

namespace qv::host {

// Logs the event (progress events excepted) and sends its script through EVENT_PROXY. Without
// the proxy the event is dropped with a log line. Returns whether it was handed on.
bool send_json(const nlohmann::json& event);

}  // namespace qv::host
