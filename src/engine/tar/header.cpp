/*
 * Reads a tar image held in memory into a list of entries. parse_tar walks from header to header
 * in 512-byte blocks: it verifies the checksum, decodes the fields and jumps over the data to the
 * next header. Long-name, long-link and PAX records yield no entry; their values gather in
 * Pending, override the header fields of the next member and are then cleared. For sparse members
 * sparse_layout finds the runs and how far the stored data lies behind the header. Number parsing
 * keeps malformed fields, which fail, apart from times out of range, which count as absent.
 */
#include "engine/tar/header.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/utf8.h"
#include "engine/tar/sparse_map.h"

namespace qv::tar {

namespace {

// File times are counted in ticks of 100 nanoseconds.
constexpr std::uint64_t TICKS_PER_SECOND = 10'000'000;
constexpr std::size_t CHECKSUM_OFFSET = 148;
constexpr std::size_t CHECKSUM_WIDTH = 8;
// No real long name or PAX record list comes near this: a larger record is damage.
constexpr std::uint64_t MAX_EXTENSION_RECORD = 16ull << 20;

std::string_view as_chars(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The bytes of a text field before its first NUL.
std::string_view field_text(std::span<const std::uint8_t> field) {
    // Without a NUL the whole field counts: a name of exactly 100 bytes fills its field and has no
    // terminator.
    auto nul = std::find(field.begin(), field.end(), std::uint8_t{0});
    return as_chars(field.first(static_cast<std::size_t>(nul - field.begin())));
}

std::string field_string(std::span<const std::uint8_t> block, std::size_t offset, std::size_t width) {
    return utf8_lossy(field_text(block.subspan(offset, width)));
}

// Sign and magnitude are kept apart so that the full unsigned 64-bit range fits, while times
// before 1970 can still be told from sizes.
struct Number {
    bool negative = false;
    std::uint64_t magnitude = 0;
};

ArchiveError bad_number(std::span<const std::uint8_t> field) {
    return ArchiveError::corrupt("tar 数值字段非法: " + utf8_lossy(field_text(field)));
}

// GNU's base-256 form: a big-endian two's-complement number in the bits after the marker bit.
std::optional<Number> parse_base256(std::span<const std::uint8_t> field) {
    const bool negative = (field[0] & 0x40) != 0;
    const std::uint8_t fill = negative ? 0xFF : 0x00;
    // The leading bytes beyond the low 8 must be pure sign extension.
    if ((field[0] & 0x7F) != (fill & 0x7F)) return std::nullopt;
    // In a 12-byte field the value sits in bytes 4 to 11, so bytes 1 to 3 must all be 0x00, or
    // 0xFF for a negative number. Anything else would not fit in 64 bits.
    for (std::size_t i = 1; i + 8 < field.size(); ++i)
        if (field[i] != fill) return std::nullopt;
    std::uint64_t raw = 0;
    for (std::size_t i = field.size() - 8; i < field.size(); ++i) raw = (raw << 8) | field[i];
    if (!negative) return Number{false, raw};
    if ((raw >> 63) == 0) return std::nullopt;  // the sign did not reach the low 64 bits
    // Negating the two's complement gives the magnitude: a field of nothing but 0xFF bytes yields
    // 1 with the negative flag, which is -1.
    return Number{true, ~raw + 1};
}

Result<Number> parse_number(std::span<const std::uint8_t> field) {
    // The top bit of the first byte marks the binary form; octal digits are ASCII and never have
    // it set.
    if (!field.empty() && (field[0] & 0x80) != 0) {
        auto n = parse_base256(field);
        if (!n) return fail(bad_number(field));
        return *n;
    }
    const std::string text = utf8_lossy(field_text(field));
    // An empty field counts as zero, but one that holds only blanks fails below, after trimming.
    if (text.empty()) return Number{};
    std::string_view t = trim_white_space(text);
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.empty()) return fail(bad_number(field));
    std::uint64_t v = 0;
    for (char c : t) {
        // The bound is tested before the shift, as a value above it would lose its top bits. For
        // example 644 gives 6, then 52, then 420.
        if (c < '0' || c > '7' || v > (std::numeric_limits<std::uint64_t>::max() >> 3)) return fail(bad_number(field));
        v = (v << 3) | static_cast<std::uint64_t>(c - '0');
    }
    return Number{false, v};
}

// h + 512 + size rounded up to a block, or none when it cannot be represented.
std::optional<std::uint64_t> next_header(std::uint64_t h, std::uint64_t size) {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    // Each bound is tested before its sum, so nothing wraps. A header at 0 with 1000 bytes of data
    // is padded to 1024 and puts the next header at 1536; with size 0 it is at 512.
    if (size > MAX - (BLOCK - 1)) return std::nullopt;
    const std::uint64_t padded = (size + BLOCK - 1) / BLOCK * BLOCK;
    if (h > MAX - BLOCK || h + BLOCK > MAX - padded) return std::nullopt;
    return h + BLOCK + padded;
}

// The data of a long-name, long-link or PAX record, which must lie whole in the tape: a tape that
// ends inside one has lost the member it was for, and no name or record list needs more than
// MAX_EXTENSION_RECORD bytes.
Result<std::string_view> extension_record(std::span<const std::uint8_t> tape, std::uint64_t h, std::uint64_t size) {
    // Tested first, which also keeps the sum in the next check from wrapping around on a huge
    // size.
    QV_ENSURE(size <= MAX_EXTENSION_RECORD,
              ArchiveError::corrupt(fmt::format("tar 扩展头部过大（偏移 {}，{} 字节）", h, size)));
    QV_ENSURE(h + BLOCK + size <= tape.size(), ArchiveError::corrupt(fmt::format("tar 扩展头部被截断（偏移 {}）", h)));
    return as_chars(tape.subspan(static_cast<std::size_t>(h + BLOCK), static_cast<std::size_t>(size)));
}

// Values from extension records that wait for the member they describe. They pile up over several
// records in a row, and parse_tar resets them after each member so that none leaks into the next
// one.
struct Pending {
    std::optional<std::string> long_name;
    std::optional<std::string> long_link;
    std::optional<std::string> pax_path;
    std::optional<std::string> pax_linkpath;
    std::optional<std::uint64_t> pax_size;
    std::optional<FileTime> pax_mtime;
    PaxSparse sparse;
};

// A PAX time: decimal seconds since 1970, maybe negative, maybe with a fraction.
std::optional<FileTime> parse_pax_time(std::string_view text) {
    const bool negative = text.starts_with('-');
    if (negative) text.remove_prefix(1);
    // The fraction is dropped: 12.75 counts as 12 seconds. Without a dot, find gives npos and the
    // whole text is taken.
    const std::string_view whole = text.substr(0, text.find('.'));
    const auto seconds = parse_decimal(whole);
    // Keeps the product below from overflowing. An unusable time gives no value, and the member
    // then falls back on its header's time.
    if (!seconds || *seconds > std::numeric_limits<std::uint64_t>::max() / TICKS_PER_SECOND) return std::nullopt;
    const std::uint64_t ticks = *seconds * TICKS_PER_SECOND;
    if (negative) return ticks > UNIX_EPOCH_FILETIME ? std::nullopt : std::optional<FileTime>(UNIX_EPOCH_FILETIME - ticks);
    if (ticks > std::numeric_limits<std::uint64_t>::max() - UNIX_EPOCH_FILETIME) return std::nullopt;
    return UNIX_EPOCH_FILETIME + ticks;
}

void apply_pax_record(const std::string& key, std::string value, Pending& pending) {
    // A repeated key replaces the earlier value, except that sparse offsets and sizes are
    // collected in the order they appear, since their order carries the map. A size that does not
    // parse leaves no value, so the header's size applies.
    if (key == "path") pending.pax_path = std::move(value);
    else if (key == "linkpath") pending.pax_linkpath = std::move(value);
    else if (key == "size") pending.pax_size = parse_decimal(value);
    else if (key == "mtime") pending.pax_mtime = parse_pax_time(value);
    else if (key == "GNU.sparse.size" || key == "GNU.sparse.realsize") pending.sparse.real_size = parse_decimal(value);
    else if (key == "GNU.sparse.name") pending.sparse.name = std::move(value);
    else if (key == "GNU.sparse.major") pending.sparse.major = parse_decimal(value);
    else if (key == "GNU.sparse.map") pending.sparse.map = std::move(value);
    else if (key == "GNU.sparse.numblocks") pending.sparse.numblocks_seen = true;
    else if (key == "GNU.sparse.offset" || key == "GNU.sparse.numbytes") pending.sparse.offsets_and_sizes.push_back(std::move(value));
}

void read_pax_records(std::string_view data, Pending& pending) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    while (start < data.size()) {
        const std::size_t blank = data.find(' ', start);
        if (blank == std::string_view::npos) break;
        const std::string length_text = utf8_lossy(data.substr(start, blank - start));
        auto length = parse_decimal(trim_white_space(length_text));
        // A record must have a nonzero length, lie within the data and reach past the blank after
        // its length. At the first one that does not, reading stops, and the records before it
        // still count.
        if (!length || *length == 0 || *length > data.size() - start || start + *length <= blank + 1) break;
        const std::string_view record = data.substr(start, static_cast<std::size_t>(*length));
        // The length counts the whole record, its own digits and the line feed included. In "12
        // path=a/b" plus a line feed the key starts at 3 and the equals sign is at 7, so the value
        // is a/b and the next record starts at 12.
        const std::size_t key_start = blank - start + 1;
        const std::size_t eq = record.find('=', key_start);
        if (eq != std::string_view::npos) {
            std::string value = utf8_lossy(record.substr(eq + 1));
            while (value.ends_with('\n')) value.pop_back();
            pairs.emplace_back(utf8_lossy(record.substr(key_start, eq - key_start)), std::move(value));
        }
        start += static_cast<std::size_t>(*length);
    }
    for (auto& [key, value] : pairs) apply_pax_record(key, std::move(value), pending);
}

// The text of a GNU 'L' or 'K' record: trailing NULs, then trailing line feeds removed.
std::string long_record_text(std::string_view data) {
    std::string text = utf8_lossy(data);
    while (text.ends_with('\0')) text.pop_back();
    while (text.ends_with('\n')) text.pop_back();
    return text;
}

// The Unix file type a member's type flag stands for.
std::uint32_t file_type_bits(char type, bool is_dir) {
    // Tested before the type flag, because a name ending in a slash makes a directory whatever the
    // flag says.
    if (is_dir) return S_IFDIR;
    switch (type) {
    case '2': return S_IFLNK;
    case '3': return S_IFCHR;
    case '4': return S_IFBLK;
    case '6': return S_IFIFO;
    default: return S_IFREG;
    }
}

// How a sparse member's data is laid out, from its header or its PAX records.
struct SparseLayout {
    std::vector<SparseRun> runs;
    std::uint64_t real_size = 0;
    std::uint64_t skip_before_data = 0;  // extension blocks or the 1.0 map
};

Result<std::optional<SparseLayout>> sparse_layout(std::span<const std::uint8_t> tape, std::uint64_t h, char type,
                                                  const Pending& pending, std::uint64_t member_size) {
    SparseLayout layout;
    // Old GNU sparse members keep the map in the header and in extension blocks after it. Those
    // blocks are not part of the member's size.
    if (type == 'S') {
        OldGnuSparse old = QV_TRY(read_old_gnu_sparse(tape, h));
        layout.runs = std::move(old.runs);
        layout.real_size = old.real_size;
        layout.skip_before_data = old.extension_blocks * BLOCK;
    } else if (pending.sparse.map_in_data()) {
        if (*pending.sparse.major != 1) return fail(ArchiveError::unsupported(fmt::format("tar 稀疏格式 {}.x", *pending.sparse.major)));
        // Both ends are clamped to the tape, so a member cut short gives the map reader a shorter
        // span and not one beyond the buffer.
        const std::uint64_t begin = std::min<std::uint64_t>(h + BLOCK, tape.size());
        const std::uint64_t length = std::min<std::uint64_t>(member_size, tape.size() - begin);
        DataMap map = QV_TRY(read_data_map(tape.subspan(static_cast<std::size_t>(begin), static_cast<std::size_t>(length))));
        layout.runs = std::move(map.runs);
        layout.skip_before_data = map.map_bytes;
    } else if (pending.sparse.is_sparse()) {
        layout.runs = QV_TRY(pax_sparse_runs(pending.sparse));
    } else {
        // An ordinary member: no layout, and no error either.
        return std::optional<SparseLayout>{};
    }
    if (type != 'S') {
        // Without a recorded real size, the file is taken to end where its last run ends.
        const std::uint64_t last_end = layout.runs.empty() ? 0 : layout.runs.back().offset + layout.runs.back().length;
        layout.real_size = pending.sparse.real_size.value_or(last_end);
    }
    // A map stored in the data is counted in the member's size and has to come off before the runs
    // are checked against the stored bytes; old GNU extension blocks are not. The min keeps the
    // subtraction from going below zero.
    const std::uint64_t stored = member_size - std::min(member_size, type == 'S' ? 0 : layout.skip_before_data);
    QV_TRY(check_sparse_runs(layout.runs, layout.real_size, stored));
    return std::optional<SparseLayout>(std::move(layout));
}

}  // namespace

