// What the engine core calls in the 7z back end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/core/name_safety.h"
#include "base/types.h"
#include "engine/sevenz/archive.h"

namespace qv {
class ExtractRun;
}  // namespace qv

namespace qv::sevenz {

Result<SevenZArchive> sevenz_open(const std::filesystem::path& path, std::optional<std::string> password,
                                  const CancelFlag& cancel);
Result<std::vector<std::uint8_t>> sevenz_read_entry(SevenZArchive& archive, std::uint64_t index, std::uint64_t cap,
                                                    const CancelFlag& cancel);
// The first `cap` bytes of a larger entry, unchecked, decoding its folder no further than they
// reach; a smaller entry whole, as sevenz_read_entry gives it.
Result<std::vector<std::uint8_t>> sevenz_read_entry_head(SevenZArchive& archive, std::uint64_t index,
                                                         std::uint64_t cap, const CancelFlag& cancel);
// Both write as a part of the caller's run.
Status sevenz_extract_entry(SevenZArchive& archive, std::uint64_t index, const std::filesystem::path& dest,
                            const ExtractOptions& options, OverwritePolicy policy, std::uint64_t& total,
                            ExtractRun& run, Progress& progress, const CancelFlag& cancel);
// Extracts a selection, decoding each folder once for all the selected entries it holds.
Status sevenz_extract_entries(SevenZArchive& archive, std::span<const std::uint64_t> indices,
                              const std::filesystem::path& dest, const ExtractOptions& options, OverwritePolicy policy,
                              std::uint64_t& total, ExtractRun& run, Progress& progress, const CancelFlag& cancel);
// Decodes the entry's folder as far as the entry ends and checks it against its CRC, writing
// nothing: 7z keeps no password check value, so a password shows wrong only in decoded data.
Status sevenz_check_entry(SevenZArchive& archive, std::uint64_t index, const CancelFlag& cancel);
// Tests every entry, decoding each folder once; gives the names of the entries that fail.
std::vector<std::string> sevenz_test_all(SevenZArchive& archive, Progress& progress, const CancelFlag& cancel);
Status sevenz_extract_all(SevenZArchive& archive, const std::filesystem::path& dest, const ExtractOptions& options,
                          OverwritePolicy policy, Progress& progress, const CancelFlag& cancel);

}  // namespace qv::sevenz
