// Opening tar-family files, the lazy image of single streams, and member data.
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "engine/core/file_helpers.h"
#include "base/paths.h"
#include "engine/tar/backend.h"
#include "engine/tar/decompress.h"
#include "engine/tar/header.h"
#include "platform/file.h"

namespace qv::tar {

namespace {

// Enough for the whole 512-byte first header, which holds_tar and header_checksum_matches look at,
// so the rest of the stream need not be decompressed to decide.
constexpr std::size_t SNIFF_BYTES = 600;
// Upper bound on one write, and so on the work done between two cancel checks and two progress
// reports.
constexpr std::size_t COPY_BLOCK = 1 << 20;

struct FormatRow {
    ArchiveFormat format;
    StreamKind stream;
    ArchiveFormat as_tar;  // the format a single stream holding a tar is re-labelled with
};
// Gives each supported format its decompressor and its tar label. A Gz file found to hold a tar is
// relabelled TarGz, while the tar formats map to themselves.
constexpr FormatRow FORMAT_TABLE[] = {
    {ArchiveFormat::Tar, StreamKind::None, ArchiveFormat::Tar},
    {ArchiveFormat::TarGz, StreamKind::Gzip, ArchiveFormat::TarGz},
    {ArchiveFormat::TarBz2, StreamKind::Bzip2, ArchiveFormat::TarBz2},
    {ArchiveFormat::TarXz, StreamKind::Xz, ArchiveFormat::TarXz},
    {ArchiveFormat::TarZst, StreamKind::Zstd, ArchiveFormat::TarZst},
    {ArchiveFormat::Gz, StreamKind::Gzip, ArchiveFormat::TarGz},
    {ArchiveFormat::Bz2, StreamKind::Bzip2, ArchiveFormat::TarBz2},
    {ArchiveFormat::Xz, StreamKind::Xz, ArchiveFormat::TarXz},
    {ArchiveFormat::Zst, StreamKind::Zstd, ArchiveFormat::TarZst},
};

// Returns null for a format outside the table; open_tar_family then falls back to StreamKind::None
// and reads the file as a tar.
const FormatRow* find_row(ArchiveFormat format) {
    for (const auto& row : FORMAT_TABLE)
        if (row.format == format) return &row;
    return nullptr;
}

// These four formats don't say whether a tar is inside, so open_tar_family has to look at the
// decompressed bytes before choosing how to present them.
bool is_single_stream(ArchiveFormat f) {
    return f == ArchiveFormat::Gz || f == ArchiveFormat::Bz2 || f == ArchiveFormat::Xz || f == ArchiveFormat::Zst;
}

// "ustar" at offset 257 marks decompressed data as a tar (byte 262 is not looked at).
bool holds_tar(std::span<const std::uint8_t> data) {
    static constexpr std::uint8_t MAGIC[] = {'u', 's', 't', 'a', 'r'};
    // The five magic bytes end at 257 + 5 = 262, so the size test must come first to keep the
    // comparison inside short data.
    return data.size() >= 262 && std::equal(std::begin(MAGIC), std::end(MAGIC), data.begin() + 257);
}

// Takes ownership of the tape and keeps it in the archive, so later reads through load_tape don't
// decompress again.
Result<TarArchive> parsed_archive(const std::filesystem::path& path, TapeBuffer tape, StreamKind stream,
                                  ArchiveFormat format, const CancelFlag& cancel) {
    TarArchive archive;
    auto entries = parse_tar(tape.bytes(), cancel);
    // parse_tar knows only the bytes, so its UnknownFormat is rebuilt here with the file name.
    // Other errors pass through unchanged at the QV_TRY below.
    if (!entries && entries.error().kind == ErrorKind::UnknownFormat)
        return fail(ArchiveError::unknown_format(path_to_lossy_string(path.filename())));
    archive.entries = QV_TRY(std::move(entries));
    archive.path = path;
    archive.tape = std::move(tape);
    archive.stream = stream;
    archive.format = format;
    return archive;
}

// The single member's name: the file name without its last extension.
std::string single_member_name(const std::filesystem::path& path) {
    const std::string component = path_to_lossy_string(path.filename());
    if (component.empty()) return "content";
    const std::size_t dot = component.rfind('.');
    // A leading dot does not count as an extension: "notes.txt.gz" gives "notes.txt", but ".gz"
    // stays ".gz" instead of becoming an empty name.
    if (dot == std::string::npos || dot == 0) return component;
    return component.substr(0, dot);
}

// Writes each run of a sparse member at its offset, leaving the holes unwritten, then sets the
// file's length so that a trailing hole is kept too.
Status write_sparse_runs(File& file, std::span<const std::uint8_t> stored, const TarEntry& entry, Progress& progress,
                         const CancelFlag& cancel) {
    // Stored data holds the runs back to back without their holes, so `taken` is the read position
    // in it, while run.offset is the position in the output file.
    std::uint64_t taken = 0;
    std::uint64_t done = 0;
    for (const SparseRun& run : entry.sparse_runs) {
        if (taken >= stored.size()) break;
        QV_TRY(file.seek(run.offset));
        // Clamped to what is left of the stored data, so a member cut short by the end of the
        // image writes what exists; tar_extract_entry reports the loss afterwards.
        std::uint64_t left = std::min<std::uint64_t>(run.length, stored.size() - taken);
        while (left > 0) {
            if (cancelled(cancel)) return fail(ArchiveError::cancelled());
            const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(COPY_BLOCK, left));
            QV_TRY(file.write_all(stored.subspan(static_cast<std::size_t>(taken), chunk)));
            taken += chunk;
            left -= chunk;
            done += chunk;
            progress.report(Stage::Extract, done, entry.entry.size, entry.entry.name);
        }
    }
    // With runs {0, 512} and {4096, 512} and a size of 8192, the writes end at 4608; setting the
    // length adds the last 3584 bytes as a hole.
    return file.truncate(entry.entry.size);
}

// A sparse member's whole contents in memory: its runs in place, zeros between them.
std::vector<std::uint8_t> expand_sparse(std::span<const std::uint8_t> stored, const TarEntry& entry) {
    // Allocates the full logical size, which can be far larger than the stored data, so
    // tar_read_entry compares that size with its cap before calling this.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(entry.entry.size), 0);
    std::uint64_t taken = 0;
    for (const SparseRun& run : entry.sparse_runs) {
        // `taken` never passes stored.size(), so the subtraction cannot wrap; once the stored data
        // is used up, the remaining runs copy nothing and stay zero.
        const std::uint64_t length = std::min<std::uint64_t>(run.length, stored.size() - taken);
        // Each run must already lie within entry.size, the rule check_sparse_runs tests against
        // the real size; the copy relies on it.
        std::copy_n(stored.begin() + static_cast<std::ptrdiff_t>(taken), length,
                    out.begin() + static_cast<std::ptrdiff_t>(run.offset));
        taken += length;
    }
    return out;
}

// Asks for the checksum as well as the magic, so ordinary data that happens to have "ustar" at
// offset 257 is still shown as a single member. A tar without the magic inside a single stream is
// shown that way too.
bool holds_tar_header(std::span<const std::uint8_t> data) { return holds_tar(data) && header_checksum_matches(data); }

}  // namespace

