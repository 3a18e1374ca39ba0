// The handlers of the command index, one file per command group.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "app/bridge/events.h"

namespace qv::bridge {

// One running command: what the handler reads its arguments from and the token it cancels by.
struct Command {
    std::uint64_t id = 0;
    const std::string& cmd;
    const nlohmann::json& msg;
    CancelToken token;
};

using Handler = void (*)(Command&);

// The answer of a command whose group is not built yet.
ArchiveError not_built(const std::string& cmd);

// Session (open and close), window and lifecycle.
void cmd_open(Command& c);
void cmd_close(Command& c);
void cmd_ui_ready(Command& c);
void cmd_win_min(Command& c);
void cmd_win_max(Command& c);
void cmd_win_drag(Command& c);
void cmd_win_resize(Command& c);
void cmd_quit(Command& c);
void cmd_cancel(Command& c);

// Extraction and testing.
void cmd_extract(Command& c);
void cmd_extract_conflicts(Command& c);
void cmd_smart_dest(Command& c);
void cmd_test(Command& c);

// Entry inspection and comparison.
void cmd_hash(Command& c);
void cmd_comment_get(Command& c);
void cmd_set_encoding(Command& c);
void cmd_compare(Command& c);

// The program's place in the desktop: file association and file-manager menus.
void cmd_assoc_get(Command& c);
void cmd_assoc_toggle(Command& c);
void cmd_shell_install(Command& c);
void cmd_shell_uninstall(Command& c);
void cmd_shell_integrated(Command& c);

// Raises the flag of the latest cancellable command, if any.
void cancel_latest();

}  // namespace qv::bridge
