#include "engine/edit/rewrite.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <unordered_map>

#include "engine/archive/archive_ops.h"
#include "engine/archive/extract.h"
#include "engine/core/entry_names.h"
#include "engine/core/extract_output.h"
#include "engine/core/file_helpers.h"
#include "base/utf8.h"
#include "engine/core/name_safety.h"
#include "base/paths.h"
#include "engine/core/work_files.h"
#include "engine/edit/edit_names.h"
#include "platform/file_lock.h"
#include "platform/temp_root.h"

namespace qv::edit {

namespace {

// The name the entry's staged copy has below its root folder, when that is exactly its trimmed
// listed name; only such entries can be left to a folder walk, which names items by their path.
std::optional<std::string> canonical_name(const Entry& entry) {
    const std::string_view trimmed = trimmed_name(entry.name);
    auto parts = sanitize_entry_name(entry.name);
    if (!parts || joined_name(*parts) != trimmed) return std::nullopt;
    return std::string(trimmed);
}

std::map<std::uint64_t, std::string> first_renames(const Renames& renames) {
    std::map<std::uint64_t, std::string> names;
    for (const auto& [index, name] : renames) names.try_emplace(index, name);
    return names;
}

Status write_replacement(const std::filesystem::path& dest, const Entry& entry, std::span<const std::uint8_t> content) {
    const SafeName parts = QV_TRY(sanitize_entry_name(entry.name));
    const std::filesystem::path target = QV_TRY(safe_join(dest, parts));
    QV_TRY(ensure_parent_dir(long_path(target)));
    File file = QV_TRY(create_file_retry(long_path(target)));
    QV_TRY(file.write_all(content));
    return file.close();
}

std::optional<std::string> resolve_comment(const CommentChange& change, const OpenArchive& archive) {
    switch (change.kind) {
    case CommentChange::Kind::Keep: {
        std::string current = archive_comment(archive);
        if (archive_format(archive) == ArchiveFormat::Zip && !current.empty()) return current;
        return std::nullopt;
    }
    case CommentChange::Kind::Clear: return std::nullopt;
    case CommentChange::Kind::Set: return change.text;
    }
    return std::nullopt;
}


// The names of the new archive, by the one rule of engine/core/entry_names.h: the kept entries
// under their final names, then every added item. Two kept entries that peers tell apart ("d\\f"
// beside "d/f", also in a 7z, which lists both as d/f) would be stored under one name: refused
// unless the edit renames or removes one of them.
Status check_written_names(const std::vector<Entry>& entries, const std::vector<KeptEntry>& kept,
                           const Renames& renames, const std::vector<InputItem>& added) {
    const auto renamed = first_renames(renames);
    std::set<std::string> listed_files;
    for (const Entry& entry : entries)
        if (!entry.is_dir) listed_files.insert(entry_key(entry.name));
    std::vector<NamedEntry> names;
    for (const KeptEntry& k : kept) {
        const auto found = renamed.find(k.index);
        names.push_back(kept_name(k.entry, found == renamed.end() ? nullptr : &found->second));
    }
    for (const InputItem& item : added) names.push_back(added_name(item.name, item.is_dir, listed_files));
    if (const auto clash = find_clashing_names(names)) return fail(name_already_taken(clash->name));
    return {};
}

Result<std::filesystem::path> real_archive_path(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(path, ec);
    if (ec) return fail(ArchiveError::io(ec.value()));
    return real;
}

}  // namespace

namespace {

// As long as the locked-file retry sleeps in all (10, 20, 40, 80, 160, then 250 ms six times).
std::chrono::milliseconds commit_lock_wait() {
    std::chrono::milliseconds wait{0};
    for (int attempt = 1; attempt < RETRY_ATTEMPTS; ++attempt) wait += retry_delay(attempt);
    return wait;
}

// The system's error where the archive's folder stops a save (one its user may not write in, a
// read-only mount) names that folder: its text alone does not say where.
template <class T>
Result<T> in_archive_folder(Result<T> result, const std::filesystem::path& archive) {
    if (result || result.error().kind != ErrorKind::Io) return result;
    const int code = result.error().os_code;
    if (code != EACCES && code != EPERM && code != EROFS) return result;
    return fail(ArchiveError::at_path(archive.parent_path(), result.error()));
}

// The system's answers where it will not give a file a group, rather than faults: a group the user
// is not in (EPERM), one the user's namespace does not map (EINVAL), a file system that keeps no
// owners (ENOSYS, EOPNOTSUPP).
bool group_refused(int code) {
    return code == EPERM || code == EINVAL || code == ENOSYS || code == EOPNOTSUPP;
}

// The archive's group, where the system lets the new file have it, then its mode: a change of group
// clears set-ID bits. Where it does not, the new file keeps the group the system gave it, and that
// group gets no more than it had as others of the old file, nor set-group-ID.
Status keep_group_and_mode(WorkFile& output, const platform::Metadata& archive) {
    unsigned mode = archive.mode & 07777;
    if (auto grouped = output.set_group(archive.group); !grouped) {
        if (!group_refused(grouped.error().os_code)) return fail(std::move(grouped).error());
        const unsigned group_bits = (mode >> 3) & mode & 07;
        mode = (mode & ~(static_cast<unsigned>(S_ISGID) | 070u)) | (group_bits << 3);
    }
    return output.set_mode(mode);
}

// The archive's staged entries could not be read: when the file is no longer the one listed,
// that is the change, not damage of the archive.
Status staged_or_changed(Status staged, const EditSource& source) {
    if (staged || staged.error().kind == ErrorKind::Cancelled) return staged;
    if (!still_names(source.path, source.identity, held_file(source.archive))) return fail(archive_changed(source.path));
    return staged;
}

}  // namespace

ArchiveError archive_changed(const std::filesystem::path& archive) {
    return ArchiveError::at_path(archive, "压缩包已被其他程序修改，请重新打开后再保存");
}

ArchiveError archive_in_use(const std::filesystem::path& archive) {
    return ArchiveError::at_path(archive, "正被其他程序占用，请稍后再保存");
}

ArchiveError archive_read_only(const std::filesystem::path& archive) {
    return ArchiveError::at_path(archive, "压缩包是只读的，不能保存修改");
}

Result<EditSource> open_edit_source(const EditTarget& target, const std::optional<std::string>& password,
                                    const CancelFlag& cancel) {
    QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
    // Through a symbolic link the real archive is edited, and the link stays a link.
    std::filesystem::path path = QV_TRY(real_archive_path(target.path));
    IdentifiedArchive opened = QV_TRY(open_identified(path, password, cancel));
    QV_ENSURE(!target.listed || opened.identity == *target.listed, archive_changed(path));
    return EditSource{std::move(path), std::move(opened.archive), std::move(opened.identity)};
}

Status commit_over_source(WorkFile& output, const EditSource& source, const CancelFlag& cancel) {
    // Locked through the descriptor the edit read (ZIP, 7z); the tar family read its image at the
    // open, so its file is opened again, and the check tells whether it is still the same file.
    const platform::File* held = held_file(source.archive);
    platform::File opened;
    if (!held) {
        auto file = platform::File::open_read(long_path(source.path));
        if (!file) return fail(archive_changed(source.path));
        opened = std::move(*file);
        held = &opened;
    }
    // On disk before the last check, so that the moment between that check and the rename is short.
    QV_TRY(platform::sync_file(output.fd(), output.path()));
    // Another edit putting its new file in this one's place holds the lock a moment, and this edit
    // then finds the archive changed. A lock held for longer is another program's, on the archive
    // as it is: the archive is in use, not changed, and the same save may go through later.
    const auto deadline = std::chrono::steady_clock::now() + commit_lock_wait();
    auto lock = platform::lock_open_file(held->fd(), std::chrono::milliseconds(10), [&] {
        return !cancelled(cancel) && std::chrono::steady_clock::now() < deadline;
    });
    QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
    QV_ENSURE(still_names(source.path, source.identity, held), archive_changed(source.path));
    if (!lock) return fail(lock.error().os_code == EWOULDBLOCK ? archive_in_use(source.path) : std::move(lock).error());
    // The permission bits the archive has now, under the lock: a chmod made while the edit ran stays,
    // and one that made it read-only stops the save.
    const platform::Metadata now = QV_TRY(held->metadata());
    QV_ENSURE(!platform::is_read_only_to_us(long_path(source.path), now), archive_read_only(source.path));
    QV_TRY(keep_group_and_mode(output, now));
    return in_archive_folder(output.commit(source.path), source.path);
}

NamedEntry kept_name(const Entry& entry, const std::string* renamed) {
    const std::string_view listed = trimmed_name(entry.name);
    return {.key = entry_key(renamed ? *renamed : entry.name),
            .is_dir = entry.is_dir,
            .made = renamed != nullptr || entry.name_folded || stored_entry_name(listed) != listed};
}

NamedEntry added_name(std::string_view name, bool is_dir, const std::set<std::string>& listed_files) {
    std::string key = entry_key(name);
    const bool replaces_a_file = !is_dir && listed_files.contains(key);
    return {.key = std::move(key), .is_dir = is_dir, .made = !replaces_a_file};
}

CreateOptions rewrite_options(ArchiveFormat format, std::optional<std::string> password,
                              std::optional<std::string> comment, bool encrypt_header) {
    return {.volume_size = std::nullopt,
            .password = std::move(password),
            .comment = std::move(comment),
            .level = 6,
            .threads = 0,
            .solid = false,
            .encrypt_header = encrypt_header,
            .format = format};
}

namespace {

std::string size_text(std::uint64_t bytes) {
    constexpr std::array<std::string_view, 4> UNITS = {"B", "KB", "MB", "GB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < UNITS.size()) {
        value /= 1024;
        ++unit;
    }
    return unit == 0 ? fmt::format("{} B", bytes) : fmt::format("{:.1f} {}", value, UNITS[unit]);
}

}  // namespace

StoredFolder stored_folder(const Entry& entry) {
    return {.mtime = entry.mtime, .permissions = stored_permissions(entry, /*folder=*/true)};
}

void restore_folder_metadata(std::vector<InputItem>& items, const std::map<std::string, StoredFolder>& stored) {
    for (InputItem& item : items) {
        if (!item.is_dir) continue;
        const auto it = stored.find(item.name);
        if (it == stored.end()) continue;
        if (it->second.mtime) item.mtime = it->second.mtime;
        if (it->second.permissions && item.unix_mode != 0)
            item.unix_mode = (item.unix_mode & ~07777u) | *it->second.permissions;
    }
}

Status ensure_room_to_stage(const std::filesystem::path& folder, std::uint64_t bytes) {
    const std::uint64_t room = QV_TRY(platform::available_space(folder));
    if (room >= bytes) return {};
    return fail(ArchiveError::at_path(
        folder, fmt::format("临时文件夹所在磁盘空间不足：需暂存 {}，仅剩 {}", size_text(bytes), size_text(room))));
}

std::vector<KeptPlacement> place_kept_entries(const std::vector<KeptEntry>& kept, const Renames& renames) {
    const auto renamed = first_renames(renames);
    const std::size_t count = kept.size();
    std::vector<KeptPlacement> placements(count);
    std::vector<std::optional<std::string>> listed(count);
    // The first kept directory of each final name may carry a walk.
    std::unordered_map<std::string, std::size_t> folders;
    for (std::size_t k = 0; k < count; ++k) {
        const auto& [index, entry] = kept[k];
        auto it = renamed.find(index);
        placements[k].index = index;
        placements[k].root = index;
        placements[k].final_name = std::string(trimmed_name(it != renamed.end() ? it->second : entry.name));
        listed[k] = canonical_name(entry);
        if (entry.is_dir && listed[k] && !placements[k].final_name.empty())
            folders.try_emplace(placements[k].final_name, k);
    }

    // The kept folder whose walk would bring each entry, if any: its final and listed names
    // continue that folder's by one and the same remainder. Prefixes are tried nearest first.
    std::vector<std::optional<std::size_t>> parent(count);
    for (std::size_t k = 0; k < count; ++k) {
        if (!listed[k]) continue;
        const std::string& final_name = placements[k].final_name;
        for (auto slash = final_name.rfind('/'); slash != std::string::npos && slash > 0;
             slash = final_name.rfind('/', slash - 1)) {
            auto folder = folders.find(final_name.substr(0, slash));
            if (folder == folders.end() || folder->second == k) continue;
            const std::string_view remainder = std::string_view(final_name).substr(slash);
            if (*listed[k] == *listed[folder->second] + std::string(remainder)) {
                parent[k] = folder->second;
                break;
            }
        }
    }

    // Shorter names first, so a folder's root is settled before its contents'. A second entry
    // of a staged name within one root is staged alone instead.
    std::vector<std::size_t> order(count);
    for (std::size_t k = 0; k < count; ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return placements[a].final_name.size() < placements[b].final_name.size();
    });
    std::map<std::uint64_t, std::set<std::string>> claimed;
    for (std::size_t k : order) {
        KeptPlacement& p = placements[k];
        if (parent[k]) {
            p.root = placements[*parent[k]].root;
            p.own_input = false;
        }
        if (!listed[k]) continue;
        if (!claimed[p.root].insert(*listed[k]).second) {
            p.root = p.index;
            p.own_input = true;
            claimed[p.root].insert(*listed[k]);
        }
    }

