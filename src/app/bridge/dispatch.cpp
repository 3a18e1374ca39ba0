/*
 * Runs one page command from its message to its answer. ipc_worker is the body of the worker
 * thread: it logs, calls dispatch_command and turns an escaping exception into an error answer.
 * dispatch_command looks the name up in the index, publishes the cancel token if the command is
 * cancellable and calls the handler. The one piece of shared state is the cancel slot, through
 * which cancel_latest reaches a command running on another thread.
 */
#include "app/bridge/dispatch.h"

#include <array>
#include <chrono>
#include <exception>
#include <mutex>
#include <source_location>
#include <string_view>

#include <fmt/format.h>

#include "app/bridge/commands.h"
#include "app/bridge/host_link.h"

namespace qv::bridge {

namespace {

using json = nlohmann::json;

// `cancellable` decides only whether the token is put in the slot; a command outside it has a
// token too, but cancel_latest cannot reach it.
struct CommandRow {
    std::string_view name;
    Handler handler;
    bool cancellable;
};

// The command index: every command the page protocol knows, in the order of its groups.
constexpr std::array<CommandRow, 63> COMMANDS = {{
    {"open", cmd_open, true},
    {"close", cmd_close, false},
    {"ui_ready", cmd_ui_ready, false},
    {"win_min", cmd_win_min, false},
    {"win_max", cmd_win_max, false},
    {"win_drag", cmd_win_drag, false},
    {"win_resize", cmd_win_resize, false},
    {"quit", cmd_quit, false},
    {"cancel", cmd_cancel, false},
    {"extract", cmd_extract, true},
    {"extract_conflicts", cmd_extract_conflicts, false},
    {"smart_dest", cmd_smart_dest, false},
    {"test", cmd_test, true},
    {"hash", cmd_hash, true},
    {"comment_get", cmd_comment_get, false},
    {"set_encoding", cmd_set_encoding, false},
    {"convert", cmd_convert, true},
    {"make_sfx", cmd_make_sfx, true},
    {"reveal", cmd_reveal, true},
    {"open_external", cmd_open_external, true},
    {"drag_out", cmd_drag_out, true},
    {"apply_ops", cmd_apply_ops, true},
    {"save_entry", cmd_save_entry, true},
    {"add", cmd_add, true},
    {"rename", cmd_rename, true},
    {"delete", cmd_delete, true},
    {"comment_set", cmd_comment_set, true},
    {"rename_batch", cmd_rename_batch, true},
    {"compare", cmd_compare, true},
    {"create", cmd_create, true},
    {"repair", cmd_repair, true},
    {"split_existing", cmd_split_existing, true},
    {"path_info", cmd_path_info, false},
    {"path_stats", cmd_path_stats, false},
    {"open_path", cmd_open_path, false},
    {"reveal_path", cmd_reveal_path, false},
    {"clipboard_files", cmd_clipboard_files, false},
    {"pick_open", cmd_pick_open, false},
    {"pick_files", cmd_pick_files, false},
    {"pick_dir", cmd_pick_dir, false},
    {"pick_save", cmd_pick_save, false},
    {"settings_get", cmd_settings_get, false},
    {"settings_save", cmd_settings_save, false},
    {"recent_get", cmd_recent_get, false},
    {"recent_clear", cmd_recent_clear, false},
    {"pw_get", cmd_pw_get, false},
    {"pw_set", cmd_pw_set, false},
    {"pw_clear", cmd_pw_clear, false},
    {"set_theme", cmd_set_theme, false},
    {"assoc_get", cmd_assoc_get, false},
    {"assoc_toggle", cmd_assoc_toggle, false},
    {"preview", cmd_preview, true},
    {"thumbnail", cmd_thumbnail, false},
    {"preview_file", cmd_preview_file, true},
    {"shell_install", cmd_shell_install, false},
    {"shell_uninstall", cmd_shell_uninstall, false},
    {"shell_integrated", cmd_shell_integrated, false},
    {"update_state", cmd_update_state, false},
    {"update_check", cmd_update_check, false},
    {"update_download", cmd_update_download, false},
    {"update_apply", cmd_update_apply, false},
    {"update_cancel", cmd_update_cancel, false},
    {"update_auto_set", cmd_update_auto_set, false},
}};

// The token of the latest cancellable command. A leaf lock: nothing else is locked under it.
struct CancelSlot {
    // Guards the pointer below, which workers replace while another thread may be reading it.
    std::mutex mutex;
    CancelToken token;
};

CancelSlot& cancel_slot() {
    // A function-local static is initialised once even when several workers arrive first together.
    static CancelSlot slot;
    return slot;
}

const CommandRow* find_command(std::string_view name) {
    for (const CommandRow& row : COMMANDS)
        if (row.name == name) return &row;
    // Names match exactly, including case; null means the command is unknown.
    return nullptr;
}

}  // namespace

void cancel_latest() {
    CancelSlot& slot = cancel_slot();
    std::lock_guard lock(slot.mutex);
    // Empty until the first cancellable command. The slot is not cleared when a command ends, so a
    // late cancel raises the flag of one that has already finished.
    if (slot.token) slot.token->store(true);
}

void dispatch_command(std::uint64_t id, const std::string& cmd, const json& msg) {
    // Command keeps references to `cmd` and `msg`, so both must outlive the handler's run. Each
    // command gets a fresh flag, so an earlier cancel does not carry over.
    Command command{id, cmd, msg, std::make_shared<CancelFlag>(false)};
    const CommandRow* row = find_command(cmd);
    if (!row) {
        reply_error(id, ArchiveError::invalid_argument(fmt::format("未知命令 {}", cmd)));
        return;
    }
    // Other commands leave the slot alone, so a settings read during an extraction does not take
    // its place. A second cancellable one does: after `extract` and then `hash`, a cancel reaches
    // `hash` only.
    if (row->cancellable) {
        CancelSlot& slot = cancel_slot();
        // The lock ends with this block, before the handler starts. Held any longer, it would make
        // a cancel wait for the very command it is meant to stop.
        std::lock_guard lock(slot.mutex);
        slot.token = command.token;
    }
    row->handler(command);
}

namespace {

// An internal fault of a handler: the panic log gets it first, then the page its one answer. The
// handler's locks were released on the way out, so later commands are not held up by it.
void answer_fault(std::uint64_t id, const std::string& cmd, std::string_view what,
                  std::source_location where = std::source_location::current()) {
    // `where` is a default argument, so it names the catch clause that called, not the place of
    // the throw.
    HostLink& host = host_link();
    host.panic(fmt::format("{}:{}:{}: {} id={}: {}", where.file_name(), where.line(), where.column(), cmd, id, what));
    host.log(fmt::format("!! {} id={} 内部错误: {}", cmd, id, what));
    reply_error_text(id, fmt::format("内部错误: {}", what));
}

}  // namespace

// Text and message are taken by value, so the thread owns what the handler refers to for its whole
// run.
void ipc_worker(std::uint64_t id, std::string cmd, json msg) {
    const auto start = std::chrono::steady_clock::now();
    HostLink& host = host_link();
    host.log(fmt::format("-> {} id={}", cmd, id));
    // An exception leaving a thread's body would end the process, hence the catch of every type.
    try {
        dispatch_command(id, cmd, msg);
    } catch (const std::exception& fault) {
        answer_fault(id, cmd, fault.what());
    } catch (...) {
        answer_fault(id, cmd, "unknown exception");
    }
    // Reached after a fault as well, so each start line in the log gets its end line; the steady
    // clock keeps the time right if the system clock is changed.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    host.log(fmt::format("<- {} id={} {}ms", cmd, id, elapsed.count()));
}

void answer_unstarted(std::uint64_t id, const std::string& cmd) {
    reply_error(id, ArchiveError::io_text(fmt::format("无法启动命令线程: {}", cmd)));
}

}  // namespace qv::bridge