// Opens the file by one of three routes: tar formats are decompressed and parsed at once, Xz is
// decompressed in full before deciding, and the other single streams are judged by their first
// bytes. Contents that look like a tar get the row's as_tar label; the rest become an archive with
// one member.
Result<TarArchive> open_tar_family(const std::filesystem::path& path, ArchiveFormat format, const CancelFlag& cancel,
                                   const ExtractLimits& limits) {
    if (cancelled(cancel)) return fail(ArchiveError::cancelled());
    const FormatRow* row = find_row(format);
    const StreamKind stream = row ? row->stream : StreamKind::None;
    const ImageBounds bounds{.cancel = &cancel, .limits = limits};
    // Wrapped in a lambda so that every route returns to one place, where the limits are stored on
    // success.
    auto opened = [&]() -> Result<TarArchive> {
        if (!row || !is_single_stream(format)) {
            auto tape = QV_TRY(decompress_stream(path, stream, bounds));
            return parsed_archive(path, std::move(tape), stream, format, cancel);
        }
        // The full image is built once here and handed on whichever way the check goes, so an Xz
        // stream without a tar already has its tape when opened.
        if (format == ArchiveFormat::Xz) {
            auto tape = QV_TRY(decompress_stream(path, stream, bounds));
            if (holds_tar_header(tape.bytes())) return parsed_archive(path, std::move(tape), stream, row->as_tar, cancel);
            return open_single_stream(path, format, stream, std::move(tape));
        }
        // Only the head is decompressed here, so a large plain .gz opens without building its
        // image. If it proves to hold a tar, the stream is decompressed again from the start.
        auto head = QV_TRY(sniff_stream(path, stream, SNIFF_BYTES));
        if (holds_tar_header(head)) {
            auto tape = QV_TRY(decompress_stream(path, stream, bounds));
            return parsed_archive(path, std::move(tape), stream, row->as_tar, cancel);
        }
        // No tape is passed; load_tape builds it when the member's data is first needed.
        return open_single_stream(path, format, stream, std::nullopt);
    }();
    // The image made later for a single stream keeps the same bounds.
    if (opened) opened->image_limits = limits;
    return opened;
}

