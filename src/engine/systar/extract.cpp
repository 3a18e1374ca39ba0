// The entry points the engine core calls: open, extract one member, extract everything, read and
// test one member. Member data always comes from bsdtar.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "engine/core/extract_output.h"
#include "base/paths.h"
#include "engine/systar/backend.h"
#include "engine/systar/extract_cache.h"
#include "engine/systar/listing.h"
#include "engine/systar/runner.h"
#include "platform/beneath.h"
#include "platform/file.h"

namespace qv::systar {

namespace {

constexpr std::size_t COPY_BLOCK = 1 << 20;

std::string lossy(const std::filesystem::path& p) { return path_to_lossy_string(p); }

// Copies a member's file out of a private or cache folder into the entry's output. Links are
// made by the engine core after every other entry, never copied from bsdtar's output.
Status copy_member_file(const std::filesystem::path& from, FileOutput& to, const Entry& entry,
                        const CancelFlag& cancel) {
    const platform::Metadata meta = QV_TRY(platform::metadata(from, false));
    QV_ENSURE(meta.kind != platform::FileKind::Link,
              ArchiveError::security(fmt::format("符号链接条目默认不解出: {}", entry.name)));
    File in = QV_TRY(open_file_retry(long_path(from)));
    File out = QV_TRY(to.create());
    std::vector<std::uint8_t> block(COPY_BLOCK);
    for (;;) {
        QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
        const std::size_t n = QV_TRY(in.read(block));
        if (n == 0) break;
        QV_TRY(out.write_all(std::span<const std::uint8_t>(block.data(), n)));
    }
    return out.close();
}

// At most `cap` bytes of a member's file. A link gives its target text: reading never follows a
// link out of the folder bsdtar wrote into.
Result<std::vector<std::uint8_t>> read_member_file(const std::filesystem::path& file, std::uint64_t cap) {
    const platform::Metadata meta = QV_TRY(platform::metadata(file, false));
    if (meta.kind == platform::FileKind::Link) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(file, ec).native();
        if (ec) return fail(ArchiveError::io(ec.value()));
        return std::vector<std::uint8_t>(target.begin(), target.begin() + std::min<std::uint64_t>(cap, target.size()));
    }
    File in = QV_TRY(open_file_retry(long_path(file)));
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> block(COPY_BLOCK);
    while (data.size() < cap) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), cap - data.size()));
        const std::size_t n = QV_TRY(in.read(std::span(block.data(), want)));
        if (n == 0) break;
        data.insert(data.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return data;
}

bool is_file_member(const Entry& e) { return !e.is_dir && !is_link_entry(e); }

// The file members that a later member of the same name replaces when bsdtar extracts the whole
// archive: it writes each over the one before, and the last stays.
std::vector<bool> shadowed_members(const std::vector<Entry>& entries) {
    std::vector<bool> shadowed(entries.size(), false);
    std::set<std::string_view> later;
    for (std::size_t i = entries.size(); i-- > 0;)
        if (is_file_member(entries[i])) shadowed[i] = !later.insert(entries[i].name).second;
    return shadowed;
}

// Member by member (the caller's policy, or Overwrite), encrypted members skipped and counted.
// Link members are left to the engine core, which makes them once every file is written.
Status extract_members(BsdtarArchive& archive, const std::filesystem::path& dest, const ExtractOptions& options,
                       OverwritePolicy policy, ExtractRun& run, Progress& progress, const CancelFlag& cancel) {
    const bool needs_data = std::any_of(archive.entries.begin(), archive.entries.end(), [&](const Entry& e) {
        return !e.encrypted && !e.is_dir && !is_link_entry(e);
    });
    if (needs_data) QV_TRY(ensure_extract_cache(archive));
    std::uint64_t total = 0;
    std::uint64_t skipped = 0;
    const std::vector<bool> shadowed = shadowed_members(archive.entries);
    for (std::uint64_t i = 0; i < archive.entries.size(); ++i) {
        QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
        const Entry& e = archive.entries[i];
        if (is_link_entry(e) && !options.links_as_files) continue;
        if (shadowed[i]) continue;
        if (e.encrypted) {
            ++skipped;
            progress.report(Stage::Extract, i, 1, fmt::format("跳过加密条目 {}", e.name));
            continue;
        }
        QV_TRY(bsdtar_extract_entry(archive, i, dest, options, policy, total, run, progress, cancel));
    }
    // Every member came out whole, yet bsdtar's run over the archive ended with an error.
    const std::optional<std::string> failure = skipped == 0 ? cache_failure(archive) : std::nullopt;
    clear_extract_cache(archive);
    if (skipped > 0)
        return fail(ArchiveError::unsupported(fmt::format(
            "已提取未加密条目，跳过 {} 个加密条目：系统 bsdtar 未启用解密支持（目录 {}）", skipped, lossy(dest))));
    if (failure) return fail(archive_ends_early(*failure));
    progress.report(Stage::Done, 1, 1, "");
    return {};
}