Result<std::uint64_t> parse_octal(std::span<const std::uint8_t> field) {
    Number n = QV_TRY(parse_number(field));
    // Used for sizes, where a negative number makes no sense.
    if (n.negative) return fail(bad_number(field));
    return n.magnitude;
}

Result<std::optional<FileTime>> parse_mtime(std::span<const std::uint8_t> field) {
    Number n = QV_TRY(parse_number(field));
    // Zero stands for no recorded time, not for the start of 1970.
    if (n.magnitude == 0) return std::optional<FileTime>{};
    if (n.magnitude > std::numeric_limits<std::uint64_t>::max() / TICKS_PER_SECOND) return std::optional<FileTime>{};
    const std::uint64_t ticks = n.magnitude * TICKS_PER_SECOND;
    if (n.negative) {
        // A time too far back for the tick count is dropped without an error, as is one too far
        // ahead below.
        if (ticks > UNIX_EPOCH_FILETIME) return std::optional<FileTime>{};
        return std::optional<FileTime>{UNIX_EPOCH_FILETIME - ticks};
    }
    if (ticks > std::numeric_limits<std::uint64_t>::max() - UNIX_EPOCH_FILETIME) return std::optional<FileTime>{};
    return std::optional<FileTime>{UNIX_EPOCH_FILETIME + ticks};
}

