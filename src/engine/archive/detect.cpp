/*
 * Names the format of a file from its first 512 bytes, from two deeper looks at the file, and at
 * last from its extension. Both openers check that the file is regular before they hand it to
 * detect_format, which fills the head buffer and runs the content tests. The head comes from the
 * open handle, while the ISO and ZIP tail tests open the path again on their own. A failure in
 * those tests counts as no match, but a failed read of the head is returned as an error.
 */
#include "engine/archive/detect.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/file_helpers.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "engine/tar/header.h"

namespace qv {
namespace {

using Bytes = std::span<const std::uint8_t>;

// The length is compared first, so a short or empty head answers no instead of being read past its
// end.
bool has_at(Bytes head, std::size_t offset, std::string_view magic) {
    return head.size() >= offset + magic.size() &&
           std::memcmp(head.data() + offset, magic.data(), magic.size()) == 0;
}

// A ZIP may start with a local file header, with the end record when it is empty, or with the
// marker of a split archive.
bool is_zip_magic(Bytes h) {
    return has_at(h, 0, "PK\x03\x04") || has_at(h, 0, "PK\x05\x06") || has_at(h, 0, "PK\x07\x08");
}

bool is_zstd_magic(Bytes h) {
    if (h.size() < 4) return false;
    // The value is little-endian; the top byte is cast first because shifting it as an int could
    // reach the sign bit. Masking the low four bits accepts all sixteen skippable-frame magics,
    // 0x184D2A50 to 0x184D2A5F.
    const std::uint32_t v = h[0] | (h[1] << 8) | (h[2] << 16) | (std::uint32_t(h[3]) << 24);
    return v == 0xFD2FB528u || (v & ~0xFu) == 0x184D2A50u;
}

// Byte 32769 (the first volume descriptor's identifier) begins "CD001". Any failure is "no".
bool has_iso_marker(const std::filesystem::path& path) {
    auto file = File::open_read(long_path(path));
    if (!file) return false;
    std::array<std::uint8_t, 5> id{};
    if (!file->read_exact_at(ISO_MARKER_OFFSET, id)) return false;
    return std::memcmp(id.data(), "CD001", 5) == 0;
}

// The content tests in their order of precedence; the first match decides.
std::optional<ArchiveFormat> format_from_content(const std::filesystem::path& path, Bytes h) {
    if (is_zip_magic(h)) return ArchiveFormat::Zip;
    if (has_at(h, 0, "7z\xBC\xAF\x27\x1C")) return ArchiveFormat::SevenZ;
    if (has_at(h, 0, "\x1F\x8B")) return ArchiveFormat::Gz;
    if (is_bzip2_header(h)) return ArchiveFormat::Bz2;
    // The explicit length keeps the final zero byte, which a plain literal would lose, and the
    // split literal stops the hex escape from swallowing the 7.
    if (has_at(h, 0, std::string_view("\xFD" "7zXZ\x00", 6))) return ArchiveFormat::Xz;
    if (is_zstd_magic(h)) return ArchiveFormat::Zst;
    // A damaged first header is no tar: the extension may still name the format.
    if (has_at(h, 257, "ustar") && tar::header_checksum_matches(h)) return ArchiveFormat::Tar;
    if (has_at(h, 0, std::string_view("MSCF\0\0\0\0", 8))) return ArchiveFormat::Cab;
    if (has_iso_marker(path)) return ArchiveFormat::Iso;
    // A self-extractor: an executable (Windows or ELF) with a ZIP behind it.
    if ((has_at(h, 0, "MZ") || has_at(h, 0, "\x7F" "ELF")) && has_zip_eocd_tail(path)) return ArchiveFormat::Zip;
    return std::nullopt;
}

struct ExtensionRow {
    std::string_view extension;
    ArchiveFormat format;
};

// Keys are lower case without the dot. Rar and Wim have no content test above, so a file gets
// those formats through this table alone.
constexpr std::array<ExtensionRow, 18> EXTENSIONS = {{
    {"7z", ArchiveFormat::SevenZ},
    {"gz", ArchiveFormat::Gz},
    {"tgz", ArchiveFormat::Gz},
    {"xz", ArchiveFormat::Xz},
    {"zip", ArchiveFormat::Zip},
    {"jar", ArchiveFormat::Zip},
    {"apk", ArchiveFormat::Zip},
    {"docx", ArchiveFormat::Zip},
    {"xlsx", ArchiveFormat::Zip},
    {"pptx", ArchiveFormat::Zip},
    {"epub", ArchiveFormat::Zip},
    {"tar", ArchiveFormat::Tar},
    {"bz2", ArchiveFormat::Bz2},
    {"zst", ArchiveFormat::Zst},
    {"cab", ArchiveFormat::Cab},
    {"rar", ArchiveFormat::Rar},
    {"iso", ArchiveFormat::Iso},
    {"wim", ArchiveFormat::Wim},
}};

std::optional<ArchiveFormat> format_from_extension(const std::filesystem::path& path) {
    const std::string name = path.filename().native();
    // The last dot counts: "a.tar.gz" gives "gz" and so Gz, the same answer its content gives.
    const auto dot = name.rfind('.');
    // No dot, or a name whose only dot is its first character: no extension.
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    if (!is_valid_utf8(std::string_view(name).substr(dot + 1))) return std::nullopt;
    const std::string ext = ascii_lower(std::string_view(name).substr(dot + 1));
    for (const auto& row : EXTENSIONS)
        if (row.extension == ext) return row.format;
    return std::nullopt;
}

// A named pipe or a device would block or never end, and a folder has no bytes to look at.
Status ensure_regular(const std::filesystem::path& path, const File& file) {
    const bool regular = QV_TRY(file.is_regular());
    QV_ENSURE(regular, ArchiveError::io_text("不是普通文件: " + path_to_lossy_string(path)));
    return {};
}

}  // namespace

// Ten bytes are needed: "BZh", a level digit and the six-byte block magic. An empty bzip2 stream
// has no block, so it is left to its extension.
bool is_bzip2_header(std::span<const std::uint8_t> b) {
    return b.size() >= 10 && has_at(b, 0, "BZh") && b[3] >= '1' && b[3] <= '9' &&
           has_at(b, 4, "\x31\x41\x59\x26\x53\x59");
}

bool has_zip_eocd_tail(const std::filesystem::path& path) {
    auto file = File::open_read(long_path(path));
    if (!file) return false;
    auto size = file->size();
    if (!size) return false;
    // An end record is 22 bytes plus a comment of at most 65,535, so 65,557 bytes from the end
    // cover any position; the window is a little larger.
    const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(*size, ZIP_TAIL_WINDOW));
    if (m < 4) return false;
    std::vector<std::uint8_t> tail(m);
    if (!file->read_exact_at(*size - m, tail)) return false;
    // From the latest place an end record (22 bytes) can start, down to the window's start.
    for (std::size_t p = (m >= 22 ? m - 22 : 0) + 1; p-- > 0;)
        if (std::memcmp(tail.data() + p, "PK\x05\x06", 4) == 0) return true;
    return false;
}

