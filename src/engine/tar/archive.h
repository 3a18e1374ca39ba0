// The tar back end's record of an opened archive (the Tar form of OpenArchive).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "engine/core/types.h"
#include "engine/tar/tape_buffer.h"

namespace qv::tar {

// The outer compression of a tar-family or single-stream file.
enum class StreamKind : std::uint8_t { None = 0, Gzip = 1, Bzip2 = 2, Xz = 3, Zstd = 4 };

struct TarEntry {
    Entry entry;
    std::uint64_t data_offset = 0;  // where the member's data starts in the decompressed image
    // The single member of a compressed file that holds no tar: its data is the whole image, and
    // the image's length stands in for its listed (compressed) size.
    bool whole_image = false;
};

struct TarArchive {
    std::filesystem::path path;
    std::vector<TarEntry> entries;
    // The decompressed image: present from the open for tar archives and .xz files, filled on
    // first use for a single .gz, .bz2 or .zst file.
    std::optional<TapeBuffer> tape;
    StreamKind stream = StreamKind::None;
    ArchiveFormat format = ArchiveFormat::Tar;
};

}  // namespace qv::tar