// What killed runs left in the destination (the folders bsdtar wrote whole archives into), as
// their records name it.
void remove_stale_staging(const std::filesystem::path& dest, ExtractRun& run) { run.remove_dead_work(long_path(dest)); }

// Moves one member bsdtar wrote whole into place, as every other extraction writes an entry: its
// name checked, under the policy, never cut under the entry's name. A member whose place lies on
// another mount (a mount point inside the destination) is copied there.
Status place_member(const BsdtarArchive& archive, std::uint64_t index, const std::filesystem::path& staging,
                    const std::filesystem::path& dest, OverwritePolicy policy, ExtractRun& run, Progress& progress,
                    const CancelFlag& cancel) {
    const Entry& e = archive.entries[index];
    const SafeName parts = QV_TRY(sanitize_entry_name(e.name));
    const std::filesystem::path target = QV_TRY(safe_join(dest, parts));
    if (e.is_dir) return make_folders_below(dest, target, run.folders);
    const auto file = find_member_file(staging, e, parts);
    QV_ENSURE(file, ArchiveError::corrupt(
                        fmt::format("条目 {} 未能在解压缓存中找到（归档可能使用了不支持的名称编码）", e.name)));
    const platform::Metadata meta = QV_TRY(platform::metadata(*file, false));
    QV_ENSURE(meta.kind == platform::FileKind::File,
              ArchiveError::security(fmt::format("符号链接条目默认不解出: {}", e.name)));
    QV_ENSURE(meta.size == e.size, ArchiveError::corrupt(fmt::format("条目 {} 解出 {} 字节，与列出的 {} 字节不符",
                                                                     e.name, meta.size, e.size)));
    std::optional<FileOutput> out = QV_TRY(prepare_file_output(dest, target, policy, run));
    if (!out) return {};
    // A large member reaches its name durably, as every other format's does.
    QV_TRY(out->write_beside_when_large(e.size));
    if (QV_TRY(platform::on_one_mount(*file, long_path(out->target().parent_path())))) {
        if (!QV_TRY(out->commit_file(long_path(*file), &e))) return {};
    } else {
        QV_TRY(run.write_with_room(*out, [&] { return copy_member_file(*file, *out, e, cancel); }));
        if (!QV_TRY(out->commit(&e))) return {};
    }
    run.file_written(index, out->target());
    progress.report(Stage::Extract, e.size, e.size, e.name);
    return {};
}

// A member that cannot be placed is named: the disk's error alone does not tell which it was.
ArchiveError naming_member(ArchiveError error, const Entry& entry) {
    if (error.kind != ErrorKind::Io) return error;
    return ArchiveError::at_path(std::filesystem::path(entry.name), error);
}

// Places the members bsdtar wrote into `staging`; those it did not write whole go to `left_out`
// (after a run that `whole` says was clean, such a member fails the run).
Status place_staged(const BsdtarArchive& archive, const std::filesystem::path& staging,
                    const std::filesystem::path& dest, OverwritePolicy policy, bool whole,
                    const BsdtarComplaint& complaint, std::vector<std::uint64_t>& left_out, ExtractRun& run,
                    Progress& progress, const CancelFlag& cancel) {
    const std::vector<bool> shadowed = shadowed_members(archive.entries);
    for (std::uint64_t i = 0; i < archive.entries.size(); ++i) {
        QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
        const Entry& e = archive.entries[i];
        // A member a later one of its name replaces is never placed: bsdtar wrote the last over it.
        if (is_link_entry(e) || shadowed[i]) continue;
        if (complaint.damaged.contains(e.name)) {
            left_out.push_back(i);
            continue;
        }
        auto placed = place_member(archive, i, staging, dest, policy, run, progress, cancel);
        // After a failing run, a member that is missing or of the wrong length is one more it
        // did not write whole: it is left out, and the run fails below.
        if (!placed && (whole || placed.error().kind != ErrorKind::Corrupt)) return fail(naming_member(placed.error(), e));
        if (!placed) left_out.push_back(i);
    }
    return {};
}

