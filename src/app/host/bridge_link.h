// The host's side of the command bridge: the window through EVENT_PROXY, the bridge log, the
// settings files and the end of the process.
#pragma once

namespace qv::host {

// Installs the host's link for the bridge once; later calls do nothing.
void install_bridge_link();

}  // namespace qv::host
