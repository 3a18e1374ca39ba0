// Files on disk and dialogs: path details, the desktop's default program and file manager, the
// clipboard's file list and the native file dialogs. None of them touches the session.
#include <array>
#include <string_view>

#include "app/bridge/args.h"
#include "app/bridge/commands.h"
#include "app/bridge/host_link.h"
#include "engine/core/name_safety.h"
#include "base/paths.h"
#include "platform/file.h"

namespace qv::bridge {

using json = nlohmann::json;

namespace {

// Serves the page's questions about paths on disk and its native pickers. Each command reads its
// arguments from c.msg, asks the platform layer or host_link(), and sends one reply under c.id.
// For opening and revealing, a missing path or a host failure is an error reply; the lookups and
// pickers instead answer false, null or an empty list when they have nothing to report. No state
// is kept from one command to the next.
constexpr std::array<std::string_view, 15> OPEN_DIALOG_EXTENSIONS = {
    "zip", "7z", "rar", "tar", "gz", "bz2", "xz", "zst", "tgz", "txz", "tbz2", "tbz", "tzst", "cab", "iso"};

ArchiveError missing_path() { return ArchiveError::invalid_argument("缺少 path"); }

// Links are followed, so a link reports its target's size and time. A path without metadata still
// yields an object, with nulls, so that one bad path does not shift the results after it.
json path_stat(const std::string& path) {
    const auto meta = platform::metadata(path, /*follow=*/true);
    if (!meta) return json{{"isDir", false}, {"mtime", nullptr}, {"size", nullptr}};
    const auto seconds = platform::unix_from_filetime(meta->mtime);
    // A time that cannot be converted makes only mtime null; the size is still reported.
    return json{{"isDir", meta->is_dir()}, {"mtime", seconds ? json(*seconds) : json(nullptr)}, {"size", meta->size}};
}

json first_path_or_null(const std::vector<std::filesystem::path>& paths) {
    if (paths.empty()) return nullptr;
    return path_to_lossy_string(paths.front());
}

// "exe" in any case labels the filter as programs; every other format is an archive.
std::string save_filter_label(std::string_view format) {
    // The length is tested first, so the three index reads stay in range. Setting bit 0x20 folds
    // ASCII capitals: 'E' is 0x45 and becomes 0x65, 'e'.
    const bool exe =
        format.size() == 3 && (format[0] | 0x20) == 'e' && (format[1] | 0x20) == 'x' && (format[2] | 0x20) == 'e';
    return exe ? "可执行文件" : "归档";
}

}  // namespace

void cmd_path_info(Command& c) {
    const std::string path = get_nonempty_str(c.msg, "path").value_or("");
    // A path that is free is its own unique name, so it goes back unchanged. An empty or absent
    // path takes this branch too and is not an error.
    if (path.empty() || !platform::metadata(path, /*follow=*/true)) {
        reply_ok(c.id, json{{"exists", false}, {"unique", path}});
        return;
    }
    reply_ok(c.id, json{{"exists", true}, {"unique", path_to_lossy_string(security::unique_rename(path))}});
}

void cmd_path_stats(Command& c) {
    json stats = json::array();
    // Elements that are not strings are skipped without a placeholder, so stats lines up with the
    // string elements of paths, not with the raw array.
    if (const json* paths = get_array(c.msg, "paths"))
        for (const json& element : *paths)
            if (element.is_string()) stats.push_back(path_stat(element.get<std::string>()));
    reply_ok(c.id, json{{"stats", std::move(stats)}});
}

void cmd_open_path(Command& c) {
    const auto path = get_nonempty_str(c.msg, "path");
    if (!path) return reply_error(c.id, missing_path());
    if (auto opened = host_link().open_with_default(*path); !opened) return reply_error(c.id, opened.error());
    reply_ok(c.id, json{{"opened", true}});
}

void cmd_reveal_path(Command& c) {
    const auto path = get_nonempty_str(c.msg, "path");
    if (!path) return reply_error(c.id, missing_path());
    HostLink& host = host_link();
    // A path without metadata goes on to reveal, which leaves it to the host to report the
    // failure.
    const auto meta = platform::metadata(*path, /*follow=*/true);
    // A folder is opened itself rather than selected in its parent.
    auto shown = meta && meta->is_dir() ? host.open_with_default(*path) : host.reveal(*path);
    if (!shown) return reply_error(c.id, shown.error());
    reply_ok(c.id, json{{"ok", true}});
}

void cmd_clipboard_files(Command& c) {
    json paths = json::array();
    for (const auto& path : host_link().clipboard_files()) paths.push_back(path_to_lossy_string(path));
    reply_ok(c.id, json{{"paths", std::move(paths)}});
}

void cmd_pick_open(Command& c) {
    FileDialogFilter archives{"压缩包", {}};
    for (std::string_view extension : OPEN_DIALOG_EXTENSIONS) archives.extensions.emplace_back(extension);
    const auto picked = host_link().pick(FileDialogRequest{FileDialogKind::OpenFile, {std::move(archives)}, {}});
    reply_ok(c.id, json{{"path", first_path_or_null(picked)}});
}

void cmd_pick_files(Command& c) {
    json paths = json::array();
    for (const auto& path : host_link().pick(FileDialogRequest{FileDialogKind::OpenFiles, {}, {}}))
        paths.push_back(path_to_lossy_string(path));
    reply_ok(c.id, json{{"paths", std::move(paths)}});
}

void cmd_pick_dir(Command& c) {
    const auto picked = host_link().pick(FileDialogRequest{FileDialogKind::Folder, {}, {}});
    reply_ok(c.id, json{{"path", first_path_or_null(picked)}});
}

void cmd_pick_save(Command& c) {
    const std::string format = get_string(c.msg, "format").value_or("zip");
    const std::string name = get_string(c.msg, "name").value_or("archive." + format);
    // The format serves as filter extension and, through the label, as filter text; without a name
    // it also shapes the suggestion, so "7z" proposes "archive.7z".
    FileDialogRequest request{FileDialogKind::Save, {FileDialogFilter{save_filter_label(format), {format}}}, name};
    reply_ok(c.id, json{{"path", first_path_or_null(host_link().pick(request))}});
}

}  // namespace qv::bridge
