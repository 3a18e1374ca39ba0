// reveal, open_external and drag_out: entries handed to other programs through copies in the
// open-with area. The session is held only while entries are extracted and the copies walked;
// the file manager, the default program and the drag run without it.
#include <filesystem>
#include <mutex>
#include <system_error>

#include "app/bridge/args.h"
#include "app/bridge/commands.h"
#include "app/bridge/host_link.h"
#include "app/bridge/session.h"
#include "base/paths.h"
#include "engine/edit/open_temp.h"

namespace qv::bridge {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

Result<fs::path> extract_one_to_temp(std::uint64_t index, const ExtractLimits& limits, const CancelToken& token) {
    SessionSlot& slot = session_slot();
    std::lock_guard lock(slot.mutex);
    QV_ENSURE(slot.session, no_open_archive());
    QV_TRY(check_unchanged_for_read(*slot.session));
    return edit::extract_entry_to_temp(slot.session->archive, index, limits, *token);
}

// Every file below `folder` at any depth, counted as a file manager would: links and items that
// cannot be read count as files, folders that cannot be listed are passed over.
std::size_t count_files(const fs::path& folder) {
    std::size_t files = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind_error;
        if (it->is_directory(kind_error) && !it->is_symlink(kind_error)) files += count_files(it->path());
        else ++files;
    }
    return files;
}

}  // namespace

Result<std::vector<fs::path>> extract_selection_to_temp(const std::vector<std::uint64_t>& indices,
                                                        const ExtractLimits& limits, const CancelToken& token) {
    SessionSlot& slot = session_slot();
    std::lock_guard lock(slot.mutex);
    QV_ENSURE(slot.session, no_open_archive());
    QV_TRY(check_unchanged_for_read(*slot.session));
    const fs::path folder = QV_TRY(edit::extract_entries_to_temp(slot.session->archive, indices, limits, *token));
    const std::size_t files = count_files(folder);
    if (files == 0) return std::vector<fs::path>{};
    if (files > 1) return std::vector<fs::path>{folder};
    // Exactly one file: hand over that file rather than the folder around it.
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind_error;
        if (!it->is_directory(kind_error) || it->is_symlink(kind_error)) return std::vector<fs::path>{it->path()};
    }
    return std::vector<fs::path>{folder};
}

void cmd_reveal(Command& c) {
    const std::uint64_t index = get_u64(c.msg, "index").value_or(0);
    const auto file = extract_one_to_temp(index, user_limits(), c.token);
    if (!file) return reply_error(c.id, file.error());
    // Not being able to show the file takes nothing away: the copy is there.
    (void)host_link().reveal(*file);
    reply_ok(c.id, json{{"path", path_to_lossy_string(*file)}});
}

void cmd_open_external(Command& c) {
    const std::uint64_t index = get_u64(c.msg, "index").value_or(0);
    const auto file = extract_one_to_temp(index, user_limits(), c.token);
    if (!file) return reply_error(c.id, file.error());
    if (auto opened = host_link().open_with_default(file->string()); !opened) return reply_error(c.id, opened.error());
    reply_ok(c.id, json{{"path", path_to_lossy_string(*file)}});
}

void cmd_drag_out(Command& c) {
    const std::vector<std::uint64_t> indices = get_indices(c.msg, "indices");
    if (indices.empty()) return reply_error(c.id, ArchiveError::invalid_argument("未选择条目"));
    const auto paths = extract_selection_to_temp(indices, user_limits(), c.token);
    if (!paths) return reply_error(c.id, paths.error());
    if (paths->empty()) return reply_error(c.id, ArchiveError::invalid_argument("没有可拖出的文件"));
    const auto dropped = host_link().drag_out(*paths);
    if (!dropped) return reply_error(c.id, ArchiveError::invalid_argument(dropped.error()));
    reply_ok(c.id, json{{"count", paths->size()}, {"dropped", *dropped}});
}

}  // namespace qv::bridge
