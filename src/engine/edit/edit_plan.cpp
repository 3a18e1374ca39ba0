#include "engine/edit/edit_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include "engine/archive/archive_ops.h"
#include "engine/core/entry_names.h"
#include "engine/core/file_helpers.h"
#include "engine/core/name_safety.h"
#include "base/paths.h"
#include "engine/edit/edit_names.h"

namespace qv::edit {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

bool is_new_name(const Renames& renames, std::string_view name) {
    return std::any_of(renames.begin(), renames.end(), [&](const auto& pair) { return pair.second == name; });
}

bool has_pair(const Renames& renames, std::uint64_t index) {
    return std::any_of(renames.begin(), renames.end(), [&](const auto& pair) { return pair.first == index; });
}

// The name and each folder above it, nearest first: "a/b/c", "a/b", "a".
template <class Visit>
bool any_folder_above(std::string_view name, Visit visit) {
    for (auto slash = name.rfind('/'); slash != std::string_view::npos && slash > 0; slash = name.rfind('/', slash - 1))
        if (visit(name.substr(0, slash))) return true;
    return false;
}

// Everything the plan is built from, for the two passes over the ops.
struct Planner {
    const std::vector<Entry>& entries;
    const std::vector<std::string>& keys;
    EditPlan& plan;
    std::optional<WorkFolder>& folders;  // the folder of new empty folders, made on demand

    bool deleted(std::uint64_t index) const { return plan.delete_set.removes(index); }

    Status rename(const EditOp::Rename& op) {
        QV_ENSURE(op.index < entries.size(), ArchiveError::no_such_entry(op.index));
        if (deleted(op.index)) return {};
        const std::string& old = keys[op.index];
        const std::string target = normalize_target(op.path);
        QV_ENSURE(valid_target(target), illegal_name(target));
        if (target == old) return {};
        QV_TRY(check_new_name(target));
        QV_ENSURE(!entries[op.index].is_dir || !lies_under(target, old), folder_into_itself());
        plan.renames.emplace_back(op.index, target);
        if (!entries[op.index].is_dir) return {};
        for (std::uint64_t j = 0; j < entries.size(); ++j) {
            if (j == op.index || deleted(j) || has_pair(plan.renames, j)) continue;
            const std::string& t = keys[j];
            if (lies_under(t, old)) plan.renames.emplace_back(j, target + t.substr(old.size()));
        }
        return {};
    }

    // The name an entry will have: its first rename, else its key.
    std::string_view final_name(std::uint64_t index) const {
        for (const auto& [i, name] : plan.renames)
            if (i == index) return name;
        return keys[index];
    }

    // Whether a folder of that name will exist anyway: a surviving folder entry of that final name,
    // a folder renamed to it, or an earlier folder added there (an added file was refused before).
    bool folder_stays(std::string_view target) const {
        for (std::uint64_t j = 0; j < entries.size(); ++j)
            if (entries[j].is_dir && !deleted(j) && final_name(j) == target) return true;
        for (const auto& [index, name] : plan.renames)
            if (entries[index].is_dir && name == target) return true;
        return contains(plan.add_targets, target);
    }

    Status add_dir(const EditOp::AddDir& op) {
        const std::string target = normalize_target(op.path);
        if (target.empty()) return {};
        QV_ENSURE(!contains(plan.file_add_targets, target),
                  ArchiveError::invalid_argument(fmt::format("新增目标重名：{}", target)));
        // A file of that name is no folder: the folder is added, and the names' check refuses the
        // pair, as it refuses a name below a file.
        if (folder_stays(target)) return {};
        if (!folders) folders.emplace(QV_TRY(make_work_folder(work::OPS_FOLDERS)));
        const SafeName parts = QV_TRY(sanitize_entry_name(target));
        const std::filesystem::path folder = QV_TRY(safe_join(folders->path(), parts));
        QV_TRY(platform::create_folders(long_path(folder)));
        plan.adds.push_back({.path = folder, .name = target});
        plan.add_targets.push_back(target);
        return {};
    }

    Status add_file(const EditOp::AddFile& op) {
        const auto meta = platform::metadata(long_path(op.src), true);
        if (!meta) return fail(ArchiveError::at_path(op.src, "路径不存在"));
        const std::string target = normalize_target(op.target);
        QV_ENSURE(valid_target(target), illegal_name(target));
        QV_TRY(check_new_name(target));
        QV_ENSURE(!contains(plan.add_targets, target),
                  ArchiveError::invalid_argument(fmt::format("新增目标重名：{}", target)));
        QV_ENSURE(!is_new_name(plan.renames, target),
                  ArchiveError::invalid_argument(fmt::format("新增目标与改名结果重名：{}", target)));
        (meta->is_dir() ? plan.folder_add_targets : plan.file_add_targets).push_back(target);
        plan.adds.push_back({.path = op.src, .name = target});
        plan.add_targets.push_back(target);
        return {};
    }
};

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

// The entries the ops give a new name, with the first new name of each.
std::map<std::uint64_t, std::string> moved_entries(const std::vector<std::string>& keys,
                                                   const std::vector<EditOp>& ops) {
    std::map<std::uint64_t, std::string> moved;
    for (const EditOp& op : ops) {
        const auto* r = std::get_if<EditOp::Rename>(&op.value);
        if (!r || r->index >= keys.size()) continue;
        std::string target = normalize_target(r->path);
        if (valid_target(target) && target != keys[r->index]) moved.try_emplace(r->index, std::move(target));
    }
    return moved;
}

}  // namespace

