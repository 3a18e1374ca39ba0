/*
 * Decides from names whether a path is one piece of a cut file, and puts such pieces back
 * together. A name is parsed into stem, inner extension and index; the folder is then searched for
 * entries that parse to the same stem and extension, and the index-ordered map of them leads to a
 * verdict. join_volumes acts on it: it copies the unbroken run from piece 1 into a work file,
 * reports a missing piece, or hands the path back unchanged.
 */
#include "engine/archive/volumes.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/utf8.h"
#include "engine/core/work_files.h"

namespace qv {
namespace {

// Pieces are copied whole into the joined file in blocks of this size.
constexpr std::size_t JOIN_BLOCK = 8 * 1024;
// Pieces this far past the end of the unbroken run are taken for strays, not for a gap.
constexpr std::uint64_t GAP_WINDOW = 100;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::filesystem::path folder_of(const std::filesystem::path& path) {
    const auto parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

std::string file_name_text(const std::filesystem::path& path) {
    return path.has_filename() ? utf8_lossy(path.filename().native()) : std::string();
}

}  // namespace

// Works from the right: "backup.zip.001" gives stem "backup", ext "zip" and index 1, while
// "photo.002" gives "photo", an empty ext and 2. Longer digit runs count too, so a set can go on
// past 999.
std::optional<VolumePart> parse_volume_part(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view digits = name.substr(dot + 1);
    if (digits.size() < 3) return std::nullopt;
    for (char c : digits)
        if (!is_ascii_digit(c)) return std::nullopt;
    VolumePart part;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), part.index);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;  // above 2^64 - 1
    const std::string_view rest = name.substr(0, dot);
    if (const auto inner = rest.rfind('.'); inner != std::string_view::npos) {
        part.stem = rest.substr(0, inner);
        part.ext = rest.substr(inner + 1);
    } else {
        part.stem = rest;
    }
    return part;
}

std::string volume_part_name(std::string_view stem, std::string_view ext, std::uint64_t index) {
    if (ext.empty()) return fmt::format("{}.{:03}", stem, index);
    return fmt::format("{}.{}.{:03}", stem, ext, index);
}

std::filesystem::path volume_part_path(const std::filesystem::path& folder, std::string_view stem,
                                       std::string_view ext, std::uint64_t index) {
    return folder / volume_part_name(stem, ext, index);
}

bool has_three_digit_suffix(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view suffix = name.substr(dot + 1);
    return suffix.size() == 3 && is_ascii_digit(suffix[0]) && is_ascii_digit(suffix[1]) && is_ascii_digit(suffix[2]);
}

std::optional<std::uint64_t> is_same_volume_set(std::string_view stem, std::string_view ext,
                                                const std::filesystem::path::string_type& name) {
    const auto part = parse_volume_part(utf8_lossy(name));
    if (!part || part->stem != stem || part->ext != ext) return std::nullopt;
    return part->index;
}

VolumeMap list_volume_parts(const std::filesystem::path& folder, std::string_view stem, std::string_view ext) {
    VolumeMap parts;
    auto listing = read_dir_retry(folder);
    if (!listing) return parts;
    // Padding is not compared, so "a.002" and "a.0002" share index 2 and the one listed later
    // takes the slot. The path keeps the native name, since the lossy text may differ from it.
    for (const auto& entry : *listing)
        if (auto index = is_same_volume_set(stem, ext, entry.name)) parts.insert_or_assign(*index, folder / entry.name);
    return parts;
}

VolumeScan scan_volume_set(const std::filesystem::path& folder, std::string_view name) {
    const auto part = parse_volume_part(name);
    if (!part) return {VolumeScan::NotVolume{}};
    VolumeMap parts = list_volume_parts(folder, part->stem, part->ext);
    if (parts.empty()) return {VolumeScan::NotVolume{}};
    // Piece 1 is enough for a set here; holes further on are left for join_volumes to find.
    if (parts.contains(1)) return {VolumeScan::Set{std::move(parts)}};
    // photo.002 without photo.001 is an incomplete set; a lone report.2024 is an ordinary file.
    if (parts.begin()->first <= GAP_WINDOW) return {VolumeScan::MissingFirst{volume_part_name(part->stem, part->ext, 1)}};
    return {VolumeScan::NotVolume{}};
}

bool is_volume_part(const std::filesystem::path& path) {
    if (!path.has_filename()) return false;
    const VolumeScan scan = scan_volume_set(folder_of(path), file_name_text(path));
    // A missing first piece counts as well, so a lone photo.002 gives true.
    return !std::holds_alternative<VolumeScan::NotVolume>(scan.verdict);
}

Result<JoinedPath> join_volumes(const std::filesystem::path& path) {
    const std::string name = file_name_text(path);
    const auto part = parse_volume_part(name);
    if (!part) return JoinedPath{path, {}};
    VolumeScan scan = scan_volume_set(folder_of(path), name);
    if (auto* missing = std::get_if<VolumeScan::MissingFirst>(&scan.verdict))
        return fail(ArchiveError::missing_volume("第一卷 " + missing->first_name));
    auto* set = std::get_if<VolumeScan::Set>(&scan.verdict);
    if (!set) return JoinedPath{path, {}};

    // With pieces 1, 2, 3 and 5 the run ends at 3, and 5 lies within 3 + 100, so piece 4 is
    // reported missing. With 1, 2, 3 and 2024 the last is ignored and three pieces are joined. A
    // piece 0 is not copied.
    std::uint64_t run = 1;
    while (set->parts.contains(run + 1)) ++run;
    // A piece shortly after the run means one in between is missing; far-off ones are strays.
    if (const auto next = set->parts.upper_bound(run); next != set->parts.end() && next->first <= run + GAP_WINDOW)
        return fail(ArchiveError::missing_volume(volume_part_name(part->stem, part->ext, run + 1)));

    // Declared before `out`, so that an early return destroys the open handle first and the owner
    // of the temporary file after it.
    WorkFile joined = QV_TRY(make_work_file(work::JOINED));
    File out = QV_TRY(joined.open());
    std::array<std::uint8_t, JOIN_BLOCK> block;
    for (std::uint64_t index = 1; index <= run; ++index) {
        File piece = QV_TRY(open_file_retry(long_path(set->parts.at(index))));
        for (;;) {
            const std::size_t n = QV_TRY(piece.read(block));
            if (n == 0) break;
            if (auto written = out.write_all(std::span(block.data(), n)); !written)
                return fail(in_work_root(std::move(written.error())));
        }
    }
    // Closed by hand so that an error showing up only at the close fails the join instead of being
    // lost.
    if (auto closed = out.close(); !closed) return fail(in_work_root(std::move(closed.error())));
    // Braced initialisers run left to right, so the path is read before `joined` is moved from.
    return JoinedPath{joined.path(), std::move(joined)};
}

}  // namespace qv
