#include "engine/edit/tar_salvage.h"

#include <algorithm>
#include <fmt/format.h>
#include <vector>

#include "engine/core/file_helpers.h"
#include "engine/core/name_safety.h"
#include "engine/core/utf8.h"
#include "engine/edit/zip_salvage.h"
#include "engine/tar/writer.h"

namespace qv::edit {
namespace {

constexpr std::size_t BLOCK = 512;

std::string text_until_nul(std::span<const std::uint8_t> field) {
    const auto end = std::ranges::find(field, std::uint8_t{0});
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(field.data()),
                                       static_cast<std::size_t>(end - field.begin())));
}

bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; });
}

std::uint64_t round_up(std::uint64_t n) { return (n + BLOCK - 1) / BLOCK * BLOCK; }

}  // namespace

std::optional<std::uint64_t> parse_octal_lenient(std::span<const std::uint8_t> field) {
    std::optional<std::uint64_t> value;
    for (std::uint8_t b : field) {
        if (b < '0' || b > '7') continue;
        const std::uint64_t v = value.value_or(0);
        if (v > (UINT64_MAX >> 3)) return std::nullopt;
        value = (v << 3) | static_cast<std::uint64_t>(b - '0');
    }
    return value;
}

std::optional<SalvageHeader> parse_tar_header(std::span<const std::uint8_t, 512> block) {
    const auto chk = parse_octal_lenient(block.subspan(148, 8));
    if (!chk) return std::nullopt;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < BLOCK; ++i) sum += (i >= 148 && i < 156) ? 0x20 : block[i];
    if (sum != *chk) return std::nullopt;
    const auto size = parse_octal_lenient(block.subspan(124, 12));
    if (!size) return std::nullopt;
    if (block[0] == 0) return std::nullopt;
    SalvageHeader header{.name = text_until_nul(block.subspan(0, 100)), .size = *size, .is_dir = block[156] == '5'};
    const std::string_view magic(reinterpret_cast<const char*>(block.data() + 257), 5);
    if (magic == "ustar") {
        const std::string prefix = text_until_nul(block.subspan(345, 155));
        if (!prefix.empty()) header.name = fmt::format("{}/{}", prefix, header.name);
    }
    return header;
}

bool tar_is_intact(std::span<const std::uint8_t> image) {
    const std::uint64_t length = image.size();
    if (length < BLOCK) return length == 0;
    std::uint64_t o = 0;
    while (o + BLOCK <= length) {
        const auto block = image.subspan(o).first<BLOCK>();
        if (all_zero(block)) return all_zero(image.subspan(o));
        const auto header = parse_tar_header(block);
        if (!header) return false;
        if (header->is_dir) {
            o += BLOCK;
        } else {
            if (header->size > length) return false;
            o += BLOCK + round_up(header->size);
            if (o > length) return false;
        }
    }
    return length % BLOCK == 0;
}

Result<RepairReport> salvage_tar(const std::filesystem::path& path, const std::optional<std::filesystem::path>& out,
                                 Progress& progress, const CancelFlag& cancel) {
    const std::vector<std::uint8_t> bytes = QV_TRY(read_repair_input(path));
    const std::span<const std::uint8_t> image(bytes);
    const std::uint64_t length = image.size();
    std::vector<SalvagedEntry> entries;

    std::uint64_t o = 0;
    while (o + BLOCK <= length) {
        QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
        const auto block = image.subspan(o).first<BLOCK>();
        if (all_zero(block)) break;
        const auto header = parse_tar_header(block);
        if (!header) {
            o += BLOCK;
            continue;
        }
        if (auto checked = sanitize_entry_name(header->name); !checked) {
            entries.push_back({.name = header->name, .data = {},
                               .skip_reason = fmt::format("跳过（{}）", checked.error().display()), .is_dir = false,
                               .partial = false});
            o += BLOCK;
            continue;
        }
        if (header->is_dir) {
            entries.push_back({.name = header->name, .data = {}, .skip_reason = {}, .is_dir = true, .partial = false});
            o += BLOCK;
            continue;
        }
        const std::uint64_t available = length - (o + BLOCK);
        const std::uint64_t kept = std::min(header->size, available);
        const auto data = image.subspan(o + BLOCK, kept);
        entries.push_back({.name = header->name, .data = {data.begin(), data.end()}, .skip_reason = {},
                           .is_dir = false, .partial = available < header->size});
        if (header->size >= length) break;  // cut short: nothing follows
        o += BLOCK + round_up(header->size);
    }
    QV_ENSURE(std::ranges::any_of(entries, [](const SalvagedEntry& e) { return !e.skip_reason; }),
              ArchiveError::corrupt("未找到可恢复的数据"));

    const std::filesystem::path output = out ? *out : default_repair_output(path, "rebuilt.tar");
    tar::TarTape tape;
    for (SalvagedEntry& entry : entries) {
        QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
        if (entry.skip_reason) continue;
        // The writer adds a folder's own '/'; a name the writer cannot hold is skipped, and the
        // other entries are still written.
        std::string_view name = entry.name;
        while (entry.is_dir && name.size() > 1 && name.ends_with('/')) name.remove_suffix(1);
        const Status added = entry.is_dir ? tar::tape_add_dir(tape, name, std::nullopt)
                                          : tar::tape_add_bytes(tape, name, entry.data, std::nullopt);
        if (!added) {
            if (added.error().kind == ErrorKind::Cancelled) return fail(added.error());
            entry.skip_reason = added.error().display();
            entry.data.clear();
        }
    }
    QV_ENSURE(std::ranges::any_of(entries, [](const SalvagedEntry& e) { return !e.skip_reason; }),
              ArchiveError::corrupt("未找到可恢复的数据"));
    // Written under a hidden name beside the output, which it takes only once it is complete.
    TempGuard staged(QV_TRY(staged_repair_path(output)));
    QV_TRY(tar::finish_tape(std::move(tape), staged.path(), tar::StreamKind::None, progress, cancel));
    QV_TRY(replace_file_with_retry(staged.path(), output));
    staged.release();
    return assemble_report(output, entries, {});
}

}  // namespace qv::edit