Result<DeleteSet> resolve_delete_set(const std::vector<Entry>& entries, const std::vector<std::uint64_t>& indices,
                                     const std::map<std::uint64_t, std::string>& moved) {
    const std::vector<std::string> keys = entry_keys(entries);
    std::vector<std::string> names;
    std::set<std::uint64_t> selected;
    std::unordered_set<std::string_view> folders;  // the selected folders' names
    names.reserve(indices.size());
    for (std::uint64_t index : indices) {
        QV_ENSURE(index < entries.size(), ArchiveError::no_such_entry(index));
        names.push_back(keys[index]);
        selected.insert(index);
        if (entries[index].is_dir) folders.insert(keys[index]);
    }
    std::stable_sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    // Sorted, a folder comes before everything under it, so one pass keeps only the topmost.
    DeleteSet set;
    for (auto& name : names) {
        const auto under = [&](std::string_view above) { return std::binary_search(set.paths.begin(), set.paths.end(), above); };
        if (!set.paths.empty() && (under(name) || any_folder_above(name, under))) continue;
        set.paths.push_back(std::move(name));
    }

    // An entry moved out stays. One moved into a deleted folder goes with it, as the page shows it,
    // a folder with what it carries (a move onto the deleted folder's own name is a move out).
    std::map<std::uint64_t, std::string_view> out;
    for (const auto& [index, target] : moved) {
        if (index >= entries.size() || selected.contains(index)) continue;
        const bool into_deleted =
            any_folder_above(target, [&](std::string_view above) { return folders.contains(above); });
        if (!into_deleted) out.emplace(index, target);
        else selected.insert(index);
    }
    for (std::uint64_t index : selected)
        if (entries[index].is_dir) folders.insert(keys[index]);
    // A folder moved out shields what it carries from the folders deleted above it.
    std::unordered_set<std::string_view> carriers;
    for (const auto& [index, target] : out)
        if (entries[index].is_dir) carriers.insert(keys[index]);
    set.removed.assign(entries.size(), false);
    for (std::uint64_t j = 0; j < entries.size(); ++j) {
        if (selected.contains(j)) {
            set.removed[j] = true;
            continue;
        }
        if (folders.empty() || out.contains(j)) continue;
        const std::string_view t = keys[j];
        bool covered = entries[j].is_dir && folders.contains(t);  // another record of a selected folder
        if (!covered) {
            any_folder_above(t, [&](std::string_view above) {
                if (carriers.contains(above)) return true;
                covered = folders.contains(above);
                return covered;
            });
        }
        set.removed[j] = covered;
    }
    return set;
}

namespace {

Status check_conflicts(const std::vector<Entry>& entries, const Renames& renames, const DeleteSet& deleted,
                       bool compare_pairs) {
    const std::vector<std::string> keys = entry_keys(entries);
    std::set<std::uint64_t> renamed;
    std::map<std::string_view, std::set<std::uint64_t>> by_name;
    for (const auto& [index, name] : renames) {
        renamed.insert(index);
        by_name[trimmed_name(name)].insert(index);
    }
    // The untouched survivors, by key, for the "is or lies under" look-ups.
    std::vector<std::pair<std::string_view, std::uint64_t>> untouched;
    for (std::uint64_t j = 0; j < entries.size(); ++j)
        if (!renamed.contains(j) && !deleted.removes(j)) untouched.emplace_back(keys[j], j);
    std::sort(untouched.begin(), untouched.end());

    for (const auto& [index, name] : renames) {
        const std::string_view n = trimmed_name(name);
        const auto& holders = by_name[n];
        if (compare_pairs && std::any_of(holders.begin(), holders.end(), [&](std::uint64_t i) { return i != index; }))
            return fail(ArchiveError::invalid_argument(fmt::format("重命名结果重名：{}", n)));
        // The first entry, in index order, named n or lying under n ("n/" up to "n0", '0'
        // following '/').
        std::optional<std::pair<std::uint64_t, std::string_view>> first;
        const auto scan = [&](std::string_view from, std::string_view to, bool exact) {
            auto it = std::lower_bound(untouched.begin(), untouched.end(), std::pair(from, std::uint64_t{0}));
            for (; it != untouched.end() && (exact ? it->first == from : it->first < to); ++it)
                if (!first || it->second < first->first) first = std::pair(it->second, it->first);
        };
        const std::string lower = std::string(n) + "/";
        const std::string upper = std::string(n) + "0";
        scan(n, n, true);
        scan(lower, upper, false);
        if (first) return fail(name_already_taken(first->second));
    }
    return {};
}

}  // namespace

