// The one window: an undecorated GTK window holding the web view. The UI thread alone touches it;
// other threads reach it through UserEvents, which arrive here in the order they were sent.
#pragma once

#include <atomic>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/host/user_event.h"

namespace qv::host {

struct HostWindow {
    bool custom_titlebar = true;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    // The maximized state last reported to the page; only the UI thread changes it.
    std::atomic<bool> last_maximized{false};
};

// Evaluates a script in the page; whether it ran is not looked at.
void evaluate_script(HostWindow& host, std::string_view script);

// Installs EVENT_PROXY: a queue drained on the UI thread by the GLib main context.
void install_event_proxy(HostWindow& host);

// Connects the window's own events: state changes, close requests.
void connect_window_events(HostWindow& host);

// Evaluates the boot script each time the page has finished loading.
void boot_when_loaded(HostWindow& host);

// The desktop's colour-scheme preference.
bool system_uses_dark_theme();
// Installs the theme applier that colours the window frame.
void install_theme_applier(HostWindow& host);

}  // namespace qv::host
