// Stand-ins for the desktop in the real-window tests:
//   desktop_helper clipboard FILE...   holds a text/uri-list of the files on the clipboard
//   desktop_helper file-manager LOG    serves org.freedesktop.FileManager1 and writes the URIs
//                                      of every ShowItems call to LOG, one a line
// Each prints "ready" once it is in place and runs until it is killed.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtk/gtk.h>

namespace {

// Filled before the clipboard is claimed and kept for the life of the process, because
// on_clipboard_get reads it whenever another program asks for the data.
std::vector<std::string> clipboard_uris;

void on_clipboard_get(GtkClipboard*, GtkSelectionData* data, guint, gpointer) {
    std::vector<gchar*> uris;
    // These pointers borrow from the strings in clipboard_uris. The list must end in a null
    // pointer, and GTK encodes it into the selection before the call returns.
    for (auto& uri : clipboard_uris) uris.push_back(uri.data());
    uris.push_back(nullptr);
    gtk_selection_data_set_uris(data, uris.data());
}

int hold_clipboard(int argc, char** argv) {
    for (int i = 2; i < argc; ++i) {
        // Gives null for a path that is not absolute, so relative arguments end in exit status 2.
        gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
        if (!uri) return 2;
        clipboard_uris.emplace_back(uri);
        g_free(uri);
    }
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    // This only claims ownership of the clipboard. The data is handed over on request, which is
    // why the process has to stay in its main loop.
    if (!gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), &target, 1, on_clipboard_get, nullptr,
                                     nullptr))
        return 1;
    std::puts("ready");
    // Stdout is normally fully buffered when it goes to a pipe, so without the flush a waiting
    // test would not see the line.
    std::fflush(stdout);
    gtk_main();
    return 0;
}

constexpr const char* FILE_MANAGER_XML = R"(<node><interface name="org.freedesktop.FileManager1">
<method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>)";

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer log_path) {
    if (std::strcmp(method, "ShowItems") != 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        return;
    }
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    // "as" allocates an iterator that must be freed below, while "&s" borrows its string from the
    // parameters. The format has to match the argument types declared in FILE_MANAGER_XML.
    g_variant_get(parameters, "(as&s)", &uris, &startup);
    std::FILE* log = std::fopen(static_cast<const char*>(log_path), "a");
    const gchar* uri = nullptr;
    // The reply is sent even if the log could not be opened; the URIs are then dropped.
    while (g_variant_iter_next(uris, "&s", &uri))
        if (log) std::fprintf(log, "%s\n", uri);
    if (log) std::fclose(log);
    g_variant_iter_free(uris);
    // A null value sends an empty reply. Without one, a caller waiting for the answer would hang
    // until its timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

int serve_file_manager(char* log_path) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return 1;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(FILE_MANAGER_XML, nullptr);
    static const GDBusInterfaceVTable vtable{on_method, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so a client that sees the name can
    // call it right away.
    if (!g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, log_path,
                                           nullptr, nullptr))
        return 1;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_bus_own_name_on_connection(
        bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer) {
            // Printed once the bus has granted the name, not when it was asked for, as another
            // owner may still hold it.
            std::puts("ready");
            std::fflush(stdout);
        },
        nullptr, nullptr, nullptr);
    g_main_loop_run(loop);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "clipboard") == 0) {
        // Only the clipboard mode needs a display; the file manager mode gets by with the session
        // bus.
        gtk_init(&argc, &argv);
        return hold_clipboard(argc, argv);
    }
    if (argc == 3 && std::strcmp(argv[1], "file-manager") == 0) return serve_file_manager(argv[2]);
    return 2;
}
