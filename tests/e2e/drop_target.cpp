// A small window at the screen's bottom-right corner that takes files dropped on it, the way a
// file manager does (text/uri-list), and prints each URI it receives on its own line.
#include <cstdio>

#include <gtk/gtk.h>

namespace {

void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                           guint time, gpointer) {
    gchar** uris = gtk_selection_data_get_uris(data);
    for (gchar** uri = uris; uri && *uri; ++uri) std::printf("%s\n", *uri);
    std::fflush(stdout);
    gtk_drag_finish(context, uris != nullptr, FALSE, time);
    g_strfreev(uris);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "drop-target");
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 160);
    gtk_window_set_gravity(GTK_WINDOW(window), GDK_GRAVITY_SOUTH_EAST);
    GdkRectangle screen{};
    gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &screen);
    gtk_window_move(GTK_WINDOW(window), screen.width - 200, screen.height - 160);
    GtkWidget* label = gtk_label_new("drop here");
    gtk_container_add(GTK_CONTAINER(window), label);

    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_dest_set(window, GTK_DEST_DEFAULT_ALL, &target, 1,
                      static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE));
    g_signal_connect(window, "drag-data-received", G_CALLBACK(on_drag_data_received), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
