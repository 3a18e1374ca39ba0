// Writing 7z entries to disk and reading them into memory. A folder is decoded whole by the
// folder decoder; a file's bytes are then copied out of that output at its substream offset.
#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <numeric>
#include <vector>

#include <fmt/format.h>

#include "base/bytes.h"
#include "engine/core/extract_output.h"
#include "engine/core/file_helpers.h"
#include "engine/core/work_files.h"
#include "base/paths.h"
#include "engine/sevenz/backend.h"
#include "engine/sevenz/folder.h"
#include "engine/sevenz/open.h"

namespace qv::sevenz {
namespace {

constexpr std::size_t COPY_BLOCK = 1 << 20;

const Folder& entry_folder(const SevenZArchive& archive, std::uint64_t folder) {
    return archive.header.main_streams->folders.at(folder);
}

bool shares_folder(const SevenZArchive& archive, const Entry& entry) {
    return folder_substreams(entry_folder(archive, entry.location->first)) >= 2;
}

// The archive as sevenz_open holds it, read by position; null for one put together by hand.
File* held_file(SevenZArchive& archive) { return archive.file.is_open() ? &archive.file : nullptr; }

OnBytes extract_progress_closure(Progress& progress) {
    return [&progress](std::uint64_t n) { progress.report(Stage::Extract, n, n, ""); };
}

// A wrong key decrypts to noise, which the next coder or the CRC check reports as damage; with
// a password given for an encrypted entry, that damage is the password's.
ArchiveError blame_password(const SevenZArchive& archive, const Entry& entry, ArchiveError error) {
    // The AES coder's own property checks are about the header, not the password.
    const bool aes_props = error.text.starts_with("AES ");
    if (entry.encrypted && archive.password && error.kind == ErrorKind::Corrupt && !aes_props)
        return ArchiveError::wrong_password();
    return error;
}

// Gives the length of the decoded output. `archive_file` is the archive held open by a run of
// many entries, else null.
Result<std::uint64_t> decode_entry_folder(const SevenZArchive& archive, File* archive_file, const Entry& entry,
                                          const StepTarget& output, std::optional<std::uint64_t> expected,
                                          Progress& progress, const CancelFlag& cancel) {
    const std::uint64_t folder = entry.location->first;
    QV_ENSURE(archive.header.main_streams && folder < archive.header.main_streams->folders.size(),
              corrupt("文件夹索引越界"));
    auto decoded = decode_folder(archive.path, archive_file, *archive.header.main_streams, folder, archive.unlock(),
                                 output, expected, cancel, "7z 解压", extract_progress_closure(progress));
    if (!decoded) return fail(blame_password(archive, entry, std::move(decoded.error())));
    return *decoded;
}

// A decoder may end its output early without noticing (a stored or Deflate stream shorter than
// the header says); what an entry is short of is damage, whatever the password.
ArchiveError ends_early(const Entry& entry) { return corrupt(fmt::format("{}: 数据流提前结束", entry.name)); }

Status copy_range_to_file(File& reader, File& output, std::uint64_t count, Progress& progress,
                          const CancelFlag& cancel, std::string_view name) {
    // Sized for the entry and left uninitialised: a solid block of small files copies many.
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(count, 1), COPY_BLOCK));
    const auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    const std::span<std::uint8_t> buf(storage.get(), size);
    std::uint64_t written = 0;
    while (written < count) {
        QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count - written, buf.size()));
        const std::size_t got = QV_TRY(reader.read(buf.first(want)));
        QV_ENSURE(got > 0, corrupt(fmt::format("{}: 数据流提前结束", name)));
        QV_TRY(output.write_all(buf.first(got)));
        written += got;
        progress.report(Stage::Extract, written, count, name);
    }
    return {};
}

// Reads the written file back in blocks, so that any size can be checked.
Status verify_file_crc(const SevenZArchive& archive, const FileOutput& out, const Entry& entry) {
    if (!entry.crc32) return {};
    const File file = out.written();
    const std::size_t size = static_cast<std::size_t>(std::clamp<std::uint64_t>(entry.size, 1, COPY_BLOCK));
    const auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    const std::span<std::uint8_t> buf(storage.get(), size);
    std::uint32_t crc = 0;
    for (std::uint64_t at = 0;;) {
        const std::size_t got = QV_TRY(file.read_at(at, buf));
        if (got == 0) break;
        crc = crc32_update(crc, buf.first(got));
        at += got;
    }
    QV_ENSURE(crc == *entry.crc32,
              blame_password(archive, entry, corrupt(fmt::format("条目 {} CRC 校验失败", entry.name))));
    return {};
}

