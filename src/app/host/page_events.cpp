#include "app/host/page_events.h"

#include "app/host/logs.h"
#include "app/host/page_scripts.h"
#include "app/host/user_event.h"

namespace qv::host {

bool send_json(const nlohmann::json& event) {
    if (!has_event_proxy()) {
        bridge_log("send_json: PROXY 未就绪，事件被丢弃");
        return false;
    }
    const bool progress = event.is_object() && event.value("event", nlohmann::json()) == "progress";
    if (!progress) bridge_log("send_json: " + event_log_text(event));
    return send_user_event(EvalScript{event_script(event)});
}

}  // namespace qv::host