// Builds an archive whose one member is the entire decompressed stream, with the name and time
// taken from the outer file.
Result<TarArchive> open_single_stream(const std::filesystem::path& path, ArchiveFormat format, StreamKind stream,
                                      std::optional<TapeBuffer> tape) {
    auto meta = QV_TRY(metadata_retry(long_path(path)));
    TarEntry member;
    member.entry.name = single_member_name(path);
    member.entry.attributes = 0x20;
    member.entry.method = Method::other(0);
    // The file's compressed size stands in as the member's size, because the decompressed length
    // may not be known yet. Code needing the real length must call tar_entry_length with the
    // loaded image.
    member.entry.size = meta.size;
    member.entry.packed = meta.size;
    member.entry.mtime = meta.mtime;
    // Makes the data helpers use the whole image and ignore data_offset and stored_size, which are
    // not set here.
    member.whole_image = true;

    TarArchive archive;
    archive.path = path;
    archive.entries.push_back(std::move(member));
    archive.tape = std::move(tape);
    archive.stream = stream;
    archive.format = format;
    return archive;
}

// Builds the image on first use and keeps it in the archive. The returned span points into
// archive.tape, so it must not be used after that tape is replaced or destroyed. A failed
// decompression leaves the tape unset, and the next call tries again.
Result<std::span<const std::uint8_t>> load_tape(TarArchive& archive, const CancelFlag* cancel) {
    if (!archive.tape)
        archive.tape = QV_TRY(decompress_stream(archive.path, archive.stream, {.cancel = cancel, .limits = archive.image_limits}));
    return archive.tape->bytes();
}

// Returns the stored bytes as a view into the image, clamped at its end: with an image of 1536
// bytes, data_offset 1024 and stored_size 1000, the result is 512 bytes. For a sparse member these
// are the packed runs, not the laid-out contents.
std::span<const std::uint8_t> tar_entry_data(std::span<const std::uint8_t> image, const TarEntry& entry) {
    if (entry.whole_image) return image;
    if (entry.data_offset >= image.size()) return {};
    const std::uint64_t available = image.size() - entry.data_offset;
    return image.subspan(static_cast<std::size_t>(entry.data_offset),
                         static_cast<std::size_t>(std::min(entry.stored_size, available)));
}

// The logical length: for a sparse member it includes the holes, so it can exceed what
// tar_entry_data returns.
std::uint64_t tar_entry_length(std::span<const std::uint8_t> image, const TarEntry& entry) {
    return entry.whole_image ? image.size() : entry.entry.size;
}

// Compares with stored_size and not the logical size, so holes don't count as missing data. An
// empty member at the very end of the image is complete, as 0 < 0 is false.
bool tar_entry_cut_short(std::span<const std::uint8_t> image, const TarEntry& entry) {
    if (entry.whole_image) return false;
    return tar_entry_data(image, entry).size() < entry.stored_size;
}