    // A root joins the shared folder when its staged path neither is, nor lies under, nor lies
    // above anything staged there already: then no walk there brings anything but its own.
    std::set<std::string> occupied;
    std::map<std::uint64_t, bool> shared;
    const auto meets = [&](const std::string& path) {
        if (occupied.contains(path)) return true;
        const std::string below = path + "/";
        auto it = occupied.lower_bound(below);
        if (it != occupied.end() && it->starts_with(below)) return true;
        for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            if (occupied.contains(path.substr(0, slash))) return true;
        return false;
    };
    for (std::size_t k = 0; k < count; ++k) {
        const KeptPlacement& p = placements[k];
        if (!p.own_input || p.root != p.index || !listed[k]) continue;
        if (meets(*listed[k])) continue;
        shared[p.index] = true;
        occupied.insert(*listed[k]);
    }
    for (std::size_t k = 0; k < count; ++k) {
        auto it = shared.find(placements[k].root);
        if (it != shared.end() && it->second) placements[k].root = SHARED_ROOT;
    }
    return placements;
}

std::filesystem::path staging_dest(const std::filesystem::path& staging, const KeptPlacement& placement) {
    if (placement.root == SHARED_ROOT) return staging / "shared";
    return staging / std::to_string(placement.root);
}

Result<std::optional<InputSpec>> next_kept_input(KeptInputCursor& cursor) {
    while (cursor.position < cursor.placements->size()) {
        const std::size_t k = cursor.position++;
        const KeptPlacement& p = (*cursor.placements)[k];
        if (!p.own_input) continue;
        const SafeName parts = QV_TRY(sanitize_entry_name((*cursor.kept)[k].entry.name));
        const std::filesystem::path staged = QV_TRY(safe_join(staging_dest(cursor.staging, p), parts));
        return std::optional<InputSpec>(InputSpec{.path = staged, .name = p.final_name});
    }
    return std::optional<InputSpec>();
}

