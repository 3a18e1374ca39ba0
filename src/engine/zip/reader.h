// The ZIP reader's inner steps: central records, the Zip64 end record, the extra-field walk and
// the archive comment. zip_open and zip_set_names_encoding (backend.h) are built from them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "engine/core/encoding.h"
#include "base/error.h"
#include "base/types.h"
#include "engine/zip/archive.h"
#include "platform/file.h"

namespace qv::zip {

struct ParsedCdRecord {
    Entry entry;
    std::size_t length = 0;  // 46 + name + extra + comment
    std::optional<AesSettings> aes;
};

// `bytes` runs from the record's start to the end of the central directory.
Result<ParsedCdRecord> parse_cd_record(std::span<const std::uint8_t> bytes, TextEncoding names_encoding);

struct Zip64Totals {
    std::uint64_t entries = 0;
    std::uint64_t cd_size = 0;
    std::uint64_t cd_offset = 0;
};
Result<Zip64Totals> read_zip64_eocd(platform::File& file, std::uint64_t offset);

// Walks an extra block field by field; stops where fewer than 4 bytes remain or a field's size
// runs past the block.
struct ExtraWalk {
    std::span<const std::uint8_t> block;
    std::size_t pos = 0;
};
std::optional<std::pair<std::uint16_t, std::span<const std::uint8_t>>> next_extra_field(ExtraWalk& walk);

// The name bytes of a central record that is known to fit.
std::span<const std::uint8_t> cd_record_name(std::span<const std::uint8_t> record);

std::string decode_zip_comment(std::span<const std::uint8_t> bytes);

// One entry name: UTF-8 when the record says so, else the archive's code page, else a per-name
// guess with GBK as the fallback.
std::string decode_entry_name(std::span<const std::uint8_t> raw, bool utf8_flag, TextEncoding names_encoding);

}  // namespace qv::zip
