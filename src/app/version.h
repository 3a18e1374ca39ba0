// The program's version and the build's title-bar choice, as the window, the page server and the
// updater announce them.
#pragma once

#include <string_view>

namespace qv {

// A build setting (QV_VERSION), so tests can build the program as another version.
#ifndef QV_VERSION
#define QV_VERSION "1.2.0"
#endif
inline constexpr std::string_view CURRENT_VERSION = QV_VERSION;
// The page draws the title bar, the window buttons and the resize grip itself.
inline constexpr bool CUSTOM_TITLEBAR = true;

}  // namespace qv