Status check_rename_conflicts(const std::vector<Entry>& entries, const Renames& renames, const DeleteSet& deleted) {
    return check_conflicts(entries, renames, deleted, true);
}

Status check_existing_conflicts(const std::vector<Entry>& entries, const Renames& renames, const DeleteSet& deleted) {
    return check_conflicts(entries, renames, deleted, false);
}

bool keeps_entry(const EditPlan& plan, std::uint64_t index, const Entry& entry) {
    if (plan.delete_set.removes(index)) return false;
    if (has_pair(plan.renames, index)) return true;
    const std::string t = entry_key(entry.name);
    // An added file takes the place of a file of its name; an added folder that of everything
    // at or under its name.
    if (!entry.is_dir && contains(plan.file_add_targets, t)) return false;
    return std::none_of(plan.folder_add_targets.begin(), plan.folder_add_targets.end(),
                        [&](const std::string& folder) { return t == folder || lies_under(t, folder); });
}

Status check_final_names(const std::vector<Entry>& entries, const EditPlan& plan) {
    const std::vector<std::string> keys = entry_keys(entries);
    // A folder added where a file of its name stays would take that file's place without a word.
    for (std::uint64_t j = 0; j < entries.size(); ++j) {
        if (entries[j].is_dir || plan.delete_set.removes(j) || has_pair(plan.renames, j)) continue;
        if (contains(plan.folder_add_targets, keys[j])) return fail(name_already_taken(keys[j]));
    }
    std::map<std::uint64_t, const std::string*> renamed;  // the first pair of each index counts
    for (const auto& [index, name] : plan.renames) renamed.try_emplace(index, &name);
    std::set<std::string> listed_files;
    for (std::uint64_t j = 0; j < entries.size(); ++j)
        if (!entries[j].is_dir) listed_files.insert(keys[j]);
    std::vector<NamedEntry> names;
    for (std::uint64_t j = 0; j < entries.size(); ++j) {
        if (!keeps_entry(plan, j, entries[j])) continue;
        const auto found = renamed.find(j);
        names.push_back(kept_name(entries[j], found == renamed.end() ? nullptr : found->second));
    }
    // Two additions of one name are the walk's to refuse, which names both paths.
    std::set<std::string_view> added;
    for (const std::string& target : plan.add_targets)
        if (added.insert(target).second)
            names.push_back(added_name(target, !contains(plan.file_add_targets, target), listed_files));
    if (const auto clash = find_clashing_names(names)) return fail(name_already_taken(clash->name));
    return {};
}

Result<EditPlan> plan_edit(const std::vector<Entry>& entries, const std::vector<EditOp>& ops,
                           std::optional<WorkFolder>& folders) {
    const std::vector<std::string> keys = entry_keys(entries);
    EditPlan plan;
    std::vector<std::uint64_t> indices;
    for (const EditOp& op : ops)
        if (const auto* d = std::get_if<EditOp::Delete>(&op.value)) indices.insert(indices.end(), d->indices.begin(), d->indices.end());
    plan.delete_set = QV_TRY(resolve_delete_set(entries, indices, moved_entries(keys, ops)));

    Planner planner{entries, keys, plan, folders};
    for (const EditOp& op : ops)
        if (const auto* r = std::get_if<EditOp::Rename>(&op.value)) QV_TRY(planner.rename(*r));
    for (const EditOp& op : ops) {
        QV_TRY(std::visit(Overloaded{
                              [&](const EditOp::AddDir& a) { return planner.add_dir(a); },
                              [&](const EditOp::AddFile& a) { return planner.add_file(a); },
                              [](const auto&) { return Status(); },
                          },
                          op.value));
    }
    QV_TRY(check_rename_conflicts(entries, plan.renames, plan.delete_set));
    QV_TRY(check_final_names(entries, plan));
    return plan;
}

Status apply_ops(const EditTarget& archive, const std::vector<EditOp>& ops,
                 const std::optional<std::string>& password, const ExtractLimits& limits, Progress& progress,
                 const CancelFlag& cancel, CommentChange comment) {
    QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
    QV_ENSURE(!ops.empty() || comment.kind != CommentChange::Kind::Keep,
              ArchiveError::invalid_argument("没有待应用的操作"));
    EditSource source = QV_TRY(open_edit_source(archive, password, cancel));
    const std::vector<Entry> entries = list_entries(source.archive);

    // Declared before the rewrite so that the new empty folders outlive it.
    std::optional<WorkFolder> folders;
    EditPlan plan = QV_TRY(plan_edit(entries, ops, folders));

    if (plan.delete_set.empty() && plan.renames.empty() && plan.adds.empty() &&
        comment.kind == CommentChange::Kind::Keep)
        return {};
    plan.comment = std::move(comment);
    std::vector<InputSpec> adds = plan.adds;
    const KeepTest keep = [&](std::uint64_t index, const Entry& entry) { return keeps_entry(plan, index, entry); };
    return rewrite_archive(source, password, limits, keep, plan.renames, std::move(adds), plan.comment, std::nullopt,
                           progress, cancel);
}

}  // namespace qv::edit
