/*
 * Writes a ZIP archive front to back: local headers with their data, then the central directory
 * and the end records. zip_writer_create opens the file; zip_add_dir and zip_commit_spooled append
 * entries and advance writer.offset, which must match the bytes written because it becomes each
 * entry's recorded position. Each successful append also adds to writer.entries, and
 * zip_writer_finish builds the directory from that list, so it comes last. Data arrives already
 * compressed, with CRC and sizes known, so no header is patched afterwards.
 */
#include "engine/zip/writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/paths.h"
#include "engine/zip/format.h"

namespace qv::zip {

namespace {

constexpr std::uint64_t MAX32 = 0xFFFFFFFF;
constexpr std::uint32_t ATTR_READ_ONLY = 0x01;
constexpr std::uint32_t ATTR_DIRECTORY = 0x10;
constexpr std::uint32_t ATTR_ARCHIVE = 0x20;
constexpr std::size_t MAX_NAME_BYTES = 0xFFFF;
constexpr std::size_t MAX_COMMENT_BYTES = 0xFFFF;
constexpr std::size_t COPY_BLOCK = 1 << 20;

// Appends little-endian fields to a vector it refers to but does not own, so direct pushes to that
// vector may be mixed in between. A value too wide for its field silently loses its high bytes;
// callers clamp or check first.
class Bytes {
public:
    explicit Bytes(std::vector<std::uint8_t>& out) : out_(out) {}
    Bytes& u16(std::uint64_t v) { return put(v, 2); }
    Bytes& u32(std::uint64_t v) { return put(v, 4); }
    Bytes& u64(std::uint64_t v) { return put(v, 8); }
    Bytes& raw(std::string_view s) {
        out_.insert(out_.end(), s.begin(), s.end());
        return *this;
    }

private:
    Bytes& put(std::uint64_t v, int width) {
        // Low byte first: u16(0x1234) appends 0x34, then 0x12.
        for (int i = 0; i < width; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    std::vector<std::uint8_t>& out_;
};

// The length 32 covers 4 reserved bytes, a tag, its size 24 and three times of 8 bytes; with the
// 4-byte field header that makes the 36 used in both extra_len sums. The one known time fills all
// three places.
void put_ntfs(Bytes& b, FileTime time) { b.u16(EXTRA_NTFS).u16(32).u32(0).u16(1).u16(24).u64(time).u64(time).u64(time); }

void put_aes_extra(std::vector<std::uint8_t>& out, const AesValues& aes) {
    Bytes b(out);
    // The 7 bytes are version, "AE", strength and real method; with the field header they make the
    // 11 counted in extra_len.
    b.u16(EXTRA_AES).u16(7).u16(2).raw("AE");
    out.push_back(aes.strength);
    b.u16(aes.actual_method);
}

// Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
void civil_from_days(std::int64_t z, int& y, unsigned& m, unsigned& d) {
    // Moves day 0 to 1 March of year 0, so that a leap day falls at the end of a year. Day 0 of
    // 1970 becomes 719468: era 4, day 135080 of it, year 369, day 306 of that year, which comes
    // out as 1 January.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so they add one: 1969 becomes
    // 1970.
    y = static_cast<int>(yy + (m <= 2));
}

// For an entry that is a header and nothing else. The offset is taken before it advances, so it
// points to the header's first byte.
Status append_entry(ZipWriter& writer, CentralDirEntry entry, std::span<const std::uint8_t> header) {
    QV_TRY(zip_write_all(writer, header));
    entry.local_offset = writer.offset;
    writer.offset += header.size();
    writer.entries.push_back(std::move(entry));
    return {};
}

}  // namespace

std::uint16_t name_flags(std::string_view name) {
    // Pure ASCII reads the same in UTF-8 and the older code pages, so the flag is set only when a
    // byte of 0x80 or more occurs.
    return std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })
               ? FLAG_UTF8
               : 0;
}

Status check_name(std::string_view name) {
    if (name.size() > MAX_NAME_BYTES)
        return fail(ArchiveError::invalid_argument(fmt::format("条目名过长（{} 字节，上限 65535 字节）", name.size())));
    return {};
}

std::uint16_t zip_method_code(ZipMethodKind kind) {
    switch (kind) {
    case ZipMethodKind::Store: return 0;
    case ZipMethodKind::Deflate: return 8;
    case ZipMethodKind::Zstd: return 93;
    }
    return 0;
}

std::uint32_t effective_level(std::uint32_t level) { return level == 0 ? 1 : std::min<std::uint32_t>(level, 19); }

std::string zip_normalize_name(std::string_view name) {
    std::string out(name);
    // Backslashes go first, so that leading ones are stripped too: "\dir\a.txt" becomes
    // "dir/a.txt". A name made only of slashes ends up empty.
    std::replace(out.begin(), out.end(), '\\', '/');
    out.erase(0, out.find_first_not_of('/') == std::string::npos ? out.size() : out.find_first_not_of('/'));
    return out;
}

FileTime zip_entry_time(FileTime time) { return std::max(time, UNIX_EPOCH_FILETIME); }

DosDateTime dos_date_time(FileTime time) {
    // The clamp keeps the subtraction from going below zero. FILETIME counts 100 ns steps, hence
    // the division by ten million.
    const std::uint64_t seconds = (zip_entry_time(time) - UNIX_EPOCH_FILETIME) / 10'000'000;
    int year = 0;
    unsigned month = 0, day = 0;
    civil_from_days(static_cast<std::int64_t>(seconds / 86400), year, month, day);
    const unsigned secs_of_day = static_cast<unsigned>(seconds % 86400);
    unsigned hour = secs_of_day / 3600, minute = secs_of_day / 60 % 60, second = secs_of_day % 60;
    // The DOS year has 7 bits counted from 1980, so 2107 is the last one it can hold.
    if (year < 1980) {
        year = 1980, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    } else if (year > 2107) {
        year = 2107, month = 12, day = 31, hour = 23, minute = 59, second = 58;
    }
    // 2024-03-15 13:45:30 gives 44 * 512 + 3 * 32 + 15 = 22639 and 13 * 2048 + 45 * 32 + 15 =
    // 28079. Seconds are halved, so odd ones round down.
    return {.date = static_cast<std::uint16_t>((year - 1980) * 512 + month * 32 + day),
            .time = static_cast<std::uint16_t>(hour * 2048 + minute * 32 + second / 2)};
}

std::vector<std::uint8_t> build_local_header(std::string_view name, std::uint16_t flags, std::uint16_t method,
                                             DosDateTime dos, std::uint32_t crc32, std::uint64_t csize,
                                             std::uint64_t usize, bool zip64, FileTime mtime,
                                             std::optional<AesValues> aes) {
    const std::uint16_t version = aes ? 51 : zip64 ? 45 : 20;
    // Must equal the bytes appended below, or a reader would look for the data in the wrong place:
    // with Zip64 and AES it is 20 + 36 + 11 = 67.
    const std::uint16_t extra_len = static_cast<std::uint16_t>((zip64 ? 20 : 0) + 36 + (aes ? 11 : 0));
    std::vector<std::uint8_t> out;
    out.reserve(30 + name.size() + extra_len);
    Bytes b(out);
    b.u32(SIG_LOCAL_HEADER).u16(version).u16(flags).u16(method).u16(dos.time).u16(dos.date).u32(crc32);
    b.u32(zip64 ? MAX32 : csize).u32(zip64 ? MAX32 : usize).u16(name.size()).u16(extra_len).raw(name);
    // A local Zip64 field carries both sizes, even if only one is large, so both 32-bit fields
    // above hold the marker.
    if (zip64) b.u16(EXTRA_ZIP64).u16(16).u64(usize).u64(csize);
    put_ntfs(b, mtime);
    if (aes) put_aes_extra(out, *aes);
    return out;
}

Status zip_write_all(ZipWriter& writer, std::span<const std::uint8_t> bytes) { return writer.file.write_all(bytes); }

Result<ZipWriter> zip_writer_create(const std::filesystem::path& path, ZipWriteOptions options) {
    ZipWriter writer;
    writer.file = QV_TRY(create_file_retry(long_path(path)));
    writer.options = std::move(options);
    return writer;
}

Status zip_add_dir(ZipWriter& writer, std::string_view name, std::optional<FileTime> time, std::uint32_t unix_mode) {
    std::string stored = zip_normalize_name(name);
    // The closing slash is what marks a directory entry. It is added before the length check
    // because it counts towards the limit.
    if (stored.empty() || stored.back() != '/') stored.push_back('/');
    QV_TRY(check_name(stored));
    CentralDirEntry entry;
    entry.mtime = zip_entry_time(time.value_or(platform::filetime_now()));
    const DosDateTime dos = dos_date_time(entry.mtime);
    entry.dos_date = dos.date;
    entry.dos_time = dos.time;
    entry.flags = name_flags(stored);
    entry.external_attrs = ATTR_DIRECTORY;
    entry.unix_mode = unix_mode;
    const auto header = build_local_header(stored, entry.flags, 0, dos, 0, 0, 0, false, entry.mtime, std::nullopt);
    entry.name = std::move(stored);
    return append_entry(writer, std::move(entry), header);
}

Status zip_commit_spooled(ZipWriter& writer, SpooledEntry spooled) {
    CentralDirEntry& entry = spooled.entry;
    const auto header = build_local_header(entry.name, entry.flags, entry.method, {entry.dos_date, entry.dos_time},
                                           entry.crc32, entry.csize, entry.usize, entry.zip64, entry.mtime, entry.aes);
    QV_TRY(zip_write_all(writer, header));
    // writer.offset has not moved yet, so this is still where the header begins.
    const std::uint64_t local_offset = writer.offset;

    // One copy buffer for the writing thread, reused for every entry.
    thread_local std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[COPY_BLOCK]);
    std::uint64_t copied = 0;
    while (copied < entry.csize) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(entry.csize - copied, COPY_BLOCK));
        const std::size_t n = QV_TRY(spooled.file.read_at(copied, {buffer.get(), want}));
        // The header already promises csize bytes, so a spool that ends sooner is an error, not
        // the end of the data.
        if (n == 0) return fail(ArchiveError::io_text("failed to fill whole buffer"));
        QV_TRY(zip_write_all(writer, {buffer.get(), n}));
        copied += n;
    }
    // Closes the spool before its file is removed.
    spooled.file = {};
    spooled.spool.remove();

    entry.local_offset = local_offset;
    writer.offset += header.size() + entry.csize;
    // Reached only when header and data are written in full, so the directory does not list a
    // half-copied entry.
    writer.entries.push_back(std::move(entry));
    return {};
}

