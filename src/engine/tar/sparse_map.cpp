/*
 * Reads the maps that tell where the stored pieces of a sparse tar member belong. Three encodings
 * end up as the same list of SparseRun: PAX header values, a decimal map at the front of the
 * member's data, and binary slots in an old GNU header with its extension blocks. The readers only
 * decode; check_sparse_runs tests order and bounds separately, and has to pass before the runs are
 * used to place data.
 */
#include "engine/tar/sparse_map.h"

#include <fmt/format.h>

#include "engine/tar/header.h"

namespace qv::tar {

namespace {

constexpr std::size_t OLD_GNU_RUNS_IN_HEADER = 4;
constexpr std::size_t OLD_GNU_RUNS_IN_EXTENSION = 21;
constexpr std::size_t OLD_GNU_MAP = 386;
// Four slots of 24 bytes fill 386 to 481, so the extension flag follows at 482.
constexpr std::size_t OLD_GNU_IS_EXTENDED = 482;
constexpr std::size_t OLD_GNU_REAL_SIZE = 483;
// Twenty-one slots of 24 bytes take up 504 bytes, which puts the flag right behind them.
constexpr std::size_t EXTENSION_IS_EXTENDED = 504;

ArchiveError bad_map(std::string_view why) { return ArchiveError::corrupt(fmt::format("tar 稀疏文件映射非法: {}", why)); }

Result<std::vector<SparseRun>> pairs_to_runs(const std::vector<std::string_view>& numbers) {
    // Checked first, because the loop reads numbers[i + 1] without a test of its own.
    if (numbers.size() % 2 != 0) return fail(bad_map("偏移与长度不成对"));
    std::vector<SparseRun> runs;
    runs.reserve(numbers.size() / 2);
    for (std::size_t i = 0; i < numbers.size(); i += 2) {
        const auto offset = parse_decimal(numbers[i]);
        const auto length = parse_decimal(numbers[i + 1]);
        if (!offset || !length) return fail(bad_map("数字无法解析"));
        runs.push_back({*offset, *length});
    }
    return runs;
}

// Reads the runs of `count` 24-byte map slots at `at` in `block`; stops at the first empty slot.
Result<bool> read_old_gnu_slots(std::span<const std::uint8_t> block, std::size_t at, std::size_t count,
                                std::vector<SparseRun>& runs) {
    for (std::size_t i = 0; i < count; ++i) {
        const auto slot = block.subspan(at + i * 24, 24);
        // A used offset field starts with a digit, a blank or the base-256 marker, none of which
        // is zero, so a zero byte means the slot is unused.
        if (slot[0] == 0) return false;
        const std::uint64_t offset = QV_TRY(parse_octal(slot.first(12)));
        const std::uint64_t length = QV_TRY(parse_octal(slot.subspan(12, 12)));
        runs.push_back({offset, length});
    }
    return true;
}

}  // namespace

Result<std::vector<SparseRun>> pax_sparse_runs(const PaxSparse& sparse) {
    // A complete map takes precedence over the separately collected offsets and sizes. The views
    // point into `sparse`, which outlives them here.
    if (sparse.map) {
        std::vector<std::string_view> numbers;
        std::string_view rest = *sparse.map;
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            numbers.push_back(rest.substr(0, comma));
            if (comma == std::string_view::npos) break;
            // A trailing comma leaves `rest` empty and ends the loop, so "0,512," still gives two
            // numbers.
            rest.remove_prefix(comma + 1);
        }
        return pairs_to_runs(numbers);
    }
    std::vector<std::string_view> numbers(sparse.offsets_and_sizes.begin(), sparse.offsets_and_sizes.end());
    return pairs_to_runs(numbers);
}

