// C streams (std::FILE*, as the LZMA SDK adapter reads and writes them) over what is no path to
// open: an open file read by position, and a function that takes whatever is written.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>

#include "platform/file.h"

namespace qv::platform {

// Reads `file` from `offset` on by position, leaving the descriptor's own position alone, so one
// open file serves every reader in turn. Null, with errno set, when no stream can be made.
std::FILE* open_stream_at(File& file, std::uint64_t offset);

// Hands every block written to `sink` (which must outlive the stream). Null, with errno set,
// when no stream can be made.
using StreamSink = std::function<void(std::span<const std::uint8_t>)>;
std::FILE* open_sink_stream(const StreamSink& sink);

}  // namespace qv::platform