// The CRC-32 of at most `count` bytes from the reader's position, and how many there were: a
// decoded block can end short of what its header declares.
struct RangeCrc {
    std::uint32_t crc = 0;
    std::uint64_t length = 0;
};
Result<RangeCrc> crc_of_next(File& reader, std::uint64_t count, std::span<std::uint8_t> buf, const CancelFlag& cancel) {
    RangeCrc range;
    while (range.length < count) {
        QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count - range.length, buf.size()));
        const std::size_t got = QV_TRY(reader.read(buf.first(want)));
        if (got == 0) break;
        range.crc = crc32_update(range.crc, buf.first(got));
        range.length += got;
    }
    return range;
}

// One entry's range of its folder's output, and what has been seen of it.
struct EntryRange {
    std::uint64_t index = 0;
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    RangeCrc seen;
};

// Works out the CRC-32 and length of each entry's range as a folder's output passes, keeping
// nothing of the data: a test needs no file for a block, however large.
class RangeChecker {
public:
    explicit RangeChecker(std::vector<EntryRange> ranges) : ranges_(std::move(ranges)) {
        std::sort(ranges_.begin(), ranges_.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    }
    void take(std::span<const std::uint8_t> data) {
        const std::uint64_t begin = position_;
        const std::uint64_t end = begin + data.size();
        while (next_ < ranges_.size() && ends(ranges_[next_]) <= begin) ++next_;
        for (std::size_t i = next_; i < ranges_.size() && ranges_[i].start < end; ++i) {
            EntryRange& range = ranges_[i];
            const std::uint64_t from = std::max(range.start, begin);
            const std::uint64_t to = std::min(ends(range), end);
            if (from >= to) continue;
            range.seen.crc = crc32_update(range.seen.crc, data.subspan(from - begin, to - from));
            range.seen.length += to - from;
        }
        position_ = end;
    }
    const std::vector<EntryRange>& ranges() const { return ranges_; }

private:
    static std::uint64_t ends(const EntryRange& range) {
        std::uint64_t end = 0;
        return __builtin_add_overflow(range.start, range.size, &end) ? UINT64_MAX : end;
    }
    std::vector<EntryRange> ranges_;  // by start; an archive's substreams never overlap
    std::size_t next_ = 0;
    std::uint64_t position_ = 0;
};

Status copy_from_decoded(File& reader, std::uint64_t offset, FileOutput& target, const Entry& entry,
                         Progress& progress, const CancelFlag& cancel) {
    QV_TRY(reader.seek(offset));
    File output = QV_TRY(target.create());
    QV_TRY(copy_range_to_file(reader, output, entry.size, progress, cancel, entry.name));
    return output.close();
}

// Where a file entry goes, or nothing when the policy skips it; parents are created and the
// limits admitted before anything is written.
Result<std::optional<FileOutput>> prepare_file_target(const Entry& entry, const std::filesystem::path& dest,
                                                      const ExtractOptions& options, OverwritePolicy policy,
                                                      std::uint64_t& total, ExtractRun& run) {
    const SafeName parts = QV_TRY(sanitize_entry_name(entry.name));
    const std::filesystem::path target = QV_TRY(safe_join(dest, parts));
    auto prepared = prepare_file_output(dest, target, policy, run);
    if (!prepared) return fail(naming_entry(std::move(prepared).error(), entry.name));
    std::optional<FileOutput> out = std::move(*prepared);
    if (!out) return out;
    QV_TRY(check_limits(options.limits, entry.size, entry.packed, total));
    QV_TRY(out->write_beside_when_large(entry.size));
    return out;
}

// The checked data takes the entry's time and mode, then replaces what was there.
Status finish_file(FileOutput& out, std::uint64_t index, const Entry& entry, ExtractRun& run) {
    auto committed = out.commit(&entry);
    if (!committed) return fail(naming_entry(std::move(committed).error(), entry.name));
    if (!*committed) return {};
    run.file_written(index, out.target());
    return {};
}

// Writes the given entries of one folder, in order, out of its decoded output: `data`, or when
// that is empty, the folder decoded once here.
Status extract_folder_group(SevenZArchive& archive, File* archive_file, const std::vector<std::uint64_t>& indices,
                            WorkFile data, const std::filesystem::path& dest, const ExtractOptions& options,
                            OverwritePolicy policy, std::uint64_t& total, std::uint64_t& done,
                            std::uint64_t total_size, ExtractRun& run, Progress& progress, const CancelFlag& cancel) {
    if (data.path().empty()) {
        data = QV_TRY(make_work_file(work::SEVENZ_DATA));
        QV_TRY(decode_entry_folder(archive, archive_file, archive.entries[indices.front()], data.path(), std::nullopt,
                                   progress, cancel));
    }
    File reader = QV_TRY(File::open_read(data.path()));
    for (std::uint64_t index : indices) {
        const Entry& entry = archive.entries[index];
        auto target = QV_TRY(prepare_file_target(entry, dest, options, policy, total, run));
        if (target) {
            const std::uint64_t offset = QV_TRY(substream_offset(archive, entry.location->first, entry.location->second));
            QV_TRY(run.write_with_room(
                *target, [&] { return copy_from_decoded(reader, offset, *target, entry, progress, cancel); }));
            QV_TRY(verify_file_crc(archive, *target, entry));
            QV_TRY(finish_file(*target, index, entry, run));
        }
        done += entry.size;
        progress.report(Stage::Extract, done, total_size, entry.name);
    }
    return {};
}

// One entry of a run: a folder is made, a file decoded to its target.
Status extract_entry_in_run(SevenZArchive& archive, File* archive_file, std::uint64_t index,
                            const std::filesystem::path& dest, const ExtractOptions& options, OverwritePolicy policy,
                            std::uint64_t& total, ExtractRun& run, Progress& progress, const CancelFlag& cancel) {
    QV_ENSURE(index < archive.entries.size(), ArchiveError::no_such_entry(index));
    const Entry& entry = archive.entries[index];
    progress.report(Stage::Extract, 0, entry.size, entry.name);
    if (entry.is_dir) {
        const SafeName parts = QV_TRY(sanitize_entry_name(entry.name));
        const std::filesystem::path target = QV_TRY(safe_join(dest, parts));
        Status made = make_folders_below(dest, target, run.folders);
        if (!made) return fail(naming_entry(std::move(made).error(), entry.name));
        return {};
    }
    auto target = QV_TRY(prepare_file_target(entry, dest, options, policy, total, run));
    if (!target) return {};
    if (!entry.location) {
        QV_ENSURE(entry.size == 0, corrupt("条目无数据流"));
        QV_TRY(run.write_with_room(*target, [&]() -> Status {
            QV_TRY(target->create());
            return {};
        }));
        return finish_file(*target, index, entry, run);
    }
    const auto [folder, position] = *entry.location;
    if (shares_folder(archive, entry)) {
        const WorkFile data = QV_TRY(make_work_file(work::SEVENZ_DATA));
        QV_TRY(decode_entry_folder(archive, archive_file, entry, data.path(), std::nullopt, progress, cancel));
        const std::uint64_t offset = QV_TRY(substream_offset(archive, folder, position));
        File reader = QV_TRY(File::open_read(data.path()));
        QV_TRY(run.write_with_room(*target,
                                   [&] { return copy_from_decoded(reader, offset, *target, entry, progress, cancel); }));
    } else {
        // A folder of its own is decoded straight into the entry's file (and again when the disk
        // had no room for it before the run's batch moved).
        QV_TRY(run.write_with_room(*target, [&]() -> Status {
            File output = QV_TRY(target->create());
            const std::uint64_t length =
                QV_TRY(decode_entry_folder(archive, archive_file, entry, &output, entry.size, progress, cancel));
            QV_ENSURE(length == entry.size, ends_early(entry));
            return {};
        }));
    }
    QV_TRY(verify_file_crc(archive, *target, entry));
    return finish_file(*target, index, entry, run);
}

Status extract_single(SevenZArchive& archive, File* archive_file, std::uint64_t index,
                      const std::filesystem::path& dest, const ExtractOptions& options, OverwritePolicy policy,
                      std::uint64_t& total, std::uint64_t& done, std::uint64_t total_size, ExtractRun& run,
                      Progress& progress, const CancelFlag& cancel) {
    QV_TRY(extract_entry_in_run(archive, archive_file, index, dest, options, policy, total, run, progress, cancel));
    done += archive.entries[index].size;
    progress.report(Stage::Extract, done, total_size, archive.entries[index].name);
    return {};
}

// Entries by the folder (solid block) holding their data: each folder once, with its entries in
// the given order, the folders in the order their first entry comes; an entry without data is a
// group alone, in its own place.
struct FolderGroup {
    std::optional<std::uint64_t> folder;
    std::vector<std::uint64_t> indices;
};

std::vector<FolderGroup> group_by_folder(const SevenZArchive& archive, std::span<const std::uint64_t> indices) {
    std::vector<FolderGroup> groups;
    std::map<std::uint64_t, std::size_t> group_of_folder;
    for (std::uint64_t index : indices) {
        const Entry& entry = archive.entries[index];
        if (!entry.location) {
            groups.push_back({std::nullopt, {index}});
            continue;
        }
        const auto [it, fresh] = group_of_folder.try_emplace(entry.location->first, groups.size());
        if (fresh) groups.push_back({entry.location->first, {}});
        groups[it->second].indices.push_back(index);
    }
    return groups;
}

// Extracts the entries a folder at a time, so that each folder is decoded once (the one decoded
// `ahead`, not again); a lone entry that has its folder to itself is decoded straight to its target.
Status extract_grouped(SevenZArchive& archive, std::span<const std::uint64_t> indices,
                       const std::filesystem::path& dest, const ExtractOptions& options, OverwritePolicy policy,
                       std::uint64_t& total, ExtractRun& run, Progress& progress, const CancelFlag& cancel,
                       std::optional<DecodedFolder> ahead) {
    std::uint64_t total_size = 0;
    for (std::uint64_t index : indices) total_size += archive.entries[index].size;
    std::uint64_t done = 0;
    File* archive_file = held_file(archive);
    for (const FolderGroup& group : group_by_folder(archive, indices)) {
        QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
        const std::uint64_t first = group.indices.front();
        WorkFile decoded;
        if (ahead && group.folder == ahead->folder) decoded = std::move(ahead->data);
        const bool alone = !group.folder || (group.indices.size() == 1 && decoded.path().empty() &&
                                             !shares_folder(archive, archive.entries[first]));
        if (alone) {
            QV_TRY(extract_single(archive, archive_file, first, dest, options, policy, total, done, total_size, run,
                                  progress, cancel));
            continue;
        }
        QV_TRY(extract_folder_group(archive, archive_file, group.indices, std::move(decoded), dest, options, policy,
                                    total, done, total_size, run, progress, cancel));
    }
    progress.report(Stage::Done, total_size, total_size, "");
    return {};
}

}  // namespace