Result<ArchiveFormat> detect_format(const std::filesystem::path& path, platform::File& file) {
    std::array<std::uint8_t, DETECT_HEAD_BYTES> head{};
    std::size_t n = 0;
    // A read may return fewer bytes than asked, so it repeats until the buffer is full or the file
    // ends. Only the n bytes read are tested, not the zero padding.
    while (n < head.size()) {
        const std::size_t got = QV_TRY(file.read(std::span(head).subspan(n)));
        if (got == 0) break;
        n += got;
    }
    if (auto format = format_from_content(path, std::span(head.data(), n))) return *format;
    if (auto format = format_from_extension(path)) return *format;
    return fail(ArchiveError::unknown_format(path.has_filename() ? path_to_lossy_string(path.filename()) : ""));
}

Result<ArchiveFormat> detect_file(const std::filesystem::path& path) {
    // Opening without blocking matters because the regular-file check needs an open handle, and a
    // plain open of a named pipe could wait for a writer.
    File file = QV_TRY(File::open_read_nonblocking(long_path(path)));
    QV_TRY(ensure_regular(path, file));
    return detect_format(path, file);
}

Result<ArchiveFormat> detect_format_retry(const std::filesystem::path& path) {
    File file = QV_TRY(open_nonblocking_retry(long_path(path)));
    QV_TRY(ensure_regular(path, file));
    return detect_format(path, file);
}

}  // namespace qv
