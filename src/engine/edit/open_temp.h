// The open-with area: entries extracted into fresh private folders so that another program can
// open them, revealed or dragged out; the folders are removed at quit, or by a later start-up once
// they are a day old.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/archive/archive.h"
#include "base/error.h"
#include "engine/core/name_safety.h"
#include "base/types.h"

namespace qv::edit {

inline constexpr std::int64_t STALE_OPEN_TEMP_SECS = 86400;
// The open-with area's folder in the private temporary root.
inline constexpr std::string_view OPEN_TEMP_FOLDER = "quarvel-open";
inline constexpr std::string_view ZONE_MARK = "[ZoneTransfer]\r\nZoneId=3\r\nZoneIdVerified=1\r\n";

// OPEN_TEMP_FOLDER under the private temporary root.
Result<std::filesystem::path> open_temp_root();
// 16 lower-case hexadecimal digits (the time in nanoseconds when no random source answers).
std::string random_dir_name();
// Marks a file as downloaded from the Internet and clears its execute bits; errors are ignored.
void mark_zone_internet(const std::filesystem::path& file);

// The copies are bounded by `limits` as every extraction is.
Result<std::filesystem::path> extract_entry_to_temp(OpenArchive& archive, std::uint64_t index,
                                                    const ExtractLimits& limits, const CancelFlag& cancel);
Result<std::filesystem::path> extract_entries_to_temp(OpenArchive& archive, const std::vector<std::uint64_t>& indices,
                                                      const ExtractLimits& limits, const CancelFlag& cancel);
// The folders made by this process so far.
std::vector<std::filesystem::path> open_temp_dirs();
void cleanup_open_temp();
void purge_stale_open_temp();
// The purge with its root and clock given, for tests.
void purge_stale_open_temp_at(const std::filesystem::path& root, FileTime now);

}  // namespace qv::edit
