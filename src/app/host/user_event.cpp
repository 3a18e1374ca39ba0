/*
 * Keeps one shared event sender behind a mutex and passes events from other threads to it.
 */
#include "app/host/user_event.h"

#include <memory>
#include <mutex>

namespace qv::host {

namespace {

std::mutex proxy_mutex;
std::shared_ptr<const EventSender> EVENT_PROXY;

// Returns a counted copy, so the sender is called without the lock held and stays alive during the
// call even if the global is reset.
std::shared_ptr<const EventSender> proxy() {
    std::lock_guard lock(proxy_mutex);
    return EVENT_PROXY;
}

}  // namespace

bool set_event_proxy(EventSender sender) {
    std::lock_guard lock(proxy_mutex);
    if (EVENT_PROXY) return false;
    EVENT_PROXY = std::make_shared<const EventSender>(std::move(sender));
    return true;
}

bool has_event_proxy() { return proxy() != nullptr; }

void reset_event_proxy_for_tests() {
    std::lock_guard lock(proxy_mutex);
    EVENT_PROXY.reset();
}

bool send_user_event(UserEvent event) {
    auto sender = proxy();
    return sender && (*sender)(std::move(event));
}

}  // namespace qv::host
