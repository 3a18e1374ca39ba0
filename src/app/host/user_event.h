// What other threads send to the UI thread, and the one sender they all use (EVENT_PROXY). The
// window installs the sender once its event loop exists; events are delivered in the order sent.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

namespace qv::host {

// The page's window commands, by their codes on the wire.
enum class WindowCommand : std::uint8_t { Drag = 0, Resize = 1, Minimize = 2, ToggleMaximize = 3 };

struct EvalScript {
    std::string script;
};
struct ShowWindow {};
struct WindowAction {
    WindowCommand command;
};
using UserEvent = std::variant<EvalScript, ShowWindow, WindowAction>;

// Hands one event to the UI thread; false when the loop is gone.
using EventSender = std::function<bool(UserEvent)>;

// Sets EVENT_PROXY once; a later call keeps the first sender and returns false.
bool set_event_proxy(EventSender sender);
bool has_event_proxy();
// Test seam: forgets EVENT_PROXY so that the next test can install its own sender. The program
// never calls it.
void reset_event_proxy_for_tests();
// Sends through EVENT_PROXY; false when it is not set or the send failed.
bool send_user_event(UserEvent event);

}  // namespace qv::host