std::optional<std::uint64_t> parse_decimal(std::string_view t) {
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        // Allows for the next digit before multiplying, so 18446744073709551615 is accepted and
        // the same number ending in 6 is not.
        if (v > (std::numeric_limits<std::uint64_t>::max() - (c - '0')) / 10) return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

bool header_checksum_matches(std::span<const std::uint8_t> block) {
    if (block.size() < BLOCK) return false;
    // The stored sum: octal digits after optional leading blanks, ended by a NUL, a blank or the
    // end of the field.
    const auto field = block.subspan(CHECKSUM_OFFSET, CHECKSUM_WIDTH);
    std::size_t i = 0;
    while (i < field.size() && field[i] == ' ') ++i;
    // At least one octal digit is required; a field of blanks never matches.
    if (i == field.size() || field[i] < '0' || field[i] > '7') return false;
    std::uint64_t stored = 0;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) stored = (stored << 3) | (field[i] - '0');
    if (i < field.size() && field[i] != 0 && field[i] != ' ') return false;

    // Old writers summed the bytes as signed chars; both sums are accepted.
    std::int64_t unsigned_sum = 0;
    std::int64_t signed_sum = 0;
    for (std::size_t k = 0; k < BLOCK; ++k) {
        // The checksum field itself counts as eight blanks, since the sum was taken before it was
        // filled in.
        const std::uint8_t b = k >= CHECKSUM_OFFSET && k < CHECKSUM_OFFSET + CHECKSUM_WIDTH ? ' ' : block[k];
        unsigned_sum += b;
        // The sums differ only for bytes of 0x80 and above: 0xFF adds 255 to one and takes 1 from
        // the other.
        signed_sum += static_cast<std::int8_t>(b);
    }
    return static_cast<std::int64_t>(stored) == unsigned_sum || static_cast<std::int64_t>(stored) == signed_sum;
}

