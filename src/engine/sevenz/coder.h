// One step of a folder's coder chain: one coder run from an input file (the archive at a packed
// stream's offset, or the previous step's temporary file) into an output file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/types.h"
#include "engine/lzma/lzfile.h"
#include "engine/sevenz/aes.h"
#include "engine/sevenz/header.h"

namespace qv::sevenz {

// Told how many output bytes a step has produced.
using OnBytes = std::function<void(std::uint64_t)>;

struct StepInput {
    std::filesystem::path path;
    std::uint64_t offset = 0;
    // The size of the packed stream a step reads straight from the archive; none for a
    // temporary file, which ends where its data ends.
    std::optional<std::uint64_t> packed_limit;
};

// `unpack_size` is the coder's own output size from the header: the decoders that need one take
// it, and no step writes past it. With a Prefix `span`, it is the length of the first part wanted:
// the LZMA family stops there, the other coders drop what follows.
Status decode_coder(const Coder& coder, const StepInput& input, const std::filesystem::path& output,
                    const Unlock& unlock, std::optional<std::uint64_t> unpack_size,
                    const CancelFlag& cancel, std::string_view label, const OnBytes& on_bytes,
                    lzma::DecodeSpan span = lzma::DecodeSpan::Whole);

ArchiveError lzma_size_missing_error();
ArchiveError ppmd_size_missing_error();

}  // namespace qv::sevenz
