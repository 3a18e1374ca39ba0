// The edit commands: each reads its arguments, then runs the edit sequence: the session is taken
// out and its file closed, the engine rewrites the archive, the archive is always opened again
// and put back as the session.
#include <array>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "app/bridge/args.h"
#include "app/bridge/commands.h"
#include "app/bridge/host_link.h"
#include "app/bridge/session.h"
#include "engine/archive/archive_ops.h"
#include "engine/core/encoding.h"
#include "engine/core/icu_text.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "engine/edit/edit_plan.h"
#include "engine/edit/edits.h"
#include "engine/edit/preview.h"

namespace qv::bridge {

using json = nlohmann::json;

namespace {

using EditRun = std::function<Status(const edit::EditTarget& archive, const std::optional<std::string>& password,
                                     const ExtractLimits& limits, Progress& progress, const CancelFlag& cancel)>;

ArchiveError bad_argument(std::string text) { return ArchiveError::invalid_argument(std::move(text)); }

std::function<void(const std::filesystem::path&)>& reopen_hook() {
    static std::function<void(const std::filesystem::path&)> hook;
    return hook;
}

// Checks the session just before it is taken for an edit; a refusal leaves it open and untouched.
// Every edit first checks that the file is still the one the session listed.
using SessionCheck = std::function<Status(const Session&)>;

bool password_refused(const ArchiveError& error) {
    return error.kind == ErrorKind::PasswordRequired || error.kind == ErrorKind::WrongPassword;
}

// Steps 1 to 9 of an edit: answers the command in every case. `given`: a password the page sent
// with the edit, for an archive whose names opened without one; it takes the place of the one
// the session keeps.
void run_edit_sequence(Command& c, const EditRun& edit, const SessionCheck& check = {},
                       const std::optional<std::string>& given = std::nullopt) {
    if (session_is_joined())
        return reply_error(c.id, ArchiveError::unsupported("分片压缩包暂不支持编辑保存（改动无法写回分片）"));
    auto snapshot = session_snapshot();
    if (!snapshot) return reply_error(c.id, snapshot.error());
    BridgeProgress progress(c.token);

    std::string opened_path = path_to_lossy_string(snapshot->path);
    std::optional<ArchiveIdentity> listed;  // the file the page's entry positions come from
    WorkFile joined;
    {
        std::optional<Session> taken;
        SessionSlot& slot = session_slot();
        std::lock_guard lock(slot.mutex);
        if (slot.session) {
            const ArchiveError changed = edit::archive_changed(archive_path(slot.session->archive));
            if (Status unchanged = check_unchanged(*slot.session, changed); !unchanged)
                return reply_error(c.id, unchanged.error());
            if (check)
                if (Status checked = check(*slot.session); !checked) return reply_error(c.id, checked.error());
        }
        taken.swap(slot.session);
        if (taken) {
            opened_path = taken->path;
            listed = taken->identity;
            joined = std::move(taken->joined);
        }
        // The archive's file is closed here, before the engine replaces it.
        taken.reset();
    }

    // The user's own archive is rewritten whole, however large or well compressed its entries:
    // no extraction limits here, only the engine's check of the temporary folder's room.
    const ExtractLimits limits;
    // The engine opens the archive once more and works on that file only if it is the one listed;
    // another program's change made meanwhile is refused at the latest just before the commit.
    // The old entries are decoded before anything is written: a wrong password changes nothing.
    const std::optional<std::string>& password = given ? given : snapshot->password;
    const Status edited = edit(edit::EditTarget(snapshot->path, listed), password, limits, progress, *c.token);
    if (reopen_hook()) reopen_hook()(snapshot->path);
    // A given password stays with the archive, as the one it was opened with does, for every later
    // command of the session; one the edit refused does not.
    const bool keep_given = given && (edited || !password_refused(edited.error()));
    // The reopen ignores the cancel request, so a cancelled edit leaves the archive open.
    const CancelFlag never(false);
    // A failed edit answers no new entries: the page's positions still belong to the file it listed,
    // so a file changed meanwhile stays one that edits refuse.
    auto reopened = open_identified(snapshot->path, keep_given ? given : snapshot->password, never);
    if (!reopened) return reply_error(c.id, edited ? reopened.error() : edited.error());
    ArchiveIdentity identity = edited || !listed ? std::move(reopened->identity) : std::move(*listed);

    json entries = entries_to_json(list_entries(reopened->archive));
    {
        std::optional<Session> replaced;
        SessionSlot& slot = session_slot();
        std::lock_guard lock(slot.mutex);
        replaced.swap(slot.session);  // one that an open stored meanwhile goes
        slot.session.emplace(
            Session{std::move(reopened->archive), std::move(opened_path), std::nullopt, std::move(identity), std::move(joined)});
        replaced.reset();
    }
    if (!edited) return reply_error(c.id, edited.error());
    reply_ok(c.id, json{{"entries", std::move(entries)}, {"path", path_to_lossy_string(snapshot->path)}});
}

// An op name written as a quoted string: escapes for quote, back slash, tab, CR, LF and NUL, and
// \u{hex} for every other character that shows nothing.
std::string quoted_name(std::string_view name) {
    std::string out = "\"";
    for (const char32_t c : utf8_code_points(utf8_lossy(name))) {
        switch (c) {
            case U'"':
                out += "\\\"";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\0':
                out += "\\0";
                break;
            default:
                if (is_unprintable(c))
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                else
                    append_utf8(out, c);
        }
    }
    return out + "\"";
}

Result<std::uint64_t> op_index(const json& op, const std::string& name, std::string_view key) {
    const auto it = op.find(key);
    const auto value = it == op.end() ? std::nullopt : json_u64(*it);
    QV_ENSURE(value, bad_argument(fmt::format("apply_ops：{} 操作缺少 {} 字段或类型错误（应为非负整数）", name, key)));
    return *value;
}

Result<std::string> op_text(const json& op, const std::string& name, std::string_view key) {
    const auto it = op.find(key);
    QV_ENSURE(it != op.end() && it->is_string(),
              bad_argument(fmt::format("apply_ops：{} 操作缺少 {} 字段或类型错误（应为字符串）", name, key)));
    return it->get<std::string>();
}

Result<edit::EditOp> read_op(const json& element) {
    const auto name_it = element.is_object() ? element.find("op") : element.end();
    QV_ENSURE(element.is_object() && name_it != element.end() && name_it->is_string(),
              bad_argument("apply_ops：操作缺少 op 字段或类型错误"));
    const std::string name = name_it->get<std::string>();
    if (name == "delete") {
        const auto indices = element.find("indices");
        QV_ENSURE(indices != element.end() && indices->is_array(),
                  bad_argument("apply_ops：delete 操作缺少 indices 字段或类型错误（应为数组）"));
        edit::EditOp::Delete op;
        for (const json& value : *indices) {
            const auto index = json_u64(value);
            QV_ENSURE(index, bad_argument("apply_ops：delete 操作 indices 含非法值（应为非负整数）"));
            op.indices.push_back(*index);
        }
        return edit::EditOp{std::move(op)};
    }
    if (name == "rename") {
        const std::uint64_t index = QV_TRY(op_index(element, name, "index"));
        return edit::EditOp{edit::EditOp::Rename{index, QV_TRY(op_text(element, name, "path"))}};
    }
    if (name == "add_dir") return edit::EditOp{edit::EditOp::AddDir{QV_TRY(op_text(element, name, "path"))}};
    if (name == "add_file") {
        // Both read before the record is built: a failure inside its initializer would leak `src`.
        std::string src = QV_TRY(op_text(element, name, "src"));
        std::string target = QV_TRY(op_text(element, name, "target"));
        return edit::EditOp{edit::EditOp::AddFile{std::move(src), std::move(target)}};
    }
    return std::unexpected(bad_argument(fmt::format("apply_ops：未知操作类型 {}", quoted_name(name))));
}

struct OpsRequest {
    std::vector<edit::EditOp> ops;
    edit::CommentChange comment;
};

Result<OpsRequest> read_apply_ops(const json& msg) {
    const json* ops = get_array(msg, "ops");
    QV_ENSURE(ops, bad_argument("apply_ops：缺少 ops 字段或类型错误（应为数组）"));
    OpsRequest request;
    if (const auto it = msg.find("comment"); it != msg.end()) {
        QV_ENSURE(it->is_null() || it->is_string(),
                  bad_argument("apply_ops：comment 字段类型错误（应为字符串或 null）"));
        request.comment =
            it->is_null() ? edit::CommentChange::clear() : edit::CommentChange::set(it->get<std::string>());
    }
    for (const json& element : *ops) request.ops.push_back(QV_TRY(read_op(element)));
    QV_ENSURE(!request.ops.empty() || request.comment.kind != edit::CommentChange::Kind::Keep,
              bad_argument("没有待应用的操作"));
    return request;
}

// The input `add` makes of one path: named prefix + the path's last named component ("dir/" is
// dir), or the path alone without a prefix.
InputSpec next_add_input(const std::string& path, const std::optional<std::string>& prefix) {
    const std::filesystem::path disk(path);
    if (!prefix || prefix->empty()) return InputSpec{disk, std::nullopt};
    return InputSpec{disk, *prefix + input_file_name(disk)};
}

std::vector<InputSpec> collect_add_inputs(const json& msg) {
    std::vector<InputSpec> inputs;
    const auto prefix = get_string(msg, "prefix");
    if (const json* paths = get_array(msg, "paths"))
        for (const json& element : *paths)
            if (element.is_string()) inputs.push_back(next_add_input(element.get<std::string>(), prefix));
    return inputs;
}

// The bytes of a saved text; a code page needs the entry's present bytes to check its guess.
Result<std::vector<std::uint8_t>> saved_text(std::uint64_t index, TextEncoding encoding, std::string_view text,
                                             const CancelFlag& cancel) {
    std::vector<std::uint8_t> original;
    if (edit::saves_in_code_page(encoding)) {
        SessionSlot& slot = session_slot();
        std::lock_guard lock(slot.mutex);
        QV_ENSURE(slot.session, no_open_archive());
        QV_TRY(check_unchanged(*slot.session, edit::archive_changed(archive_path(slot.session->archive))));
        original = QV_TRY(read_entry(slot.session->archive, index, edit::PREVIEW_TEXT_LIMIT, cancel));
    }
    return edit::encode_edited_text(encoding, text, original);
}

std::vector<std::pair<std::uint64_t, std::string>> collect_renames(const json& msg) {
    std::vector<std::pair<std::uint64_t, std::string>> pairs;
    if (const json* renames = get_array(msg, "renames"))
        for (const json& element : *renames) {
            if (!element.is_array() || element.size() < 2 || !element[1].is_string()) continue;
            if (const auto index = json_u64(element[0])) pairs.emplace_back(*index, element[1].get<std::string>());
        }
    return pairs;
}

}  // namespace

std::function<void(const std::filesystem::path&)>& before_edit_reopen() { return reopen_hook(); }

TextEncoding encoding_from_display_name(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, TextEncoding>, 6> MARKS = {{
        {"GBK", TextEncoding::Gbk},
        {"GB2312", TextEncoding::Gbk},
        {"Big5", TextEncoding::Big5},
        {"Shift", TextEncoding::ShiftJis},
        {"EUC", TextEncoding::EucKr},
        {"UTF-8", TextEncoding::Utf8},
    }};
    for (const auto& [mark, encoding] : MARKS)
        if (name.find(mark) != std::string_view::npos) return encoding;
    return TextEncoding::Utf8;
}

void cmd_apply_ops(Command& c) {
    auto request = read_apply_ops(c.msg);
    if (!request) return reply_error(c.id, request.error());
    // The password of entries that are encrypted while the names are not: the page asks for it
    // when a save fails for the want of it, as for extraction.
    run_edit_sequence(
        c,
        [&](const auto& archive, const auto& password, const auto& limits, Progress& progress,
            const CancelFlag& cancel) {
            return edit::apply_ops(archive, request->ops, password, limits, progress, cancel, request->comment);
        },
        {}, get_nonempty_str(c.msg, "password"));
}

void cmd_save_entry(Command& c) {
    const std::uint64_t index = get_u64(c.msg, "index").value_or(0);
    const TextEncoding encoding = encoding_from_display_name(get_str(c.msg, "encoding"));
    const auto content = saved_text(index, encoding, get_str(c.msg, "text"), *c.token);
    if (!content) return reply_error(c.id, content.error());
    // An edit names the archive and the entry it was made in, so that a text never lands in
    // whatever entry or archive holds that index by the time it is saved.
    const auto bound_path = get_string(c.msg, "path");
    const auto bound_name = get_string(c.msg, "name");
    const auto still_there = [&](const Session& session) -> Status {
        if (!bound_path && !bound_name) return {};
        const std::vector<Entry> entries = list_entries(session.archive);
        const bool same_archive = !bound_path || *bound_path == session.path;
        const bool same_entry = !bound_name || (index < entries.size() && entries[index].name == *bound_name);
        QV_ENSURE(same_archive && same_entry,
                  bad_argument("编辑的条目已不在当前压缩包中：" + bound_name.value_or(bound_path.value_or(""))));
        return {};
    };
    run_edit_sequence(
        c,
        [&](const auto& archive, const auto& password, const auto& limits, Progress& progress,
            const CancelFlag& cancel) {
            return edit::save_entry(archive, index, *content, password, limits, progress, cancel);
        },
        still_there);
}

void cmd_add(Command& c) {
    std::vector<InputSpec> inputs = collect_add_inputs(c.msg);
    if (inputs.empty()) return reply_error(c.id, bad_argument("没有要添加的文件"));
    run_edit_sequence(c, [&](const auto& archive, const auto& password, const auto& limits, Progress& progress,
                             const CancelFlag& cancel) {
        return edit::add_paths(archive, inputs, password, limits, progress, cancel);
    });
}

void cmd_rename(Command& c) {
    const std::uint64_t index = get_u64(c.msg, "index").value_or(0);
    const std::string name = get_str(c.msg, "name");
    run_edit_sequence(c, [&](const auto& archive, const auto& password, const auto& limits, Progress& progress,
                             const CancelFlag& cancel) {
        return edit::rename_entry(archive, index, name, password, limits, progress, cancel);
    });
}

void cmd_delete(Command& c) {
    const std::vector<std::uint64_t> indices = get_indices(c.msg, "indices");
    if (indices.empty()) return reply_error(c.id, bad_argument("未选择条目"));
    run_edit_sequence(c, [&](const auto& archive, const auto& password, const auto& limits, Progress& progress,
                             const CancelFlag& cancel) {
        return edit::delete_entries(archive, indices, password, limits, progress, cancel);
    });
}

void cmd_comment_set(Command& c) {
    const std::optional<std::string> comment = get_string(c.msg, "comment");
    run_edit_sequence(c, [&](const auto& archive, const auto& password, const auto& limits, Progress& progress,
                             const CancelFlag& cancel) {
        return edit::set_comment(archive, comment, password, limits, progress, cancel);
    });
}

void cmd_rename_batch(Command& c) {
    const auto renames = collect_renames(c.msg);
    if (renames.empty()) return reply_error(c.id, bad_argument("没有要重命名的条目"));
    run_edit_sequence(c, [&](const auto& archive, const auto& password, const auto& limits, Progress& progress,
                             const CancelFlag& cancel) {
        return edit::rename_batch(archive, renames, password, limits, progress, cancel);
    });
}

}  // namespace qv::bridge
