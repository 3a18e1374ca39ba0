#include "engine/archive/create.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "engine/archive/create_writers.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "engine/archive/volumes.h"
#include "engine/core/entry_names.h"
#include "engine/core/name_safety.h"
#include "engine/zip/writer.h"
#include "engine/core/work_files.h"
#include "platform/beneath.h"

namespace qv {

namespace {

using create_detail::Writer;

struct FolderId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FolderId&, const FolderId&) = default;
};

std::string io_message(const ArchiveError& e) {
    return e.kind == ErrorKind::Io ? ArchiveError::at_path({}, e).text : e.display();
}

Status walk(const std::filesystem::path& path, std::string name, std::vector<InputItem>& items,
            std::vector<FolderId>& ancestors, const CancelFlag& cancel) {
    QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
    // The item itself: a symbolic link is stored as a link, never followed.
    auto meta = with_retry("metadata", path, [&] { return platform::metadata(long_path(path), false); });
    if (!meta) return fail(ArchiveError::at_path(path, io_message(meta.error())));
    InputItem item{.path = path,
                   .name = std::move(name),
                   .attributes = std::nullopt,
                   .mtime = meta->mtime,
                   .is_dir = meta->is_dir(),
                   .unix_mode = meta->type_bits | meta->mode,
                   .device = meta->device,
                   .inode = meta->inode,
                   .link_count = meta->link_count};

    // A file stored under a folder's name ("x/") would come out as an empty folder.
    if (!meta->is_dir() && item.name.ends_with('/'))
        return fail(ArchiveError::invalid_argument(fmt::format("非法名称：{}", item.name)));
    if (meta->kind == platform::FileKind::Link) {
        auto target = platform::read_symlink(long_path(path));
        if (!target) return fail(ArchiveError::at_path(path, io_message(target.error())));
        item.is_link = true;
        item.link_target = std::move(*target);
        items.push_back(std::move(item));
        return {};
    }
    if (meta->is_dir()) {
        while (item.name.ends_with('/')) item.name.pop_back();
        const std::string folder_name = item.name;
        items.push_back(std::move(item));
        // A folder met again below itself (a bind mount) would lead the walk round in circles:
        // it is stored, but not entered a second time.
        const FolderId id{meta->device, meta->inode};
        if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) return {};
        // Every child goes through the look above, so one that cannot be read fails the run with
        // its path instead of going missing.
        const auto children = QV_TRY(read_dir_names_retry(long_path(path)));
        ancestors.push_back(id);
        for (const std::string& child : children)
            QV_TRY(walk(path / child, folder_name + "/" + stored_entry_name(utf8_lossy(child)), items, ancestors, cancel));
        ancestors.pop_back();
        return {};
    }
    // Only regular files hold data to store; a FIFO, socket or device would block or never end.
    if (meta->kind != platform::FileKind::File) return {};
    if (meta->read_only) item.attributes = 1;
    items.push_back(std::move(item));
    return {};
}

// The name's text split at its last '.', unless that dot is the first character.
std::pair<std::string, std::string> stem_and_extension(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {name, ""};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

bool is_regular(const DirEntry& e) { return e.metadata.kind == platform::FileKind::File; }

Writer writer_for(ArchiveFormat format) {
    using enum ArchiveFormat;
    switch (format) {
    case Zip: return create_detail::write_zip;
    case SevenZ: return create_detail::write_sevenz;
    case Tar: case TarGz: case TarBz2: case TarXz: case TarZst: return create_detail::write_tar;
    case Gz: case Bz2: case Xz: case Zst: return create_detail::write_single_stream;
    case Cab: case Rar: case Iso: case Wim: return nullptr;
    }
    return nullptr;
}

bool is_single_stream(ArchiveFormat f) {
    return f == ArchiveFormat::Gz || f == ArchiveFormat::Bz2 || f == ArchiveFormat::Xz || f == ArchiveFormat::Zst;
}

// The inputs of a run, and the archive it writes: what no sweep or tidying of the run removes.
std::vector<platform::FileIdentity> run_inputs(const std::vector<InputItem>& inputs,
                                               std::span<const std::filesystem::path> other_inputs) {
    std::vector<platform::FileIdentity> ids;
    for (const InputItem& item : inputs) ids.push_back({.device = item.device, .inode = item.inode});
    for (const auto& path : other_inputs)
        if (const auto meta = platform::metadata(long_path(path), true)) ids.push_back({meta->device, meta->inode});
    return ids;
}

bool is_one_of(const platform::Metadata& meta, const std::vector<platform::FileIdentity>& ids) {
    return std::ranges::any_of(ids, [&](const platform::FileIdentity& id) {
        return id.device == meta.device && id.inode == meta.inode;
    });
}

// Moves every regular file of the staging folder into the destination, and with them takes away
// the pieces of an older split of the same name that the new result does not replace (and the
// whole archive, when the new one is split), unless a file so named is one of the run's `inputs`.
Status move_into_place(WorkFolder& staging, const std::filesystem::path& output,
                       const std::vector<platform::FileIdentity>& inputs) {
    const std::filesystem::path dest = output.parent_path().empty() ? std::filesystem::path(".") : output.parent_path();
    const auto staged = QV_TRY(read_dir_retry(long_path(staging.path())));
    const std::set<std::string> produced = collect_staged_files(staged);

    const auto [stem, ext] = stem_and_extension(path_to_lossy_string(output.filename()));
    StagedFiles files;
    std::map<std::uint64_t, std::string> pieces;
    for (const DirEntry& e : staged) {
        if (!is_regular(e)) continue;
        if (auto index = is_same_volume_set(stem, ext, e.name)) pieces.emplace(*index, e.name);
        else files.wholes.push_back(e.name);
    }
    for (auto& [index, name] : pieces) files.pieces.push_back(std::move(name));
    const auto listing = QV_TRY(read_dir_retry(long_path(dest)));
    const auto goes = [&](const DirEntry& e) { return is_regular(e) && !is_one_of(e.metadata, inputs); };
    if (pieces.contains(1)) {
        const std::string whole = output.filename().native();
        if (const auto there = std::ranges::find(listing, whole, &DirEntry::name); there != listing.end() && goes(*there))
            files.stale.push_back(whole);
    }
    for (const DirEntry& e : listing) {
        if (!goes(e) || !is_same_volume_set(stem, ext, e.name)) continue;
        if (!has_three_digit_suffix(utf8_lossy(e.name)) || produced.contains(e.name)) continue;
        files.stale.push_back(e.name);
    }
    return place_staged_files(staging, dest, files);
}

}  // namespace

