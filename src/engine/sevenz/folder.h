// Decodes one folder (solid block) into one output file, running its coders one after another
// through temporary files; BCJ2 folders run the sub-chains of BCJ2's four inputs first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/types.h"
#include "engine/sevenz/coder.h"
#include "engine/sevenz/header.h"

namespace qv::sevenz {

// Returns the length of the output (0 when a file's cannot be read). The output file is the
// caller's and stays on failure; every temporary file of the call is removed. A caller that
// decodes many folders passes the archive open as `archive_file` (else null), so that it is not
// opened again for each. A Prefix `span` asks for the first `output_size` bytes only: the last
// coder stops or drops there, unchecked (a BCJ2 folder is decoded whole).
Result<std::uint64_t> decode_folder(const std::filesystem::path& archive, platform::File* archive_file,
                                    const StreamsInfo& streams, std::size_t folder_index, const Unlock& unlock,
                                    const StepTarget& output, std::optional<std::uint64_t> output_size,
                                    const CancelFlag& cancel, std::string_view label, const OnBytes& on_bytes,
                                    lzma::DecodeSpan span = lzma::DecodeSpan::Whole);

// The layout of `streams` (see StreamsLayout); decode_folder needs it.
StreamsLayout locate_streams(const StreamsInfo& streams);

// The packed size of every folder: the sum of the packed streams it reads (a BCJ2 folder has
// four), those missing from the list counting as 0.
std::vector<std::uint64_t> folder_packed_sizes(const StreamsInfo& streams);

}  // namespace qv::sevenz
