/*
 * Builds a tar image member by member in a growing buffer, then writes it out in one pass through
 * an encoder. Each member's header blocks come from encode_member_header, which puts PAX records
 * ahead of the ustar header when a name, link target, size or time is beyond the ustar fields;
 * file data follows, zero-filled to a 512-byte boundary. The choice of records and the filling of
 * fields rest on the same limits and helpers, so the two have to change together. finish_tape
 * comes last: it adds the end marker and consumes the tape.
 */
#include "engine/tar/writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "engine/core/file_helpers.h"
#include "base/paths.h"
#include "engine/tar/encode.h"
#include "platform/file.h"

namespace qv::tar {

namespace {

constexpr std::size_t NAME_FIELD = 100;
constexpr std::size_t PREFIX_FIELD = 155;
constexpr std::size_t MAX_NAME = 255;
constexpr std::uint64_t OCTAL_SIZE_LIMIT = 1ull << 33;  // 8^11: what 11 octal digits hold
// The most read from a file at once, and so also the distance between two looks at the cancel
// flag.
constexpr std::size_t READ_BLOCK = 1 << 20;
constexpr std::uint64_t TICKS_PER_SECOND = 10'000'000;

// Neither checks the field's width nor ends the text: callers keep it within the field, and what
// it doesn't cover stays as it was, which is why headers start zeroed.
void put(std::span<std::uint8_t, TAR_HEADER_SIZE> header, std::size_t offset, std::string_view text) {
    // An empty view may hold no pointer at all, which memcpy must never be given.
    if (!text.empty()) std::memcpy(header.data() + offset, text.data(), text.size());
}

// `width` - 1 octal digits with leading zeros, then a NUL.
void put_octal(std::span<std::uint8_t, TAR_HEADER_SIZE> header, std::size_t offset, std::size_t width,
               std::uint64_t value) {
    // The format width is a minimum, so a value with more digits would run into the next field;
    // callers mask, test or clamp it first. With width 8, 0644 becomes "0000644" and a NUL.
    put(header, offset, fmt::format("{:0{}o}", value, width - 1));
    header[offset + width - 1] = 0;
}

// GNU's base-256 form: marker byte 0x80, then the value big-endian in the remaining bytes.
void put_base256(std::span<std::uint8_t, TAR_HEADER_SIZE> header, std::size_t offset, std::size_t width,
                 std::uint64_t value) {
    // Filled from the last byte down to byte 1, leaving byte 0 for the marker. In a 12-byte field
    // 8 GiB (2^33) puts 0x02 in byte 7 and zeros in the bytes after it.
    for (std::size_t i = width; i-- > 1;) {
        header[offset + i] = static_cast<std::uint8_t>(value & 0xFF);
        value >>= 8;
    }
    header[offset] = 0x80;
}

// The first `max` bytes of a name, shortened to end on a character boundary.
std::string_view utf8_head(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text;
    // text[end] is the first byte left out. While that is a continuation byte the cut is inside a
    // character, so it moves back to the lead byte: 99 ASCII bytes followed by a three-byte
    // character, cut at 100, keep 99.
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// Where a name goes in ustar: the name field alone, or split at a '/' into prefix and name.
struct NamePlacement {
    // Empty when the name field holds the whole name; the '/' between the two parts is stored in
    // neither.
    std::string_view prefix;
    std::string_view name;
};

// Also decides whether a member needs a "path" record, so a name without a placement here is one
// that only PAX can carry in full.
std::optional<NamePlacement> ustar_placement(std::string_view name) {
    const std::size_t length = name.size();
    if (length > MAX_NAME) return std::nullopt;
    if (length <= NAME_FIELD) return NamePlacement{{}, name};
    // Takes the first '/' that leaves at most 100 bytes behind it, which gives the shortest
    // prefix. For 150 bytes with slashes at 20 and 60, the first would leave 129, too many; the
    // second leaves 89, so the prefix gets 60 bytes.
    for (std::size_t i = 0; i < length && i <= PREFIX_FIELD; ++i)
        if (name[i] == '/' && length - i - 1 <= NAME_FIELD) return NamePlacement{name.substr(0, i), name.substr(i + 1)};
    return std::nullopt;
}

Status place_name(std::span<std::uint8_t, TAR_HEADER_SIZE> header, std::string_view name) {
    // Both refusals come before the first byte is written, so a refused name leaves the header
    // untouched.
    if (name.size() > MAX_NAME) return fail(ArchiveError::invalid_argument("tar 条目名超过 255 字节"));
    const auto placement = ustar_placement(name);
    if (!placement)
        return fail(ArchiveError::invalid_argument(fmt::format("tar 条目名过长且无法 ustar 分割: {}…", utf8_head(name, 32))));
    put(header, 345, placement->prefix);
    put(header, 0, placement->name);
    return {};
}

// Seconds since 1970; -1 for any time before it.
std::int64_t unix_seconds(std::optional<FileTime> mtime) {
    // An absent time reads the clock on each call.
    const FileTime t = mtime.value_or(platform::filetime_now());
    // Compared before subtracting, so the difference is only taken when it cannot be negative. The
    // division drops fractions of a second.
    return t < UNIX_EPOCH_FILETIME ? -1 : static_cast<std::int64_t>((t - UNIX_EPOCH_FILETIME) / TICKS_PER_SECOND);
}

// Times before 1970 are stored as 0, as ustar has always done; only times past its range (the
// year 2242) need a PAX record.
bool mtime_fits_ustar(std::int64_t seconds) { return seconds < 0 || static_cast<std::uint64_t>(seconds) < OCTAL_SIZE_LIMIT; }

// One "LENGTH key=value\n" record; LENGTH counts the whole record, its own digits included.
std::string pax_record(std::string_view key, std::string_view value) {
    const std::size_t body = key.size() + value.size() + 3;  // blank, '=', line feed
    // Adding digits can lengthen the number itself, so the length counts up until it agrees with
    // its own digits. With a body of 98 bytes, 99 would need 100 and 100 would need 101; 101 fits,
    // being 98 + 3.
    std::size_t length = body + 1;
    while (std::to_string(length).size() + body != length) ++length;
    return fmt::format("{} {}={}\n", length, key, value);
}

// The last component of a name (a folder's trailing '/' ignored).
std::string_view last_component(std::string_view name) {
    // "a/b/" gives "b". One character is kept while trimming, so a name of slashes alone ends up
    // as an empty component.
    std::string_view trimmed = name;
    while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.remove_suffix(1);
    const std::size_t slash = trimmed.rfind('/');
    return slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
}

// Appends as many blocks as the bytes need, not just one: 130 bytes take 512, 600 take 1024, none
// take nothing. The rounding is done on the total size, so `out` must already end on a block
// boundary.
void append_block(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    out.resize((out.size() + TAR_HEADER_SIZE - 1) / TAR_HEADER_SIZE * TAR_HEADER_SIZE, 0);
}

// The blocks are encoded in full before the tape is touched, so a refused member leaves nothing
// behind on it.
Status append_header(TarTape& tape, const MemberHeader& member) {
    const auto blocks = QV_TRY(encode_member_header(member));
    return tape.buf.append(blocks);
}

// A length of 1000 leaves 488 in its last block and gets 24 zeros; an exact multiple gets none, as
// a further block would be read as a header.
Status pad_to_block(TarTape& tape, std::uint64_t length) {
    const std::size_t rest = static_cast<std::size_t>(length % TAR_HEADER_SIZE);
    return rest == 0 ? Status{} : tape.buf.append_zeros(TAR_HEADER_SIZE - rest);
}

}  // namespace

Status write_tar_header(std::span<std::uint8_t, TAR_HEADER_SIZE> header, const MemberHeader& member) {
    QV_TRY(place_name(header, member.name));
    // The mask keeps the mode to four octal digits, well within the seven the field holds.
    put_octal(header, 100, 8, member.mode.value_or(member.typeflag == '5' ? 0755 : 0644) & 07777);
    // Owner and group ids are written as 0. The explicit length of 8 takes in the literal's NUL,
    // filling the field.
    put(header, 108, std::string_view("0000000", 8));
    put(header, 116, std::string_view("0000000", 8));
    if (member.size < OCTAL_SIZE_LIMIT) put_octal(header, 124, 12, member.size);
    else put_base256(header, 124, 12, member.size);
    const std::int64_t seconds = unix_seconds(member.mtime);
    // Clamped to the largest value of 11 octal digits; a later time is carried exactly by the
    // "mtime" record instead.
    put_octal(header, 136, 12, seconds < 0 ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(seconds), OCTAL_SIZE_LIMIT - 1));
    header[156] = static_cast<std::uint8_t>(member.typeflag);
    // A target of exactly 100 bytes fills the field without a NUL, which ustar allows.
    put(header, 157, utf8_head(member.linkname, NAME_FIELD));
    put(header, 257, std::string_view("ustar", 6));
    put(header, 263, "00");
    // The checksum is defined with its own field read as eight blanks, so these go in before
    // summing, and every other field must be complete by now. The largest sum, 512 * 255, is
    // 377000 in octal and fits the six digits.
    put(header, 148, "        ");
    unsigned sum = 0;
    for (std::uint8_t b : header) sum += b;
    put(header, 148, fmt::format("{:06o}", sum));
    header[154] = 0;
    header[155] = ' ';
    return {};
}

Status write_tar_header(std::span<std::uint8_t, TAR_HEADER_SIZE> header, std::string_view name, std::uint64_t size,
                        char typeflag, std::optional<FileTime> mtime) {
    return write_tar_header(header, MemberHeader{.name = name, .size = size, .typeflag = typeflag, .mtime = mtime});
}

// Records appear for exactly those fields that write_tar_header would refuse, cut, clamp or write
// in base-256.
std::string pax_records_for(const MemberHeader& member) {
    std::string records;
    if (!ustar_placement(member.name)) records += pax_record("path", member.name);
    if (member.linkname.size() > NAME_FIELD) records += pax_record("linkpath", member.linkname);
    if (member.size >= OCTAL_SIZE_LIMIT) records += pax_record("size", std::to_string(member.size));
    if (const std::int64_t seconds = unix_seconds(member.mtime); !mtime_fits_ustar(seconds))
        records += pax_record("mtime", std::to_string(seconds));
    return records;
}

Result<std::vector<std::uint8_t>> encode_member_header(const MemberHeader& member) {
    std::vector<std::uint8_t> out;
    const std::string records = pax_records_for(member);
    // A copy whose name can be replaced while the records keep the real one.
    MemberHeader ustar = member;
    // Declared out here because ustar.name is only a view of it and is still read after the block
    // below.
    std::string stand_in;
    if (!records.empty()) {
        const std::string pax_name = "PaxHeader/" + std::string(last_component(member.name));
        std::array<std::uint8_t, TAR_HEADER_SIZE> pax{};
        // The name is cut to 100 bytes, so this header never needs records of its own, and the
        // fixed time keeps the clock out of it.
        QV_TRY(write_tar_header(pax, {.name = utf8_head(pax_name, NAME_FIELD), .size = records.size(), .typeflag = 'x',
                                      .mode = 0644, .mtime = UNIX_EPOCH_FILETIME}));
        append_block(out, pax);
        append_block(out, std::span(reinterpret_cast<const std::uint8_t*>(records.data()), records.size()));
        // Readers without PAX see the head of the name; ours and the peers take the record.
        if (!ustar_placement(member.name)) {
            stand_in = std::string(utf8_head(member.name, NAME_FIELD));
            ustar.name = stand_in;
        }
    }
    std::array<std::uint8_t, TAR_HEADER_SIZE> header{};
    QV_TRY(write_tar_header(header, ustar));
    append_block(out, header);
    return out;
}

Status tape_add_dir(TarTape& tape, std::string_view name, std::optional<FileTime> mtime,
                    std::optional<std::uint32_t> mode) {
    std::string stored(name);
    std::replace(stored.begin(), stored.end(), '\\', '/');
    // Leading slashes are removed after the backslashes are turned, so "\a\b" is stored as "a/b/".
    stored.erase(0, stored.find_first_not_of('/') == std::string::npos ? stored.size() : stored.find_first_not_of('/'));
    stored += '/';
    QV_TRY(append_header(tape, {.name = stored, .size = 0, .typeflag = '5', .mode = mode, .mtime = mtime}));
    ++tape.count;
    return {};
}

// Reads straight into the tape, with no buffer between. On an error or a cancel the header and the
// bytes read so far stay on the tape and the count is not raised.
Status tape_add_file(TarTape& tape, std::string_view name, const std::filesystem::path& path, Progress& progress,
                     const CancelFlag& cancel, std::optional<std::uint32_t> mode) {
    File file = QV_TRY(open_file_retry(long_path(path)));
    const std::uint64_t size = QV_TRY(file.size());
    const auto meta = QV_TRY(platform::metadata(long_path(path)));
    QV_TRY(append_header(tape, {.name = name, .size = size, .typeflag = '0', .mode = mode, .mtime = meta.mtime}));
    // The header's size is the one read above: a file that grows meanwhile is cut there, one that
    // shrinks fails rather than leaving the header disagreeing with the data.
    std::uint64_t done = 0;
    while (done < size) {
        if (cancelled(cancel)) return fail(ArchiveError::cancelled());
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(READ_BLOCK, size - done));
        // The room may be larger than asked for; reading into its first `want` bytes keeps the
        // data within the size in the header. A short read just takes another round.
        auto room = QV_TRY(tape.buf.room(want));
        const std::size_t n = QV_TRY(file.read(room.first(want)));
        if (n == 0) return fail(ArchiveError::io_text(fmt::format("文件在打包过程中变短: {}", name)));
        tape.buf.commit(n);
        done += n;
        progress.report(Stage::Compress, done, size, name);
    }
    QV_TRY(pad_to_block(tape, done));
    ++tape.count;
    return {};
}