Result<std::uint64_t> zip_writer_finish(ZipWriter& writer, std::span<const std::uint8_t> comment, Progress& progress) {
    progress.report(Stage::Compress, 0, 0, "");
    std::vector<std::uint8_t> cd;
    cd.reserve(writer.entries.size() * 96);
    Bytes b(cd);
    for (const CentralDirEntry& e : writer.entries) {
        // Each field is judged alone. A 5 GiB file packed to 1 GiB at offset 0 needs only its full
        // size in 64 bits: k is 1 and the Zip64 field takes 4 + 8 = 12 bytes.
        const bool big_u = e.usize >= MAX32, big_c = e.csize >= MAX32, big_o = e.local_offset >= MAX32;
        const int k = big_u + big_c + big_o;
        const std::uint16_t extra_len = static_cast<std::uint16_t>((k ? 4 + 8 * k : 0) + 36 + (e.aes ? 11 : 0));
        const std::uint16_t made_by = e.unix_mode != 0 ? (HOST_UNIX << 8) | 20 : 20;
        b.u32(SIG_CENTRAL_HEADER).u16(made_by).u16(45).u16(e.flags).u16(e.method).u16(e.dos_time).u16(e.dos_date).u32(e.crc32);
        b.u32(big_c ? MAX32 : e.csize).u32(big_u ? MAX32 : e.usize).u16(e.name.size()).u16(extra_len).u16(0);
        b.u16(0).u16(0).u32(e.external_attrs | (e.unix_mode << 16)).u32(big_o ? MAX32 : e.local_offset).raw(e.name);
        if (k) {
            b.u16(EXTRA_ZIP64).u16(8 * k);
            // The values carry no tags: a reader matches them by this fixed order to the 32-bit
            // fields that hold the marker.
            if (big_u) b.u64(e.usize);
            if (big_c) b.u64(e.csize);
            if (big_o) b.u64(e.local_offset);
        }
        put_ntfs(b, e.mtime);
        if (e.aes) put_aes_extra(cd, *e.aes);
    }
    const std::uint64_t cd_offset = writer.offset;
    // Taken now, because the end records are appended to the same buffer and do not count as
    // directory.
    const std::uint64_t cd_size = cd.size();
    const std::uint64_t count = writer.entries.size();
    const bool any_zip64 = std::any_of(writer.entries.begin(), writer.entries.end(), [](auto& e) { return e.zip64; });
    if (count >= 0xFFFF || cd_size >= MAX32 || cd_offset >= MAX32 || any_zip64) {
        const std::uint64_t end64_offset = cd_offset + cd_size;
        // 44 is the length of what follows the size field: 2 + 2 + 4 + 4 + 4 * 8.
        Bytes(cd).u32(SIG_ZIP64_EOCD).u64(44).u16(45).u16(45).u32(0).u32(0).u64(count).u64(count).u64(cd_size).u64(cd_offset);
        Bytes(cd).u32(SIG_ZIP64_LOCATOR).u32(0).u64(end64_offset).u32(1);
    }
    const std::size_t comment_len = std::min(comment.size(), MAX_COMMENT_BYTES);
    // Values too large are clamped to all ones, which sends a reader to the Zip64 record written
    // above.
    Bytes(cd).u32(SIG_EOCD).u16(0).u16(0).u16(std::min<std::uint64_t>(count, 0xFFFF)).u16(std::min<std::uint64_t>(count, 0xFFFF));
    Bytes(cd).u32(std::min(cd_size, MAX32)).u32(std::min(cd_offset, MAX32)).u16(comment_len);
    cd.insert(cd.end(), comment.begin(), comment.begin() + static_cast<std::ptrdiff_t>(comment_len));
    QV_TRY(zip_write_all(writer, cd));
    writer.offset += cd.size();

    const std::uint64_t size = QV_TRY(writer.file.size());
    progress.report(Stage::Done, size, size, "");
    return size;
}

}  // namespace qv::zip
