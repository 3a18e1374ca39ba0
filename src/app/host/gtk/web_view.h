// The web view: the private scheme served from memory, the page's message channel and the drops
// of files from outside.
#pragma once

#include <filesystem>

#include "app/host/gtk/host_window.h"

namespace qv::host {

inline constexpr GdkRGBA LIGHT_BACKGROUND{242 / 255.0, 241 / 255.0, 238 / 255.0, 1.0};
inline constexpr GdkRGBA DARK_BACKGROUND{23 / 255.0, 20 / 255.0, 15 / 255.0, 1.0};

// Creates the web view inside host.window with its data in `data_dir`; null when it cannot.
WebKitWebView* create_web_view(HostWindow& host, const std::filesystem::path& data_dir, bool dark);

}  // namespace qv::host
