// Whole-stream decompression of tar-family files: gzip (every member), bzip2 (every stream),
// xz (liblzma, concatenated streams as xz reads them) and zstd (every frame).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "base/error.h"
#include "engine/core/name_safety.h"
#include "engine/tar/archive.h"
#include "engine/tar/tape_buffer.h"

namespace qv::tar {

// A decompressing reader over one open file.
class StreamReader {
public:
    virtual ~StreamReader() = default;
    // Fills `out` as far as the stream goes; 0 only at the end of the data.
    virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

Result<std::unique_ptr<StreamReader>> open_stream_reader(const std::filesystem::path& path, StreamKind kind);

// What bounds the decoding of a whole image. A compressed image is an extraction as far as the
// disk is concerned: the limits' total and ratio (against the compressed file's size, as
// `check_limits` weighs one entry) apply to it as a whole; the cancel flag is looked at between
// blocks.
struct ImageBounds {
    const CancelFlag* cancel = nullptr;
    ExtractLimits limits;
    std::uint64_t heap_limit = TapeBuffer::default_heap_limit();
};

// The whole decompressed content of the file. Damaged gzip, bzip2 and zstd data is Io with the
// decoder's text; any xz failure is Corrupt "xz 解压失败: {}"; an image over the bounds is
// Security with the limit's text, a raised flag Cancelled.
Result<TapeBuffer> decompress_stream(const std::filesystem::path& path, StreamKind kind, const ImageBounds& bounds = {});

// The first `limit` decompressed bytes, fewer when the data is shorter.
Result<std::vector<std::uint8_t>> sniff_stream(const std::filesystem::path& path, StreamKind kind, std::size_t limit);

}  // namespace qv::tar
