#include "engine/tar/writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "engine/core/file_helpers.h"
#include "engine/core/paths.h"
#include "engine/tar/encode.h"
#include "platform/file.h"

namespace qv::tar {

namespace {

constexpr std::size_t NAME_FIELD = 100;
constexpr std::size_t PREFIX_FIELD = 155;
constexpr std::size_t MAX_NAME = 255;
constexpr std::uint64_t OCTAL_SIZE_LIMIT = 1ull << 33;  // 8^11: what 11 octal digits hold
constexpr std::size_t READ_BLOCK = 1 << 20;

void put(std::span<std::uint8_t, TAR_HEADER_SIZE> header, std::size_t offset, std::string_view text) {
    std::memcpy(header.data() + offset, text.data(), text.size());
}

// `width` - 1 octal digits with leading zeros, then a NUL.
void put_octal(std::span<std::uint8_t, TAR_HEADER_SIZE> header, std::size_t offset, std::size_t width,
               std::uint64_t value) {
    put(header, offset, fmt::format("{:0{}o}", value, width - 1));
    header[offset + width - 1] = 0;
}

// GNU's base-256 form: marker byte 0x80, then the value big-endian in the remaining bytes.
void put_base256(std::span<std::uint8_t, TAR_HEADER_SIZE> header, std::size_t offset, std::size_t width,
                 std::uint64_t value) {
    for (std::size_t i = width; i-- > 1;) {
        header[offset + i] = static_cast<std::uint8_t>(value & 0xFF);
        value >>= 8;
    }
    header[offset] = 0x80;
}

// The first `max` bytes of a name, shortened to end on a character boundary.
std::string_view utf8_head(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text;
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

Status place_name(std::span<std::uint8_t, TAR_HEADER_SIZE> header, std::string_view name) {
    const std::size_t length = name.size();
    if (length > MAX_NAME) return fail(ArchiveError::invalid_argument("tar 条目名超过 255 字节"));
    if (length <= NAME_FIELD) {
        put(header, 0, name);
        return {};
    }
    for (std::size_t i = 0; i < length && i <= PREFIX_FIELD; ++i) {
        if (name[i] == '/' && length - i - 1 <= NAME_FIELD) {
            put(header, 345, name.substr(0, i));
            put(header, 0, name.substr(i + 1));
            return {};
        }
    }
    return fail(ArchiveError::invalid_argument(fmt::format("tar 条目名过长且无法 ustar 分割: {}…", utf8_head(name, 32))));
}

std::uint64_t unix_seconds(std::optional<FileTime> mtime) {
    const FileTime t = mtime.value_or(platform::filetime_now());
    return t < UNIX_EPOCH_FILETIME ? 0 : (t - UNIX_EPOCH_FILETIME) / 10'000'000;
}

Status append_header(TarTape& tape, std::string_view name, std::uint64_t size, char typeflag,
                     std::optional<FileTime> mtime) {
    std::array<std::uint8_t, TAR_HEADER_SIZE> header{};
    QV_TRY(write_tar_header(header, name, size, typeflag, mtime));
    return tape.buf.append(header);
}

Status pad_to_block(TarTape& tape, std::uint64_t length) {
    const std::size_t rest = static_cast<std::size_t>(length % TAR_HEADER_SIZE);
    return rest == 0 ? Status{} : tape.buf.append_zeros(TAR_HEADER_SIZE - rest);
}

}  // namespace

Status write_tar_header(std::span<std::uint8_t, TAR_HEADER_SIZE> header, std::string_view name, std::uint64_t size,
                        char typeflag, std::optional<FileTime> mtime) {
    QV_TRY(place_name(header, name));
    put(header, 100, typeflag == '5' ? std::string_view("0000755", 8) : std::string_view("0000644", 8));
    put(header, 108, std::string_view("0000000", 8));
    put(header, 116, std::string_view("0000000", 8));
    if (size < OCTAL_SIZE_LIMIT) put_octal(header, 124, 12, size);
    else put_base256(header, 124, 12, size);
    put_octal(header, 136, 12, std::min<std::uint64_t>(unix_seconds(mtime), OCTAL_SIZE_LIMIT - 1));
    header[156] = static_cast<std::uint8_t>(typeflag);
    put(header, 257, std::string_view("ustar", 6));
    put(header, 263, "00");
    put(header, 148, "        ");
    unsigned sum = 0;
    for (std::uint8_t b : header) sum += b;
    put(header, 148, fmt::format("{:06o}", sum));
    header[154] = 0;
    header[155] = ' ';
    return {};
}

Status tape_add_dir(TarTape& tape, std::string_view name, std::optional<FileTime> mtime) {
    std::string stored(name);
    std::replace(stored.begin(), stored.end(), '\\', '/');
    stored.erase(0, stored.find_first_not_of('/') == std::string::npos ? stored.size() : stored.find_first_not_of('/'));
    stored += '/';
    QV_TRY(append_header(tape, stored, 0, '5', mtime));
    ++tape.count;
    return {};
}

Status tape_add_file(TarTape& tape, std::string_view name, const std::filesystem::path& path, Progress& progress,
                     const CancelFlag& cancel) {
    File file = QV_TRY(open_file_retry(long_path(path)));
    const std::uint64_t size = QV_TRY(file.size());
    const auto meta = QV_TRY(platform::metadata(long_path(path)));
    QV_TRY(append_header(tape, name, size, '0', meta.mtime));
    // The header's size is the one read above: a file that grows meanwhile is cut there, one that
    // shrinks fails rather than leaving the header disagreeing with the data.
    std::uint64_t done = 0;
    while (done < size) {
        if (cancelled(cancel)) return fail(ArchiveError::cancelled());
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(READ_BLOCK, size - done));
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

Status tape_add_bytes(TarTape& tape, std::string_view name, std::span<const std::uint8_t> data,
                      std::optional<FileTime> mtime) {
    QV_TRY(append_header(tape, name, data.size(), '0', mtime));
    QV_TRY(tape.buf.append(data));
    QV_TRY(pad_to_block(tape, data.size()));
    ++tape.count;
    return {};
}

Result<std::uint64_t> finish_tape(TarTape tape, const std::filesystem::path& path, StreamKind kind,
                                  std::uint32_t threads, Progress& progress, const CancelFlag& cancel) {
    if (cancelled(cancel)) return fail(ArchiveError::cancelled());
    QV_TRY(tape.buf.append_zeros(2 * TAR_HEADER_SIZE));
    File out = QV_TRY(File::create(long_path(path)));
    {
        auto encoder = QV_TRY(make_encoder(kind, out, threads));
        QV_TRY(encoder->write(tape.buf.bytes()));
        QV_TRY(encoder->finish());
    }
    const std::uint64_t written = QV_TRY(out.position());
    QV_TRY(out.close());
    progress.report(Stage::Done, written, written, "");
    return written;
}

Result<std::uint64_t> finish_tape(TarTape tape, const std::filesystem::path& path, StreamKind kind,
                                  Progress& progress, const CancelFlag& cancel) {
    return finish_tape(std::move(tape), path, kind, 0, progress, cancel);
}

}  // namespace qv::tar
