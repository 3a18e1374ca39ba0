// What the engine core calls in the tar back end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "engine/core/name_safety.h"
#include "base/types.h"
#include "engine/tar/archive.h"
#include "engine/tar/single_stream.h"
#include "engine/tar/writer.h"
#include "platform/file.h"

namespace qv::tar {

// Opens formats 2 to 10. A .gz, .bz2, .xz or .zst whose content is a tar is re-labelled as the
// matching tar format; any other single stream becomes a one-entry archive. The decompressed
// image is bounded by `limits` (see ImageBounds), now and when it is made later.
Result<TarArchive> open_tar_family(const std::filesystem::path& path, ArchiveFormat format, const CancelFlag& cancel,
                                   const ExtractLimits& limits = {});
// The one-entry archive of a compressed file that holds no tar; `tape` is its content when
// already decompressed (.xz), else absent until first use.
Result<TarArchive> open_single_stream(const std::filesystem::path& path, ArchiveFormat format, StreamKind stream,
                                      std::optional<TapeBuffer> tape);

// The decompressed tar image, loaded on first use and kept with the archive; `cancel` stops the
// loading.
Result<std::span<const std::uint8_t>> load_tape(TarArchive& archive, const CancelFlag* cancel = nullptr);

// The member's bytes in the image: from its data offset, `size` bytes long, cut at the end of the
// image (the whole image for the single member of a compressed file).
std::span<const std::uint8_t> tar_entry_data(std::span<const std::uint8_t> image, const TarEntry& entry);
// The member's data length: its size, or the image's length for the single member of a
// compressed file.
std::uint64_t tar_entry_length(std::span<const std::uint8_t> image, const TarEntry& entry);
// Whether the image ends before the member's data does.
bool tar_entry_cut_short(std::span<const std::uint8_t> image, const TarEntry& entry);

// Writes one member's data to `output` (a new, empty file, written from its start) in blocks of
// at most 1 MiB. A member cut short by the end of the image is written as far as it goes, then
// fails with Corrupt "条目 {} 数据越界", so that a truncated archive never passes for a whole one.
Status tar_extract_entry(std::span<const std::uint8_t> image, const TarEntry& entry, platform::File& output,
                         Progress& progress, const CancelFlag& cancel);

// The engine core's read and test of one member (index checks included). Reading stays lenient
// for previews: a member cut short yields the bytes present.
Result<std::vector<std::uint8_t>> tar_read_entry(TarArchive& archive, std::uint64_t index, std::uint64_t cap,
                                                 const CancelFlag& cancel);
// The member's first `cap` bytes (all of it when smaller): for previews.
Result<std::vector<std::uint8_t>> tar_read_entry_head(TarArchive& archive, std::uint64_t index, std::uint64_t cap,
                                                      const CancelFlag& cancel);
Status tar_test_entry(TarArchive& archive, std::uint64_t index, const CancelFlag& cancel);

}  // namespace qv::tar
