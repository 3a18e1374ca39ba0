// preview, thumbnail and preview_file: decoded by the preview program in a sandbox; made in
// this process for the formats only the system tar reads, and when the program is not shipped.
#include <fmt/format.h>

#include "app/bridge/args.h"
#include "app/bridge/commands.h"
#include "app/bridge/inspect.h"
#include "app/bridge/isolate.h"
#include "app/bridge/session.h"
#include "engine/archive/archive_ops.h"
#include "engine/edit/preview.h"
#include "engine/edit/preview_json.h"

namespace qv::bridge {

using json = nlohmann::json;

namespace {

// The open archive's format, once its file is still the one listed: the preview program opens
// it again by its path, and an entry's position means something only in that file.
Result<ArchiveFormat> unchanged_format() {
    SessionSlot& slot = session_slot();
    std::lock_guard lock(slot.mutex);
    QV_ENSURE(slot.session, no_open_archive());
    QV_TRY(check_unchanged_for_read(*slot.session));
    return archive_format(slot.session->archive);
}

// The program opens the archive again by its path: a name encoding the user chose goes with it.
std::vector<std::string> entry_arguments(const SessionSnapshot& snapshot, std::uint64_t index) {
    std::vector<std::string> args{"--archive", snapshot.path.native(), "--index", std::to_string(index)};
    if (snapshot.names_encoding) {
        args.emplace_back("--names-encoding");
        args.push_back(std::to_string(static_cast<int>(*snapshot.names_encoding)));
    }
    return args;
}

std::vector<std::string> preview_arguments(const SessionSnapshot& snapshot, std::uint64_t index, TextEncoding chosen) {
    auto args = entry_arguments(snapshot, index);
    if (is_code_page(chosen)) {
        args.emplace_back("--encoding");
        args.push_back(std::to_string(static_cast<unsigned>(chosen)));
    }
    return args;
}

// The preview program's object with `isolated` set; a value that is neither an object nor null
// is no answer.
Result<json> isolated_reply(const IsolatedOutput& output, std::string_view failure) {
    json parsed;
    try {
        parsed = json::parse(output.json);
    } catch (const json::exception& error) {
        return fail(ArchiveError::corrupt(fmt::format("{}: {}", failure, error.what())));
    }
    QV_ENSURE(parsed.is_object() || parsed.is_null(),
              ArchiveError::corrupt(fmt::format("{}: 不是 JSON 对象", failure)));
    return parsed;
}

}  // namespace

// `chosen`: the text encoding the user picked in the pane, Auto to detect it.
Result<json> preview_in_process(std::uint64_t index, const CancelToken& token, TextEncoding chosen) {
    SessionSlot& slot = session_slot();
    std::lock_guard lock(slot.mutex);
    QV_ENSURE(slot.session, no_open_archive());
    QV_TRY(check_unchanged_for_read(*slot.session));
    return edit::preview_json(QV_TRY(edit::preview_entry(slot.session->archive, index, *token, chosen)));
}

Result<json> preview_entry_isolated(std::uint64_t index, const std::optional<std::string>& password,
                                    const CancelToken& token, TextEncoding chosen) {
    if (password) {
        SessionSlot& slot = session_slot();
        std::lock_guard lock(slot.mutex);
        if (slot.session) set_password(slot.session->archive, password);
    }
    const SessionSnapshot snapshot = QV_TRY(session_snapshot());
    if (is_read_only_format(QV_TRY(unchanged_format()))) return preview_in_process(index, token, chosen);
    auto run = run_isolated(preview_arguments(snapshot, index, chosen), snapshot.password, {}, PREVIEW_LIMITS);
    if (!run) {
        const PreviewError& error = run.error();
        if (error.kind == PreviewErrorKind::NotShipped) return preview_in_process(index, token, chosen);
        if (error.kind == PreviewErrorKind::Failed && error.message.find("密码") != std::string::npos)
            return fail(ArchiveError::password_required());
        return fail(preview_failure(error));
    }
    json reply = QV_TRY(isolated_reply(*run, "预览结果解析失败"));
    reply["isolated"] = true;
    return reply;
}

Result<json> thumbnail_entry(std::uint64_t index) {
    const SessionSnapshot snapshot = QV_TRY(session_snapshot());
    if (is_read_only_format(QV_TRY(unchanged_format()))) {
        const CancelFlag never{false};
        SessionSlot& slot = session_slot();
        std::lock_guard lock(slot.mutex);
        QV_ENSURE(slot.session, no_open_archive());
        const auto thumbnail = edit::make_thumbnail(slot.session->archive, index, never);
        QV_ENSURE(thumbnail, ArchiveError::invalid_argument("无缩略图"));
        return edit::thumbnail_json(*thumbnail);
    }
    auto run = run_isolated(entry_arguments(snapshot, index), snapshot.password, {"--thumb"}, THUMBNAIL_LIMITS);
    QV_ENSURE(run, ArchiveError::invalid_argument("无缩略图"));
    return isolated_reply(*run, "缩略图解析失败");
}

Result<json> preview_file_isolated(const std::string& path, const CancelToken& token) {
    auto run = run_isolated({"--file", path}, std::nullopt, {}, PREVIEW_LIMITS);
    if (!run) {
        if (run.error().kind != PreviewErrorKind::NotShipped) return fail(preview_failure(run.error()));
        return edit::preview_json(QV_TRY(edit::preview_disk_file(path, *token)));
    }
    json reply = QV_TRY(isolated_reply(*run, "预览结果解析失败"));
    reply["isolated"] = true;
    return reply;
}

namespace {

void answer(Command& c, Result<json> result) {
    if (!result) {
        reply_error(c.id, result.error());
        return;
    }
    reply_ok(c.id, std::move(*result));
}

}  // namespace

void cmd_preview(Command& c) {
    answer(c, preview_entry_isolated(get_u64(c.msg, "index").value_or(0), get_nonempty_str(c.msg, "password"),
                                     c.token, parse_encoding_name(get_str(c.msg, "encoding"))));
}

void cmd_thumbnail(Command& c) { answer(c, thumbnail_entry(get_u64(c.msg, "index").value_or(0))); }

void cmd_preview_file(Command& c) {
    const auto path = get_nonempty_str(c.msg, "path");
    if (!path) {
        reply_error(c.id, ArchiveError::invalid_argument("缺少 path"));
        return;
    }
    answer(c, preview_file_isolated(*path, c.token));
}

}  // namespace qv::bridge