void remove_stale_archive_work(const std::filesystem::path& archive, const std::vector<InputItem>& inputs,
                               std::span<const std::filesystem::path> other_inputs) {
    // An input of this run (or the archive itself) is never taken for a dead run's work.
    std::vector<platform::FileIdentity> ids = run_inputs(inputs, other_inputs);
    if (const auto meta = platform::metadata(long_path(archive), false)) ids.push_back({meta->device, meta->inode});
    const std::filesystem::path folder = archive.parent_path().empty() ? std::filesystem::path(".") : archive.parent_path();
    DeadWork::read().sweep_folder(long_path(folder), keeping_inputs(std::move(ids)));
}

// The path's last named component: "docs/" and "docs/." are docs. A path that ends in a root or
// in ".." ("/", ".", "a/..") has none and is stored as "root", never under a "." or ".." name.
std::string input_file_name(const std::filesystem::path& path) {
    std::string last;
    for (const auto& part : path) {
        const std::string text = part.native();
        if (!text.empty() && text != ".") last = part == path.root_directory() ? std::string() : text;
    }
    if (last.empty() || last == "..") return "root";
    return utf8_lossy(last);
}

namespace create_detail {

Status write_zip(const std::filesystem::path& staged, const std::vector<InputItem>& items,
                 const CreateOptions& options, Progress& progress, const CancelFlag& cancel) {
    zip::ZipWriter writer = QV_TRY(zip::zip_writer_create(
        staged, {.method = zip::ZipMethodKind::Deflate, .level = options.level, .threads = options.threads,
                 .password = options.password}));
    std::vector<zip::ZipSource> sources;
    sources.reserve(items.size());
    for (const InputItem& item : items)
        sources.push_back({.name = item.name, .path = item.path, .mtime = item.mtime, .is_dir = item.is_dir,
                           .unix_mode = item.unix_mode, .is_link = item.is_link, .link_target = item.link_target});
    // 0 asks for one job per processor; 1 is the one-by-one writer.
    const unsigned jobs = options.threads == 0 ? std::max(1u, std::thread::hardware_concurrency()) : options.threads;
    QV_TRY(zip::zip_add_all(writer, sources, jobs, progress, cancel));
    const std::string comment = options.comment.value_or("");
    QV_TRY(zip::zip_writer_finish(
        writer, std::span(reinterpret_cast<const std::uint8_t*>(comment.data()), comment.size()), progress));
    return writer.file.close();
}

}  // namespace create_detail

std::set<std::string> collect_staged_files(const std::vector<DirEntry>& listing) {
    std::set<std::string> names;
    for (const DirEntry& e : listing)
        if (is_regular(e)) names.insert(e.name);
    return names;
}

namespace {

ArchiveError name_clash(const InputItem& first, const InputItem& second) {
    return ArchiveError::invalid_argument(fmt::format("{} 与 {} 在压缩包内同名：{}", escaped_text(first.path.native()),
                                                      escaped_text(second.path.native()), first.name));
}

}  // namespace