Result<std::vector<TarEntry>> parse_tar(std::span<const std::uint8_t> tape, const CancelFlag& cancel) {
    std::vector<TarEntry> entries;
    Pending pending;
    std::uint64_t h = 0;
    // h can lie beyond the tape when the last member claims more data than there is; testing that
    // first keeps the subtraction from wrapping.
    while (h <= tape.size() && tape.size() - h >= BLOCK) {
        if (cancelled(cancel)) return fail(ArchiveError::cancelled());
        const auto block = tape.subspan(static_cast<std::size_t>(h), BLOCK);
        // A block of zeros marks the end of the archive, and whatever follows it is not read.
        if (std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0; })) break;
        if (!header_checksum_matches(block)) {
            // A bad first block means that this is no tar at all; a bad one later on means a
            // damaged tar.
            if (h == 0) return fail(ArchiveError::unknown_format("tar 头部校验和不符"));
            return fail(ArchiveError::corrupt(fmt::format("tar 头部校验和错误（偏移 {}）", h)));
        }

        std::string name = field_string(block, 0, 100);
        const std::uint64_t header_size = QV_TRY(parse_octal(block.subspan(124, 12)));
        const auto mtime = QV_TRY(parse_mtime(block.subspan(136, 12)));
        // The magic is followed by a NUL in POSIX headers and by a blank in GNU ones.
        const bool ustar = as_chars(block.subspan(257, 5)) == "ustar" && (block[262] == 0 || block[262] == ' ');
        const char type = static_cast<char>(block[156]);
        // An old GNU sparse header keeps its map where ustar has the prefix.
        if (ustar && type != 'S') {
            std::string prefix = field_string(block, 345, 155);
            if (!prefix.empty()) name = prefix + "/" + name;
        }

        if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
            const std::string_view data = QV_TRY(extension_record(tape, h, header_size));
            if (type == 'L' || type == 'K') (type == 'L' ? pending.long_name : pending.long_link) = long_record_text(data);
            else read_pax_records(data, pending);
            const auto next = next_header(h, header_size);
            if (!next) break;
            h = *next;
            // The pending values survive this jump, which is how they reach the member that
            // follows.
            continue;
        }

        // A blank name is a member too (every peer lists it): extraction refuses it by name, and
        // ending the walk there would pass the rest of the archive by unread.
        std::string final_name = pending.pax_path ? *pending.pax_path : pending.long_name ? *pending.long_name : name;
        const bool is_dir = type == '5' || final_name.ends_with('/');
        while (final_name.ends_with('/')) final_name.pop_back();
        // The PAX size replaces the header's, whose field holds only 11 octal digits, just under 8
        // GiB, beside its terminator.
        const std::uint64_t member_size = pending.pax_size.value_or(header_size);
        const auto sparse = is_dir ? std::optional<SparseLayout>{} : QV_TRY(sparse_layout(tape, h, type, pending, member_size));

        TarEntry member;
        member.entry.method = Method{MethodKind::Store};
        member.entry.size = is_dir ? 0 : member_size;
        member.entry.packed = member_size;
        member.entry.mtime = pending.pax_mtime ? pending.pax_mtime : mtime;
        member.entry.is_dir = is_dir;
        // An unreadable mode is no reason to refuse the member; the field is then left unset.
        if (auto mode = parse_number(block.subspan(100, 8)); mode && !mode->negative)
            member.entry.unix_mode = static_cast<std::uint32_t>(mode->magnitude & 07777) | file_type_bits(type, is_dir);
        if (!is_dir && (type == '1' || type == '2')) {
            member.entry.is_hardlink = type == '1';
            member.entry.is_link = type == '2';
            member.entry.link_target =
                pending.pax_linkpath ? *pending.pax_linkpath : pending.long_link ? *pending.long_link : field_string(block, 157, 100);
        }
        member.data_offset = h + BLOCK;
        member.stored_size = is_dir ? 0 : member_size;
        if (sparse) {
            // The recorded real name goes before the name worked out above. Without one, a PAX
            // sparse member's placeholder name is converted back.
            if (pending.sparse.name) final_name = *pending.sparse.name;
            else if (type != 'S') final_name = unhide_sparse_name(final_name);
            member.sparse = true;
            member.sparse_runs = sparse->runs;
            // From here on entry.size is the expanded size, while stored_size covers only the
            // bytes that lie in the tape.
            member.entry.size = sparse->real_size;
            member.data_offset += sparse->skip_before_data;
            // The map was part of the member's data, so it comes off the stored bytes; extension
            // blocks came on top of the size and are added to the packed size instead.
            if (type != 'S') member.stored_size -= std::min(member_size, sparse->skip_before_data);
            else member.entry.packed += sparse->skip_before_data;
        }
        member.entry.name = std::move(final_name);
        entries.push_back(std::move(member));
        pending = {};

        // Old GNU sparse extension blocks sit between the header and the data.
        const std::uint64_t data_header = sparse && type == 'S' ? h + sparse->skip_before_data : h;
        // Uses member_size and not stored_size, which is 0 for a directory, so that data recorded
        // for a directory is stepped over too. A data_header below h means that the sum wrapped.
        const auto next = data_header < h ? std::nullopt : next_header(data_header, member_size);
        if (!next) break;
        h = *next;
    }
    return entries;
}

}  // namespace qv::tar
