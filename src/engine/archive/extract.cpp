#include "engine/archive/extract.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include <fmt/format.h>

#include "engine/archive/archive_ops.h"
#include "engine/archive/hard_links.h"
#include "engine/core/extract_output.h"
#include "engine/core/file_helpers.h"
#include "base/paths.h"
#include "engine/sevenz/backend.h"
#include "engine/systar/backend.h"
#include "engine/tar/backend.h"
#include "engine/zip/backend.h"
#include "platform/beneath.h"
#include "platform/file.h"

namespace qv {
namespace {

// PATH_MAX: no link target is longer.
constexpr std::uint64_t MAX_LINK_TARGET = 4096;

const Entry& entry_of(const Entry& e) { return e; }
const Entry& entry_of(const tar::TarEntry& e) { return e.entry; }

// The data copy of one ZIP or tar file entry, after every check has passed, with the entry's
// time and permission bits: its file is made with its final mode (a ZIP entry's once its first
// bytes are decoded), and takes its time through the open descriptor. `data` is the entry whose
// data is written: `index` itself, or for a tar hard link the member it shares its data with.
// Called again from the start when the disk had no room (ExtractRun::write_with_room): a ZIP
// entry is decoded again, a tar member copied again from the image.
Status write_entry_data(zip::ZipArchive& zip, std::uint64_t index, std::uint64_t /*data*/, FileOutput& out,
                        Progress& progress, const CancelFlag& cancel) {
    const Entry& entry = zip.entries[index];
    const zip::CreateOutput create = [&] { return out.create(new_file_mode(entry)); };
    File file = QV_TRY(zip::zip_write_entry(zip, index, create, progress, cancel));
    apply_entry_time(file, entry);
    return file.close();
}

Status write_entry_data(tar::TarArchive& tar, std::uint64_t index, std::uint64_t data, FileOutput& out,
                        Progress& progress, const CancelFlag& cancel) {
    const auto image = QV_TRY(tar::load_tape(tar));
    tar::TarEntry member = tar.entries[data];
    member.entry.name = tar.entries[index].entry.name;
    File file = QV_TRY(out.create(new_file_mode(member.entry)));
    QV_TRY(tar::tar_extract_entry(image, member, file, progress, cancel));
    apply_entry_time(file, member.entry);
    return file.close();
}

// The size the limits are checked against: the listed size, except for the single member of a
// compressed file, whose listed size is the compressed length; its real length is the image's.
Result<std::uint64_t> limited_size(zip::ZipArchive& zip, std::uint64_t index) { return zip.entries[index].size; }

Result<std::uint64_t> limited_size(tar::TarArchive& tar, std::uint64_t index) {
    const tar::TarEntry& member = tar.entries[index];
    if (!member.whole_image) return member.entry.size;
    const auto image = QV_TRY(tar::load_tape(tar));
    return tar::tar_entry_length(image, member);
}

// The per-entry procedure shared by the back ends that hand over only the data copy. The data
// is that of entry `data` (see write_entry_data).
template <class Archive>
Status write_one(Archive& archive, std::uint64_t index, std::uint64_t data, const std::filesystem::path& dest,
                 const ExtractOptions& options, OverwritePolicy policy, std::uint64_t& total, ExtractRun& run,
                 Progress& progress, const CancelFlag& cancel) {
    const Entry& entry = entry_of(archive.entries[index]);
    if (names_archive_root(entry)) return platform::create_folders(long_path(dest));
    const SafeName parts = QV_TRY(sanitize_entry_name(entry.name));
    const std::filesystem::path target = QV_TRY(safe_join(dest, parts));
    if (entry.is_dir) return make_folders_below(dest, target, run.folders);

    std::optional<FileOutput> out = QV_TRY(prepare_file_output(dest, target, policy, run));
    if (!out) return {};
    const std::uint64_t size = QV_TRY(limited_size(archive, data));
    QV_TRY(check_limits(options.limits, size, entry_of(archive.entries[data]).packed, total));
    QV_TRY(out->write_beside_when_large(size));
    QV_TRY(run.write_with_room(*out, [&] { return write_entry_data(archive, index, data, *out, progress, cancel); }));
    if (!QV_TRY(out->commit())) return {};
    run.file_written(index, out->target());
    return {};
}

template <class Archive>
Status extract_one(Archive& archive, std::uint64_t index, std::uint64_t data, const std::filesystem::path& dest,
                   const ExtractOptions& options, OverwritePolicy policy, std::uint64_t& total, ExtractRun& run,
                   Progress& progress, const CancelFlag& cancel) {
    QV_ENSURE(index < archive.entries.size() && data < archive.entries.size(), ArchiveError::no_such_entry(index));
    Status written = write_one(archive, index, data, dest, options, policy, total, run, progress, cancel);
    if (!written) return fail(naming_entry(std::move(written).error(), entry_of(archive.entries[index]).name));
    return {};
}

// The data of one entry that is not made as a link, by back end.
Status extract_plain(OpenArchive& archive, std::uint64_t index, const std::filesystem::path& dest,
                     const ExtractOptions& options, OverwritePolicy policy, std::uint64_t& total,
                     ExtractRun& run, Progress& progress, const CancelFlag& cancel) {
    return std::visit(
        [&](auto& backend) -> Status {
            using T = std::decay_t<decltype(*backend)>;
            if constexpr (std::is_same_v<T, sevenz::SevenZArchive>)
                return sevenz::sevenz_extract_entry(*backend, index, dest, options, policy, total, run, progress,
                                                    cancel);
            else if constexpr (std::is_same_v<T, systar::BsdtarArchive>)
                return systar::bsdtar_extract_entry(*backend, index, dest, options, policy, total, run, progress,
                                                    cancel);
            else
                return extract_one(*backend, index, index, dest, options, policy, total, run, progress, cancel);
        },
        archive.value);
}

const Entry* entry_at(const OpenArchive& archive, std::uint64_t index) {
    return std::visit(
        [&](const auto& backend) -> const Entry* {
            if (index >= backend->entries.size()) return nullptr;
            return &entry_of(backend->entries[index]);
        },
        archive.value);
}

std::uint64_t entry_count(const OpenArchive& archive) {
    return std::visit([](const auto& backend) -> std::uint64_t { return backend->entries.size(); }, archive.value);
}

// How an entry of a selection reaches the disk.
enum class Making : std::uint8_t {
    Data,    // its back end writes it
    Text,    // a plain file holding a link's target (copies handed to other programs)
    Link,    // made as a link once every other entry is written
    InTurn,  // a tar hard link to a file, made in archive order (see make_in_turn)
};

// One extraction call's selection and what its links need.
struct Selection {
    OpenArchive& archive;
    const ExtractOptions& options;
    std::span<const std::uint64_t> indices;
    // For a tar archive whose selection holds a hard link: the member each link names, where this
    // run put each member, and the members whose turn came without a file of their own (skipped).
    std::optional<HardLinkSources> sources;
    MemberPlaces places;
    std::unordered_set<std::uint64_t> skipped;
};

Selection selection_of(OpenArchive& archive, const ExtractOptions& options, std::span<const std::uint64_t> indices) {
    Selection s{.archive = archive, .options = options, .indices = indices};
    if (auto* tar = std::get_if<std::unique_ptr<tar::TarArchive>>(&archive.value)) {
        const auto& members = (*tar)->entries;
        if (std::any_of(indices.begin(), indices.end(),
                        [&](std::uint64_t i) { return i < members.size() && members[i].entry.is_hardlink; }))
            s.sources.emplace(members);
    }
    return s;
}

// The paths a selection writes below `dest`: each entry's own and the folders it lies in, gathered
// when first asked (only a run that meets work names beside its targets asks).
KeepWork planned_paths(const Selection& s, const std::filesystem::path& dest) {
    auto paths = std::make_shared<std::optional<std::unordered_set<std::string>>>();
    return [&s, dest, paths](const std::filesystem::path& path) {
        if (!*paths) {
            auto& found = paths->emplace();
            for (std::uint64_t index : s.indices) {
                const Entry* entry = entry_at(s.archive, index);
                if (!entry) continue;
                auto parts = sanitize_entry_name(entry->name);
                if (!parts) continue;
                auto at = safe_join(dest, *parts);
                if (!at) continue;
                for (std::filesystem::path p = *at; p.native().size() > dest.native().size(); p = p.parent_path())
                    if (!found.insert(p.native()).second) break;
            }
        }
        return (*paths)->contains(path.native());
    };
}

// The run hears where each member went, for the hard links made in turn.
OnFileWritten recording(Selection& s, const OnFileWritten& on_written) {
    if (!s.sources) return on_written;
    return [&s, on_written](std::uint64_t index, const std::filesystem::path& file) {
        s.places.put(index, file);
        if (on_written) on_written(index, file);
    };
}

// The symbolic link member a tar hard link is a second name of, through links to links.
std::optional<std::uint64_t> symbolic_root(const Selection& s, std::uint64_t index, const Entry& entry) {
    if (!entry.is_hardlink || !s.sources) return std::nullopt;
    const auto root = s.sources->root(index);
    if (!root) return std::nullopt;
    const Entry& held = *entry_at(s.archive, *root);
    if (!held.is_link || held.is_hardlink) return std::nullopt;
    return root;
}

// A hard link whose member the archive holds but the selection leaves out is written as a copy
// of that member's data; one to a name the archive does not hold is made (and refused) as a link.
bool hard_link_copied(const OpenArchive& archive, const Entry& entry, std::span<const std::uint64_t> selection) {
    for (std::uint64_t index : selection)
        if (const Entry* selected = entry_at(archive, index); selected && selected->name == entry.link_target)
            return false;
    const std::uint64_t count = entry_count(archive);
    for (std::uint64_t i = 0; i < count; ++i)
        if (entry_at(archive, i)->name == entry.link_target) return true;
    return false;
}

Making making_of(const Selection& s, std::uint64_t index, const Entry& entry) {
    if (!is_link_entry(entry)) return Making::Data;
    if (entry.is_hardlink && s.sources) {
        const auto root = s.sources->root(index);
        const Entry* held = root ? entry_at(s.archive, *root) : nullptr;
        // A link to a name no earlier member holds, or to a folder, is made (and refused) by name.
        if (!held || held->is_hardlink || held->is_dir) return s.options.links_as_files ? Making::Data : Making::Link;
        if (held->is_link) return s.options.links_as_files ? Making::Text : Making::Link;
        return Making::InTurn;
    }
    if (entry.is_hardlink)
        return s.options.links_as_files || hard_link_copied(s.archive, entry, s.indices) ? Making::Data : Making::Link;
    // ZIP and 7z links hold their target as their data, so a plain copy of them is that text.
    if (s.options.links_as_files) return entry.link_target.empty() ? Making::Data : Making::Text;
    return Making::Link;
}

// The target a link entry made as a symbolic link holds, where the entry keeps it.
const std::string& symbolic_text(const Selection& s, std::uint64_t index, const Entry& entry) {
    if (const auto root = symbolic_root(s, index, entry)) return entry_at(s.archive, *root)->link_target;
    return entry.link_target;
}

Status write_link_text(const Entry& entry, std::string_view text, const std::filesystem::path& dest,
                       OverwritePolicy policy, KnownFolders& folders) {
    const SafeName parts = QV_TRY(sanitize_entry_name(entry.name));
    const std::filesystem::path target = QV_TRY(safe_join(dest, parts));
    QV_TRY(make_folders_below(dest, target.parent_path(), folders));
    std::optional<FileOutput> out = QV_TRY(prepare_file_output(dest, target, policy));
    if (!out) return {};
    File file = QV_TRY(out->create());
    QV_TRY(file.write_all(text));
    QV_TRY(file.close());
    QV_TRY(out->commit());
    return {};
}

// What a link entry points to: its stored target, or its data (ZIP and 7z).
Result<std::string> link_text(OpenArchive& archive, std::uint64_t index, const Entry& entry, const CancelFlag& cancel) {
    if (!entry.link_target.empty() || entry.is_hardlink) return entry.link_target;
    QV_ENSURE(entry.size <= MAX_LINK_TARGET,
              ArchiveError::limit(fmt::format("符号链接 {} 的目标有 {} 字节，链接目标最长 {} 字节", entry.name,
                                              entry.size, MAX_LINK_TARGET)));
    const auto bytes = QV_TRY(read_entry(archive, index, MAX_LINK_TARGET, cancel));
    return std::string(bytes.begin(), bytes.end());
}

// Where a link entry and another entry of the selection meet under Overwrite, archive order
// decides, as the peers have it, though links are still made last (so nothing is written
// through one): a link whose name a later entry takes is left out, and an entry below the name of
// an earlier symbolic link, which archive order would write through that link, is refused.
struct LinkOrder {
    std::unordered_set<std::uint64_t> overtaken;  // links a later entry of the same name replaces
    const Entry* through = nullptr;               // the first entry below an earlier link's name
};

LinkOrder link_order(const Selection& s, const std::filesystem::path& dest, OverwritePolicy policy) {
    LinkOrder order;
    if (policy != OverwritePolicy::Overwrite) return order;
    // The links seen so far by where they go, and whether each is symbolic; nothing is looked at
    // before the first of them.
    std::unordered_map<std::string, std::pair<std::uint64_t, bool>> links;
    for (std::uint64_t index : s.indices) {
        const Entry* entry = entry_at(s.archive, index);
        if (!entry) break;
        const bool link = making_of(s, index, *entry) == Making::Link;
        if (links.empty() && !link) continue;
        // A name that cannot be placed fails on its own when its turn comes.
        auto parts = sanitize_entry_name(entry->name);
        if (!parts || parts->empty()) continue;
        auto at = safe_join(dest, *parts);
        if (!at) continue;
        if (const auto earlier = links.find(at->native()); earlier != links.end()) {
            order.overtaken.insert(earlier->second.first);
            links.erase(earlier);
        }
        for (std::filesystem::path up = at->parent_path(); !order.through && up.native().size() > dest.native().size();
             up = up.parent_path())
            if (const auto above = links.find(up.native()); above != links.end() && above->second.second)
                order.through = entry;
        if (link)
            links.emplace(at->native(), std::pair(index, !entry->is_hardlink || symbolic_root(s, index, *entry)));
    }
    return order;
}

Status refuse_writing_through_links(const LinkOrder& order) {
    if (!order.through) return {};
    return fail(ArchiveError::security("拒绝经由符号链接写入: " + order.through->name));
}

// A tar hard link in its turn, as the peers make it: a second name of the file that the member it
// names went to in this run (so a later member of that name, written over it, leaves the link
// with the data it had). A member that the policy skipped leaves the file of its name, and the
// link joins that one, as GNU tar's and bsdtar's -k do. Without either, the link is a copy of
// that member's data, as python's tarfile writes a link whose target is not extracted.
Status make_in_turn(Selection& s, std::uint64_t index, const Entry& entry, const std::filesystem::path& dest,
                    OverwritePolicy policy, std::uint64_t& total, ExtractRun& run, Progress& progress,
                    const CancelFlag& cancel) {
    const HardLinkSources& sources = *s.sources;
    if (!s.options.links_as_files) {
        const SafeName parts = QV_TRY(sanitize_entry_name(entry.name));
        const std::filesystem::path at = QV_TRY(safe_join(dest, parts));
        QV_TRY(make_folders_below(dest, at.parent_path(), run.folders));
        for (auto member = sources.source(index); member;
             member = entry_at(s.archive, *member)->is_hardlink ? sources.source(*member) : std::nullopt) {
            // A member whose file waits in the batch goes to its name first.
            if (run.will_tell(*member)) QV_TRY(run.settle());
            if (const auto file = s.places.place_of(*member)) {
                const auto place = QV_TRY(link_to_written_file(dest, entry.name, *file, at, policy));
                if (place) run.file_written(index, *place);
                return {};
            }
            if (s.skipped.contains(*member)) {
                const std::vector<LinkRequest> link{
                    {.name = entry.name, .at = at, .target = entry_at(s.archive, *member)->name, .hard = true}};
                return make_links(dest, link, policy);
            }
        }
    }
    auto& tar = *std::get<std::unique_ptr<tar::TarArchive>>(s.archive.value);
    return extract_one(tar, index, *sources.root(index), dest, s.options, policy, total, run, progress, cancel);
}

// One entry of the selection in its turn; links other than those made in turn wait for the end.
Status extract_in_turn(Selection& s, std::uint64_t index, const Entry& entry, const std::filesystem::path& dest,
                       OverwritePolicy policy, std::uint64_t& total, ExtractRun& run, Progress& progress,
                       const CancelFlag& cancel) {
    switch (making_of(s, index, entry)) {
    case Making::Data:
        QV_TRY(extract_plain(s.archive, index, dest, s.options, policy, total, run, progress, cancel));
        break;
    case Making::Text: QV_TRY(write_link_text(entry, symbolic_text(s, index, entry), dest, policy, run.folders)); break;
    case Making::Link: break;
    case Making::InTurn: QV_TRY(make_in_turn(s, index, entry, dest, policy, total, run, progress, cancel)); break;
    }
    if (s.sources && !s.places.place_of(index) && !run.will_tell(index)) s.skipped.insert(index);
    return {};
}

// The end of every run: the selection's links, then the stored modes of the folders the run made
// (last, so that every folder has taken its contents), deepest first. A folder that was there
// before keeps its own mode, whatever the archive stores for it.
Status finish_selection(Selection& s, const std::filesystem::path& dest, OverwritePolicy policy,
                        const KnownFolders& folders, const CancelFlag& cancel) {
    const LinkOrder order = link_order(s, dest, policy);
    std::vector<LinkRequest> hard, symbolic, second_names;
    std::vector<std::uint64_t> second_name_roots;
    std::unordered_map<std::uint64_t, std::size_t> symbolic_of;  // a member's place in `symbolic`
    for (std::uint64_t index : s.indices) {
        const Entry& entry = *entry_at(s.archive, index);
        if (making_of(s, index, entry) != Making::Link || order.overtaken.contains(index)) continue;
        // Each step that may fail stands alone: a return from inside an initializer would leave
        // the members built before it undestroyed.
        const SafeName parts = QV_TRY(sanitize_entry_name(entry.name));
        std::filesystem::path at = QV_TRY(safe_join(dest, parts));
        if (const auto root = symbolic_root(s, index, entry)) {
            const Entry& link = *entry_at(s.archive, *root);
            second_names.push_back({.name = entry.name, .at = std::move(at), .target = link.link_target,
                                    .mtime = link.mtime});
            second_name_roots.push_back(*root);
            continue;
        }
        std::string target = QV_TRY(link_text(s.archive, index, entry, cancel));
        if (!entry.is_hardlink) symbolic_of.try_emplace(index, symbolic.size());
        (entry.is_hardlink ? hard : symbolic)
            .push_back({.name = entry.name, .at = std::move(at), .target = std::move(target),
                        .hard = entry.is_hardlink, .mtime = entry.mtime});
    }
    // Second names of symbolic links come last, after the links they name.
    for (std::size_t i = 0; i < second_names.size(); ++i)
        if (const auto first = symbolic_of.find(second_name_roots[i]); first != symbolic_of.end())
            second_names[i].second_name_of = hard.size() + first->second;
    hard.insert(hard.end(), std::make_move_iterator(symbolic.begin()), std::make_move_iterator(symbolic.end()));
    hard.insert(hard.end(), std::make_move_iterator(second_names.begin()), std::make_move_iterator(second_names.end()));
    if (!hard.empty()) QV_TRY(make_links(dest, hard, policy));
    for (auto it = s.indices.rbegin(); it != s.indices.rend(); ++it) {
        const Entry& entry = *entry_at(s.archive, *it);
        if (!entry.is_dir || names_archive_root(entry)) continue;
        const auto permissions = made_folder_permissions(entry);
        if (!permissions) continue;
        auto parts = sanitize_entry_name(entry.name);
        if (!parts) continue;
        if (auto target = safe_join(dest, *parts); target && folders.made(*target))
            (void)platform::set_permissions(long_path(*target), *permissions);
    }
    return {};
}

// How many encrypted ZIP files the password is checked against: a wrong password passes one
// ZipCrypto check byte once in 256 tries, one AES verifier once in 65536.
constexpr std::size_t PASSWORD_PROBES = 4;

// A selection of plain and encrypted files needs its password before anything is written: a plain
// file written by a try without the right password would be found by the retry with it (a "(1)"
// copy beside it under Rename). A missing password stops the run here, and so does a ZIP password
// that fails the checks of the first encrypted files. 7z keeps no such check: the folder of the
// smallest encrypted file is decoded into a temporary file and the file checked against its CRC;
// the extraction then takes that decoded folder instead of decoding it again. A selection of
// encrypted files alone needs nothing more: each entry's decoding checks the password before it
// makes its file.
Result<std::optional<sevenz::DecodedFolder>> check_password_ahead(OpenArchive& archive,
                                                                  std::span<const std::uint64_t> indices,
                                                                  Progress& progress, const CancelFlag& cancel) {
    bool plain_file = false;
    std::vector<std::uint64_t> encrypted;
    std::optional<std::uint64_t> smallest;
    for (std::uint64_t index : indices) {
        const Entry* entry = entry_at(archive, index);
        if (!entry) break;
        if (entry->is_dir) continue;
        if (!entry->encrypted) {
            plain_file = true;
            continue;
        }
        if (encrypted.size() < PASSWORD_PROBES) encrypted.push_back(index);
        if (entry->size > 0 && (!smallest || entry->size < entry_at(archive, *smallest)->size)) smallest = index;
    }
    if (!plain_file || encrypted.empty()) return std::nullopt;
    QV_ENSURE(stored_password(archive), ArchiveError::password_required());
    if (auto* zip = std::get_if<std::unique_ptr<zip::ZipArchive>>(&archive.value))
        for (std::uint64_t index : encrypted) QV_TRY(zip::zip_check_password(**zip, index));
    if (auto* sevenz = std::get_if<std::unique_ptr<sevenz::SevenZArchive>>(&archive.value); sevenz && smallest)
        return sevenz::sevenz_check_entry(**sevenz, *smallest, progress, cancel);
    return std::nullopt;
}

// Every entry of the selection that is not made as a link at the end, in order.
Status extract_selection(Selection& s, const std::filesystem::path& dest, OverwritePolicy policy,
                         std::uint64_t& total, ExtractRun& run, Progress& progress, const CancelFlag& cancel) {
    auto ahead = QV_TRY(check_password_ahead(s.archive, s.indices, progress, cancel));
    QV_TRY(refuse_writing_through_links(link_order(s, dest, policy)));
    // The entries before an index past the end are still extracted, as one by one would.
    if (auto* sevenz = std::get_if<std::unique_ptr<sevenz::SevenZArchive>>(&s.archive.value)) {
        std::vector<std::uint64_t> plain;
        plain.reserve(s.indices.size());
        std::optional<ArchiveError> missing;
        for (std::uint64_t index : s.indices) {
            const Entry* entry = entry_at(s.archive, index);
            if (!entry) {
                missing = ArchiveError::no_such_entry(index);
                break;
            }
            switch (making_of(s, index, *entry)) {
            case Making::Data: plain.push_back(index); break;
            case Making::Text: QV_TRY(write_link_text(*entry, entry->link_target, dest, policy, run.folders)); break;
            case Making::Link:
            case Making::InTurn: break;
            }
        }
        QV_TRY(sevenz::sevenz_extract_entries(**sevenz, plain, dest, s.options, policy, total, run, progress, cancel,
                                              std::move(ahead)));
        if (missing) return std::unexpected(*missing);
        return {};
    }
    for (std::uint64_t index : s.indices) {
        const Entry* entry = entry_at(s.archive, index);
        QV_ENSURE(entry, ArchiveError::no_such_entry(index));
        QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
        QV_TRY(extract_in_turn(s, index, *entry, dest, policy, total, run, progress, cancel));
    }
    progress.report(Stage::Done, 0, 0, "");
    return {};
}

// The archive a run reads is never taken for a dead run's work, nor what holds it.
KeepWork keeping_archive(const OpenArchive& archive) {
    const auto meta = platform::metadata(long_path(archive_path(archive)), true);
    if (!meta) return {};
    return keeping_inputs({{.device = meta->device, .inode = meta->inode}});
}

}  // namespace

bool names_archive_root(const Entry& entry) {
    if (!entry.is_dir) return false;
    std::string_view rest = entry.name;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find_first_of("/\\"), rest.size());
        const std::string_view part = rest.substr(0, end);
        if (!part.empty() && part != ".") return false;
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return true;
}

