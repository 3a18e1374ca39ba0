// Small ZIP archives assembled byte by byte, for the cases no peer tool writes: forged sizes,
// broken records, legacy name encodings, Zstandard entries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/zip/archive.h"

namespace qv::test {

using Bytes = std::vector<std::uint8_t>;

Bytes to_bytes(std::string_view text);

struct RawEntry {
    Bytes name;
    Bytes data;  // as stored: already compressed (and encrypted)
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::optional<std::uint32_t> crc;        // default: CRC-32 of `plain`, else of `data`
    std::optional<std::uint64_t> size;       // declared uncompressed size; default: plain or data size
    std::optional<Bytes> plain;              // the uncompressed bytes, for the defaults above
    std::uint32_t external_attributes = 0;
    std::uint16_t dos_time = 0x6000;         // 12:00:00
    std::uint16_t dos_date = 0x5a21;         // 2025-01-01
    Bytes central_extra;
};

struct RawZip {
    std::vector<RawEntry> entries;
    Bytes comment;
    Bytes prefix;  // bytes before the archive; offsets count from the archive's own start
};

Bytes build_zip(const RawZip& zip);

// Raw Deflate (no zlib header) of `data` at the given level.
Bytes deflate_raw(const Bytes& data, int level = 6);
std::uint32_t crc32_of(const Bytes& data);

void put16(Bytes& out, std::uint16_t v);
void put32(Bytes& out, std::uint32_t v);
void put64(Bytes& out, std::uint64_t v);

// The bytes of `text` in a Python codec (gbk, big5, shift_jis, euc_kr, ...), made by python3.
Bytes encode_with_python(const std::string& text, const std::string& codec);
// The same for several texts, in one run of python.
std::vector<Bytes> encode_all_with_python(const std::vector<std::string>& texts, const std::string& codec);

// Writes entry `index` to the file `out` as extraction does: nothing is left at `out` when the
// entry fails.
Status extract_zip_entry_to(zip::ZipArchive& archive, std::uint64_t index, const std::filesystem::path& out,
                            const CancelFlag& cancel);

// Offset of the first central record (found by its signature).
std::size_t central_directory_offset(const Bytes& zip);

}  // namespace qv::test
