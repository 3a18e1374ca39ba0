#include "engine/edit/edit_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "engine/archive/archive_ops.h"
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

// Everything the plan is built from, for the two passes over the ops.
struct Planner {
    const std::vector<Entry>& entries;
    EditPlan& plan;
    std::optional<WorkFolder>& folders;  // the folder of new empty folders, made on demand
    std::vector<std::string> file_targets;  // the adds whose source is a file

    bool deleted(std::uint64_t index) const { return plan.delete_set.removes(index, trimmed_name(entries[index].name)); }

    Status rename(const EditOp::Rename& op) {
        QV_ENSURE(op.index < entries.size(), ArchiveError::no_such_entry(op.index));
        const std::string old(trimmed_name(entries[op.index].name));
        if (deleted(op.index)) return {};
        const std::string target = normalize_target(op.path);
        QV_ENSURE(valid_target(target), illegal_name(target));
        if (target == old) return {};
        QV_TRY(check_new_name(target));
        plan.renames.emplace_back(op.index, target);
        if (!entries[op.index].is_dir) return {};
        for (std::uint64_t j = 0; j < entries.size(); ++j) {
            if (j == op.index || deleted(j) || has_pair(plan.renames, j)) continue;
            const std::string_view t = trimmed_name(entries[j].name);
            if (lies_under(t, old)) plan.renames.emplace_back(j, target + std::string(t.substr(old.size())));
        }
        return {};
    }

    // The name an entry will have: its first rename, else its trimmed name.
    std::string_view final_name(std::uint64_t index) const {
        for (const auto& [i, name] : plan.renames)
            if (i == index) return name;
        return trimmed_name(entries[index].name);
    }

    Status add_dir(const EditOp::AddDir& op) {
        const std::string target = normalize_target(op.path);
        if (target.empty()) return {};
        for (std::uint64_t j = 0; j < entries.size(); ++j)
            if (!deleted(j) && final_name(j) == target) return {};
        if (contains(plan.add_targets, target) || is_new_name(plan.renames, target)) return {};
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
        if (meta->is_dir()) plan.folder_add_targets.push_back(target);
        else file_targets.push_back(target);
        plan.adds.push_back({.path = op.src, .name = target});
        plan.add_targets.push_back(target);
        return {};
    }
};

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

}  // namespace

bool is_deleted(std::string_view trimmed, const std::vector<std::string>& delete_paths) {
    // The set is sorted: look the name and each of its parent folders up.
    const auto member = [&](std::string_view name) {
        return std::binary_search(delete_paths.begin(), delete_paths.end(), name,
                                  [](std::string_view a, std::string_view b) { return a < b; });
    };
    if (delete_paths.empty()) return false;
    if (member(trimmed)) return true;
    for (auto slash = trimmed.find('/'); slash != std::string_view::npos; slash = trimmed.find('/', slash + 1))
        if (slash > 0 && member(trimmed.substr(0, slash))) return true;
    return false;
}

bool DeleteSet::removes(std::uint64_t index, std::string_view trimmed) const {
    return is_deleted(trimmed, paths) && !std::binary_search(spared.begin(), spared.end(), index);
}

Result<DeleteSet> resolve_delete_set(const std::vector<Entry>& entries, const std::vector<std::uint64_t>& indices) {
    std::vector<std::string> names;
    std::set<std::string, std::less<>> folders;
    names.reserve(indices.size());
    for (std::uint64_t index : indices) {
        QV_ENSURE(index < entries.size(), ArchiveError::no_such_entry(index));
        names.emplace_back(trimmed_name(entries[index].name));
        if (entries[index].is_dir) folders.insert(names.back());
    }
    std::stable_sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    // Sorted, a folder comes before everything under it, so one pass keeps only the topmost.
    DeleteSet set;
    for (auto& name : names) {
        if (!set.paths.empty() && is_deleted(name, set.paths)) continue;
        set.paths.push_back(std::move(name));
    }
    const std::set<std::uint64_t> selected(indices.begin(), indices.end());
    for (std::uint64_t j = 0; j < entries.size(); ++j) {
        if (entries[j].is_dir || selected.contains(j)) continue;
        const std::string_view t = trimmed_name(entries[j].name);
        if (!folders.contains(t) && std::binary_search(set.paths.begin(), set.paths.end(), t, std::less<>()))
            set.spared.push_back(j);
    }
    return set;
}

