/*
 * Rebuilds a damaged tar by testing it in 512-byte steps for blocks with a matching header
 * checksum and copying the members found into a new archive. salvage_tar drives the scan:
 * parse_tar_header judges a block, the RebuiltTar is opened at the first member to keep, and add,
 * copy_range and pad then run in that order for a file. An end marker closes the archive before it
 * is moved to the output's name. A separate walk, shared by the in-memory and the file check,
 * tells whether a tar is intact without changing it.
 */
#include "engine/edit/tar_salvage.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <vector>

#include "engine/core/file_helpers.h"
#include "engine/core/name_safety.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "engine/edit/zip_salvage.h"
#include "engine/tar/writer.h"
#include "platform/file.h"

namespace qv::edit {
namespace {

constexpr std::size_t BLOCK = 512;
constexpr std::size_t COPY_BLOCK = 1 << 20;

// A field filled to its last byte has no NUL, and its full width is then the text.
std::string text_until_nul(std::span<const std::uint8_t> field) {
    const auto end = std::ranges::find(field, std::uint8_t{0});
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(field.data()),
                                       static_cast<std::size_t>(end - field.begin())));
}

bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; });
}

// Gives 0 for 0, 512 for 1 and 1024 for 513. Callers compare n with the input's length first,
// since n + 511 would wrap for values near the top of the range.
std::uint64_t round_up(std::uint64_t n) { return (n + BLOCK - 1) / BLOCK * BLOCK; }

}  // namespace

// Bytes that are not octal digits are skipped, not treated as an end: "12 3" reads as octal 123,
// which is 83.
std::optional<std::uint64_t> parse_octal_lenient(std::span<const std::uint8_t> field) {
    std::optional<std::uint64_t> value;
    for (std::uint8_t b : field) {
        if (b < '0' || b > '7') continue;
        const std::uint64_t v = value.value_or(0);
        // A value above 2^61 - 1 would lose its top bits in the shift by three.
        if (v > (UINT64_MAX >> 3)) return std::nullopt;
        value = (v << 3) | static_cast<std::uint64_t>(b - '0');
    }
    return value;
}

std::optional<SalvageHeader> parse_tar_header(std::span<const std::uint8_t, 512> block) {
    const auto chk = parse_octal_lenient(block.subspan(148, 8));
    if (!chk) return std::nullopt;
    std::uint64_t sum = 0;
    // The checksum is the sum of the header's bytes with its own eight counted as spaces (0x20),
    // since it is computed before being filled in.
    for (std::size_t i = 0; i < BLOCK; ++i) sum += (i >= 148 && i < 156) ? 0x20 : block[i];
    if (sum != *chk) return std::nullopt;
    const auto size = parse_octal_lenient(block.subspan(124, 12));
    if (!size) return std::nullopt;
    if (block[0] == 0) return std::nullopt;
    SalvageHeader header{.name = text_until_nul(block.subspan(0, 100)), .size = *size, .is_dir = block[156] == '5'};
    const std::string_view magic(reinterpret_cast<const char*>(block.data() + 257), 5);
    // Only five bytes are compared, so whatever follows "ustar" is accepted. A prefix of "a/b" and
    // a name of "c" give "a/b/c".
    if (magic == "ustar") {
        const std::string prefix = text_until_nul(block.subspan(345, 155));
        if (!prefix.empty()) header.name = fmt::format("{}/{}", prefix, header.name);
    }
    return header;
}

