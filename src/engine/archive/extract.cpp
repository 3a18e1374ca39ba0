#include "engine/archive/extract.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "engine/archive/archive_ops.h"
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
// time and permission bits. A ZIP entry's file is made with its final mode once its first
// bytes are decoded, and takes its time through the open descriptor.
Status write_entry_data(zip::ZipArchive& zip, std::uint64_t index, FileOutput& out, Progress& progress,
                        const CancelFlag& cancel) {
    const Entry& entry = zip.entries[index];
    const zip::CreateOutput create = [&] { return out.create(new_file_mode(entry)); };
    File file = QV_TRY(zip::zip_write_entry(zip, index, create, progress, cancel));
    apply_entry_time(file, entry);
    return file.close();
}

Status write_entry_data(tar::TarArchive& tar, std::uint64_t index, FileOutput& out, Progress& progress,
                        const CancelFlag& cancel) {
    const auto image = QV_TRY(tar::load_tape(tar));
    QV_TRY(tar::tar_extract_entry(image, tar.entries[index], QV_TRY(out.claim_write_path()), progress, cancel));
    apply_entry_metadata(out.write_path(), tar.entries[index].entry);
    return {};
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

// The per-entry procedure shared by the back ends that hand over only the data copy.
template <class Archive>
Status extract_one(Archive& archive, std::uint64_t index, const std::filesystem::path& dest,
                   const ExtractOptions& options, OverwritePolicy policy, std::uint64_t& total,
                   ExtractRun& run, Progress& progress, const CancelFlag& cancel) {
    QV_ENSURE(index < archive.entries.size(), ArchiveError::no_such_entry(index));
    const Entry& entry = entry_of(archive.entries[index]);
    if (names_archive_root(entry)) return platform::create_folders(long_path(dest));
    const SafeName parts = QV_TRY(sanitize_entry_name(entry.name));
    const std::filesystem::path target = QV_TRY(safe_join(dest, parts));
    if (entry.is_dir) return make_folders_below(dest, target, run.folders);

    std::optional<FileOutput> out = QV_TRY(prepare_file_output(dest, target, policy, run));
    if (!out) return {};
    const std::uint64_t size = QV_TRY(limited_size(archive, index));
    QV_TRY(check_limits(options.limits, size, entry.packed, total));
    QV_TRY(out->write_beside_when_large(size));
    QV_TRY(write_entry_data(archive, index, *out, progress, cancel));
    if (!QV_TRY(out->commit())) return {};
    run.file_written(index, out->target());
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
                return extract_one(*backend, index, dest, options, policy, total, run, progress, cancel);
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
    Data,  // its back end writes it
    Text,  // a plain file holding a link's target (copies handed to other programs)
    Link,  // made as a link once every other entry is written
};

// A hard link whose member the archive holds but the selection leaves out is written as a copy
// of that member's data; one to a name the archive does not hold is made (and refused) as a link.
bool hard_link_copied(const OpenArchive& archive, const Entry& entry, std::span<const std::uint64_t> selection) {
    for (std::uint64_t index : selection)
        if (entry_at(archive, index)->name == entry.link_target) return false;
    const std::uint64_t count = entry_count(archive);
    for (std::uint64_t i = 0; i < count; ++i)
        if (entry_at(archive, i)->name == entry.link_target) return true;
    return false;
}

Making making_of(const OpenArchive& archive, const Entry& entry, const ExtractOptions& options,
                 std::span<const std::uint64_t> selection) {
    if (!is_link_entry(entry)) return Making::Data;
    if (entry.is_hardlink) {
        return options.links_as_files || hard_link_copied(archive, entry, selection) ? Making::Data : Making::Link;
    }
    // ZIP and 7z links hold their target as their data, so a plain copy of them is that text.
    if (options.links_as_files) return entry.link_target.empty() ? Making::Data : Making::Text;
    return Making::Link;
}

Status write_link_text(const Entry& entry, const std::filesystem::path& dest, OverwritePolicy policy) {
    const SafeName parts = QV_TRY(sanitize_entry_name(entry.name));
    const std::filesystem::path target = QV_TRY(safe_join(dest, parts));
    std::optional<FileOutput> out = QV_TRY(prepare_file_output(dest, target, policy));
    if (!out) return {};
    File file = QV_TRY(out->create());
    QV_TRY(file.write_all(entry.link_target));
    QV_TRY(file.close());
    QV_TRY(out->commit());
    return {};
}

// What a link entry points to: its stored target, or its data (ZIP and 7z).
Result<std::string> link_text(OpenArchive& archive, std::uint64_t index, const Entry& entry, const CancelFlag& cancel) {
    if (!entry.link_target.empty() || entry.is_hardlink) return entry.link_target;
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

LinkOrder link_order(const OpenArchive& archive, std::span<const std::uint64_t> indices,
                     const std::filesystem::path& dest, const ExtractOptions& options, OverwritePolicy policy) {
    LinkOrder order;
    if (policy != OverwritePolicy::Overwrite) return order;
    // The links seen so far by where they go, and whether each is symbolic; nothing is looked at
    // before the first of them.
    std::unordered_map<std::string, std::pair<std::uint64_t, bool>> links;
    for (std::uint64_t index : indices) {
        const Entry* entry = entry_at(archive, index);
        if (!entry) break;
        const bool link = making_of(archive, *entry, options, indices) == Making::Link;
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
        if (link) links.emplace(at->native(), std::pair(index, !entry->is_hardlink));
    }
    return order;
}

Status refuse_writing_through_links(const LinkOrder& order) {
    if (!order.through) return {};
    return fail(ArchiveError::security("拒绝经由符号链接写入: " + order.through->name));
}

// The end of every run: the selection's links, then the selection's folder modes (last, so that a
// folder without write permission has taken its contents), deepest first.
Status finish_selection(OpenArchive& archive, std::span<const std::uint64_t> indices, const std::filesystem::path& dest,
                        const ExtractOptions& options, OverwritePolicy policy, const CancelFlag& cancel) {
    const LinkOrder order = link_order(archive, indices, dest, options, policy);
    std::vector<LinkRequest> hard, symbolic;
    for (std::uint64_t index : indices) {
        const Entry& entry = *entry_at(archive, index);
        if (making_of(archive, entry, options, indices) != Making::Link || order.overtaken.contains(index)) continue;
        // Each step that may fail stands alone: a return from inside an initializer would leave
        // the members built before it undestroyed.
        const SafeName parts = QV_TRY(sanitize_entry_name(entry.name));
        std::filesystem::path at = QV_TRY(safe_join(dest, parts));
        std::string target = QV_TRY(link_text(archive, index, entry, cancel));
        (entry.is_hardlink ? hard : symbolic)
            .push_back({.name = entry.name, .at = std::move(at), .target = std::move(target),
                        .hard = entry.is_hardlink, .mtime = entry.mtime});
    }
    hard.insert(hard.end(), std::make_move_iterator(symbolic.begin()), std::make_move_iterator(symbolic.end()));
    if (!hard.empty()) QV_TRY(make_links(dest, hard, policy));
    for (auto it = indices.rbegin(); it != indices.rend(); ++it) {
        const Entry& entry = *entry_at(archive, *it);
        if (!entry.is_dir || names_archive_root(entry)) continue;
        const auto permissions = stored_permissions(entry, /*folder=*/true);
        if (!permissions) continue;
        auto parts = sanitize_entry_name(entry.name);
        if (!parts) continue;
        if (auto target = safe_join(dest, *parts)) (void)platform::set_permissions(long_path(*target), *permissions);
    }
    return {};
}

// How many encrypted ZIP files the password is checked against: a wrong password passes one
// ZipCrypto check byte once in 256 tries, one AES verifier once in 65536.
constexpr std::size_t PASSWORD_PROBES = 4;

// A selection of plain and encrypted files needs its password before anything is written: a plain
// file written by a try without the right password would be found by the retry with it (a "(1)"
// copy beside it under Rename). A missing password stops the run here, and so does a ZIP password
// that fails the checks of the first encrypted files. 7z keeps no such check: the smallest
// encrypted file is decoded, to nowhere, against its CRC. A selection of encrypted files alone
// needs nothing more: each entry's decoding checks the password before it makes its file.
Status check_password_ahead(OpenArchive& archive, std::span<const std::uint64_t> indices, const CancelFlag& cancel) {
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
    if (!plain_file || encrypted.empty()) return {};
    QV_ENSURE(stored_password(archive), ArchiveError::password_required());
    if (auto* zip = std::get_if<std::unique_ptr<zip::ZipArchive>>(&archive.value))
        for (std::uint64_t index : encrypted) QV_TRY(zip::zip_check_password(**zip, index));
    if (auto* sevenz = std::get_if<std::unique_ptr<sevenz::SevenZArchive>>(&archive.value); sevenz && smallest)
        QV_TRY(sevenz::sevenz_check_entry(**sevenz, *smallest, cancel));
    return {};
}

// Every entry of the selection that is written by its back end, in order.
Status extract_selection(OpenArchive& archive, std::span<const std::uint64_t> indices,
                         const std::filesystem::path& dest, const ExtractOptions& options, OverwritePolicy policy,
                         std::uint64_t& total, ExtractRun& run, Progress& progress, const CancelFlag& cancel) {
    QV_TRY(check_password_ahead(archive, indices, cancel));
    QV_TRY(refuse_writing_through_links(link_order(archive, indices, dest, options, policy)));
    std::vector<std::uint64_t> plain;
    plain.reserve(indices.size());
    // The entries before an index past the end are still extracted, as one by one would.
    std::optional<ArchiveError> missing;
    for (std::uint64_t index : indices) {
        const Entry* entry = entry_at(archive, index);
        if (!entry) {
            missing = ArchiveError::no_such_entry(index);
            break;
        }
        switch (making_of(archive, *entry, options, indices)) {
        case Making::Data: plain.push_back(index); break;
        case Making::Text: QV_TRY(write_link_text(*entry, dest, policy)); break;
        case Making::Link: break;
        }
    }
    if (auto* sevenz = std::get_if<std::unique_ptr<sevenz::SevenZArchive>>(&archive.value)) {
        QV_TRY(sevenz::sevenz_extract_entries(**sevenz, plain, dest, options, policy, total, run, progress, cancel));
    } else {
        for (std::uint64_t index : plain) {
            QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
            QV_TRY(extract_plain(archive, index, dest, options, policy, total, run, progress, cancel));
        }
        if (!missing) progress.report(Stage::Done, 0, 0, "");
    }
    if (missing) return std::unexpected(*missing);
    return {};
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

Status extract_entry(OpenArchive& archive, std::uint64_t index, const std::filesystem::path& dest,
                     const ExtractOptions& options, OverwritePolicy policy, std::uint64_t& total,
                     Progress& progress, const CancelFlag& cancel, const OnFileWritten& on_written) {
    const Entry* entry = entry_at(archive, index);
    QV_ENSURE(entry, ArchiveError::no_such_entry(index));
    const std::uint64_t one[] = {index};
    switch (making_of(archive, *entry, options, one)) {
    case Making::Data: {
        ExtractRun run(on_written);
        QV_TRY(extract_plain(archive, index, dest, options, policy, total, run, progress, cancel));
        break;
    }
    case Making::Text: QV_TRY(write_link_text(*entry, dest, policy)); break;
    case Making::Link: break;
    }
    return finish_selection(archive, one, dest, options, policy, cancel);
}

Status extract_entries(OpenArchive& archive, std::span<const std::uint64_t> indices,
                       const std::filesystem::path& dest, const ExtractOptions& options, OverwritePolicy policy,
                       std::uint64_t& total, Progress& progress, const CancelFlag& cancel,
                       const OnFileWritten& on_written) {
    ExtractRun run(on_written);
    QV_TRY(extract_selection(archive, indices, dest, options, policy, total, run, progress, cancel));
    return finish_selection(archive, indices, dest, options, policy, cancel);
}

Status extract_all(OpenArchive& archive, const std::filesystem::path& dest, const ExtractOptions& options,
                   OverwritePolicy policy, Progress& progress, const CancelFlag& cancel,
                   const OnFileWritten& on_written) {
    QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
    QV_TRY(platform::create_folders(long_path(dest)));
    std::vector<std::uint64_t> every(entry_count(archive));
    for (std::uint64_t i = 0; i < every.size(); ++i) every[i] = i;
    std::uint64_t total = 0;
    ExtractRun run(on_written);
    // bsdtar writes a whole archive in one run; it skips the link members, which are made after it.
    if (auto* bsdtar = std::get_if<std::unique_ptr<systar::BsdtarArchive>>(&archive.value)) {
        QV_TRY(refuse_writing_through_links(link_order(archive, every, dest, options, policy)));
        QV_TRY(systar::bsdtar_extract(**bsdtar, dest, options, policy, run, progress, cancel));
    } else {
        QV_TRY(extract_selection(archive, every, dest, options, policy, total, run, progress, cancel));
    }
    return finish_selection(archive, every, dest, options, policy, cancel);
}

}  // namespace qv