// One bsdtar run writes the whole archive into a work folder of the run's in the destination (so
// on its file system); then each member moves into place as every other extraction writes an
// entry. When bsdtar ends with an error, the members it wrote whole still go into place, those it
// complained about (cut, damaged) or never wrote do not, and the run fails with its complaint.
// When it ran out of room, the folder goes and the members it did not write whole come one by one
// (each needs room for itself only: when the disk is full, the members before it take their
// names and free the old files, see ExtractRun::write_with_room).
Status extract_staged(BsdtarArchive& archive, const std::filesystem::path& dest, const ExtractOptions& options,
                      OverwritePolicy policy, ExtractRun& run, Progress& progress, const CancelFlag& cancel) {
    remove_stale_staging(dest, run);
    WorkFolder staging = QV_TRY(make_work_folder_inside(dest, work::BSDTAR_STAGING));
    progress.report(Stage::Extract, 0, 1, "libarchive");
    const platform::ProcessOutput bsdtar =
        QV_TRY(run_bsdtar(archive.tar_dir, {"--no-same-owner", "--no-same-permissions", "-xf", archive.path.native(),
                                            "-C", staging.path().native()}));
    const std::string said = bsdtar.status != 0 ? stderr_text(bsdtar.err) : std::string();
    if (bsdtar.status != 0) QV_TRY(check_encrypt_message(said));
    const BsdtarComplaint complaint = read_complaint(said, archive.entries);
    // A run whose only complaints are of times or modes wrote every member whole.
    const bool whole = bsdtar.status == 0 || complaint.metadata_only;
    const bool no_room = !whole && bsdtar_failure(said).kind == ErrorKind::Io;
    // A member cannot leave a folder its owner may not write in, nor be seen in one its owner may
    // not enter. The destination's folders the run makes take the stored modes once every member
    // is in place.
    open_folders_to_owner(staging.path());
    const std::size_t outside = count_outside_dest(staging.path(), walk_files(staging.path()));
    QV_ENSURE(outside == 0, ArchiveError::security(fmt::format("检测到 {} 个越界写入，已中止", outside)));
    // The members leave the staging folder in the run's batch, which settles before it goes.
    std::vector<std::uint64_t> left_out;
    QV_TRY(run.settle_after(place_staged(archive, staging.path(), dest, policy, whole, complaint, left_out, run,
                                         progress, cancel)));
    if (no_room) {
        staging.remove();
        std::uint64_t total = 0;
        // Each member's bsdtar run needs room too, in the private temporary folder, which may be
        // on this disk: the members before it take their names first.
        for (const std::uint64_t i : left_out) {
            QV_TRY(run.settle());
            QV_TRY(bsdtar_extract_entry(archive, i, dest, options, policy, total, run, progress, cancel));
        }
        clear_extract_cache(archive);
    } else if (!whole) {
        return fail(left_out.empty() ? archive_ends_early(said) : bsdtar_failure(said));
    }
    progress.report(Stage::Done, 1, 1, "");
    return {};
}

struct CheckedMember {
    const Entry* entry;
    SafeName parts;
};

// The checks reading and testing share; a folder gives an empty part list.
Result<CheckedMember> member_for_reading(BsdtarArchive& archive, std::uint64_t index, const CancelFlag& cancel) {
    QV_ENSURE(index < archive.entries.size(), ArchiveError::no_such_entry(index));
    const Entry& e = archive.entries[index];
    QV_ENSURE(!e.encrypted,
              ArchiveError::unsupported(fmt::format("条目 {} 已加密：系统 bsdtar 未启用解密支持，暂无法读取", e.name)));
    if (e.is_dir) return CheckedMember{&e, {}};
    QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
    return CheckedMember{&e, QV_TRY(sanitize_entry_name(e.name))};
}

// The first `cap` bytes of a file member larger than that, streamed out of bsdtar and never
// written to disk. None when bsdtar could pick another member by the same pattern (a name it
// matches loosely, or listed twice) or stopped short: the member is then extracted as usual.
std::optional<std::vector<std::uint8_t>> stream_member_head(const BsdtarArchive& archive, const Entry& entry,
                                                            const SafeName& parts, std::uint64_t cap) {
    if (is_link_entry(entry) || entry.size <= cap) return std::nullopt;
    const std::string pattern = member_pattern(parts);
    const bool raw_differs =
        entry.raw_name && std::string_view(reinterpret_cast<const char*>(entry.raw_name->data()),
                                           entry.raw_name->size()) != entry.name;
    if (pattern != entry.name || raw_differs) return std::nullopt;
    const auto same_name = std::count_if(archive.entries.begin(), archive.entries.end(),
                                         [&](const Entry& e) { return e.name == entry.name; });
    if (same_name != 1) return std::nullopt;
    platform::ProcessSpec command = bsdtar_command(archive.tar_dir / BSDTAR_NAME);
    // -q: the first member the pattern selects, and no further.
    command.args = {"-x", "-O", "-q", "-f", archive.path.native(), "--", pattern};
    command.out_limit = static_cast<std::size_t>(cap);
    auto run = run_bsdtar_command(command);
    if (!run || !run->out_cut) return std::nullopt;
    return std::vector<std::uint8_t>(run->out.begin(), run->out.end());
}

}  // namespace