Status sevenz_extract_entry(SevenZArchive& archive, std::uint64_t index, const std::filesystem::path& dest,
                            const ExtractOptions& options, OverwritePolicy policy, std::uint64_t& total,
                            ExtractRun& run, Progress& progress, const CancelFlag& cancel) {
    return extract_entry_in_run(archive, held_file(archive), index, dest, options, policy, total, run, progress, cancel);
}

Status sevenz_extract_all(SevenZArchive& archive, const std::filesystem::path& dest, const ExtractOptions& options,
                          OverwritePolicy policy, Progress& progress, const CancelFlag& cancel) {
    std::vector<std::uint64_t> indices(archive.entries.size());
    std::iota(indices.begin(), indices.end(), std::uint64_t{0});
    std::uint64_t total = 0;
    ExtractRun run;
    return run.settle_after(
        extract_grouped(archive, indices, dest, options, policy, total, run, progress, cancel, std::nullopt));
}

Status sevenz_extract_entries(SevenZArchive& archive, std::span<const std::uint64_t> indices,
                              const std::filesystem::path& dest, const ExtractOptions& options, OverwritePolicy policy,
                              std::uint64_t& total, ExtractRun& run, Progress& progress, const CancelFlag& cancel,
                              std::optional<DecodedFolder> ahead) {
    for (std::uint64_t index : indices)
        QV_ENSURE(index < archive.entries.size(), ArchiveError::no_such_entry(index));
    return extract_grouped(archive, indices, dest, options, policy, total, run, progress, cancel, std::move(ahead));
}

