// The tar writer: a tar built in memory (spilling to a mapped file when large) from ustar
// headers, closed with two zero blocks and written once, plain or inside one compressed stream.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "engine/core/error.h"
#include "engine/core/types.h"
#include "engine/tar/archive.h"
#include "engine/tar/tape_buffer.h"

namespace qv::tar {

struct TarTape {
    TapeBuffer buf;
    std::uint64_t count = 0;  // entries completed
};

inline constexpr std::size_t TAR_HEADER_SIZE = 512;

// Fills a zeroed 512-byte header. Names of 101 to 255 bytes are split at a '/' into the prefix
// and name fields; typeflag '5' gets mode 0000755, everything else 0000644. A size of 8 GiB or
// more is written in GNU's base-256 form.
Status write_tar_header(std::span<std::uint8_t, TAR_HEADER_SIZE> header, std::string_view name, std::uint64_t size,
                        char typeflag, std::optional<FileTime> mtime);

Status tape_add_dir(TarTape& tape, std::string_view name, std::optional<FileTime> mtime);
Status tape_add_file(TarTape& tape, std::string_view name, const std::filesystem::path& path, Progress& progress,
                     const CancelFlag& cancel);
Status tape_add_bytes(TarTape& tape, std::string_view name, std::span<const std::uint8_t> data,
                      std::optional<FileTime> mtime);

// Closes the tar and writes it to `path` through the outer stream; returns the bytes written.
// `threads` is the Zstandard worker count; without it, every core.
Result<std::uint64_t> finish_tape(TarTape tape, const std::filesystem::path& path, StreamKind kind,
                                  std::uint32_t threads, Progress& progress, const CancelFlag& cancel);
Result<std::uint64_t> finish_tape(TarTape tape, const std::filesystem::path& path, StreamKind kind,
                                  Progress& progress, const CancelFlag& cancel);

}  // namespace qv::tar