Status extract_entry(OpenArchive& archive, std::uint64_t index, const std::filesystem::path& given,
                     const ExtractOptions& options, OverwritePolicy policy, std::uint64_t& total,
                     Progress& progress, const CancelFlag& cancel, const OnFileWritten& on_written) {
    const Entry* entry = entry_at(archive, index);
    QV_ENSURE(entry, ArchiveError::no_such_entry(index));
    const std::filesystem::path dest = QV_TRY(absolute_destination(given));
    const std::uint64_t one[] = {index};
    Selection s = selection_of(archive, options, one);
    ExtractRun run(recording(s, on_written));
    run.set_planned(planned_paths(s, dest));
    run.set_inputs(keeping_archive(archive));
    QV_TRY(run.settle_after(extract_in_turn(s, index, *entry, dest, policy, total, run, progress, cancel)));
    return finish_selection(s, dest, policy, run.folders, cancel);
}

Status extract_entries(OpenArchive& archive, std::span<const std::uint64_t> indices,
                       const std::filesystem::path& given, const ExtractOptions& options, OverwritePolicy policy,
                       std::uint64_t& total, Progress& progress, const CancelFlag& cancel,
                       const OnFileWritten& on_written) {
    const std::filesystem::path dest = QV_TRY(absolute_destination(given));
    Selection s = selection_of(archive, options, indices);
    ExtractRun run(recording(s, on_written));
    run.set_planned(planned_paths(s, dest));
    run.set_inputs(keeping_archive(archive));
    QV_TRY(run.settle_after(extract_selection(s, dest, policy, total, run, progress, cancel)));
    return finish_selection(s, dest, policy, run.folders, cancel);
}

