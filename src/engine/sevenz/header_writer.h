// The bytes that describe a written 7z archive: the header, the encoded and encrypted header,
// and the 32-byte signature header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/sevenz/writer.h"
#include "platform/file.h"

namespace qv::sevenz {

class AesKeyCache;
using ByteList = std::vector<std::uint8_t>;

// The 7z variable-length number.
void write_number(ByteList& out, std::uint64_t value);
void write_bit_vector(ByteList& out, const std::vector<bool>& flags);
void write_coder_record(ByteList& out, std::span<const std::uint8_t> method_id, std::span<const std::uint8_t> props);

// The sizes and CRCs of a block's files are those its compression pass read.
ByteList write_main_header(const std::vector<SevenZWriteEntry>& entries, const std::vector<BlockOutput>& blocks);

struct EncodedHeader {
    ByteList cipher_text;  // stored right after the data blocks
    ByteList block;        // replaces the plain header
};
Result<EncodedHeader> write_encoded_header(std::uint32_t level, std::uint32_t dict_size, const ByteList& header,
                                           const std::string& password, AesKeyCache& keys,
                                           std::uint64_t pack_position, const CancelFlag& cancel);

Status write_signature_header(platform::File& output, std::span<const std::uint8_t> next_header,
                              std::uint64_t next_header_offset);


}  // namespace qv::sevenz
