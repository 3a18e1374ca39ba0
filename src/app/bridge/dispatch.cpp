#include "app/bridge/dispatch.h"

#include <array>
#include <chrono>
#include <exception>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "app/bridge/commands.h"
#include "app/bridge/host_link.h"

namespace qv::bridge {

namespace {

using json = nlohmann::json;

struct CommandRow {
    std::string_view name;
    Handler handler;  // nullptr: the command's group is not built yet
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
    {"convert", nullptr, true},
    {"make_sfx", nullptr, true},
    {"reveal", nullptr, true},
    {"open_external", nullptr, true},
    {"drag_out", nullptr, true},
    {"apply_ops", nullptr, true},
    {"save_entry", nullptr, true},
    {"add", nullptr, true},
    {"rename", nullptr, true},
    {"delete", nullptr, true},
    {"comment_set", nullptr, true},
    {"rename_batch", nullptr, true},
    {"compare", cmd_compare, true},
    {"create", nullptr, true},
    {"repair", nullptr, true},
    {"split_existing", nullptr, true},
    {"path_info", nullptr, false},
    {"path_stats", nullptr, false},
    {"open_path", nullptr, false},
    {"reveal_path", nullptr, false},
    {"clipboard_files", nullptr, false},
    {"pick_open", nullptr, false},
    {"pick_files", nullptr, false},
    {"pick_dir", nullptr, false},
    {"pick_save", nullptr, false},
    {"settings_get", nullptr, false},
    {"settings_save", nullptr, false},
    {"recent_get", nullptr, false},
    {"recent_clear", nullptr, false},
    {"pw_get", nullptr, false},
    {"pw_set", nullptr, false},
    {"pw_clear", nullptr, false},
    {"set_theme", nullptr, false},
    {"assoc_get", cmd_assoc_get, false},
    {"assoc_toggle", cmd_assoc_toggle, false},
    {"preview", nullptr, true},
    {"thumbnail", nullptr, false},
    {"preview_file", nullptr, true},
    {"shell_install", cmd_shell_install, false},
    {"shell_uninstall", cmd_shell_uninstall, false},
    {"shell_integrated", cmd_shell_integrated, false},
    {"update_state", nullptr, false},
    {"update_check", nullptr, false},
    {"update_download", nullptr, false},
    {"update_apply", nullptr, false},
    {"update_cancel", nullptr, false},
    {"update_auto_set", nullptr, false},
}};

// The token of the latest cancellable command. A leaf lock: nothing else is locked under it.
struct CancelSlot {
    std::mutex mutex;
    CancelToken token;
};

CancelSlot& cancel_slot() {
    static CancelSlot slot;
    return slot;
}

const CommandRow* find_command(std::string_view name) {
    for (const CommandRow& row : COMMANDS)
        if (row.name == name) return &row;
    return nullptr;
}

}  // namespace

ArchiveError not_built(const std::string& cmd) {
    return ArchiveError::unsupported(fmt::format("命令尚未实现: {}", cmd));
}

void cancel_latest() {
    CancelSlot& slot = cancel_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.token) slot.token->store(true);
}

void dispatch_command(std::uint64_t id, const std::string& cmd, const json& msg) {
    Command command{id, cmd, msg, std::make_shared<CancelFlag>(false)};
    const CommandRow* row = find_command(cmd);
    if (!row) {
        reply_error(id, ArchiveError::invalid_argument(fmt::format("未知命令 {}", cmd)));
        return;
    }
    if (row->cancellable) {
        CancelSlot& slot = cancel_slot();
        std::lock_guard lock(slot.mutex);
        slot.token = command.token;
    }
    if (!row->handler) {
        reply_error(id, not_built(cmd));
        return;
    }
    row->handler(command);
}

void ipc_worker(std::uint64_t id, std::string cmd, json msg) {
    const auto start = std::chrono::steady_clock::now();
    HostLink& host = host_link();
    host.log(fmt::format("-> {} id={}", cmd, id));
    try {
        dispatch_command(id, cmd, msg);
    } catch (const std::exception& fault) {
        // The handler's locks were released on the way out; the page still gets its answer.
        host.log(fmt::format("!! {} id={} 内部错误: {}", cmd, id, fault.what()));
        reply_error_text(id, fmt::format("内部错误: {}", fault.what()));
    } catch (...) {
        host.log(fmt::format("!! {} id={} 内部错误", cmd, id));
        reply_error_text(id, "内部错误");
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    host.log(fmt::format("<- {} id={} {}ms", cmd, id, elapsed.count()));
}

void answer_unstarted(std::uint64_t id, const std::string& cmd) {
    reply_error(id, ArchiveError::io_text(fmt::format("无法启动命令线程: {}", cmd)));
}

}  // namespace qv::bridge
