// One file compressed into one .gz, .bz2, .xz or .zst stream, without a tar container.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/error.h"
#include "base/types.h"
#include "engine/tar/archive.h"
#include "platform/file.h"

namespace qv::tar {

class StreamEncoder;

// Returns the size of the written file. StreamKind::None is refused.
Result<std::uint64_t> compress_single_stream(const std::filesystem::path& input, const std::filesystem::path& output,
                                             StreamKind kind, std::uint32_t threads, Progress& progress,
                                             const CancelFlag& cancel);
// The same with every core for Zstandard.
Result<std::uint64_t> compress_single_stream(const std::filesystem::path& input, const std::filesystem::path& output,
                                             StreamKind kind, Progress& progress, const CancelFlag& cancel);

// Feeds the whole input through the encoder in 1 MiB reads, reporting each.
Status copy_into_encoder(platform::File& input, StreamEncoder& encoder, std::uint64_t total, Progress& progress,
                         const CancelFlag& cancel);

}  // namespace qv::tar
