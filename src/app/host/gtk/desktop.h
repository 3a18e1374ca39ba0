// The desktop services behind the bridge: default programs, the file manager, the clipboard's
// file list and native file dialogs. GTK allows these on the UI thread only, so each call from a
// worker is handed to the GLib main context and the worker waits for its answer.
#pragma once

#include "app/host/gtk/host_window.h"

namespace qv::host {

// Installs the services for the window (kept for the life of the process).
void install_desktop_services(HostWindow& host);

// "*.[zZ][iI][pP]" for "zip": GTK's patterns are case-sensitive.
std::string case_blind_pattern(std::string_view extension);

}  // namespace qv::host
