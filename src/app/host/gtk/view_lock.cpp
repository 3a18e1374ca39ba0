#include "app/host/gtk/view_lock.h"

#include <string>
#include <string_view>

#include "app/host/logs.h"
#include "app/host/page_intake.h"
#include "app/host/page_server.h"

namespace qv::host {

namespace {

constexpr const char* MESSAGE_HANDLER = "quarvel";
// The world of the handler: scripts of the page's own world cannot see it.
constexpr const char* BRIDGE_WORLD = "quarvel-bridge";
constexpr const char* APP_PAGES[] = {"quarvel://local/*", nullptr};

// The page's channel to the host, in the shape the page expects of its host.
constexpr const char* PAGE_SCRIPT = R"JS((function () {
  var listeners = [];
  window.chrome = window.chrome || {};
  window.chrome.webview = {
    postMessage: function (message) {
      var text = typeof message === 'string' ? message : JSON.stringify(message);
      document.dispatchEvent(new CustomEvent('quarvel-post', { detail: text }));
    },
    addEventListener: function (type, listener) {
      if (type === 'message' && typeof listener === 'function') listeners.push(listener);
    },
    removeEventListener: function (type, listener) {
      var i = listeners.indexOf(listener);
      if (type === 'message' && i >= 0) listeners.splice(i, 1);
    }
  };
})();)JS";

// In the private world: forwards the page's texts to the handler. The page's world hands them over
// as a DOM event, since the two worlds share the document but nothing else.
constexpr const char* FORWARD_SCRIPT = R"JS((function () {
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quarvel;
  if (!handler) return;
  document.addEventListener('quarvel-post', function (event) {
    if (typeof event.detail === 'string') handler.postMessage(event.detail);
  });
})();)JS";

void add_script(WebKitUserContentManager* content, const char* source, const char* world) {
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, APP_PAGES, nullptr)
              : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, APP_PAGES, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

std::string_view current_uri(HostWindow& host) {
    const char* uri = host.view ? webkit_web_view_get_uri(host.view) : nullptr;
    return uri ? uri : "";
}

// WebKit does not tell which frame posted: the view's own address must be the app's.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto& host = *static_cast<HostWindow*>(data);
    if (!is_app_uri(current_uri(host))) {
        bridge_log("host: message refused, the view shows " + std::string(current_uri(host)));
        return;
    }
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    on_ipc_message(text ? text : "");
    g_free(text);
}

// An https address the user chose to follow opens in the desktop's browser.
void open_in_browser(std::string_view uri) {
    if (!uri.starts_with("https://")) return;
    std::string address(uri);
    bridge_log("host: opening in the browser " + address);
    g_app_info_launch_default_for_uri(address.c_str(), nullptr, nullptr);
}

std::string requested_uri(WebKitNavigationAction* action) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    return uri ? uri : "";
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const std::string uri = requested_uri(action);
    const bool reload = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_RELOAD;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri) && !reload) return FALSE;
    // A frame the page makes for itself starts empty; no channel is ever injected there.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (uri == "about:blank" || uri == "about:srcdoc"))
        return FALSE;
    webkit_policy_decision_ignore(decision);
    bridge_log("host: navigation refused " + uri);
    if (!reload && webkit_navigation_action_is_user_gesture(action)) open_in_browser(uri);
    return TRUE;
}

// A script's window.open asks for a view directly: none is ever made.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
    const std::string uri = requested_uri(action);
    bridge_log("host: new window refused " + uri);
    if (webkit_navigation_action_is_user_gesture(action)) open_in_browser(uri);
    return nullptr;
}

bool is_editing_action(WebKitContextMenuAction action) {
    switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        return true;
    default:
        return false;
    }
}

// Keeps the editing items of a text field, with single separators between groups; elsewhere the
// page's own menus are the only ones.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
    if (!webkit_hit_test_result_context_is_editable(hit)) return TRUE;
    bool kept_any = false, separator_due = false;
    for (guint i = 0; i < webkit_context_menu_get_n_items(menu);) {
        WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i);
        if (webkit_context_menu_item_is_separator(item)) {
            separator_due = kept_any;
            webkit_context_menu_remove(menu, item);
            continue;
        }
        if (!is_editing_action(webkit_context_menu_item_get_stock_action(item))) {
            webkit_context_menu_remove(menu, item);
            continue;
        }
        if (separator_due) {
            webkit_context_menu_insert(menu, webkit_context_menu_item_new_separator(), static_cast<gint>(i++));
            separator_due = false;
        }
        kept_any = true;
        ++i;
    }
    return kept_any ? FALSE : TRUE;
}

}  // namespace

void add_page_channel(WebKitUserContentManager* content, HostWindow& host) {
    g_signal_connect(content, "script-message-received::quarvel", G_CALLBACK(on_script_message), &host);
    webkit_user_content_manager_register_script_message_handler_in_world(content, MESSAGE_HANDLER, BRIDGE_WORLD);
    add_script(content, FORWARD_SCRIPT, BRIDGE_WORLD);
    add_script(content, PAGE_SCRIPT, nullptr);
}

void lock_to_app_origin(HostWindow& host) {
    g_signal_connect(host.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(host.view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(host.view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
}

}  // namespace qv::host
