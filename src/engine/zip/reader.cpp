#include "engine/zip/reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include <libdeflate.h>

#include "base/paths.h"
#include "base/utf8.h"
#include "engine/zip/backend.h"
#include "engine/zip/format.h"

namespace qv::zip {
namespace {

constexpr std::size_t MAX_RESERVED_ENTRIES = 1'048'576;

ArchiveError short_read() { return ArchiveError::io_text("failed to fill whole buffer"); }

std::string_view as_chars(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Archive code page from the names of records without the UTF-8 flag (first pass).
TextEncoding archive_names_encoding(std::span<const std::uint8_t> cd) {
    std::string collected;
    std::size_t pos = 0;
    while (cd.size() - pos >= 4 && le32(cd, pos) == SIG_CENTRAL_HEADER && cd.size() - pos >= CENTRAL_HEADER_SIZE) {
        const auto rec = cd.subspan(pos);
        const std::size_t len = CENTRAL_HEADER_SIZE + le16(rec, 28) + le16(rec, 30) + le16(rec, 32);
        if (len > rec.size()) break;
        if (!(le16(rec, 8) & FLAG_UTF8)) {
            collected += as_chars(cd_record_name(rec));
            collected.push_back('\n');
        }
        pos += len;
    }
    const bool all_ascii = std::all_of(collected.begin(), collected.end(),
                                       [](char c) { return static_cast<std::uint8_t>(c) < 0x80; });
    if (all_ascii) return TextEncoding::Auto;
    return guess_name_encoding(collected, TextEncoding::Gbk);
}

// Whether a Zip64 end record starts at `pos` and ends at or before the locator.
bool has_zip64_eocd_at(platform::File& file, std::uint64_t pos, std::uint64_t locator_pos) {
    if (pos > locator_pos || locator_pos - pos < ZIP64_EOCD_SIZE) return false;
    std::uint8_t sig[4];
    auto got = file.read_at(pos, sig);
    return got && *got == sizeof sig && le32(sig, 0) == SIG_ZIP64_EOCD;
}

// Info-ZIP's Unicode Path field (version 1, CRC-32 of the header name, UTF-8 name): its name
// stands only while the header name is still the one it was written beside.
std::optional<std::string> unicode_path_name(std::span<const std::uint8_t> field, std::span<const std::uint8_t> header_name) {
    if (field.size() < 5 || field[0] != 1) return std::nullopt;
    if (le32(field, 1) != libdeflate_crc32(0, header_name.data(), header_name.size())) return std::nullopt;
    const std::string_view name = as_chars(field.subspan(5));
    if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
    return std::string(name);
}

bool ends_with_slash(const std::string& s) { return !s.empty() && s.back() == '/'; }

void trim_trailing_slashes(std::string& s) {
    while (ends_with_slash(s)) s.pop_back();
}

// Whether two entries' stretches of the file overlap. Each entry takes at least its local header's
// fixed part and its packed data from its locator on, so stretches that overlap even at that
// lower bound overlap in truth; an archive written by any tool never has them.
bool has_overlapping_entries(const std::vector<Entry>& entries) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    spans.reserve(entries.size());
    for (const Entry& e : entries) {
        const std::uint64_t length = e.packed > UINT64_MAX - LOCAL_HEADER_SIZE ? UINT64_MAX : LOCAL_HEADER_SIZE + e.packed;
        spans.emplace_back(e.locator, e.locator > UINT64_MAX - length ? UINT64_MAX : e.locator + length);
    }
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 1; i < spans.size(); ++i)
        if (spans[i].first < spans[i - 1].second) return true;
    return false;
}

// The last piece of a spanned set (zip -s: name.z01, name.z02 … name.zip) numbers its own disk
// and the one its directory starts on, never both 0; the entries' data lies in the other pieces,
// which nothing here joins. Such a set is refused as such rather than read as damaged, under the
// file's name (it is no compression method). 0xFFFF defers to a Zip64 record, which zip does not
// write for a spanned set.
Status refuse_spanned_set(const std::filesystem::path& path, std::span<const std::uint8_t> eocd) {
    const auto numbered = [](std::uint16_t disk) { return disk != 0 && disk != 0xFFFF; };
    if (numbered(le16(eocd, 4)) || numbered(le16(eocd, 6)))
        return fail(ArchiveError::at_path(
            path, "分卷 ZIP（.z01、.z02 … .zip）暂不支持，请先用 zip -s 0 in.zip --out joined.zip 合并为单个 .zip"));
    return {};
}

}  // namespace

