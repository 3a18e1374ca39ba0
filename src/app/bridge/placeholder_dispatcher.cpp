// Until the command handlers exist, every command is answered with one fixed failure, so that
// the page and the host can already be run and tested end to end.
#include <chrono>

#include <fmt/format.h>

#include "app/bridge/dispatch.h"
#include "app/host/logs.h"
#include "app/host/page_events.h"

namespace qv::bridge {

namespace {

void reply_not_built(std::uint64_t id, const std::string& cmd) {
    host::send_json(nlohmann::json{{"event", "done"}, {"id", id}, {"ok", false}, {"code", 1},
                                   {"message", fmt::format("命令尚未实现：{}", cmd)}});
}

}  // namespace

void ipc_worker(std::uint64_t id, std::string cmd, nlohmann::json /*msg*/) {
    const auto start = std::chrono::steady_clock::now();
    host::bridge_log(fmt::format("-> {} id={}", cmd, id));
    reply_not_built(id, cmd);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    host::bridge_log(fmt::format("<- {} id={} {}ms", cmd, id, elapsed.count()));
}

void answer_unstarted(std::uint64_t id, const std::string& cmd) { reply_not_built(id, cmd); }

}  // namespace qv::bridge
