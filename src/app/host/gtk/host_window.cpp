#include "app/host/gtk/host_window.h"

#include <deque>
#include <mutex>
#include <string>

#include "app/host/gtk/keys_down_now.h"
#include "app/host/logs.h"
#include "app/host/page_scripts.h"
#include "app/host/page_server.h"
#include "app/host/window_theme.h"

namespace qv::host {

namespace {

std::mutex queue_mutex;
std::deque<UserEvent> queue;
HostWindow* queue_host = nullptr;

bool is_maximized(HostWindow& host) { return gtk_window_is_maximized(host.window); }

// The host's own calls into the page are logged like the events, so a run can be followed.
void call_page(HostWindow& host, std::string_view script) {
    bridge_log("host: " + std::string(script));
    evaluate_script(host, script);
}

void report_state(HostWindow& host, bool maximized) {
    host.last_maximized.store(maximized);
    call_page(host, win_state_script(maximized));
}

// Whether the left button is down right now: the page's press may already be over.
bool left_button_down(GtkWindow* window, int* root_x, int* root_y) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return false;
    GdkModifierType mask{};
    GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(GTK_WIDGET(window)));
    gdk_window_get_device_position(root, pointer, root_x, root_y, &mask);
    return (mask & GDK_BUTTON1_MASK) != 0;
}

void show(HostWindow& host) {
    GtkWidget* widget = GTK_WIDGET(host.window);
    if (!gtk_widget_get_visible(widget)) gtk_widget_show_all(widget);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    bool iconified = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
    if (!iconified && !gtk_window_is_active(host.window)) gtk_window_present(host.window);
    report_state(host, is_maximized(host));
}

void window_command(HostWindow& host, WindowCommand command) {
    int x = 0, y = 0;
    switch (command) {
    case WindowCommand::Drag:
        if (host.custom_titlebar && left_button_down(host.window, &x, &y))
            gtk_window_begin_move_drag(host.window, 1, x, y, GDK_CURRENT_TIME);
        break;
    case WindowCommand::Resize:
        if (host.custom_titlebar && left_button_down(host.window, &x, &y))
            gtk_window_begin_resize_drag(host.window, GDK_WINDOW_EDGE_SOUTH_EAST, 1, x, y, GDK_CURRENT_TIME);
        break;
    case WindowCommand::Minimize:
        gtk_window_iconify(host.window);
        break;
    case WindowCommand::ToggleMaximize:
        // The state change that follows reports the new state.
        if (is_maximized(host)) gtk_window_unmaximize(host.window);
        else gtk_window_maximize(host.window);
        break;
    }
}

void on_user_event(HostWindow& host, UserEvent& event) {
    if (auto* eval = std::get_if<EvalScript>(&event)) evaluate_script(host, eval->script);
    else if (std::holds_alternative<ShowWindow>(event)) show(host);
    else if (auto* action = std::get_if<WindowAction>(&event)) window_command(host, action->command);
}

gboolean drain_queue(gpointer) {
    for (;;) {
        UserEvent event;
        {
            std::lock_guard lock(queue_mutex);
            if (queue.empty()) return G_SOURCE_REMOVE;
            event = std::move(queue.front());
            queue.pop_front();
        }
        on_user_event(*queue_host, event);
    }
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto& host = *static_cast<HostWindow*>(data);
    if (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) {
        bool maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        if (host.last_maximized.exchange(maximized) != maximized) call_page(host, win_state_script(maximized));
    }
    return FALSE;
}

// The host never closes the window itself: the page decides, and ends the process with `quit`.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    call_page(*static_cast<HostWindow*>(data), CLOSE_SCRIPT);
    return TRUE;
}

// The release of a key let go in another window never reaches the page, and a key held while the
// focus was away repeats here once it is back: the page cannot tell a new press from a repeat. It
// learns which keys are down when the focus comes back, before the web view hears of the focus or
// of any key after it. The log says how many, not which: one may be a character of a password
// typed in another window.
gboolean on_focus_in(GtkWidget* widget, GdkEventFocus*, gpointer data) {
    const auto names = keys_down_now(widget);
    bridge_log(names ? "host: the focus came back, keys down: " + std::to_string(names->size())
                     : std::string("host: the focus came back; the display cannot tell the keys down"));
    evaluate_script(*static_cast<HostWindow*>(data), keys_down_script(names));
    return FALSE;
}

// The page defines `qv` while it loads: the boot script waits for the load to finish.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(view);
    if (uri && is_app_uri(uri)) call_page(*static_cast<HostWindow*>(data), BOOT_SCRIPT);
}

bool gsettings_prefers_dark() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return false;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
    if (!schema) return false;
    bool dark = false;
    if (g_settings_schema_has_key(schema, "color-scheme")) {
        GSettings* settings = g_settings_new("org.gnome.desktop.interface");
        gchar* scheme = g_settings_get_string(settings, "color-scheme");
        dark = scheme && std::string_view(scheme) == "prefer-dark";
        g_free(scheme);
        g_object_unref(settings);
    }
    g_settings_schema_unref(schema);
    return dark;
}

}  // namespace

void evaluate_script(HostWindow& host, std::string_view script) {
    std::string text(script);
    webkit_web_view_evaluate_javascript(host.view, text.c_str(), static_cast<gssize>(text.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void install_event_proxy(HostWindow& host) {
    queue_host = &host;
    set_event_proxy([](UserEvent event) {
        bool wake = false;
        {
            std::lock_guard lock(queue_mutex);
            wake = queue.empty();
            queue.push_back(std::move(event));
        }
        // One drain per batch keeps the events in the order they were queued.
        if (wake) g_idle_add_full(G_PRIORITY_DEFAULT, drain_queue, nullptr, nullptr);
        return true;
    });
}

void connect_window_events(HostWindow& host) {
    g_signal_connect(host.window, "window-state-event", G_CALLBACK(on_window_state), &host);
    g_signal_connect(host.window, "delete-event", G_CALLBACK(on_delete), &host);
    // Connected before the web view is added, so that it runs before the view's own handler.
    g_signal_connect(host.window, "focus-in-event", G_CALLBACK(on_focus_in), &host);
}

void boot_when_loaded(HostWindow& host) { g_signal_connect(host.view, "load-changed", G_CALLBACK(on_load_changed), &host); }

bool system_uses_dark_theme() {
    if (gsettings_prefers_dark()) return true;
    // The theme's own name; the prefer-dark setting is not read, since the window sets it.
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return false;
    gchar* theme = nullptr;
    g_object_get(settings, "gtk-theme-name", &theme, nullptr);
    std::string_view name = theme ? theme : "";
    bool dark = name.ends_with("-dark") || name.ends_with("-Dark") || name.ends_with(":dark");
    g_free(theme);
    return dark;
}

void install_theme_applier(HostWindow&) {
    set_window_theme_applier([](std::string_view mode) {
        // The frame and the toolkit's settings belong to the UI thread: hand the change over.
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, [](gpointer data) -> gboolean {
            std::string_view text = static_cast<std::string*>(data)->c_str();
            bool dark = text == "dark" || (text != "light" && system_uses_dark_theme());
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
            return G_SOURCE_REMOVE;
        }, new std::string(mode), [](gpointer data) { delete static_cast<std::string*>(data); });
    });
}

}  // namespace qv::host