std::span<const std::uint8_t> cd_record_name(std::span<const std::uint8_t> record) {
    return record.subspan(CENTRAL_HEADER_SIZE, le16(record, 28));
}

std::optional<std::pair<std::uint16_t, std::span<const std::uint8_t>>> next_extra_field(ExtraWalk& walk) {
    if (walk.block.size() - walk.pos < 4) return std::nullopt;
    const std::uint16_t id = le16(walk.block, walk.pos);
    const std::size_t size = le16(walk.block, walk.pos + 2);
    if (walk.block.size() - walk.pos - 4 < size) return std::nullopt;
    auto data = walk.block.subspan(walk.pos + 4, size);
    walk.pos += 4 + size;
    return std::pair{id, data};
}

std::string decode_entry_name(std::span<const std::uint8_t> raw, bool utf8_flag, TextEncoding names_encoding) {
    if (utf8_flag) return decode_text(TextEncoding::Utf8, raw);
    if (names_encoding != TextEncoding::Auto) return decode_text(names_encoding, raw);
    return decode_text(detect_encoding(raw, TextEncoding::Gbk).encoding, raw);
}

Result<ParsedCdRecord> parse_cd_record(std::span<const std::uint8_t> bytes, TextEncoding names_encoding) {
    QV_ENSURE(bytes.size() >= CENTRAL_HEADER_SIZE, corrupt("中央目录条目过短"));
    const std::size_t n = le16(bytes, 28), m = le16(bytes, 30), k = le16(bytes, 32);
    QV_ENSURE(CENTRAL_HEADER_SIZE + n + m + k <= bytes.size(), corrupt("中央目录条目长度越界"));

    const std::uint16_t flags = le16(bytes, 8);
    const std::uint16_t method_code = le16(bytes, 10);
    std::uint64_t packed = le32(bytes, 20);
    std::uint64_t size = le32(bytes, 24);
    std::uint64_t locator = le32(bytes, 42);

    const auto raw = bytes.subspan(CENTRAL_HEADER_SIZE, n);
    ParsedCdRecord parsed;
    std::optional<std::string> unicode_name;
    ExtraWalk walk{bytes.subspan(CENTRAL_HEADER_SIZE + n, m)};
    while (auto field = next_extra_field(walk)) {
        const auto [id, data] = *field;
        if (id == EXTRA_ZIP64) {
            std::size_t at = 0;
            for (std::uint64_t* value : {&size, &packed, &locator}) {
                if (*value != 0xFFFFFFFFu) continue;
                if (data.size() - at < 8) continue;
                *value = le64(data, at);
                at += 8;
            }
        } else if (id == EXTRA_AES && data.size() >= 7 && data[2] == 'A' && data[3] == 'E') {
            parsed.aes = AesSettings{data[4], le16(data, 5)};
        } else if (id == EXTRA_UNICODE_PATH) {
            unicode_name = unicode_path_name(data, raw);
        }
    }

    std::string name = unicode_name ? *unicode_name : decode_entry_name(raw, flags & FLAG_UTF8, names_encoding);
    const std::uint32_t attributes = le32(bytes, 38);

    Entry& e = parsed.entry;
    // A name ending in '/' with no data is a folder even when its empty data was "compressed"
    // (Python's zipfile deflates folder entries into 2 bytes; unzip makes them folders).
    e.is_dir = size == 0 && (ends_with_slash(name) || ((attributes & 0x10) && packed == 0));
    trim_trailing_slashes(name);
    e.name = std::move(name);
    // A name from the Unicode Path field is exact: a different code page must not re-decode it.
    if (!unicode_name) e.raw_name = std::vector<std::uint8_t>(raw.begin(), raw.end());
    e.crc32 = le32(bytes, 16);
    e.attributes = attributes;
    // Unix hosts keep st_mode in the high half of the external attributes; a symbolic link's
    // target is its data.
    if ((le16(bytes, 4) >> 8) == HOST_UNIX && (attributes >> 16) != 0) {
        e.unix_mode = attributes >> 16;
        e.is_link = (*e.unix_mode & S_IFMT) == S_IFLNK && !e.is_dir;
    }
    if (parsed.aes) {
        e.method = {MethodKind::Aes256, 0};
        e.encrypted = true;
    } else {
        e.method = method_from_code(method_code);
        e.encrypted = flags & FLAG_ENCRYPTED;
    }
    e.size = size;
    e.packed = packed;
    e.locator = locator;
    e.mtime = filetime_from_dos(le16(bytes, 14), le16(bytes, 12));
    parsed.length = CENTRAL_HEADER_SIZE + n + m + k;
    return parsed;
}