Status collect_all_inputs(const std::vector<InputSpec>& inputs, NameClash rule, std::vector<InputItem>& items,
                          const CancelFlag& cancel) {
    std::vector<InputItem> walked;
    std::vector<bool> placed;  // the input's own item, as opposed to one its folder's walk brought
    for (const InputSpec& input : inputs) {
        const std::size_t first = walked.size();
        QV_TRY(collect_inputs(input.path, input.name, walked, cancel));
        placed.resize(walked.size(), false);
        if (first < walked.size()) placed[first] = true;
    }
    std::vector<std::string> keys;
    keys.reserve(walked.size());
    for (const InputItem& item : walked) keys.push_back(entry_key(item.name));  // names meet where extraction puts them
    std::unordered_map<std::string, std::size_t> holder;  // name -> the item that keeps it
    std::vector<bool> dropped(walked.size(), false);
    for (std::size_t i = 0; i < walked.size(); ++i) {
        const auto [it, fresh] = holder.try_emplace(keys[i], i);
        if (fresh) continue;
        const InputItem& earlier = walked[it->second];
        const InputItem& later = walked[i];
        // One file given twice, or two folders that merge, lose nothing: the first stays, so a
        // folder keeps its place before its contents.
        const bool same_file = earlier.device == later.device && earlier.inode == later.inode;
        if (same_file || (earlier.is_dir && later.is_dir)) {
            dropped[i] = true;
        } else if (rule == NameClash::PlacedNameWins && placed[i] != placed[it->second]) {
            const std::size_t loser = placed[i] ? it->second : i;
            dropped[loser] = true;
            it->second = loser == i ? it->second : i;
        }
    }
    std::vector<std::size_t> kept;
    std::vector<NamedEntry> names;
    for (std::size_t i = 0; i < walked.size(); ++i) {
        if (dropped[i]) continue;
        kept.push_back(i);
        names.push_back({.key = keys[i], .is_dir = walked[i].is_dir, .made = true});
    }
    if (const auto clash = find_clashing_names(names)) {
        if (clash->kind == ClashingNames::Kind::TwoFiles)
            return fail(name_clash(walked[kept[clash->first]], walked[kept[clash->second]]));
        return fail(name_already_taken(clash->name));
    }
    for (const std::size_t i : kept) items.push_back(std::move(walked[i]));
    return {};
}

Status collect_inputs(const std::filesystem::path& path, const std::optional<std::string>& name,
                      std::vector<InputItem>& items, const CancelFlag& cancel) {
    // Named as the writers store it, so that names given twice are found before anything is written.
    std::string item_name = stored_entry_name(name ? *name : input_file_name(path));
    std::vector<FolderId> ancestors;
    return walk(path, std::move(item_name), items, ancestors, cancel);
}

Status create_archive(const std::filesystem::path& output, const std::vector<InputSpec>& inputs,
                      const CreateOptions& options, Progress& progress, const CancelFlag& cancel) {
    QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
    std::vector<InputItem> items;
    QV_TRY(collect_all_inputs(inputs, NameClash::Refuse, items, cancel));
    return create_archive_from_items(output, items, options, progress, cancel);
}

Status write_archive(const std::filesystem::path& file, const std::vector<InputItem>& items,
                     const CreateOptions& options, Progress& progress, const CancelFlag& cancel) {
    QV_ENSURE(!items.empty(), ArchiveError::invalid_argument("没有可压缩的输入文件"));
    const Writer writer = writer_for(options.format);
    if (!writer)
        return fail(ArchiveError::unsupported(fmt::format("{} 为只读格式，不支持写入", format_extension(options.format))));
    if (is_single_stream(options.format) && (items.size() != 1 || items[0].is_dir))
        return fail(ArchiveError::invalid_argument(".gz/.bz2/.xz/.zst 只支持单个文件输入（请用 tar 容器）"));
    return writer(file, items, options, progress, cancel);
}

Status create_archive_from_items(const std::filesystem::path& output, const std::vector<InputItem>& items,
                                 const CreateOptions& options, Progress& progress, const CancelFlag& cancel,
                                 std::span<const std::filesystem::path> other_inputs) {
    QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
    QV_ENSURE(!items.empty(), ArchiveError::invalid_argument("没有可压缩的输入文件"));
    // Refused before any folder is made.
    QV_ENSURE(output.has_filename(), ArchiveError::invalid_argument("输出路径缺少文件名"));
    QV_TRY(ensure_parent_dir(long_path(output)));
    remove_stale_archive_work(output, items, other_inputs);
    // Held while the archive is made in it, so that the next run of this name tells it from a
    // killed run's.
    WorkFolder staging = QV_TRY(make_work_folder_beside(output, work::CREATE_STAGING));
    const std::filesystem::path staged = staging.path() / output.filename();
    QV_TRY(write_archive(staged, items, options, progress, cancel));
    QV_TRY(split_volumes(staged, options.volume_size, progress, cancel));
    return move_into_place(staging, output, run_inputs(items, other_inputs));
}

}  // namespace qv
