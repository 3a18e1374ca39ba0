// What the engine core calls in the 7z back end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/core/file_helpers.h"
#include "engine/core/work_files.h"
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
// A folder decoded whole into a temporary file.
struct DecodedFolder {
    std::uint64_t folder = 0;
    WorkFile data;
};
// Extracts a selection, decoding each folder once for all the selected entries it holds; the
// folder decoded `ahead` is taken from there.
Status sevenz_extract_entries(SevenZArchive& archive, std::span<const std::uint64_t> indices,
                              const std::filesystem::path& dest, const ExtractOptions& options, OverwritePolicy policy,
                              std::uint64_t& total, ExtractRun& run, Progress& progress, const CancelFlag& cancel,
                              std::optional<DecodedFolder> ahead = std::nullopt);
// Decodes the entry's folder into a temporary file and checks the entry against its size and
// CRC, writing nothing under the destination: 7z keeps no password check value, so a password
// shows wrong only in decoded data. The decoded folder is given back for the extraction that
// follows, so that it is decoded once. Nothing for an entry without data.
Result<std::optional<DecodedFolder>> sevenz_check_entry(SevenZArchive& archive, std::uint64_t index,
                                                        Progress& progress, const CancelFlag& cancel);
// Tests every entry, decoding each folder once; gives the names of the entries that fail.
Result<std::vector<std::string>> sevenz_test_all(SevenZArchive& archive, Progress& progress, const CancelFlag& cancel);
Status sevenz_extract_all(SevenZArchive& archive, const std::filesystem::path& dest, const ExtractOptions& options,
                          OverwritePolicy policy, Progress& progress, const CancelFlag& cancel);

}  // namespace qv::sevenz