Result<Zip64Totals> read_zip64_eocd(platform::File& file, std::uint64_t offset) {
    std::uint8_t rec[ZIP64_EOCD_SIZE];
    const auto got = QV_TRY(file.read_at(offset, rec));
    QV_ENSURE(got == sizeof rec, short_read());
    QV_ENSURE(le32(rec, 0) == SIG_ZIP64_EOCD, corrupt("Zip64 EOCD 签名不符"));
    return Zip64Totals{le64(rec, 32), le64(rec, 40), le64(rec, 48)};
}

std::string decode_zip_comment(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {};
    if (is_valid_utf8(as_chars(bytes))) return std::string(as_chars(bytes));
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
        return utf8_lossy(as_chars(bytes.subspan(3)));
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) return decode_utf16_text(as_chars(bytes.subspan(2)), /*little_endian=*/true);
    if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) return decode_utf16_text(as_chars(bytes.subspan(2)), /*little_endian=*/false);
    return decode_text(TextEncoding::Gbk, bytes);
}

Result<ZipArchive> zip_open(const std::filesystem::path& path, std::optional<std::string> password,
                            const CancelFlag& cancel) {
    QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
    auto file = QV_TRY(platform::File::open_read(long_path(path)));
    const std::uint64_t file_size = QV_TRY(file.size());

    const std::size_t window_len = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, EOCD_SEARCH_WINDOW));
    QV_ENSURE(file_size >= EOCD_SIZE, corrupt("文件过短，不是 ZIP"));
    const std::uint64_t window_start = file_size - window_len;
    std::vector<std::uint8_t> window(window_len);
    QV_TRY(file.read_exact_at(window_start, window));

    // The last end record whose comment fits in the file; bytes after the comment are tolerated.
    std::optional<std::size_t> found;
    for (std::size_t i = window_len - EOCD_SIZE + 1; i-- > 0;) {
        if (le32(window, i) != SIG_EOCD) continue;
        const std::uint64_t after = file_size - (window_start + i + EOCD_SIZE);
        if (le16(window, i + 20) <= after) {
            found = i;
            break;
        }
    }
    QV_ENSURE(found, corrupt("未找到 ZIP 中央目录结束记录（EOCD）"));
    const std::uint64_t eocd_pos = window_start + *found;
    const auto eocd = std::span<const std::uint8_t>(window).subspan(*found, EOCD_SIZE);
    QV_TRY(refuse_spanned_set(path, eocd));

    std::uint64_t total_entries = le16(eocd, 10);
    std::uint64_t cd_size = le32(eocd, 12);
    std::uint64_t cd_offset = le32(eocd, 16);
    const std::size_t comment_len = le16(eocd, 20);
    std::uint64_t anchor = eocd_pos;

    // Zip64 end records may stand before any end record, saturated or not (zip writes them for
    // streamed input); the locator's offset is shifted by any prefix such as a self-extractor.
    if (eocd_pos >= ZIP64_LOCATOR_SIZE) {
        std::uint8_t locator[ZIP64_LOCATOR_SIZE];
        QV_TRY(file.read_exact_at(eocd_pos - ZIP64_LOCATOR_SIZE, locator));
        if (le32(locator, 0) == SIG_ZIP64_LOCATOR) {
            const std::uint64_t locator_pos = eocd_pos - ZIP64_LOCATOR_SIZE;
            const std::uint64_t stated_pos = le64(locator, 8);
            const std::uint64_t behind_locator = locator_pos >= ZIP64_EOCD_SIZE ? locator_pos - ZIP64_EOCD_SIZE : 0;
            std::optional<std::uint64_t> zip64_pos;
            if (has_zip64_eocd_at(file, stated_pos, locator_pos)) zip64_pos = stated_pos;
            else if (has_zip64_eocd_at(file, behind_locator, locator_pos)) zip64_pos = behind_locator;
            // A stray locator signature before a complete classic record is passed over.
            const bool saturated = total_entries == 0xFFFF || cd_size == 0xFFFFFFFFu || cd_offset == 0xFFFFFFFFu;
            if (zip64_pos || saturated) {
                const std::uint64_t at = zip64_pos.value_or(stated_pos);
                const Zip64Totals totals = QV_TRY(read_zip64_eocd(file, at));
                total_entries = totals.entries;
                cd_size = totals.cd_size;
                cd_offset = totals.cd_offset;
                QV_ENSURE(cd_size <= MAX_CD_SIZE, ArchiveError::security("中央目录尺寸异常"));
                anchor = at;
            }
        }
    }

    std::uint64_t prefix_len = 0;
    if (anchor >= cd_size && anchor - cd_size >= cd_offset) prefix_len = anchor - cd_size - cd_offset;

    std::string comment;
    if (comment_len != 0) {
        std::vector<std::uint8_t> bytes(comment_len);
        QV_TRY(file.read_exact_at(eocd_pos + EOCD_SIZE, bytes));
        comment = decode_zip_comment(bytes);
    }

    // A directory that the file cannot hold is refused before any room is made for it.
    const std::uint64_t cd_start = cd_offset + prefix_len;
    QV_ENSURE(cd_start >= cd_offset && cd_start <= file_size && cd_size <= file_size - cd_start, short_read());
    std::vector<std::uint8_t> cd(static_cast<std::size_t>(cd_size));
    QV_TRY(file.read_exact_at(cd_start, cd));

    const TextEncoding names_encoding = archive_names_encoding(cd);

    ZipArchive archive;
    archive.path = path;
    archive.entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(total_entries, MAX_RESERVED_ENTRIES)));
    const std::span<const std::uint8_t> rest(cd);
    std::size_t pos = 0;
    while (rest.size() - pos >= 4 && le32(rest, pos) == SIG_CENTRAL_HEADER) {
        QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
        ParsedCdRecord parsed = QV_TRY(parse_cd_record(rest.subspan(pos), names_encoding));
        if (parsed.aes) archive.aes[archive.entries.size()] = *parsed.aes;
        parsed.entry.locator += prefix_len;
        archive.entries.push_back(std::move(parsed.entry));
        pos += parsed.length;
    }
    archive.comment = std::move(comment);
    archive.password = std::move(password);
    archive.prefix_len = prefix_len;
    archive.listing = {{cd_start, file_size - cd_start}};
    archive.overlapping = has_overlapping_entries(archive.entries);
    archive.file = std::move(file);
    return archive;
}

void zip_set_names_encoding(ZipArchive& archive, TextEncoding encoding) {
    for (Entry& e : archive.entries) {
        if (!e.raw_name) continue;
        const std::span<const std::uint8_t> raw(*e.raw_name);
        const TextEncoding page =
            encoding == TextEncoding::Auto ? detect_encoding(raw, TextEncoding::Gbk).encoding : encoding;
        e.name = decode_text(page, raw);
    }
    for (Entry& e : archive.entries)
        if (e.size == 0) e.is_dir = ends_with_slash(e.name);
}

}  // namespace qv::zip
