// open and close, the window commands, quit and cancel.
#include <fmt/format.h>

#include "app/bridge/args.h"
#include "app/bridge/commands.h"
#include "app/bridge/host_link.h"
#include "app/bridge/session.h"
#include "engine/archive/volumes.h"
#include "engine/core/work_files.h"
#include "engine/edit/open_temp.h"

namespace qv::bridge {

using json = nlohmann::json;

// The path joins the recent list only after the archive has opened, and a failure to record it
// does not spoil the reply.
void cmd_open(Command& c) {
    const std::string path = get_str(c.msg, "path");
    auto info = open_session(path, get_nonempty_str(c.msg, "password"), *c.token);
    if (!info) {
        reply_error(c.id, info.error());
        return;
    }
    (void)add_recent(host_link().settings_files(), path);
    reply_ok(c.id, json{{"entries", std::move(info->entries)},
                        {"format", info->format},
                        {"isVolume", is_volume_part(path)},
                        {"path", path},
                        {"size", info->size}});
}

void cmd_close(Command& c) {
    close_session();
    reply_ok(c.id, json{{"closed", true}});
}

namespace {

// The page gets an empty success whether the command was posted, failed or was dropped for want of
// a proxy; a drop shows only in the log.
void post_window_command(Command& c, WindowCode code) {
    HostLink& host = host_link();
    if (!host.has_proxy())
        host.log("win_*: PROXY 未就绪，窗口命令被丢弃");
    else
        (void)host.window_command(code);
    reply_ok(c.id, json::object());
}

}  // namespace

void cmd_win_drag(Command& c) { post_window_command(c, WindowCode::Drag); }
void cmd_win_resize(Command& c) { post_window_command(c, WindowCode::Resize); }
void cmd_win_min(Command& c) { post_window_command(c, WindowCode::Minimize); }
void cmd_win_max(Command& c) { post_window_command(c, WindowCode::ToggleMaximize); }

// Answers success even when there is no proxy and so no window was asked to show.
void cmd_ui_ready(Command& c) {
    HostLink& host = host_link();
    if (host.has_proxy()) (void)host.show_window();
    reply_ok(c.id, json::object());
}

// Sends no reply. Both cleanups must come before end_process, since nothing after that call can be
// relied on to remove the temporary copies and work items.
void cmd_quit(Command&) {
    edit::cleanup_open_temp();
    remove_work_items();
    // Other workers may still run: the host ends the process without static destructors.
    host_link().end_process();
}

// The reply confirms the request only; it does not say whether a command was running or has
// stopped.
void cmd_cancel(Command& c) {
    cancel_latest();
    reply_ok(c.id, json{{"cancelled", true}});
}

}  // namespace qv::bridge
