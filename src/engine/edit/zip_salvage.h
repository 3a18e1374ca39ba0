// Rebuilding a damaged ZIP from its local file headers alone: the central directory and the end
// record are never read. Every entry that can be bounded and decoded is written into a new ZIP,
// compressed anew with Deflate. Each entry is decoded into a private spool file and added from
// there, so memory holds the input and a few buffers whatever the entries decode to; the new ZIP
// is written under a hidden name beside the output and takes its name only once it is complete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/types.h"
#include "engine/edit/repair_report.h"
#include "engine/zip/stream.h"

namespace qv::edit {

struct DeflateRecovery {
    std::vector<std::uint8_t> data;
    bool partial = false;
};

// Inflates as much of `input` (an entry's data up to the end of the file) as forms a valid raw
// Deflate stream. `crc` 0 means no check.
Result<DeflateRecovery> find_deflate_end(std::span<const std::uint8_t> input, std::uint32_t crc,
                                         const CancelFlag& cancel);

struct DeflateEnd {
    std::uint64_t size = 0;  // bytes handed to the sink
    bool partial = false;
};

// The same, handing the inflated bytes to `sink` as they come instead of keeping them; a failing
// sink ends it with the sink's error.
Result<DeflateEnd> find_deflate_end(std::span<const std::uint8_t> input, std::uint32_t crc, zip::EntrySink& sink,
                                    const CancelFlag& cancel);

// Where the 4-byte little-endian signature `sig` next stands in `bytes` at or after `from`.
std::optional<std::size_t> find_signature(std::span<const std::uint8_t> bytes, std::size_t from, std::uint32_t sig);

Result<RepairReport> salvage_zip(const std::filesystem::path& path, const std::optional<std::filesystem::path>& out,
                                 Progress& progress, const CancelFlag& cancel);

// Reads a whole repair input, refusing one over REPAIR_INPUT_LIMIT before reading it.
Result<std::vector<std::uint8_t>> read_repair_input(const std::filesystem::path& path);
Status check_repair_input_size(std::uint64_t size);

}  // namespace qv::edit
