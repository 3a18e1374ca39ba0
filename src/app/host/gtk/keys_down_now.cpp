/*
 * Reads the X server's whole keyboard map in one call and hands it to key_names_down; on another
 * kind of display, or built without X11, the answer is nullopt rather than an empty list.
 */
#include "app/host/gtk/keys_down_now.h"

#include <cstring>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "app/host/keys_down.h"

namespace qv::host {

std::optional<std::vector<std::string_view>> keys_down_now(GtkWidget* widget) {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gtk_widget_get_display(widget);
    if (GDK_IS_X11_DISPLAY(display)) {
        char bits[32] = {};
        XQueryKeymap(GDK_DISPLAY_XDISPLAY(display), bits);
        KeyMap keys{};
        std::memcpy(keys.data(), bits, keys.size());
        return key_names_down(keys);
    }
#endif
    (void)widget;
    return std::nullopt;
}

}  // namespace qv::host
