// create, repair and split_existing: new files made from files on disk rather than from the
// open archive. Only split_existing touches the session, and only when it may delete its source.
#include <fmt/format.h>

#include "app/bridge/args.h"
#include "app/bridge/commands.h"
#include "app/bridge/host_link.h"
#include "app/bridge/session.h"
#include "engine/archive/archive_ops.h"
#include "engine/archive/create.h"
#include "engine/core/file_helpers.h"
#include "engine/core/icu_text.h"
#include "base/paths.h"
#include "engine/core/settings.h"
#include "engine/core/work_files.h"
#include "engine/archive/volumes.h"
#include "engine/edit/edit_names.h"
#include "engine/edit/repair.h"
#include "platform/file.h"
#include "base/utf8.h"

namespace qv::bridge {

using json = nlohmann::json;

namespace {

ArchiveError missing_path() { return ArchiveError::invalid_argument("缺少 path"); }

ArchiveError volume_too_small(std::uint64_t size) {
    return ArchiveError::invalid_argument(
        fmt::format("分片大小过小：{} 字节，最小 100K（{} 字节）", size, MIN_SPLIT_BYTES));
}

// An input element: a path string, or an object with a string "path" and an optional "name".
std::optional<InputSpec> next_create_input(const json& element) {
    if (element.is_string()) return InputSpec{element.get<std::string>(), std::nullopt};
    if (!element.is_object()) return std::nullopt;
    const auto path = get_string(element, "path");
    if (!path) return std::nullopt;
    return InputSpec{*path, get_string(element, "name")};
}

// The name of a folder entry: blanks and then slashes trimmed from both ends; back slashes kept.
std::string folder_entry_name(std::string_view text) {
    std::string_view name = trim_white_space(text);
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    return std::string(name);
}

// Empty folders that exist only in the page's document become real empty folders in a private
// temporary folder of this command, owned by `placeholders`. A folder that cannot be made is
// left out without notice; a string skipped still counts for the names of the ones after it.
std::vector<InputSpec> folder_placeholders(const json* dirs, std::optional<WorkFolder>& placeholders) {
    std::vector<InputSpec> inputs;
    if (!dirs) return inputs;
    std::size_t position = 0;
    for (const json& element : *dirs) {
        if (!element.is_string()) continue;
        const std::size_t index = position++;
        const std::string name = folder_entry_name(element.get_ref<const std::string&>());
        if (name.empty()) continue;
        if (!placeholders) {
            auto folder = make_work_folder(work::NEW_FOLDERS);
            if (!folder) return inputs;
            placeholders.emplace(std::move(*folder));
        }
        const std::filesystem::path folder = placeholders->path() / fmt::format("d{}", index);
        if (!platform::create_folders(folder)) continue;
        inputs.push_back(InputSpec{folder, name});
    }
    return inputs;
}

// The bytes written: the archive, or the sum of its pieces when it was split.
std::uint64_t created_size(const std::string& out) {
    if (const auto meta = platform::metadata(out)) return meta->size;
    std::uint64_t total = 0;
    for (std::uint64_t index = 1;; ++index) {
        const auto piece = platform::metadata(fmt::format("{}.{:03}", out, index));
        if (!piece) return total;
        total += piece->size;
    }
}

Result<json> create(Command& c) {
    std::vector<InputSpec> inputs = collect_create_inputs(get_array(c.msg, "inputs"));
    const std::string out = get_string(c.msg, "out").value_or("archive.zip");
    const Settings settings = load_settings(host_link().settings_files());
    CreateOptions options;
    options.format = writable_format_name(get_str(c.msg, "format"));
    options.level = get_u32(c.msg, "level").value_or(settings.level);
    options.solid = get_bool(c.msg, "solid").value_or(settings.solid);
    options.password = get_nonempty_str(c.msg, "password");
    QV_TRY(check_password_format(options.format, options.password));
    const std::uint64_t volume_bytes = get_u64(c.msg, "volume_bytes").value_or(0);
    // Checked before any placeholder is made, so a refusal leaves nothing behind.
    QV_ENSURE(volume_bytes == 0 || volume_bytes >= MIN_SPLIT_BYTES, volume_too_small(volume_bytes));
    if (volume_bytes != 0) options.volume_size = volume_bytes;
    options.threads = get_u32(c.msg, "threads").value_or(settings.threads);
    options.encrypt_header = get_bool(c.msg, "encrypt_header").value_or(settings.encrypt_header);
    options.comment = get_nonempty_str(c.msg, "comment");

    std::optional<WorkFolder> placeholders;
    for (InputSpec& folder : folder_placeholders(get_array(c.msg, "dirs"), placeholders))
        inputs.push_back(std::move(folder));
    // A name that an edit of the new archive would refuse ("../x.txt") is refused here too.
    for (const InputSpec& input : inputs)
        if (input.name) QV_TRY(edit::check_stored_name(*input.name));
    BridgeProgress progress(c.token);
    QV_TRY(create_archive(out, inputs, options, progress, *c.token));
    return json{{"out", out}, {"size", created_size(out)}};
}

json string_list(const std::vector<std::string>& texts) {
    json list = json::array();
    for (const std::string& text : texts) list.push_back(text);
    return list;
}

Result<json> repair(Command& c) {
    const auto path = get_nonempty_str(c.msg, "path");
    QV_ENSURE(path, missing_path());
    BridgeProgress progress(c.token);
    const edit::RepairReport report = QV_TRY(edit::repair_archive(*path, std::nullopt, progress, *c.token));
    return json{{"notes", string_list(report.notes)},
                {"out", path_to_lossy_string(report.out)},
                {"partial", string_list(report.partial)},
                {"recovered", string_list(report.recovered)},
                {"skipped", string_list(report.skipped)}};
}

// Closes the open archive, whatever it is, so that the file being split may be deleted.
std::optional<ReopenTarget> take_session() {
    SessionSlot& slot = session_slot();
    std::lock_guard lock(slot.mutex);
    if (!slot.session) return std::nullopt;
    ReopenTarget target{slot.session->path, stored_password(slot.session->archive)};
    slot.session.reset();
    return target;
}

void answer(Command& c, Result<json> result) {
    if (!result) return reply_error(c.id, result.error());
    reply_ok(c.id, std::move(*result));
}

}  // namespace

std::vector<InputSpec> collect_create_inputs(const json* elements) {
    std::vector<InputSpec> inputs;
    if (!elements) return inputs;
    for (const json& element : *elements)
        if (auto input = next_create_input(element)) inputs.push_back(std::move(*input));
    return inputs;
}

bool reopen_session(const std::optional<ReopenTarget>& target) {
    if (!target) return true;
    const CancelFlag never(false);
    return open_session(target->path, target->password, never).has_value();
}

void cmd_create(Command& c) { answer(c, create(c)); }
void cmd_repair(Command& c) { answer(c, repair(c)); }

void cmd_split_existing(Command& c) {
    const auto path = get_nonempty_str(c.msg, "path");
    if (!path) return reply_error(c.id, missing_path());
    const std::string out = get_nonempty_str(c.msg, "out").value_or(*path);
    const std::uint64_t size = get_u64(c.msg, "size_bytes").value_or(0);
    if (size == 0) return reply_error(c.id, ArchiveError::invalid_argument("分片大小必须大于 0"));
    if (size < MIN_SPLIT_BYTES) return reply_error(c.id, volume_too_small(size));
    SplitOptions options;
    options.size_bytes = size;
    options.remove_source = get_bool(c.msg, "remove_source").value_or(false);
    options.overwrite = get_bool(c.msg, "overwrite").value_or(false);

    std::optional<ReopenTarget> target;
    if (options.remove_source) target = take_session();
    BridgeProgress progress(c.token);
    auto outcome = split_existing_file(*path, out, options, progress, *c.token);
    if (!outcome) {
        const bool reopened = reopen_session(target);
        return reply_error(c.id, outcome.error(), !reopened);
    }
    // A removed source is not reopened: the page closes its document.
    const bool session_closed = outcome->source_removed || !reopen_session(target);
    json parts = json::array();
    for (const auto& part : outcome->parts) parts.push_back(path_to_lossy_string(part));
    const std::size_t count = parts.size();
    reply_ok(c.id, json{
                       {"base", path_to_lossy_string(outcome->base)},
                       {"closed", outcome->source_removed},
                       {"count", count},
                       {"dir", path_to_lossy_string(outcome->base.parent_path())},
                       {"parts", std::move(parts)},
                       {"session_closed", session_closed},
                       {"source_remove_error",
                        outcome->source_remove_error ? json(*outcome->source_remove_error) : json(nullptr)},
                       {"source_removed", outcome->source_removed},
                       {"source_size", outcome->source_size},
                   });
}

}  // namespace qv::bridge