Result<DataMap> read_data_map(std::span<const std::uint8_t> data) {
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    std::size_t pos = 0;
    const auto next_number = [&]() -> Result<std::uint64_t> {
        const std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) return fail(bad_map("映射不完整"));
        const auto value = parse_decimal(text.substr(pos, end - pos));
        if (!value) return fail(bad_map("数字无法解析"));
        pos = end + 1;
        return *value;
    };
    const std::uint64_t count = QV_TRY(next_number());
    DataMap map;
    // Nothing is reserved from `count`: a count larger than the data can back fails in next_number
    // when the lines run out.
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t offset = QV_TRY(next_number());
        const std::uint64_t length = QV_TRY(next_number());
        map.runs.push_back({offset, length});
    }
    // The map is padded to whole blocks and the data starts after it: "2\n0\n512\n4096\n512\n"
    // ends at pos 17, giving map_bytes 512.
    map.map_bytes = (pos + BLOCK - 1) / BLOCK * BLOCK;
    if (map.map_bytes > data.size()) return fail(bad_map("映射不完整"));
    return map;
}

Result<OldGnuSparse> read_old_gnu_sparse(std::span<const std::uint8_t> tape, std::uint64_t header) {
    // The caller must pass a header offset with a full block behind it; subspan does not check
    // this.
    const auto block = tape.subspan(static_cast<std::size_t>(header), BLOCK);
    OldGnuSparse sparse;
    sparse.real_size = QV_TRY(parse_octal(block.subspan(OLD_GNU_REAL_SIZE, 12)));
    QV_TRY(read_old_gnu_slots(block, OLD_GNU_MAP, OLD_GNU_RUNS_IN_HEADER, sparse.runs));
    // The flag alone decides whether another block follows; an empty slot only ends the reading of
    // its own block.
    bool extended = block[OLD_GNU_IS_EXTENDED] != 0;
    std::uint64_t at = header + BLOCK;
    while (extended) {
        // Comparing `at` with the size first keeps the subtraction from wrapping.
        if (at > tape.size() || tape.size() - at < BLOCK) return fail(bad_map("扩展块不完整"));
        const auto extension = tape.subspan(static_cast<std::size_t>(at), BLOCK);
        QV_TRY(read_old_gnu_slots(extension, 0, OLD_GNU_RUNS_IN_EXTENSION, sparse.runs));
        extended = extension[EXTENSION_IS_EXTENDED] != 0;
        // These blocks sit between the header and the member's data, so the count tells how far to
        // skip.
        ++sparse.extension_blocks;
        at += BLOCK;
    }
    return sparse;
}

Status check_sparse_runs(const std::vector<SparseRun>& runs, std::uint64_t real_size, std::uint64_t stored) {
    std::uint64_t end = 0;
    std::uint64_t total = 0;
    for (const SparseRun& run : runs) {
        // Runs must ascend without overlap; {0, 512} followed by {256, 512} fails as 256 < 512.
        // Testing the offset before subtracting prevents wrapping, and an empty run at real_size
        // itself is allowed. Together these bounds keep `total` within real_size, so the sum
        // cannot overflow.
        if (run.offset < end || run.offset > real_size || run.length > real_size - run.offset)
            return fail(bad_map("数据段越界或重叠"));
        end = run.offset + run.length;
        total += run.length;
    }
    if (total > stored) return fail(bad_map("数据段长度之和超过存储的数据"));
    return {};
}

// Drops the first directory made of the mark and digits: "dir/GNUSparseFile.123/file" becomes
// "dir/file". The last component is never tested, so a file with such a name keeps it.
std::string unhide_sparse_name(std::string_view name) {
    static constexpr std::string_view MARK = "GNUSparseFile.";
    std::size_t start = 0;
    while (start < name.size()) {
        const std::size_t slash = name.find('/', start);
        if (slash == std::string_view::npos) break;
        const std::string_view part = name.substr(start, slash - start);
        if (part.starts_with(MARK) && part.size() > MARK.size() &&
            part.substr(MARK.size()).find_first_not_of("0123456789") == std::string_view::npos)
            return std::string(name.substr(0, start)) + std::string(name.substr(slash + 1));
        start = slash + 1;
    }
    return std::string(name);
}

}  // namespace qv::tar
