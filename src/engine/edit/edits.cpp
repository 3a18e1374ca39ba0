/*
 * Turns one request on an archive into one rewrite of it. open_edit_source gives the source and
 * list_entries its listing; the request becomes a keep test, inputs to add, renames, a comment
 * change or a replacement, which rewrite_archive or rewrite_with_renames then applies. The indices
 * in deletes and renames are positions in that listing, so keys, delete set and renames must be
 * built from the same one. Name checks come before the rewrite call, so a refused name never
 * reaches it.
 */
#include "engine/edit/edits.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "engine/archive/archive_ops.h"
#include "engine/core/name_safety.h"
#include "base/paths.h"
#include "engine/edit/edit_names.h"
#include "engine/edit/edit_plan.h"
#include "engine/edit/rewrite.h"
#include "platform/file.h"

namespace qv::edit {

namespace {

// A comment change drops no entry, so its keep test accepts each one.
bool keep_all(std::uint64_t, const Entry&) { return true; }

}  // namespace

// The cursor moves past the entry it returns, so repeated calls give the survivors in listing
// order. With entries 0 and 1 of four removed, the calls give 2, then 3, then nothing.
// cursor.entries must not be null.
std::optional<std::uint64_t> next_not_deleted(EntryCursor& cursor, const DeleteSet& deleted) {
    while (cursor.position < cursor.entries->size()) {
        const std::uint64_t i = cursor.position++;
        if (!deleted.removes(i)) return i;
    }
    return std::nullopt;
}

// The result is a view into `name` and must not outlive it. "a/b.txt" with slash 1 gives "a/";
// npos wraps to a length of 0 and gives an empty view.
std::string_view name_parent_prefix(std::string_view name, std::size_t slash) { return name.substr(0, slash + 1); }

Status delete_entries(const EditTarget& archive, const std::vector<std::uint64_t>& indices,
                      const std::optional<std::string>& password, const ExtractLimits& limits,
                      Progress& progress, const CancelFlag& cancel) {
    QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
    QV_ENSURE(!indices.empty(), ArchiveError::invalid_argument("未选择要删除的条目"));
    EditSource source = QV_TRY(open_edit_source(archive, password, cancel));
    const std::vector<Entry> entries = list_entries(source.archive);
    const DeleteSet deleted = QV_TRY(resolve_delete_set(entries, indices));
    EntryCursor cursor{&entries, 0};
    // One survivor is enough, so a single step of the cursor answers this. The count of `indices`
    // would not do: selecting the folder "a" alone also removes "a/x".
    QV_ENSURE(next_not_deleted(cursor, deleted).has_value(),
              ArchiveError::invalid_argument("删除后归档不再有任何条目；如需移除整个归档，请直接删除归档文件"));
    const auto keep = [&](std::uint64_t index, const Entry&) { return !deleted.removes(index); };
    return rewrite_archive(source, password, limits, keep, {}, {}, CommentChange::keep(), std::nullopt, progress,
                           cancel);
}

Status add_paths(const EditTarget& archive, std::vector<InputSpec> items,
                 const std::optional<std::string>& password, const ExtractLimits& limits,
                 Progress& progress, const CancelFlag& cancel) {
    QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
    QV_ENSURE(!items.empty(), ArchiveError::invalid_argument("没有要添加的文件"));
    // Each path is looked up before the archive is opened, so a missing one fails early.
    for (const InputSpec& item : items)
        if (!platform::metadata(long_path(item.path), true)) return fail(ArchiveError::at_path(item.path, "路径不存在或不可访问"));

    // This plan holds no deletes or renames; it only feeds the name check and the keep test below.
    EditPlan plan;
    for (const InputSpec& item : items) {
        const std::string name = item.name ? *item.name : input_file_name(item.path);
        QV_TRY(check_stored_name(name));
        // The name the new archive will store it under, "dir/" being dir.
        std::string target = entry_key(name);
        const auto meta = platform::metadata(long_path(item.path), true);
        (meta && meta->is_dir() ? plan.folder_add_targets : plan.file_add_targets).push_back(target);
        // The list above took a copy, so the string may be moved only here, at its last use.
        plan.add_targets.push_back(std::move(target));
    }
    EditSource source = QV_TRY(open_edit_source(archive, password, cancel));
    const std::vector<Entry> entries = list_entries(source.archive);
    QV_TRY(check_final_names(entries, plan));
    // Drops the old entries that an added item replaces, so that the old and the new one are not
    // both written.
    const auto keep = [&](std::uint64_t index, const Entry& entry) { return keeps_entry(plan, index, entry); };
    return rewrite_archive(source, password, limits, keep, {}, std::move(items), CommentChange::keep(), std::nullopt,
                           progress, cancel);
}

Status set_comment(const EditTarget& archive, const std::optional<std::string>& comment,
                   const std::optional<std::string>& password, const ExtractLimits& limits,
                   Progress& progress, const CancelFlag& cancel) {
    QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
    EditSource source = QV_TRY(open_edit_source(archive, password, cancel));
    // The format is known only once the source is open, so this refusal cannot come earlier.
    const ArchiveFormat format = archive_format(source.archive);
    if (format != ArchiveFormat::Zip)
        return fail(ArchiveError::unsupported(fmt::format("{} 不支持压缩包注释（仅 ZIP）", format_extension(format))));
    // The ZIP format stores the comment length in 16 bits. The limit counts bytes, not characters:
    // at three UTF-8 bytes each, 21845 characters fit.
    QV_ENSURE(!comment || comment->size() <= MAX_COMMENT_BYTES,
              ArchiveError::invalid_argument("注释过长（上限 65535 字节）"));
    return rewrite_archive(source, password, limits, keep_all, {}, {},
                           comment ? CommentChange::set(*comment) : CommentChange::clear(), std::nullopt, progress,
                           cancel);
}

Status rename_entry(const EditTarget& archive, std::uint64_t index, std::string_view name,
                    const std::optional<std::string>& password, const ExtractLimits& limits,
                    Progress& progress, const CancelFlag& cancel) {
    QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
    const std::string cleaned(trim_white(name));
    // A separator would turn the new last segment into a path and move the entry to another
    // folder.
    QV_ENSURE(!cleaned.empty() && cleaned.find_first_of("/\\") == std::string::npos && cleaned != "." &&
                  cleaned != "..",
              illegal_name(cleaned));
    QV_TRY(check_new_name(cleaned));

    EditSource source = QV_TRY(open_edit_source(archive, password, cancel));
    const std::vector<Entry> entries = list_entries(source.archive);
    QV_ENSURE(index < entries.size(), ArchiveError::no_such_entry(index));
    // Keys carry no trailing slash for folders, so the last slash found below is the one before
    // the entry's own name.
    const std::vector<std::string> keys = entry_keys(entries);
    const std::string& old = keys[index];
    const auto slash = old.rfind('/');
    // Renaming "docs/a.txt" to "b.txt" finds the slash at 4, keeps "docs/" and gives "docs/b.txt".
    const std::string target =
        (slash == std::string::npos ? std::string() : std::string(name_parent_prefix(old, slash))) + cleaned;
    // An unchanged name succeeds without a rewrite.
    if (target == old) return {};

    // A folder carries every record of itself and everything under it, never a file of its name;
    // a file moves alone.
    const bool folder = entries[index].is_dir;
    Renames renames;
    // The tail after the old name keeps its slash: with "a" renamed to "b", "a/x/y" becomes "b"
    // plus "/x/y". Each entry matches at most one branch, so it is listed once.
    for (std::uint64_t j = 0; j < entries.size(); ++j) {
        const std::string& t = keys[j];
        if (j == index || (folder && t == old && entries[j].is_dir)) renames.emplace_back(j, target);
        else if (folder && lies_under(t, old)) renames.emplace_back(j, target + t.substr(old.size()));
    }
    // The carried names all swap the same prefix, so the move cannot make two of them collide;
    // only entries that stay behind need checking.
    QV_TRY(check_existing_conflicts(entries, renames, {}));
    return rewrite_with_renames(source, password, limits, progress, cancel, std::nullopt, {}, renames,
                                CommentChange::keep());
}

Status rename_batch(const EditTarget& archive,
                    const std::vector<std::pair<std::uint64_t, std::string>>& requests,
                    const std::optional<std::string>& password, const ExtractLimits& limits,
                    Progress& progress, const CancelFlag& cancel) {
    QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
    QV_ENSURE(!requests.empty(), ArchiveError::invalid_argument("没有要重命名的条目"));
    EditSource source = QV_TRY(open_edit_source(archive, password, cancel));
    const std::vector<Entry> entries = list_entries(source.archive);

    // Collected in full before the loop, because a folder's request may come before that of an
    // entry inside it.
    std::set<std::uint64_t> requested;
    for (const auto& request : requests) requested.insert(request.first);
    const std::vector<std::string> keys = entry_keys(entries);
    Renames renames;
    for (const auto& [index, path] : requests) {
        QV_ENSURE(index < entries.size(), ArchiveError::no_such_entry(index));
        const std::string target = normalize_target(path);
        QV_ENSURE(valid_target(target), illegal_name(target));
        QV_TRY(check_new_name(target));
        if (!entries[index].is_dir) {
            renames.emplace_back(index, target);
            continue;
        }
        const std::string& old = keys[index];
        // A folder cannot move below itself, as from "a" to "a/b".
        QV_ENSURE(!lies_under(target, old), folder_into_itself());
        renames.emplace_back(index, target);
        for (std::uint64_t j = 0; j < entries.size(); ++j) {
            // An entry with its own request follows that one, not its folder. With "a" to "b" and
            // "a/x" to "c", "a/x" becomes "c" and is not also listed as "b/x".
            if (j == index || requested.contains(j)) continue;
            const std::string& t = keys[j];
            if (lies_under(t, old)) renames.emplace_back(j, target + t.substr(old.size()));
        }
    }
    QV_TRY(check_rename_conflicts(entries, renames, {}));
    EditPlan plan;
    // Copied, not moved, since the rewrite below still needs the list.
    plan.renames = renames;
    QV_TRY(check_final_names(entries, plan));
    // Resolving folders scans the whole listing for each one, so the flag is read again before the
    // rewrite starts.
    QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
    return rewrite_with_renames(source, password, limits, progress, cancel, std::nullopt, {}, renames,
                                CommentChange::keep());
}

// Only the replacement is passed: no renames and the comment kept. `content` is a view, so the
// caller's buffer must stay alive until this returns.
Status save_entry(const EditTarget& archive, std::uint64_t index, std::span<const std::uint8_t> content,
                  const std::optional<std::string>& password, const ExtractLimits& limits,
                  Progress& progress, const CancelFlag& cancel) {
    EditSource source = QV_TRY(open_edit_source(archive, password, cancel));
    return rewrite_with_renames(source, password, limits, progress, cancel, Replacement{index, content}, {}, {},
                                CommentChange::keep());
}

}  // namespace qv::edit