Result<std::optional<DecodedFolder>> sevenz_check_entry(SevenZArchive& archive, std::uint64_t index,
                                                        Progress& progress, const CancelFlag& cancel) {
    QV_ENSURE(index < archive.entries.size(), ArchiveError::no_such_entry(index));
    const Entry& entry = archive.entries[index];
    if (entry.is_dir || !entry.location) return std::nullopt;
    const auto [folder, position] = *entry.location;
    QV_ENSURE(archive.header.main_streams && folder < archive.header.main_streams->folders.size(),
              corrupt("文件夹索引越界"));
    const std::uint64_t offset = QV_TRY(substream_offset(archive, folder, position));
    DecodedFolder decoded{folder, QV_TRY(make_work_file(work::SEVENZ_DATA))};
    QV_TRY(decode_entry_folder(archive, held_file(archive), entry, decoded.data.path(), std::nullopt, progress, cancel));
    File reader = QV_TRY(File::open_read(decoded.data.path()));
    QV_TRY(reader.seek(offset));
    const auto size = static_cast<std::size_t>(std::clamp<std::uint64_t>(entry.size, 1, COPY_BLOCK));
    const auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    const RangeCrc range = QV_TRY(crc_of_next(reader, entry.size, std::span(storage.get(), size), cancel));
    QV_ENSURE(range.length == entry.size, ends_early(entry));
    QV_ENSURE(!entry.crc32 || range.crc == *entry.crc32,
              blame_password(archive, entry, corrupt(fmt::format("条目 {} CRC 校验失败", entry.name))));
    return decoded;
}

