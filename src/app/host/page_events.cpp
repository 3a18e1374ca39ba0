/*
 * Makes sure the bridge link is installed before the event goes to the bridge's sender.
 */
#include "app/host/page_events.h"

#include "app/bridge/events.h"
#include "app/host/bridge_link.h"

namespace qv::host {

bool send_json(const nlohmann::json& event) {
    install_bridge_link();
    return bridge::send_json(event);
}

}  // namespace qv::host
