/*
 * Decides whether an archive needs repair and passes it to the salvage that fits its format. The
 * format comes from normal detection or, when that fails, from signatures in the first bytes. An
 * archive found to be in order is refused before any salvage starts; for compressed streams that
 * question is left to the salvage itself.
 */
#include "engine/edit/repair.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <vector>

#include "engine/archive/archive_ops.h"
#include "engine/archive/detect.h"
#include "base/paths.h"
#include "engine/edit/stream_salvage.h"
#include "engine/edit/tar_salvage.h"
#include "engine/edit/zip_salvage.h"
#include "engine/zip/format.h"
#include "platform/file.h"

namespace qv::edit {
namespace {

constexpr std::size_t SNIFF_BYTES = 4096;
constexpr std::size_t ZIP_HEAD_WINDOW = 65536;

ArchiveError healthy() { return ArchiveError::invalid_argument("归档可以正常打开，无需修复"); }

// The signature may lie anywhere in `head`, so a ZIP whose first bytes are damaged is still
// recognised.
bool has_local_header(std::span<const std::uint8_t> head) {
    return find_signature(head, 0, zip::SIG_LOCAL_HEADER).has_value();
}

bool starts_with(std::span<const std::uint8_t> head, std::initializer_list<std::uint8_t> magic, std::size_t at = 0) {
    // Tested first, so a head too short for the magic gives false and is not read past its end.
    if (head.size() < at + magic.size()) return false;
    return std::equal(magic.begin(), magic.end(), head.begin() + static_cast<std::ptrdiff_t>(at));
}

// One read of at most `limit` bytes; a broken pipe reads as nothing.
Result<std::vector<std::uint8_t>> read_head(const std::filesystem::path& path, std::size_t limit) {
    platform::File file = QV_TRY(platform::File::open_read(long_path(path)));
    std::vector<std::uint8_t> head(limit, 0);
    auto n = file.read(head);
    if (!n) {
        if (n.error().kind == ErrorKind::Io && n.error().os_code == EPIPE) n = 0;
        else return fail(n.error());
    }
    // Drops the zero fill after a short read, so the checks see only bytes from the file.
    head.resize(*n);
    return head;
}

}  // namespace

Result<ArchiveFormat> sniff_repair_format(std::span<const std::uint8_t> head, const std::filesystem::path& path) {
    // ZIP comes first and is searched for through the whole head; the formats below must have
    // their magic at a fixed offset.
    if (has_local_header(head)) return ArchiveFormat::Zip;
    if (starts_with(head, {0x1F, 0x8B})) return ArchiveFormat::Gz;
    if (starts_with(head, {'B', 'Z', 'h'})) return ArchiveFormat::Bz2;
    if (starts_with(head, {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00})) return ArchiveFormat::Xz;
    if (starts_with(head, {0x28, 0xB5, 0x2F, 0xFD})) return ArchiveFormat::Zst;
    // The magic of a ustar header stands at offset 257. A head under 774 bytes is not taken for a
    // tar.
    if (head.size() >= 774 && starts_with(head, {'u', 's', 't', 'a', 'r'}, 257)) return ArchiveFormat::Tar;
    return fail(ArchiveError::unknown_format(path_to_lossy_string(path)));
}

Result<RepairReport> repair_archive(const std::filesystem::path& path, const std::optional<std::filesystem::path>& out,
                                    Progress& progress, const CancelFlag& cancel) {
    QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
    ArchiveFormat format{};
    if (auto detected = detect_format_retry(path)) {
        format = *detected;
    } else {
        // Reached only when detection fails. If no signature fits either, the unknown-format error
        // ends the repair.
        const std::vector<std::uint8_t> head = QV_TRY(read_head(path, SNIFF_BYTES));
        format = QV_TRY(sniff_repair_format(head, path));
    }
    // A compressed tar is salvaged as its outer stream.
    switch (format) {
    case ArchiveFormat::TarGz: format = ArchiveFormat::Gz; break;
    case ArchiveFormat::TarBz2: format = ArchiveFormat::Bz2; break;
    case ArchiveFormat::TarXz: format = ArchiveFormat::Xz; break;
    case ArchiveFormat::TarZst: format = ArchiveFormat::Zst; break;
    default: break;
    }

    switch (format) {
    case ArchiveFormat::Gz:
    case ArchiveFormat::Bz2:
    case ArchiveFormat::Xz:
    case ArchiveFormat::Zst: break;  // the stream salvage finds out whether the stream is whole
    // A tar is refused as healthy only when it passes the block check and also opens; failing
    // either sends it on to salvage.
    case ArchiveFormat::Tar:
        // Read a block at a time: a damaged tar is never loaded whole.
        if (QV_TRY(tar_file_is_intact(path))) QV_ENSURE(!open_archive(path, std::nullopt, cancel), healthy());
        break;
    default:
        // An archive that opens is salvaged in one case only: a ZIP that lists no entries but has
        // a local header in its first 64 KiB, so data is there that the listing does not show. An
        // empty ZIP without such a header is refused as healthy. One that does not open goes on to
        // the second switch.
        if (auto opened = open_archive(path, std::nullopt, cancel)) {
            QV_ENSURE(list_entries(*opened).empty(), healthy());
            QV_ENSURE(format == ArchiveFormat::Zip, healthy());
            const std::vector<std::uint8_t> head = QV_TRY(read_head(path, ZIP_HEAD_WINDOW));
            QV_ENSURE(has_local_header(head), healthy());
        }
    }

    // Reported after the checks, so a refused archive does not show a scan.
    progress.report(Stage::Scan, 0, 0, "抢救扫描");
    switch (format) {
    case ArchiveFormat::Zip: return salvage_zip(path, out, progress, cancel);
    case ArchiveFormat::Tar: return salvage_tar(path, out, progress, cancel);
    case ArchiveFormat::Gz:
    case ArchiveFormat::Bz2:
    case ArchiveFormat::Xz:
    case ArchiveFormat::Zst: return salvage_stream(path, format, out, progress, cancel);
    // These, like the formats under default, get here only after open_archive has failed, and are
    // refused with a message.
    case ArchiveFormat::SevenZ:
    case ArchiveFormat::Rar:
        return fail(ArchiveError::corrupt("7z / RAR 的头部损坏后数据流无法可靠定位，不支持抢救式修复"));
    default: return fail(ArchiveError::corrupt(fmt::format("{} 格式不支持修复", format_extension(format))));
    }
}

}  // namespace qv::edit
