// Opening a 7z file: the signature header, the next header (plain or encoded), and the entry
// records built from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/types.h"
#include "engine/sevenz/archive.h"
#include "engine/sevenz/header.h"

namespace qv::sevenz {

// The largest next header that is read.
inline constexpr std::uint64_t MAX_NEXT_HEADER_SIZE = std::uint64_t{1} << 40;

Result<StreamsInfo> parse_encoded_header_info(std::span<const std::uint8_t> next_header);
// `archive_file`: the archive held open, read by position (else null: opened by its path).
Result<SevenZHeader> decode_encoded_header(const std::filesystem::path& archive, platform::File* archive_file,
                                           const Unlock& unlock, const CancelFlag& cancel,
                                           const StreamsInfo& encoded);
Result<SevenZArchive> build_entry_table(const std::filesystem::path& archive, SevenZHeader header,
                                        std::optional<std::string> password, const CancelFlag& cancel);
// Byte offset of substream `position` inside the decoded output of `folder`.
Result<std::uint64_t> substream_offset(const SevenZArchive& archive, std::uint64_t folder, std::uint64_t position);
// The number of substreams (files) a folder holds; a stored 0 counts as 1.
std::uint64_t folder_substreams(const Folder& folder);

}  // namespace qv::sevenz
