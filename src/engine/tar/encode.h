// The compressed streams the engine writes, fed in pieces and written straight to a file:
// gzip (level 6, bare header, OS byte 255), bzip2 (block size 6, work factor 30), xz (preset 6,
// CRC-64 check, as xz writes by default) and zstd (level 6).
#pragma once

#include <memory>
#include <span>

#include "base/error.h"
#include "engine/tar/archive.h"
#include "platform/file.h"

namespace qv::tar {

class StreamEncoder {
public:
    virtual ~StreamEncoder() = default;
    // Compresses `data`, writing whatever output is ready.
    virtual Status write(std::span<const std::uint8_t> data) = 0;
    // Ends the stream and writes the rest of the output.
    virtual Status finish() = 0;
};

// An encoder writing to `out`, which must outlive it. StreamKind::None writes the bytes as they are.
// `threads` is the Zstandard worker count (0: every core); the other encoders run on one thread.
Result<std::unique_ptr<StreamEncoder>> make_encoder(StreamKind kind, platform::File& out, std::uint32_t threads = 0);

}  // namespace qv::tar
