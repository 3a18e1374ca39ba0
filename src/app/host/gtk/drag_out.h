// The drag of extracted files out of the window, as GTK runs it on the UI thread.
#pragma once

#include "app/host/gtk/host_window.h"

namespace qv::host {

// Installs the window's drag for drag_out_files: text/uri-list, copy or move, first button.
void install_drag_out(HostWindow& host);

}  // namespace qv::host