Status extract_all(OpenArchive& archive, const std::filesystem::path& given, const ExtractOptions& options,
                   OverwritePolicy policy, Progress& progress, const CancelFlag& cancel,
                   const OnFileWritten& on_written) {
    QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
    const std::filesystem::path dest = QV_TRY(absolute_destination(given));
    QV_TRY(platform::create_folders(long_path(dest)));
    std::vector<std::uint64_t> every(entry_count(archive));
    for (std::uint64_t i = 0; i < every.size(); ++i) every[i] = i;
    std::uint64_t total = 0;
    Selection s = selection_of(archive, options, every);
    ExtractRun run(recording(s, on_written));
    run.set_planned(planned_paths(s, dest));
    run.set_inputs(keeping_archive(archive));
    // bsdtar writes a whole archive in one run; it skips the link members, which are made after it.
    if (auto* bsdtar = std::get_if<std::unique_ptr<systar::BsdtarArchive>>(&archive.value)) {
        QV_TRY(refuse_writing_through_links(link_order(s, dest, policy)));
        QV_TRY(run.settle_after(systar::bsdtar_extract(**bsdtar, dest, options, policy, run, progress, cancel)));
    } else {
        QV_TRY(run.settle_after(extract_selection(s, dest, policy, total, run, progress, cancel)));
    }
    return finish_selection(s, dest, policy, run.folders, cancel);
}

}  // namespace qv
