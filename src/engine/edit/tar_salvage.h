// Salvaging a damaged tar from the 512-byte blocks that still form valid headers, and the forgiving
// header reading it uses. Long-name and PAX records are not understood: any block whose checksum
// holds counts as a header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/types.h"
#include "engine/edit/repair_report.h"

namespace qv::edit {

struct SalvageHeader {
    std::string name;
    std::uint64_t size = 0;
    bool is_dir = false;
};

// Every octal digit of the field, wherever it stands; none without digits or on overflow.
std::optional<std::uint64_t> parse_octal_lenient(std::span<const std::uint8_t> field);
std::optional<SalvageHeader> parse_tar_header(std::span<const std::uint8_t, 512> block);
// Whether a tar image needs no repair: valid headers to the first zero block, zeros after it.
bool tar_is_intact(std::span<const std::uint8_t> image);
// The same test read from the file a block at a time.
Result<bool> tar_file_is_intact(const std::filesystem::path& path);

// Scans the file a block at a time and writes each member found straight into the rebuilt tar:
// memory stays the same whatever the size of the input.
Result<RepairReport> salvage_tar(const std::filesystem::path& path, const std::optional<std::filesystem::path>& out,
                                 Progress& progress, const CancelFlag& cancel);

}  // namespace qv::edit