namespace {

// The health walk over any source of blocks: `block_at(o)` reads the 512 bytes at o, and
// `zero_from(o)` tells whether every byte from o to the end is zero.
template <class BlockAt, class ZeroFrom>
Result<bool> intact_walk(std::uint64_t length, BlockAt block_at, ZeroFrom zero_from) {
    if (length < BLOCK) return length == 0;
    std::uint64_t o = 0;
    while (o + BLOCK <= length) {
        const std::array<std::uint8_t, BLOCK> block = QV_TRY(block_at(o));
        if (all_zero(block)) return zero_from(o);
        const auto header = parse_tar_header(block);
        if (!header) return false;
        if (header->is_dir) {
            o += BLOCK;
        } else {
            // This test comes before round_up, which could wrap on a huge size. With a length of
            // 1536, a size of 600 moves o from 0 to 512 + 1024 = 1536 and passes; 1025 moves it to
            // 2048 and fails.
            if (header->size > length) return false;
            o += BLOCK + round_up(header->size);
            if (o > length) return false;
        }
    }
    // Reached when the members run to the end without a zero block: that is accepted unless a
    // partial block is left over.
    return length % BLOCK == 0;
}

// Copies `count` bytes at `offset` of the input to the output in blocks of at most 1 MiB.
Status copy_range(platform::File& input, std::uint64_t offset, std::uint64_t count, platform::File& output,
                  std::vector<std::uint8_t>& buffer, const CancelFlag& cancel) {
    // The buffer must not be empty, or no chunk would ever make progress; target() in salvage_tar
    // sizes it.
    while (count > 0) {
        QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), count));
        QV_TRY(input.read_exact_at(offset, std::span(buffer).first(chunk)));
        QV_TRY(output.write_all(std::span(buffer).first(chunk)));
        offset += chunk;
        count -= chunk;
    }
    return {};
}

// The rebuilt tar, written member by member while the damaged one is scanned: nothing of the
// input is held beyond one copy buffer. Made at the first member worth keeping.
struct RebuiltTar {
    WorkFile staged;
    platform::File file;
    std::uint64_t written = 0;

    Status add(const tar::MemberHeader& member) {
        const auto header = QV_TRY(tar::encode_member_header(member));
        QV_TRY(file.write_all(header));
        written += header.size();
        return {};
    }
    // Completes a member whose data copy_range has already written to `file`, so the data is
    // counted here too. For 700 bytes, 188 lie in the last block, 324 zeros follow and `written`
    // grows by 1024.
    Status pad(std::uint64_t data_length) {
        const std::size_t rest = static_cast<std::size_t>(data_length % BLOCK);
        written += data_length;
        if (rest == 0) return {};
        const std::array<std::uint8_t, BLOCK> zeros{};
        QV_TRY(file.write_all(std::span(zeros).first(BLOCK - rest)));
        written += BLOCK - rest;
        return {};
    }
};

}  // namespace

bool tar_is_intact(std::span<const std::uint8_t> image) {
    const auto block_at = [&](std::uint64_t o) -> Result<std::array<std::uint8_t, BLOCK>> {
        std::array<std::uint8_t, BLOCK> block{};
        std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(o), BLOCK, block.begin());
        return block;
    };
    // Dereferenced unchecked because this block_at has no failing path; intact_walk asks only for
    // offsets with a full block left.
    return *intact_walk(image.size(), block_at, [&](std::uint64_t o) { return all_zero(image.subspan(o)); });
}

Result<bool> tar_file_is_intact(const std::filesystem::path& path) {
    platform::File input = QV_TRY(platform::File::open_read(long_path(path)));
    const std::uint64_t length = QV_TRY(input.size());
    const auto block_at = [&](std::uint64_t o) -> Result<std::array<std::uint8_t, BLOCK>> {
        std::array<std::uint8_t, BLOCK> block{};
        QV_TRY(input.read_exact_at(o, block));
        return block;
    };
    // zero_from can only answer yes or no, so a read error is kept here and takes precedence over
    // the false it returned.
    std::optional<ArchiveError> failure;
    const auto zero_from = [&](std::uint64_t o) {
        std::vector<std::uint8_t> buffer(COPY_BLOCK);
        while (o < length) {
            const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - o));
            if (Status read = input.read_exact_at(o, std::span(buffer).first(chunk)); !read) {
                failure = read.error();
                return false;
            }
            if (!all_zero(std::span(buffer).first(chunk))) return false;
            o += chunk;
        }
        return true;
    };
    const bool intact = QV_TRY(intact_walk(length, block_at, zero_from));
    if (failure) return fail(*failure);
    return intact;
}

