// The command bridge as the host sees it: one call per page message, run on the message's own
// worker thread, which answers through the host's event proxy.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace qv::bridge {

// Body of the worker thread of one page message: logs the command, runs it to its end and
// answers it (every command except `quit` answers exactly once).
void ipc_worker(std::uint64_t id, std::string cmd, nlohmann::json msg);

// Runs one command on the calling thread and answers it.
void dispatch_command(std::uint64_t id, const std::string& cmd, const nlohmann::json& msg);

// Answers a message whose worker thread could not be started (code 1).
void answer_unstarted(std::uint64_t id, const std::string& cmd);

}  // namespace qv::bridge
