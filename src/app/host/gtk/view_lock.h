// The web view locked to the page's own origin: the page's message channel exists only in the
// app's top frame and only its messages reach the bridge; every other navigation and new window
// is refused (an https link the user follows goes to the desktop's browser instead); a reload
// would restart the page and reuse its message ids, so it is refused too; WebKit's own context
// menu keeps only the editing items of text fields.
#pragma once

#include "app/host/gtk/host_window.h"

namespace qv::host {

// Adds the message channel to the content manager of the view being made: a handler in a private
// script world with its forwarder, and the page's `chrome.webview`, both injected into the top
// frame of the app's pages only.
void add_page_channel(WebKitUserContentManager* content, HostWindow& host);

// Connects the navigation policy, the new-window refusal and the context-menu filter.
void lock_to_app_origin(HostWindow& host);

}  // namespace qv::host
