#include "engine/edit/convert.h"

#include <algorithm>
#include <map>
#include <fmt/format.h>

#include "engine/archive/archive_ops.h"
#include "engine/archive/extract.h"
#include "base/paths.h"
#include "engine/core/entry_names.h"
#include "engine/core/work_files.h"
#include "engine/edit/edit_names.h"
#include "engine/edit/path_compare.h"
#include "engine/edit/rewrite.h"
#include "platform/file.h"

namespace qv::edit {
namespace {

std::string join_parts(const SafeName& parts, std::size_t count) {
    std::string joined;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) joined.push_back('/');
        joined += parts[i];
    }
    return joined;
}

// Extraction writes each name once: a folder and a file of one name, a name below a file, and two
// files of one name (also two that peers tell apart, "d\\f" beside "d/f") cannot all be written.
// Refused in the edits' words before anything is extracted, rather than one kept and one dropped.
Status check_extractable_names(const std::vector<Entry>& entries) {
    std::vector<NamedEntry> names;
    for (const Entry& entry : entries) {
        // A name the check refuses fails its extraction, and says so there.
        const auto parts = sanitize_entry_name(entry.name);
        if (!parts || parts->empty()) continue;
        names.push_back({.key = entry_key(entry.name), .is_dir = entry.is_dir, .made = true});
    }
    if (const auto clash = find_clashing_names(names)) return fail(name_already_taken(clash->name));
    return {};
}

}  // namespace

ConvertCursor convert_cursor(std::span<const Entry> entries, std::filesystem::path folder) {
    ConvertCursor cursor{.entries = entries, .dir_names = {}, .folder = std::move(folder), .position = 0};
    for (const Entry& entry : entries)
        if (auto parts = sanitize_entry_name(entry.name); entry.is_dir && parts && !parts->empty())
            cursor.dir_names.insert(joined_name(*parts));
    return cursor;
}

// Names are compared as the checked parts the extraction used, so "./docs/a" lies inside "docs/".
Result<std::optional<InputSpec>> next_convert_input(ConvertCursor& cursor) {
    while (cursor.position < cursor.entries.size()) {
        const Entry& entry = cursor.entries[cursor.position++];
        auto checked = sanitize_entry_name(entry.name);
        // A folder naming the root itself ("./") was extracted as the folder; it brings nothing.
        if (!checked && entry.is_dir) continue;
        const SafeName parts = QV_TRY(std::move(checked));
        if (parts.empty()) continue;
        bool inside = false;
        for (std::size_t k = parts.size() - 1; k >= 1 && !inside; --k)
            inside = cursor.dir_names.contains(join_parts(parts, k));
        if (inside || !cursor.given.insert(joined_name(parts)).second) continue;
        std::filesystem::path path = QV_TRY(safe_join(cursor.folder, parts));
        return std::optional<InputSpec>(InputSpec{.path = std::move(path), .name = joined_name(parts)});
    }
    return std::optional<InputSpec>();
}

Status convert_into(OpenArchive& archive, const std::vector<Entry>& entries, const std::filesystem::path& folder,
                    const std::filesystem::path& target, const CreateOptions& options, const ExtractLimits& limits,
                    Progress& progress, const CancelFlag& cancel) {
    QV_TRY(check_extractable_names(entries));
    std::uint64_t to_stage = 0;
    for (const Entry& entry : entries)
        if (!entry.is_dir) to_stage += entry.size;
    QV_TRY(ensure_room_to_stage(folder, to_stage));
    NullProgress quiet;
    const ExtractOptions extract{.limits = limits, .dest = folder};
    std::uint64_t total = 0;
    // The entries of one solid block (a 7z folder) are extracted in one call, which decodes the
    // block once, wherever the listing puts them (a folder entry may sit between two files of one
    // block); the entries of no block go first. Each entry is reported before its call.
    std::vector<std::vector<std::uint64_t>> calls(1);
    std::map<std::uint64_t, std::size_t> call_of_block;
    for (std::uint64_t k = 0; k < entries.size(); ++k) {
        if (!entries[k].location) {
            calls.front().push_back(k);
            continue;
        }
        const auto [at, fresh] = call_of_block.try_emplace(entries[k].location->first, calls.size());
        if (fresh) calls.emplace_back();
        calls[at->second].push_back(k);
    }
    std::uint64_t reported = 0;
    for (const std::vector<std::uint64_t>& call : calls) {
        if (call.empty()) continue;
        for (const std::uint64_t k : call) {
            QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
            progress.report(Stage::Scan, reported++, entries.size(), entries[k].name);
        }
        QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
        QV_TRY(extract_entries(archive, call, folder, extract, OverwritePolicy::Overwrite, total, quiet, cancel));
    }
    ConvertCursor cursor = convert_cursor(entries, folder);
    std::vector<InputItem> items;
    while (auto next = QV_TRY(next_convert_input(cursor))) QV_TRY(collect_inputs(next->path, next->name, items, cancel));
    std::map<std::string, StoredFolder> folders;
    for (const Entry& entry : entries) {
        if (!entry.is_dir) continue;
        if (auto parts = sanitize_entry_name(entry.name); parts && !parts->empty())
            folders.emplace(joined_name(*parts), stored_folder(entry));
    }
    restore_folder_metadata(items, folders);
    // The source archive is an input too: nothing that holds it is taken for a dead run's work.
    const std::filesystem::path source = archive_path(archive);
    return create_archive_from_items(target, items, options, progress, cancel, std::span(&source, 1));
}

Status convert_archive(const std::filesystem::path& source, const std::filesystem::path& target,
                       const CreateOptions& options, const std::optional<std::string>& password,
                       const ExtractLimits& limits, Progress& progress, const CancelFlag& cancel) {
    QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
    QV_ENSURE(!same_path_text(source, target), ArchiveError::invalid_argument("源与目标不能是同一个文件"));
    QV_ENSURE(!platform::metadata(long_path(target), false),
              ArchiveError::invalid_argument(fmt::format("目标文件已存在：{}", path_to_lossy_string(target))));
    OpenArchive archive = QV_TRY(open_archive(source, password, cancel));
    const std::vector<Entry> entries = list_entries(archive);
    const bool any_file = std::ranges::any_of(entries, [](const Entry& e) { return !e.is_dir; });
    QV_ENSURE(any_file, ArchiveError::invalid_argument("源压缩包没有任何文件条目"));

    WorkFolder staging = QV_TRY(make_work_folder(work::CONVERT_STAGING));
    const Status converted = convert_into(archive, entries, staging.path(), target, options, limits, progress, cancel);
    staging.remove();
    QV_TRY(converted);
    progress.report(Stage::Done, 1, 1, "");
    return {};
}

}  // namespace qv::edit
