// The keys physically down at this moment, asked of the display. Kept apart from the window's
// code: the X headers define names (Status, None, Bool) that clash with ours.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

namespace qv::host {

// By the page's names; none when the widget's display cannot be asked (only an X display can).
std::optional<std::vector<std::string_view>> keys_down_now(GtkWidget* widget);

}  // namespace qv::host