Status rewrite_archive(EditSource& source, const std::optional<std::string>& password, const ExtractLimits& limits,
                       const KeepTest& keep, const Renames& renames, std::vector<InputSpec> adds,
                       CommentChange comment, std::optional<Replacement> replacement, Progress& progress,
                       const CancelFlag& cancel) {
    QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
    const std::filesystem::path& archive = source.path;
    OpenArchive& opened = source.archive;
    const ArchiveFormat format = archive_format(opened);
    if (is_read_only_format(format))
        return fail(ArchiveError::unsupported(fmt::format("{} 为只读格式，不支持在包内编辑", format_extension(format))));
    // Refused before anything is staged; the commit asks again under the lock.
    const std::filesystem::path long_form = long_path(archive);
    if (const auto meta = platform::metadata(long_form); meta && platform::is_read_only_to_us(long_form, *meta))
        return fail(archive_read_only(archive));

    const std::vector<Entry> entries = list_entries(opened);
    if (replacement) {
        QV_ENSURE(replacement->index < entries.size(), ArchiveError::no_such_entry(replacement->index));
        QV_ENSURE(!entries[replacement->index].is_dir, ArchiveError::invalid_argument("目录条目不可编辑"));
    }
    const std::optional<std::string> new_comment = resolve_comment(comment, opened);
    const bool header_encrypted = archive_header_encrypted(opened);
    const auto is_kept = [&](std::uint64_t i) {
        return (replacement && replacement->index == i) || keep(i, entries[i]);
    };

    // Decoded (and decrypted) copies of the entries: held, and purged after a kill.
    const WorkFolder staging = QV_TRY(make_work_folder(work::EDIT_STAGING));

    std::vector<KeptEntry> kept;
    for (std::uint64_t i = 0; i < entries.size(); ++i)
        if (is_kept(i) && !names_archive_root(entries[i])) kept.push_back({i, entries[i]});
    const std::vector<KeptPlacement> placements = place_kept_entries(kept, renames);
    // The additions are walked before anything is staged: an unreadable file or two files of one
    // name stop the edit at once.
    std::vector<InputItem> added;
    QV_TRY(collect_all_inputs(adds, NameClash::PlacedNameWins, added, cancel));
    QV_TRY(check_written_names(entries, kept, renames, added));
    std::uint64_t to_stage = 0;
    for (const KeptEntry& k : kept)
        if (!k.entry.is_dir)
            to_stage += replacement && replacement->index == k.index ? replacement->content.size() : k.entry.size;
    QV_TRY(ensure_room_to_stage(staging.path(), to_stage));

    // Every kept entry is reported in its turn; the extraction itself goes by staging folder,
    // one selection each, so that a solid block is decoded once per folder, not once per entry.
    std::map<std::filesystem::path, std::vector<std::uint64_t>> selections;
    for (std::size_t k = 0; k < kept.size(); ++k) {
        QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
        const std::uint64_t i = kept[k].index;
        progress.report(Stage::Scan, i, entries.size(), entries[i].name);
        const std::filesystem::path dest = staging_dest(staging.path(), placements[k]);
        if (replacement && replacement->index == i) QV_TRY(write_replacement(dest, entries[i], replacement->content));
        else selections[dest].push_back(i);
    }
    NullProgress quiet;
    for (const auto& [dest, indices] : selections) {
        const ExtractOptions options{.limits = limits, .dest = dest};
        std::uint64_t total = 0;
        QV_TRY(staged_or_changed(
            extract_entries(opened, indices, dest, options, OverwritePolicy::Overwrite, total, quiet, cancel), source));
    }

    std::vector<InputItem> items;
    KeptInputCursor cursor{.kept = &kept, .placements = &placements, .staging = staging.path(), .position = 0};
    while (auto input = QV_TRY(next_kept_input(cursor))) QV_TRY(collect_inputs(input->path, input->name, items, cancel));
    std::map<std::string, StoredFolder> folders;
    for (std::size_t k = 0; k < kept.size(); ++k)
        if (kept[k].entry.is_dir) folders.emplace(placements[k].final_name, stored_folder(kept[k].entry));
    restore_folder_metadata(items, folders);
    items.insert(items.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
    QV_ENSURE(!items.empty(),
              ArchiveError::invalid_argument("删除后归档不再有任何条目；如需移除整个归档，请直接删除归档文件"));

    const CreateOptions options = rewrite_options(format, password, new_comment, header_encrypted);
    // The new archive is written into a work file beside the old one, held until it replaces it.
    remove_stale_archive_work(archive, items);
    WorkFile output = QV_TRY(in_archive_folder(make_work_file_beside(archive, work::REWRITE_OUTPUT), archive));
    QV_TRY(write_archive(output.path(), items, options, progress, cancel));
    QV_TRY(commit_over_source(output, source, cancel));
    progress.report(Stage::Done, 1, 1, "");
    return {};
}

Status rewrite_with_renames(EditSource& source, const std::optional<std::string>& password,
                            const ExtractLimits& limits, Progress& progress, const CancelFlag& cancel,
                            std::optional<Replacement> replacement, std::vector<InputSpec> adds, const Renames& renames,
                            CommentChange comment) {
    return rewrite_archive(source, password, limits, [](std::uint64_t, const Entry&) { return true; }, renames,
                           std::move(adds), std::move(comment), replacement, progress, cancel);
}

}  // namespace qv::edit
