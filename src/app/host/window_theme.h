// The native side of the light and dark theme. The window installs the applier once it exists;
// before that, applying a theme does nothing.
#pragma once

#include <functional>
#include <string_view>

namespace qv::host {

// "light" and "dark" (exact) choose; every other text follows the desktop's preference.
// Callable from any thread.
void apply_window_theme(std::string_view mode);

// Set by the window: turns its dark frame on or off given the page's mode text (an empty applier
// removes it).
void set_window_theme_applier(std::function<void(std::string_view mode)> applier);

}  // namespace qv::host
