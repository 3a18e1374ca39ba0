// The two ends a streaming decoder works between: a source it pulls bytes from and a sink it
// writes the decoded bytes to. The formats put their own layers (a file range, decryption,
// a checksum) behind them.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace qv::codec {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Up to out.size() bytes; 0 at the end of the data.
    virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

class EntrySink {
public:
    virtual ~EntrySink() = default;
    // Takes every byte or fails; a failure ends the decoding as it stands.
    virtual Status write_all(std::span<const std::uint8_t> data) = 0;
};

}  // namespace qv::codec
