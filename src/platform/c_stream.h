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

// Writes to `file` (which must outlive the stream) from its position on; a write that fails
// fails the stream, and `error` (which must outlive it too) keeps the system's code of the first
// one, which a C stream does not. Null, with errno set, when no stream can be made.
std::FILE* open_write_stream(File& file, int& error);

// Hands every block written to `sink` (which must outlive the stream). Null, with errno set,
// when no stream can be made.
using StreamSink = std::function<void(std::span<const std::uint8_t>)>;
std::FILE* open_sink_stream(const StreamSink& sink);

}  // namespace qv::platform