namespace {

Status check_conflicts(const std::vector<Entry>& entries, const Renames& renames, const DeleteSet& deleted,
                       bool compare_pairs) {
    std::set<std::uint64_t> renamed;
    std::map<std::string_view, std::set<std::uint64_t>> by_name;
    for (const auto& [index, name] : renames) {
        renamed.insert(index);
        by_name[trimmed_name(name)].insert(index);
    }
    // The untouched survivors, by trimmed name, for the "is or lies under" look-ups.
    std::vector<std::pair<std::string_view, std::uint64_t>> untouched;
    for (std::uint64_t j = 0; j < entries.size(); ++j) {
        const std::string_view t = trimmed_name(entries[j].name);
        if (!renamed.contains(j) && !deleted.removes(j, t)) untouched.emplace_back(t, j);
    }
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
        if (first) return fail(ArchiveError::invalid_argument(fmt::format("包内已存在同名条目：{}", first->second)));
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

bool keeps_entry(const EditPlan& plan, std::uint64_t index, const std::string& name) {
    const std::string_view t = trimmed_name(name);
    if (plan.delete_set.removes(index, t)) return false;
    if (has_pair(plan.renames, index)) return true;
    if (contains(plan.add_targets, t)) return false;
    return std::none_of(plan.folder_add_targets.begin(), plan.folder_add_targets.end(),
                        [&](const std::string& folder) { return lies_under(t, folder); });
}

namespace {

// One name the edited archive will hold, and whether the edit gave it (an add or a rename).
struct FinalName {
    std::string_view name;
    bool is_dir = false;
    bool fresh = false;
};

ArchiveError taken_name(std::string_view name) {
    return ArchiveError::invalid_argument(fmt::format("包内已存在同名条目：{}", name));
}

}  // namespace

Status check_final_names(const std::vector<Entry>& entries, const EditPlan& plan,
                         const std::vector<std::string>& file_targets) {
    std::map<std::uint64_t, const std::string*> renamed;  // the first pair of each index counts
    for (const auto& [index, name] : plan.renames) renamed.try_emplace(index, &name);
    std::vector<FinalName> names;
    for (std::uint64_t j = 0; j < entries.size(); ++j) {
        if (plan.delete_set.removes(j, trimmed_name(entries[j].name))) continue;
        const auto found = renamed.find(j);
        const std::string* new_name = found == renamed.end() ? nullptr : found->second;
        const std::string_view name = new_name ? std::string_view(*new_name) : trimmed_name(entries[j].name);
        if (!keeps_entry(plan, j, entries[j].name)) {
            // Replaced by an add of its name: a folder may replace a file, a file no folder.
            if (entries[j].is_dir && contains(file_targets, name)) return fail(taken_name(name));
            continue;
        }
        names.push_back({name, entries[j].is_dir, new_name != nullptr});
    }
    for (const std::string& target : plan.add_targets) names.push_back({target, !contains(file_targets, target), true});
    std::map<std::string_view, std::vector<const FinalName*>> files;
    for (const FinalName& f : names)
        if (!f.is_dir) files[f.name].push_back(&f);
    for (const FinalName& f : names) {
        for (auto slash = f.name.find('/'); slash != std::string_view::npos; slash = f.name.find('/', slash + 1)) {
            const auto it = files.find(f.name.substr(0, slash));
            if (it == files.end()) continue;
            for (const FinalName* file : it->second) {
                if (!f.fresh && !file->fresh) continue;
                // The message names the entry the archive already holds.
                return fail(taken_name(file->fresh && !f.fresh ? f.name : file->name));
            }
        }
    }
    return {};
}

Result<EditPlan> plan_edit(const std::vector<Entry>& entries, const std::vector<EditOp>& ops,
                           std::optional<WorkFolder>& folders) {
    EditPlan plan;
    std::vector<std::uint64_t> indices;
    for (const EditOp& op : ops)
        if (const auto* d = std::get_if<EditOp::Delete>(&op.value)) indices.insert(indices.end(), d->indices.begin(), d->indices.end());
    plan.delete_set = QV_TRY(resolve_delete_set(entries, indices));

    Planner planner{entries, plan, folders};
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
    QV_TRY(check_final_names(entries, plan, planner.file_targets));
    return plan;
}

Status apply_ops(const std::filesystem::path& archive, const std::vector<EditOp>& ops,
                 const std::optional<std::string>& password, const ExtractLimits& limits, Progress& progress,
                 const CancelFlag& cancel, CommentChange comment) {
    QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
    QV_ENSURE(!ops.empty() || comment.kind != CommentChange::Kind::Keep,
              ArchiveError::invalid_argument("没有待应用的操作"));
    const std::vector<Entry> entries = list_entries(QV_TRY(open_archive(archive, password, cancel)));

    // Declared before the rewrite so that the new empty folders outlive it.
    std::optional<WorkFolder> folders;
    EditPlan plan = QV_TRY(plan_edit(entries, ops, folders));

    if (plan.delete_set.empty() && plan.renames.empty() && plan.adds.empty() &&
        comment.kind == CommentChange::Kind::Keep)
        return {};
    plan.comment = std::move(comment);
    std::vector<InputSpec> adds = plan.adds;
    const KeepTest keep = [&](std::uint64_t index, const std::string& name) { return keeps_entry(plan, index, name); };
    return rewrite_archive(archive, password, limits, keep, plan.renames, std::move(adds), plan.comment, std::nullopt,
                           progress, cancel);
}

}  // namespace qv::edit
