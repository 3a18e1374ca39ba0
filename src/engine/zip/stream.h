// The layers of ZIP entry decoding: a byte source (the archive file limited to the entry, or a
// decrypting layer over it) feeds a decoder, which writes to an entry sink.
#pragma once

#include <cstdint>
#include <span>

#include "engine/codec/byte_stream.h"
#include "base/error.h"
#include "platform/file.h"

namespace qv::zip {

using codec::ByteSource;
using codec::EntrySink;

// `remaining` bytes of the archive file from `offset`, read by position: the file's own position
// is never used, so several readers may share one descriptor. A file that ends sooner simply
// ends the data.
class FileRangeSource final : public ByteSource {
public:
    FileRangeSource(platform::File& file, std::uint64_t offset, std::uint64_t remaining)
        : file_(file), offset_(offset), remaining_(remaining) {}
    Result<std::size_t> read(std::span<std::uint8_t> out) override;
    std::uint64_t offset() const { return offset_; }
    std::uint64_t remaining() const { return remaining_; }

private:
    platform::File& file_;
    std::uint64_t offset_;
    std::uint64_t remaining_;
};

// Bytes already in memory, then (when given) whatever a further source still holds.
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::span<const std::uint8_t> bytes, ByteSource* then = nullptr)
        : bytes_(bytes), then_(then) {}
    Result<std::size_t> read(std::span<std::uint8_t> out) override;

private:
    std::span<const std::uint8_t> bytes_;
    ByteSource* then_;
};

// Fills `out` as far as the source goes; fewer bytes only at the end of the source.
Result<std::size_t> read_full(ByteSource& source, std::span<std::uint8_t> out);

}  // namespace qv::zip