Result<RepairReport> salvage_tar(const std::filesystem::path& path, const std::optional<std::filesystem::path>& out,
                                 Progress& progress, const CancelFlag& cancel) {
    platform::File input = QV_TRY(platform::File::open_read(long_path(path)));
    const std::uint64_t length = QV_TRY(input.size());
    QV_TRY(check_repair_input_size(length));
    const std::filesystem::path output = out ? *out : default_repair_output(path, "rebuilt.tar");
    std::vector<SalvagedEntry> entries;
    std::optional<RebuiltTar> rebuilt;
    std::vector<std::uint8_t> buffer;
    const auto target = [&]() -> Result<RebuiltTar*> {
        if (!rebuilt) {
            // Written under a hidden name beside the output, which it takes only once complete.
            WorkFile staged = QV_TRY(staged_repair_file(output));
            platform::File file = QV_TRY(staged.open());
            rebuilt.emplace(RebuiltTar{.staged = std::move(staged), .file = std::move(file)});
            buffer.resize(COPY_BLOCK);
        }
        return &*rebuilt;
    };

    std::uint64_t o = 0;
    std::array<std::uint8_t, BLOCK> block{};
    while (o + BLOCK <= length) {
        QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
        QV_TRY(input.read_exact_at(o, block));
        if (all_zero(block)) break;
        const auto header = parse_tar_header(block);
        // Stepping one block at a time finds the next valid header after damage.
        if (!header) {
            o += BLOCK;
            continue;
        }
        if (auto checked = sanitize_entry_name(header->name); !checked) {
            entries.push_back({.name = header->name, .data = {},
                               .skip_reason = fmt::format("跳过（{}）", checked.error().display()), .is_dir = false,
                               .partial = false});
            // Only the header is stepped over, so the blocks of its data are tested as headers in
            // turn.
            o += BLOCK;
            continue;
        }
        if (header->is_dir) {
            // The writer's folder form: one trailing '/'.
            std::string name = header->name;
            while (name.size() > 1 && name.ends_with('/')) name.pop_back();
            name += '/';
            RebuiltTar* tar = QV_TRY(target());
            QV_TRY(tar->add({.name = name, .size = 0, .typeflag = '5'}));
            entries.push_back({.name = header->name, .data = {}, .skip_reason = {}, .is_dir = true, .partial = false});
            o += BLOCK;
            continue;
        }
        // The loop condition keeps this from going below zero. With 2048 bytes, a header at 512
        // and a size of 1500, 1024 bytes are available and kept, and the entry is partial.
        const std::uint64_t available = length - (o + BLOCK);
        const std::uint64_t kept = std::min(header->size, available);
        RebuiltTar* tar = QV_TRY(target());
        // The new header carries the kept size, not the claimed one, so that the next member
        // starts where a reader expects it. Every type other than a directory is written as a
        // regular file.
        QV_TRY(tar->add({.name = header->name, .size = kept, .typeflag = '0'}));
        QV_TRY(copy_range(input, o + BLOCK, kept, tar->file, buffer, cancel));
        QV_TRY(tar->pad(kept));
        progress.report(Stage::Extract, entries.size(), 0, header->name);
        // `data` stays empty because the bytes are already in the rebuilt tar.
        entries.push_back({.name = header->name, .data = {}, .skip_reason = {}, .is_dir = false,
                           .partial = available < header->size});
        if (available < header->size) break;  // cut short: nothing follows
        o += BLOCK + round_up(header->size);
    }
    QV_ENSURE(!cancelled(cancel), ArchiveError::cancelled());
    QV_ENSURE(rebuilt && std::ranges::any_of(entries, [](const SalvagedEntry& e) { return !e.skip_reason; }),
              ArchiveError::corrupt("未找到可恢复的数据"));

    const std::array<std::uint8_t, 2 * BLOCK> end{};
    QV_TRY(rebuilt->file.write_all(end));
    rebuilt->written += end.size();
    QV_TRY(rebuilt->file.close());
    progress.report(Stage::Done, rebuilt->written, rebuilt->written, "");
    QV_TRY(commit_repair_file(rebuilt->staged, output));
    return assemble_report(output, entries, {});
}

}  // namespace qv::edit
