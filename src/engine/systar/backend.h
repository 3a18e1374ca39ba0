// What the engine core calls in the system-tar back end (RAR, CAB, ISO, WIM through bsdtar).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/core/name_safety.h"
#include "base/types.h"
#include "engine/systar/archive.h"

namespace qv {
class ExtractRun;
}  // namespace qv

namespace qv::systar {

Result<BsdtarArchive> bsdtar_open(const std::filesystem::path& path, ArchiveFormat format, const CancelFlag& cancel);
// Both write as a part of the caller's run.
Status bsdtar_extract(BsdtarArchive& archive, const std::filesystem::path& dest, const ExtractOptions& options,
                      OverwritePolicy policy, ExtractRun& run, Progress& progress, const CancelFlag& cancel);
Status bsdtar_extract_entry(BsdtarArchive& archive, std::uint64_t index, const std::filesystem::path& dest,
                            const ExtractOptions& options, OverwritePolicy policy, std::uint64_t& total,
                            ExtractRun& run, Progress& progress, const CancelFlag& cancel);
Result<std::vector<std::uint8_t>> bsdtar_read_entry(BsdtarArchive& archive, std::uint64_t index, std::uint64_t cap,
                                                    const CancelFlag& cancel);
// The member's first `cap` bytes, all of it when smaller. A larger member is streamed out of
// bsdtar up to `cap` where its name selects it alone; otherwise it is written out in a private
// folder and only that much of it is read.
Result<std::vector<std::uint8_t>> bsdtar_read_entry_head(BsdtarArchive& archive, std::uint64_t index,
                                                         std::uint64_t cap, const CancelFlag& cancel);
// Checks that bsdtar gives the member out whole (its listed size), without holding it in memory.
Status bsdtar_test_entry(BsdtarArchive& archive, std::uint64_t index, const CancelFlag& cancel);
// Tests every member from one extraction of the whole archive (the extraction cache): names of
// the members that failed, in order; cancelling stops with the names so far. Fails as a whole
// when every member passed but bsdtar's run over the archive ended with an error (it ends early).
Result<std::vector<std::string>> bsdtar_test_all(BsdtarArchive& archive, Progress& progress,
                                                 const CancelFlag& cancel);

}  // namespace qv::systar