Result<BsdtarArchive> bsdtar_open(const std::filesystem::path& path, ArchiveFormat format, const CancelFlag& cancel) {
    return open_listing(path, format, cancel);
}

Status bsdtar_extract_entry(BsdtarArchive& archive, std::uint64_t index, const std::filesystem::path& dest,
                            const ExtractOptions& options, OverwritePolicy policy, std::uint64_t& total,
                            ExtractRun& run, Progress& progress, const CancelFlag& cancel) {
    QV_ENSURE(index < archive.entries.size(), ArchiveError::no_such_entry(index));
    const Entry& e = archive.entries[index];
    QV_ENSURE(!e.encrypted,
              ArchiveError::unsupported(fmt::format("条目 {} 已加密：系统 bsdtar 未启用解密支持，暂无法提取", e.name)));
    progress.report(Stage::Extract, 0, e.size, e.name);
    const SafeName parts = QV_TRY(sanitize_entry_name(e.name));
    const std::filesystem::path target = QV_TRY(safe_join(dest, parts));
    if (e.is_dir) return make_folders_below(dest, target, run.folders);

    std::optional<FileOutput> out = QV_TRY(prepare_file_output(dest, target, policy, run));
    if (!out) return {};
    QV_TRY(check_limits(options.limits, e.size, e.size, total));
    QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());

    const MemberFile member =
        QV_TRY(locate_member(archive, e, parts, work::BSDTAR_MEMBER, /*prefer_cache=*/true, out->replaces()));
    QV_TRY(out->write_beside_when_large(e.size));
    QV_TRY(run.write_with_room(*out, [&] { return copy_member_file(member.file, *out, e, cancel); }));
    if (!QV_TRY(out->commit(&e))) return {};
    run.file_written(index, out->target());
    progress.report(Stage::Extract, e.size, e.size, e.name);
    return {};
}

Status bsdtar_extract(BsdtarArchive& archive, const std::filesystem::path& dest, const ExtractOptions& options,
                      OverwritePolicy policy, ExtractRun& run, Progress& progress, const CancelFlag& cancel) {
    QV_TRY(platform::create_folders(long_path(dest)));
    // Every limit is checked before anything is written.
    std::uint64_t total = 0;
    for (const Entry& e : archive.entries) {
        QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
        if (!e.is_dir) QV_TRY(check_limits(options.limits, e.size, e.size, total));
    }
    const bool non_empty = !platform::folder_is_empty(long_path(dest));
    const bool any_encrypted = std::any_of(archive.entries.begin(), archive.entries.end(), [](const Entry& e) { return e.encrypted; });
    const bool any_link = std::any_of(archive.entries.begin(), archive.entries.end(), [](const Entry& e) { return is_link_entry(e); });
    // bsdtar writes a name in a legacy code page (or holding a backslash) as its raw bytes; such
    // members are written one by one under the names the listing shows.
    const bool any_renamed = std::any_of(archive.entries.begin(), archive.entries.end(), [](const Entry& e) {
        return e.raw_name && std::string_view(reinterpret_cast<const char*>(e.raw_name->data()), e.raw_name->size()) != e.name;
    });

    // bsdtar skips a member whose name climbs out of the destination with no more than a warning,
    // so a run that wrote the other members would pass as a success; one by one, such a name is
    // refused the way every other format refuses it.
    const bool any_unsafe = std::any_of(archive.entries.begin(), archive.entries.end(),
                                        [](const Entry& e) { return !sanitize_entry_name(e.name); });

    if (policy != OverwritePolicy::Overwrite && non_empty)
        return extract_members(archive, dest, options, policy, run, progress, cancel);
    if (any_encrypted || any_renamed || any_unsafe || any_link)
        return extract_members(archive, dest, options, OverwritePolicy::Overwrite, run, progress, cancel);
    return extract_staged(archive, dest, options, policy, run, progress, cancel);
}