Result<std::vector<std::string>> sevenz_test_all(SevenZArchive& archive, Progress& progress, const CancelFlag& cancel) {
    const std::uint64_t count = archive.entries.size();
    const std::uint64_t total = std::max<std::uint64_t>(count, 1);
    std::vector<bool> bad(count, false);
    std::vector<std::uint64_t> indices(count);
    std::iota(indices.begin(), indices.end(), std::uint64_t{0});
    std::uint64_t checked = 0;
    File* archive_file = held_file(archive);
    for (const FolderGroup& group : group_by_folder(archive, indices)) {
        const auto& members = group.indices;
        if (!group.folder) {
            const Entry& entry = archive.entries[members.front()];
            bad[members.front()] = !entry.is_dir && entry.size != 0;
            continue;
        }
        if (cancelled(cancel)) continue;  // entries without data are still judged
        const std::uint64_t folder = *group.folder;
        auto check_folder = [&]() -> Status {
            QV_ENSURE(archive.header.main_streams && folder < archive.header.main_streams->folders.size(),
                      corrupt("文件夹索引越界"));
            std::vector<EntryRange> ranges;
            for (std::uint64_t index : members) {
                auto offset = substream_offset(archive, folder, archive.entries[index].location->second);
                if (offset) ranges.push_back({index, *offset, archive.entries[index].size});
                else bad[index] = true;
            }
            RangeChecker checker(std::move(ranges));
            const OutputSink sink = [&checker](std::span<const std::uint8_t> data) { checker.take(data); };
            QV_TRY(decode_folder(archive.path, archive_file, *archive.header.main_streams, folder, archive.unlock(),
                                 sink, std::nullopt, cancel, "7z 预览解码", OnBytes{}));
            for (const EntryRange& range : checker.ranges()) {
                const Entry& entry = archive.entries[range.index];
                progress.report(Stage::List, checked++, total, entry.name);
                bad[range.index] = range.seen.length != entry.size || (entry.crc32 && range.seen.crc != *entry.crc32);
            }
            return {};
        };
        if (auto checked = check_folder(); !checked) {
            // A temporary folder that cannot take the block's steps says nothing of the archive.
            if (is_work_root_failure(checked.error())) return fail(std::move(checked.error()));
            // An undecodable block fails every entry in it, as testing them one by one would.
            for (std::uint64_t index : members) bad[index] = true;
        }
    }
    std::vector<std::string> failed;
    for (std::uint64_t i = 0; i < count; ++i)
        if (bad[i]) failed.push_back(archive.entries[i].name);
    return failed;
}

