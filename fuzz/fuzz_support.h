// Shared pieces of the fuzz harnesses: a private scratch file that each input is written to, for
// the entry points that take a path, and the read cap every harness applies to entry contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace qv::fuzz {

// Entries larger than this are not read whole; the cap keeps each run inside the memory limit.
inline constexpr std::uint64_t ENTRY_CAP = 16ULL << 20;
// Only the first entries are decoded, so that an input with many entries stays quick.
inline constexpr std::size_t ENTRY_LIMIT = 64;

// Writes the input to this process's scratch file named `name` (its extension can matter) and
// gives the path. The folder is removed when the process ends.
std::filesystem::path write_scratch(std::string_view name, const std::uint8_t* data, std::size_t size);

// Lists, reads (capped) and tests the first entries of the archive at `path`; every error is an
// acceptable outcome, only crashes and sanitizer reports are faults.
void exercise_archive(const std::filesystem::path& path);

// Also tests every entry and extracts the archive into a fresh scratch folder (removed after), so
// that CRC checks, name safety, limits and the overwrite rules meet the input too.
void exercise_and_extract(const std::filesystem::path& path);

// Rewrites the CRCs of a 7z start header and of the next header it points at (when it lies inside
// the input), so that mutations reach the header parser instead of stopping at a CRC.
void fix_sevenz_crcs(std::uint8_t* data, std::size_t size);

// Rewrites the checksum of every tar header along the walk (each header's size field gives the
// next), so that mutations of a header reach the walk instead of stopping at its checksum.
// Stops at an all-zero block, an unreadable size or the end of the input.
void fix_tar_checksums(std::uint8_t* data, std::size_t size);

}  // namespace qv::fuzz
