/*
 * Builds the web view and answers its requests for the private scheme from memory. The scheme and
 * the page scripts are set up before the view exists, so they are in place for its first load; the
 * navigation lock and the drag handlers are connected once it does. A file drop passes through
 * handlers that share drop_state: motion claims the drag, the drop keeps its position and asks for
 * the file list, and the arriving data becomes a script sent as a user event.
 */
#include "app/host/gtk/web_view.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "app/host/logs.h"
#include "app/host/gtk/view_lock.h"
#include "app/host/page_scripts.h"
#include "app/host/page_server.h"

namespace qv::host {

namespace {

constexpr const char* URI_LIST = "text/uri-list";

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    ServedAsset asset = serve_asset(webkit_uri_scheme_request_get_uri(request));
    std::string_view bytes = asset.bytes();
    // A body held as a view is wrapped without a copy, so its bytes must stay valid for good. Any
    // other body is copied, because `asset` dies on return while WebKit may still be reading the
    // stream.
    GBytes* body = std::holds_alternative<std::string_view>(asset.body)
                       ? g_bytes_new_static(bytes.data(), bytes.size())
                       : g_bytes_new(bytes.data(), bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
    std::string content_type(asset.content_type);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    // The response takes over the headers, which is why they are not released below with the other
    // objects.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
}

// Drops of files from outside go to the host, not to the page: the page hears of them only as
// its `_dropped` call. Other drags (text, the page's own) keep the web view's handling.
struct DropState {
    HostWindow* host = nullptr;
    bool active = false;  // the current drag carries a file list
    // True from the drop until its data arrives; on_drag_data leaves alone whatever comes at other
    // times.
    bool dropped = false;
    int x = 0, y = 0;
};
DropState drop_state;

bool carries_files(GdkDragContext* context) {
    GdkAtom uri_list = gdk_atom_intern_static_string(URI_LIST);
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
    return false;
}

// Returning TRUE ends the emission, so the web view's own handler never sees a file drag; FALSE
// passes the drag on to it.
gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
    drop_state.active = carries_files(context);
    if (!drop_state.active) return FALSE;
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

// The web view was not told of the file drag's motion, so it is not told of its leaving either.
void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer) {
    if (drop_state.active && !drop_state.dropped) {
        drop_state.active = false;
        g_signal_stop_emission_by_name(widget, "drag-leave");
    }
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer) {
    // GTK sends drag-leave before drag-drop as well, which has already cleared `active`; the
    // targets are therefore looked at again instead of trusting the flag.
    if (!carries_files(context)) return FALSE;
    drop_state.dropped = true;
    drop_state.x = x;
    drop_state.y = y;
    // The list comes back through drag-data-received, which carries no use for its own position
    // here; x and y are kept above for that reason.
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(URI_LIST), time);
    return TRUE;
}

void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                  guint time, gpointer) {
    // Data the web view asked for itself, for a text drag say, goes on to its own handler.
    if (!drop_state.dropped) return;
    drop_state.dropped = false;
    drop_state.active = false;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::vector<std::string> paths;
    if (gchar** uris = gtk_selection_data_get_uris(data)) {
        for (gchar** uri = uris; *uri; ++uri) {
            if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
                paths.emplace_back(path);
                g_free(path);
            }
        }
        g_strfreev(uris);
    }
    // The source hears of success only if at least one path was read; FALSE tells it not to delete
    // its files, since this is a copy.
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    const int scale = gtk_widget_get_scale_factor(widget);
    // GTK counts in logical pixels and the script gets device pixels: x = 100 at scale 2 is sent
    // as 200. Widening comes before the multiplication, so the product cannot overflow an int.
    std::string script = drop_script(paths, static_cast<std::int64_t>(drop_state.x) * scale,
                                     static_cast<std::int64_t>(drop_state.y) * scale);
    bridge_log("host: " + script);
    send_user_event(EvalScript{std::move(script)});
}

// Test seam of the real-window tests: QV_TEST_PAGE_SCRIPT names a script file that runs in the
// page after it has loaded, standing in for a user at the page.
void add_test_script(WebKitUserContentManager* content) {
    const char* path = std::getenv("QV_TEST_PAGE_SCRIPT");
    // An unset or empty variable, or a file that cannot be read, leaves the page without the extra
    // script.
    if (!path || !*path) return;
    gchar* text = nullptr;
    if (!g_file_get_contents(path, &text, nullptr, nullptr)) return;
    WebKitUserScript* script = webkit_user_script_new(text, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_free(text);
}

}  // namespace

WebKitWebView* create_web_view(HostWindow& host, const std::filesystem::path& data_dir, bool dark) {
    std::string data = data_dir.string();
    std::string cache = (data_dir / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_register_uri_scheme(context, "quarvel", on_scheme_request, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          "quarvel");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    add_page_channel(content, host);
    add_test_script(content);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
    // The view holds its own references to both objects, so ours are dropped whether or not it was
    // made.
    g_object_unref(context);
    g_object_unref(content);
    if (!view) return nullptr;
    // Must come before lock_to_app_origin, which connects its handlers to host.view and not to a
    // view passed in.
    host.view = view;
    lock_to_app_origin(host);
    webkit_web_view_set_background_color(view, dark ? &DARK_BACKGROUND : &LIGHT_BACKGROUND);

    drop_state.host = &host;
    // Plain connections run before the web view's built-in handlers for these signals, which lets
    // ours stop them.
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), nullptr);
    return view;
}

}  // namespace qv::host