Result<std::vector<std::uint8_t>> bsdtar_read_entry(BsdtarArchive& archive, std::uint64_t index, std::uint64_t cap,
                                                    const CancelFlag& cancel) {
    QV_ENSURE(index < archive.entries.size(), ArchiveError::no_such_entry(index));
    const Entry& listed = archive.entries[index];
    if (!listed.encrypted && !listed.is_dir && listed.size > cap)
        return fail(ArchiveError::limit(fmt::format("条目 {} 超出 {} 字节限额", listed.name, cap)));
    return bsdtar_read_entry_head(archive, index, cap, cancel);
}

Result<std::vector<std::uint8_t>> bsdtar_read_entry_head(BsdtarArchive& archive, std::uint64_t index,
                                                         std::uint64_t cap, const CancelFlag& cancel) {
    const CheckedMember m = QV_TRY(member_for_reading(archive, index, cancel));
    if (m.entry->is_dir) return std::vector<std::uint8_t>{};
    if (auto head = stream_member_head(archive, *m.entry, m.parts, cap)) return std::move(*head);
    const MemberFile member = QV_TRY(locate_member(archive, *m.entry, m.parts, work::BSDTAR_READ, false));
    return read_member_file(member.file, cap);
}

namespace {

// `shadowed`: a later member of the same name replaced this one's file where bsdtar wrote both.
Status test_member(BsdtarArchive& archive, std::uint64_t index, bool shadowed, const CancelFlag& cancel) {
    const CheckedMember m = QV_TRY(member_for_reading(archive, index, cancel));
    if (m.entry->is_dir) return {};
    const MemberFile member = QV_TRY(locate_member(archive, *m.entry, m.parts, work::BSDTAR_READ, true));
    // Its data passed when bsdtar did not complain of it; the file holds the later member's.
    if (shadowed) return {};
    // The file is checked where bsdtar wrote it, never held in memory: members of any size pass.
    const platform::Metadata meta = QV_TRY(platform::metadata(member.file, false));
    if (meta.kind == platform::FileKind::File && meta.size != m.entry->size)
        return fail(ArchiveError::corrupt(
            fmt::format("条目 {} 解出 {} 字节，与列出的 {} 字节不符", m.entry->name, meta.size, m.entry->size)));
    return {};
}

}  // namespace

Status bsdtar_test_entry(BsdtarArchive& archive, std::uint64_t index, const CancelFlag& cancel) {
    QV_ENSURE(index < archive.entries.size(), ArchiveError::no_such_entry(index));
    const Entry& e = archive.entries[index];
    const bool shadowed =
        is_file_member(e) && std::any_of(archive.entries.begin() + static_cast<std::ptrdiff_t>(index) + 1,
                                         archive.entries.end(),
                                         [&](const Entry& later) { return later.name == e.name && is_file_member(later); });
    return test_member(archive, index, shadowed, cancel);
}

Result<std::vector<std::string>> bsdtar_test_all(BsdtarArchive& archive, Progress& progress,
                                                 const CancelFlag& cancel) {
    // One bsdtar run for the whole archive, not one per member; when it gave nothing of the
    // archive, every member fails without further runs. A temporary folder that is missing or
    // full, or a bsdtar that cannot start, says nothing of the archive: the test fails with it.
    const auto cache = ensure_extract_cache(archive);
    if (!cache && cache.error().kind != ErrorKind::Corrupt && cache.error().kind != ErrorKind::Unsupported)
        return fail(cache.error());
    const bool extracted = cache.has_value();
    const std::uint64_t total = std::max<std::uint64_t>(archive.entries.size(), 1);
    const std::vector<bool> shadowed = shadowed_members(archive.entries);
    std::vector<std::string> failed;
    bool encrypted = false;
    for (std::uint64_t i = 0; i < archive.entries.size(); ++i) {
        if (cancelled(cancel)) return failed;
        const Entry& e = archive.entries[i];
        encrypted = encrypted || e.encrypted;
        progress.report(Stage::List, i, total, e.name);
        const bool ok = extracted ? bool(test_member(archive, i, shadowed[i], cancel)) : e.is_dir;
        if (!ok) failed.push_back(e.name);
    }
    // Every member came out whole, yet the run ended with an error, as whole extraction does.
    if (failed.empty() && !encrypted)
        if (const auto failure = cache_failure(archive)) return fail(archive_ends_early(*failure));
    return failed;
}

}  // namespace qv::systar