// `data` must not point into the tape's own buffer, which may move as it grows.
Status tape_add_bytes(TarTape& tape, std::string_view name, std::span<const std::uint8_t> data,
                      std::optional<FileTime> mtime) {
    QV_TRY(append_header(tape, {.name = name, .size = data.size(), .typeflag = '0', .mtime = mtime}));
    QV_TRY(tape.buf.append(data));
    QV_TRY(pad_to_block(tape, data.size()));
    ++tape.count;
    return {};
}

// The header's size is 0 and no data or padding follows. A target over 100 bytes is cut in the
// field and given whole in a "linkpath" record.
Status tape_add_link(TarTape& tape, std::string_view name, std::string_view target, char typeflag,
                     std::optional<std::uint32_t> mode, std::optional<FileTime> mtime) {
    QV_TRY(append_header(tape, {.name = name, .size = 0, .typeflag = typeflag, .mode = mode, .mtime = mtime,
                                .linkname = target}));
    ++tape.count;
    return {};
}

Result<std::uint64_t> finish_tape(TarTape tape, const std::filesystem::path& path, StreamKind kind,
                                  std::uint32_t threads, Progress& progress, const CancelFlag& cancel) {
    // The only look at the cancel flag here, made before the output file is created.
    if (cancelled(cancel)) return fail(ArchiveError::cancelled());
    QV_TRY(tape.buf.append_zeros(2 * TAR_HEADER_SIZE));
    File out = QV_TRY(File::create(long_path(path)));
    {
        // The scope ends the encoder before the position is read and the file closed.
        auto encoder = QV_TRY(make_encoder(kind, out, threads));
        QV_TRY(encoder->write(tape.buf.bytes()));
        QV_TRY(encoder->finish());
    }
    // Counts what reached the file, so for a compressed stream it is the compressed size.
    const std::uint64_t written = QV_TRY(out.position());
    QV_TRY(out.close());
    progress.report(Stage::Done, written, written, "");
    return written;
}

Result<std::uint64_t> finish_tape(TarTape tape, const std::filesystem::path& path, StreamKind kind,
                                  Progress& progress, const CancelFlag& cancel) {
    // Passes 0 as the worker count, which stands for every core.
    return finish_tape(std::move(tape), path, kind, 0, progress, cancel);
}

}  // namespace qv::tar
