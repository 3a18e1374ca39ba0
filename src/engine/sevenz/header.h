// The 7z header as the reader sees it: the model of streams, folders, coders and files, and the
// primitive readers over a header held in memory. Every failure is ArchiveError::Corrupt.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace qv::sevenz {

inline constexpr std::array<std::uint8_t, 6> SEVENZ_SIGNATURE = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};

// Property ids of the header.
enum PropertyId : std::uint64_t {
    K_END = 0x00, K_HEADER = 0x01, K_ARCHIVE_PROPERTIES = 0x02, K_ADDITIONAL_STREAMS_INFO = 0x03,
    K_MAIN_STREAMS_INFO = 0x04, K_FILES_INFO = 0x05, K_PACK_INFO = 0x06, K_UNPACK_INFO = 0x07,
    K_SUBSTREAMS_INFO = 0x08, K_SIZE = 0x09, K_CRC = 0x0A, K_FOLDER = 0x0B, K_CODERS_UNPACK_SIZE = 0x0C,
    K_NUM_UNPACK_STREAM = 0x0D, K_EMPTY_STREAM = 0x0E, K_EMPTY_FILE = 0x0F, K_ANTI = 0x10, K_NAME = 0x11,
    K_CTIME = 0x12, K_ATIME = 0x13, K_MTIME = 0x14, K_WIN_ATTRIBUTES = 0x15, K_COMMENT = 0x16,
    K_ENCODED_HEADER = 0x17, K_START_POS = 0x18, K_DUMMY = 0x19,
};

struct Coder {
    std::vector<std::uint8_t> method_id;
    std::vector<std::uint8_t> props;
    std::uint32_t num_in_streams = 1;
    std::uint32_t num_out_streams = 1;
};

struct BindPair {
    std::uint32_t in_index = 0;
    std::uint32_t out_index = 0;
};

struct Folder {
    std::vector<Coder> coders;
    std::vector<BindPair> bind_pairs;
    std::vector<std::uint32_t> packed_streams;  // empty when the folder has one packed input
    std::vector<std::uint64_t> unpack_sizes;    // one per coder output, in coder order
    std::optional<std::uint32_t> crc;
    std::uint32_t num_unpack_streams = 0;       // 0 counts as 1
};

// Where a StreamsInfo's folders and files lie, worked out once at open (`locate_streams`), so that
// no folder or file has to sum the sizes of all those before it.
struct StreamsLayout {
    std::vector<std::uint64_t> first_pack;       // per folder: the number of its first packed stream
    std::vector<std::uint64_t> first_substream;  // per folder: the number of its first substream
    // The file offset of each packed stream and of their end, as far as offsets can be represented.
    std::vector<std::uint64_t> pack_offsets;
    std::vector<std::uint64_t> substream_starts;  // running sums of substream_sizes, from 0
};

struct StreamsInfo {
    std::uint64_t pack_pos = 0;
    std::vector<std::uint64_t> pack_sizes;
    std::vector<Folder> folders;
    std::vector<std::uint64_t> substream_sizes;
    std::vector<std::optional<std::uint32_t>> substream_digests;  // as stored
    StreamsLayout layout;
};

struct FilesInfo {
    std::vector<std::uint16_t> names;  // raw UTF-16LE units, names ended by 0
    std::vector<bool> empty_stream;
    std::vector<bool> empty_file;
    std::vector<std::optional<std::uint64_t>> mtime;
    std::vector<std::optional<std::uint64_t>> ctime;
    std::vector<std::optional<std::uint64_t>> atime;
    std::vector<std::optional<std::uint32_t>> attributes;
};

struct SevenZHeader {
    FilesInfo files;
    std::optional<StreamsInfo> main_streams;
};

class HeaderCursor {
public:
    explicit HeaderCursor(std::span<const std::uint8_t> data) : data_(data) {}
    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return data_.size() - pos_; }
    // Consumes `n` bytes and returns them, or fails at the end of the data.
    Result<std::span<const std::uint8_t>> take(std::uint64_t n);

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

Result<std::uint64_t> read_7z_number(HeaderCursor& cursor);
Result<std::uint8_t> read_header_byte(HeaderCursor& cursor);
Result<std::uint32_t> read_header_u32(HeaderCursor& cursor);
Result<std::vector<bool>> read_bit_vector(HeaderCursor& cursor, std::uint64_t n);
Result<std::vector<bool>> read_defined_vector(HeaderCursor& cursor, std::uint64_t n);
Status read_digests(HeaderCursor& cursor, std::uint64_t n);
Result<std::vector<std::string>> decode_utf16_names(std::span<const std::uint16_t> units, std::uint64_t expected);

Result<SevenZHeader> parse_7z_header(std::span<const std::uint8_t> bytes);
Result<StreamsInfo> parse_streams_info(HeaderCursor& cursor);

// The size of a folder's whole output: that of the coder output no bind pair consumes (the main
// coder's), the last unpack size when that cannot be told, 0 when there is none.
std::uint64_t folder_unpack_size(const Folder& folder);
// Index into `unpack_sizes` of the folder's unbound output, if any.
std::optional<std::size_t> main_output_index(const Folder& folder);

// Whether QV_DEBUG is set: the 7z reader then writes its header and folder traces to stderr.
bool debug_enabled();

}  // namespace qv::sevenz
