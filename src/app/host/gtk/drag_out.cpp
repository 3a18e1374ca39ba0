#include "app/host/gtk/drag_out.h"

#include <future>
#include <memory>
#include <string>
#include <vector>

namespace qv::host {

namespace {

// One drag, from the worker's request to the end of the drag on the UI thread. Each drag has a
// widget of its own, so the end of one drag never answers another that overlaps it.
struct DragRequest {
    HostWindow* host = nullptr;
    std::vector<std::string> uris;
    std::promise<std::expected<bool, std::string>> result;
    GtkWidget* source = nullptr;
    bool answered = false;
    // GDK reports a drag that never reached a drop (Esc, no target) as succeeded: this says why not.
    bool failed = false;

    DragRequest() = default;
    DragRequest(const DragRequest&) = delete;
    DragRequest& operator=(const DragRequest&) = delete;
    ~DragRequest() {
        if (source) gtk_widget_destroy(source);
    }

    void answer(std::expected<bool, std::string> value) {
        if (answered) return;
        answered = true;
        result.set_value(std::move(value));
    }
};

// The invisible widget that owns one drag: the web view keeps its own drag and drop handling.
GtkWidget* new_drag_source() {
    GtkWidget* widget = gtk_invisible_new();
    gtk_widget_realize(widget);
    return widget;
}

bool first_button_down(HostWindow& host) {
    if (!host.window) return false;
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(host.window));
    GdkDisplay* display = window ? gdk_window_get_display(window) : gdk_display_get_default();
    if (!window || !display) return false;
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    if (!pointer) return false;
    GdkModifierType mask{};
    gdk_window_get_device_position(window, pointer, nullptr, nullptr, &mask);
    return (mask & GDK_BUTTON1_MASK) != 0;
}

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer user) {
    auto* request = static_cast<DragRequest*>(user);
    std::vector<gchar*> uris;
    for (std::string& uri : request->uris) uris.push_back(uri.data());
    uris.push_back(nullptr);
    gtk_selection_data_set_uris(data, uris.data());
}

gboolean on_drag_failed(GtkWidget*, GdkDragContext*, GtkDragResult, gpointer user) {
    static_cast<DragRequest*>(user)->failed = true;
    return TRUE;  // no animation of the icon flying back: the drag is over
}

gboolean delete_request(gpointer user) {
    delete static_cast<DragRequest*>(user);
    return G_SOURCE_REMOVE;
}

void on_drag_end(GtkWidget* widget, GdkDragContext* context, gpointer user) {
    auto* request = static_cast<DragRequest*>(user);
    request->answer(!request->failed && gdk_drag_drop_succeeded(context));
    g_signal_handlers_disconnect_by_data(widget, user);
    // The widget is still inside its own signal: it goes once GTK is done with it.
    g_idle_add(delete_request, request);
}

// On the UI thread: starts the drag, or answers at once when it cannot start.
gboolean begin_drag(gpointer data) {
    auto* request = static_cast<DragRequest*>(data);
    HostWindow& host = *request->host;
    // GTK would wait for a button that is already up: no drag without the first button held.
    if (!first_button_down(host)) {
        request->answer(false);
        delete request;
        return G_SOURCE_REMOVE;
    }
    request->source = new_drag_source();
    GtkWidget* widget = request->source;
    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_uri_targets(targets, 0);
    g_signal_connect(widget, "drag-data-get", G_CALLBACK(on_drag_data_get), request);
    g_signal_connect(widget, "drag-failed", G_CALLBACK(on_drag_failed), request);
    g_signal_connect(widget, "drag-end", G_CALLBACK(on_drag_end), request);
    GdkDragContext* context = gtk_drag_begin_with_coordinates(
        widget, targets, static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE), 1, nullptr, -1, -1);
    gtk_target_list_unref(targets);
    if (!context) {
        g_signal_handlers_disconnect_by_data(widget, request);
        request->answer(std::unexpected(std::string("无法开始拖放")));
        delete request;
    }
    return G_SOURCE_REMOVE;
}

}  // namespace

std::expected<bool, std::string> drag_out_files(HostWindow& host, const std::vector<std::filesystem::path>& paths) {
    auto request = std::make_unique<DragRequest>();
    request->host = &host;
    for (const auto& path : paths) {
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        if (!uri) return std::unexpected(std::string("无法构造拖放数据"));
        request->uris.emplace_back(uri);
        g_free(uri);
    }
    auto answer = request->result.get_future();
    // GTK's drag belongs to the UI thread; this worker waits for its end.
    g_main_context_invoke(nullptr, begin_drag, request.release());
    return answer.get();
}

}  // namespace qv::host
