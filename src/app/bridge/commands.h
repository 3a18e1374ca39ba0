// The handlers of the command index, one file per command group.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bridge/events.h"
#include "engine/archive/create.h"
#include "engine/core/encoding.h"
#include "engine/core/name_safety.h"

namespace qv::bridge {

// One running command: what the handler reads its arguments from and the token it cancels by.
struct Command {
    std::uint64_t id = 0;
    const std::string& cmd;
    const nlohmann::json& msg;
    CancelToken token;
};

using Handler = void (*)(Command&);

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

// Conversion and self-extractors.
void cmd_convert(Command& c);
void cmd_make_sfx(Command& c);
// "7z", "tar", "tar.gz", "tar.bz2", "tar.xz", "tar.zst" exactly; every other text is zip.
ArchiveFormat writable_format_name(std::string_view text);
// "zip", "7z", "tar", "tar.gz", "tar.bz2", "tar.xz", "tar.zst" exactly; anything else none.
std::optional<ArchiveFormat> parse_format_name(std::string_view text);

// Edits of the open archive.
void cmd_apply_ops(Command& c);
void cmd_save_entry(Command& c);
void cmd_add(Command& c);
void cmd_rename(Command& c);
void cmd_delete(Command& c);
void cmd_comment_set(Command& c);
void cmd_rename_batch(Command& c);
// "GBK"/"GB2312", "Big5", "Shift", "EUC", "UTF-8" contained, case-sensitive; anything else UTF-8.
TextEncoding encoding_from_display_name(std::string_view name);
// Test seam: runs after an edit and before the archive is opened again.
std::function<void(const std::filesystem::path&)>& before_edit_reopen();

// New archives, repair and split.
inline constexpr std::uint64_t MIN_SPLIT_BYTES = 102'400;
void cmd_create(Command& c);
void cmd_repair(Command& c);
void cmd_split_existing(Command& c);
// The inputs of `create` in message order; elements of no known form are skipped.
std::vector<InputSpec> collect_create_inputs(const nlohmann::json* elements);
// What split_existing keeps of a session it closed: the path as opened and the stored password.
struct ReopenTarget {
    std::string path;
    std::optional<std::string> password;
};
// Opens the target again as the session (no target: nothing was closed); whether that worked.
bool reopen_session(const std::optional<ReopenTarget>& target);

// Files on disk and dialogs.
void cmd_path_info(Command& c);
void cmd_path_stats(Command& c);
void cmd_open_path(Command& c);
void cmd_reveal_path(Command& c);
void cmd_clipboard_files(Command& c);
void cmd_pick_open(Command& c);
void cmd_pick_files(Command& c);
void cmd_pick_dir(Command& c);
void cmd_pick_save(Command& c);
// Entries handed to other programs through the open-with area.
void cmd_reveal(Command& c);
void cmd_open_external(Command& c);
void cmd_drag_out(Command& c);
// Extracts the selection into a new open-with folder and gives what a drag carries: nothing, the
// one file extracted, or the folder when it holds more.
Result<std::vector<std::filesystem::path>> extract_selection_to_temp(const std::vector<std::uint64_t>& indices,
                                                                     const ExtractLimits& limits,
                                                                     const CancelToken& token);

// The program's place in the desktop: file association and file-manager menus.
void cmd_assoc_get(Command& c);
void cmd_assoc_toggle(Command& c);
void cmd_shell_install(Command& c);
void cmd_shell_uninstall(Command& c);
void cmd_shell_integrated(Command& c);
// Previews and thumbnails.
void cmd_preview(Command& c);
void cmd_thumbnail(Command& c);
void cmd_preview_file(Command& c);

// Settings, the recent list, remembered passwords and the theme.
void cmd_settings_get(Command& c);
void cmd_settings_save(Command& c);
void cmd_recent_get(Command& c);
void cmd_recent_clear(Command& c);
void cmd_pw_get(Command& c);
void cmd_pw_set(Command& c);
void cmd_pw_clear(Command& c);
void cmd_set_theme(Command& c);

// The updater.
void cmd_update_state(Command& c);
void cmd_update_check(Command& c);
void cmd_update_download(Command& c);
void cmd_update_apply(Command& c);
void cmd_update_cancel(Command& c);
void cmd_update_auto_set(Command& c);

// Raises the flag of the latest cancellable command, if any.
void cancel_latest();

}  // namespace qv::bridge
