// The tar back end's record of an opened archive (the Tar form of OpenArchive).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "engine/core/name_safety.h"
#include "base/types.h"
#include "engine/tar/tape_buffer.h"

namespace qv::tar {

// The outer compression of a tar-family or single-stream file.
enum class StreamKind : std::uint8_t { None = 0, Gzip = 1, Bzip2 = 2, Xz = 3, Zstd = 4 };

// One run of data in a sparse member: `length` bytes at `offset` of the extracted file. The
// runs' bytes are stored one after another; everything between them is a hole.
struct SparseRun {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    friend bool operator==(const SparseRun&, const SparseRun&) = default;
};

struct TarEntry {
    Entry entry;
    std::uint64_t data_offset = 0;  // where the member's data starts in the decompressed image
    // The bytes stored from the data offset: the size, except for sparse members, whose size is
    // the extracted length and whose stored bytes are only their runs.
    std::uint64_t stored_size = 0;
    bool sparse = false;
    std::vector<SparseRun> sparse_runs;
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
    ExtractLimits image_limits;  // bound the image when it is made on first use
};

}  // namespace qv::tar