Status tar_extract_entry(std::span<const std::uint8_t> image, const TarEntry& entry, File& file,
                         Progress& progress, const CancelFlag& cancel) {
    const auto data = tar_entry_data(image, entry);
    const std::uint64_t total = tar_entry_length(image, entry);
    if (entry.sparse) {
        QV_TRY(write_sparse_runs(file, data, entry, progress, cancel));
    } else {
        std::size_t done = 0;
        while (done < data.size()) {
            if (cancelled(cancel)) return fail(ArchiveError::cancelled());
            const std::size_t chunk = std::min(COPY_BLOCK, data.size() - done);
            QV_TRY(file.write_all(data.subspan(done, chunk)));
            done += chunk;
            progress.report(Stage::Extract, done, total, entry.entry.name);
        }
    }
    // Checked after writing, so the part of a truncated member that is present reaches the file
    // before the error is returned.
    if (tar_entry_cut_short(image, entry))
        return fail(ArchiveError::corrupt(fmt::format("条目 {} 数据越界", entry.entry.name)));
    return {};
}

Result<std::vector<std::uint8_t>> tar_read_entry(TarArchive& archive, std::uint64_t index, std::uint64_t cap,
                                                 const CancelFlag& cancel) {
    if (cancelled(cancel)) return fail(ArchiveError::cancelled());
    // The image is needed before the cap test, since a whole-image member's length is known only
    // from it.
    const auto image = QV_TRY(load_tape(archive, &cancel));
    if (index >= archive.entries.size()) return fail(ArchiveError::no_such_entry(index));
    const TarEntry& entry = archive.entries[static_cast<std::size_t>(index)];
    // Tested on the logical length before any copy is made, so a sparse member with little stored
    // data but a huge size is refused without allocating it. A length equal to the cap is
    // accepted.
    if (cap < tar_entry_length(image, entry))
        return fail(ArchiveError::limit(fmt::format("条目 {} 超出 {} 字节预览限额", entry.entry.name, cap)));
    // An offset equal to the image size is allowed, which lets an empty member sit at the very
    // end.
    if (!entry.whole_image && entry.data_offset > image.size())
        return fail(ArchiveError::corrupt(fmt::format("条目 {} 数据越界", entry.entry.name)));
    const auto data = tar_entry_data(image, entry);
    if (entry.sparse) return expand_sparse(data, entry);
    return std::vector<std::uint8_t>(data.begin(), data.end());
}

// Returns at most `cap` leading bytes where tar_read_entry would refuse a member over the cap.
// Members that fit, and all sparse ones, are passed to tar_read_entry, so a sparse member over the
// cap still fails with the limit error.
Result<std::vector<std::uint8_t>> tar_read_entry_head(TarArchive& archive, std::uint64_t index, std::uint64_t cap,
                                                      const CancelFlag& cancel) {
    if (cancelled(cancel)) return fail(ArchiveError::cancelled());
    const auto image = QV_TRY(load_tape(archive));
    if (index >= archive.entries.size()) return fail(ArchiveError::no_such_entry(index));
    const TarEntry& entry = archive.entries[static_cast<std::size_t>(index)];
    // A sparse member is laid out by its map: only whole ones are previewed.
    if (entry.sparse || cap >= tar_entry_length(image, entry)) return tar_read_entry(archive, index, cap, cancel);
    if (!entry.whole_image && entry.data_offset > image.size())
        return fail(ArchiveError::corrupt(fmt::format("条目 {} 数据越界", entry.entry.name)));
    const auto data = tar_entry_data(image, entry);
    // The cap is below the logical length here, but the data present may be shorter still, hence
    // the second bound.
    const auto head = data.first(static_cast<std::size_t>(std::min<std::uint64_t>(cap, data.size())));
    return std::vector<std::uint8_t>(head.begin(), head.end());
}

// Tests a member by loading the image, which brings up any decompression error, and then checking
// that its stored bytes all fall inside. Contents are not copied out.
Status tar_test_entry(TarArchive& archive, std::uint64_t index, const CancelFlag& cancel) {
    if (index >= archive.entries.size()) return fail(ArchiveError::no_such_entry(index));
    // Directories pass before the image is loaded.
    if (archive.entries[static_cast<std::size_t>(index)].entry.is_dir) return {};
    if (cancelled(cancel)) return fail(ArchiveError::cancelled());
    const auto image = QV_TRY(load_tape(archive, &cancel));
    const TarEntry& entry = archive.entries[static_cast<std::size_t>(index)];
    if (tar_entry_cut_short(image, entry))
        return fail(ArchiveError::corrupt(fmt::format("条目 {} 数据越界", entry.entry.name)));
    return {};
}

}  // namespace qv::tar