namespace {

// The entry's first `length` bytes out of its decoded folder: with a Whole span, all of it (the
// caller checks the CRC); with a Prefix span, the folder is decoded only as far as they reach.
Result<std::vector<std::uint8_t>> read_decoded(SevenZArchive& archive, const Entry& entry, std::uint64_t length,
                                               lzma::DecodeSpan span, const CancelFlag& cancel) {
    if (!entry.location) {
        QV_ENSURE(entry.size == 0, corrupt("条目无数据流"));
        return std::vector<std::uint8_t>{};
    }
    const auto [folder, position] = *entry.location;
    QV_ENSURE(archive.header.main_streams && folder < archive.header.main_streams->folders.size(),
              corrupt("文件夹索引越界"));
    const std::uint64_t offset = QV_TRY(substream_offset(archive, folder, position));
    std::optional<std::uint64_t> expected;
    if (span == lzma::DecodeSpan::Prefix) {
        std::uint64_t end = 0;
        QV_ENSURE(!__builtin_add_overflow(offset, length, &end), corrupt("子流位置越界"));
        expected = end;
    } else if (!shares_folder(archive, entry)) {
        expected = entry.size;
    }
    const WorkFile data = QV_TRY(make_work_file(work::SEVENZ_DATA));
    auto decoded = decode_folder(archive.path, held_file(archive), *archive.header.main_streams, folder, archive.unlock(),
                                 data.path(), expected, cancel, "7z 预览解码", OnBytes{}, span);
    if (!decoded) return fail(blame_password(archive, entry, std::move(decoded.error())));
    File reader = QV_TRY(File::open_read(data.path()));
    const std::uint64_t available = QV_TRY(reader.size());
    // Never more than the decoded output holds, whatever size the header declares.
    const std::uint64_t want = offset < available ? std::min(length, available - offset) : 0;
    QV_ENSURE(want == length, corrupt(fmt::format("条目 {} 数据流提前结束", entry.name)));
    std::vector<std::uint8_t> bytes;
    try {
        bytes.resize(static_cast<std::size_t>(want));
    } catch (const std::bad_alloc&) {
        return fail(ArchiveError::limit(fmt::format("条目 {} 过大，无法读入内存", entry.name)));
    }
    QV_TRY(reader.read_exact_at(offset, bytes));
    return bytes;
}

}  // namespace

Result<std::vector<std::uint8_t>> sevenz_read_entry(SevenZArchive& archive, std::uint64_t index, std::uint64_t cap,
                                                    const CancelFlag& cancel) {
    QV_ENSURE(index < archive.entries.size(), ArchiveError::no_such_entry(index));
    const Entry& entry = archive.entries[index];
    if (entry.is_dir) return std::vector<std::uint8_t>{};
    QV_ENSURE(entry.size <= cap, ArchiveError::limit(fmt::format("条目 {} 超 {} 字节预览限额", entry.name, cap)));
    std::vector<std::uint8_t> bytes = QV_TRY(read_decoded(archive, entry, entry.size, lzma::DecodeSpan::Whole, cancel));
    if (entry.crc32) {
        if (crc32_of(bytes) != *entry.crc32) {
            if (archive.password) return fail(ArchiveError::wrong_password());
            return fail(corrupt(fmt::format("条目 {} CRC 不符", entry.name)));
        }
    }
    return bytes;
}

Result<std::vector<std::uint8_t>> sevenz_read_entry_head(SevenZArchive& archive, std::uint64_t index,
                                                         std::uint64_t cap, const CancelFlag& cancel) {
    QV_ENSURE(index < archive.entries.size(), ArchiveError::no_such_entry(index));
    const Entry& entry = archive.entries[index];
    if (entry.is_dir || entry.size <= cap) return sevenz_read_entry(archive, index, cap, cancel);
    return read_decoded(archive, entry, cap, lzma::DecodeSpan::Prefix, cancel);
}

}  // namespace qv::sevenz
