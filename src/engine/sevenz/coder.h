// One step of a folder's coder chain: one coder run from an input file (the archive at a packed
// stream's offset, or the previous step's temporary file) into an output file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/types.h"
#include "engine/lzma/codec.h"
#include "engine/lzma/lzfile.h"
#include "engine/sevenz/aes.h"
#include "engine/sevenz/header.h"
#include "platform/c_stream.h"

namespace qv::sevenz {

// Told how many output bytes a step has produced.
using OnBytes = std::function<void(std::uint64_t)>;

struct StepInput {
    std::filesystem::path path;
    std::uint64_t offset = 0;
    // The size of the packed stream a step reads straight from the archive; none for a
    // temporary file, which ends where its data ends.
    std::optional<std::uint64_t> packed_limit;
    // The file at `path` when the caller holds it open (the archive, for all the blocks of one
    // operation): read by position instead of being opened again.
    platform::File* file = nullptr;
};

// Takes each block of output as a step produces it.
using OutputSink = platform::StreamSink;
// Where a step writes: a file it creates or truncates, a sink that keeps only what it needs (a
// test's CRCs), so that nothing is written anywhere, or an open file of the caller's (an entry's
// output, which has no name yet), written from its position.
using StepTarget = std::variant<std::filesystem::path, OutputSink, platform::File*>;

// The C stream an LZMA SDK decoder reads: the archive the caller holds open, by position, or
// the file at the input's path.
Result<lzma::CFile> open_sdk_input(const StepInput& input);

// The C stream an LZMA SDK decoder writes, and how much went through it.
class SdkOutput {
public:
    static Result<SdkOutput> open(const StepTarget& target);
    std::FILE* stream() const { return stream_.get(); }
    // Whether everything written reached the file.
    bool close();
    // Why a coder's `result` (an LzfileResult) did not end with everything in the file, once
    // closed: the system's error of the write that failed where it is known.
    std::optional<ArchiveError> failure(int result, std::string_view label) const;
    // The output's length (0 when it cannot be read).
    std::uint64_t length() const;

private:
    struct Counted {
        OutputSink pass;
        std::uint64_t bytes = 0;
    };
    // A file's, kept in place for the stream, which goes first.
    struct Written {
        File file;
        int error = 0;  // of the first write that failed
    };
    std::unique_ptr<Counted> counted_;  // a sink's, kept in place for the stream, which goes first
    std::unique_ptr<Written> written_;
    lzma::CFile stream_;
    std::filesystem::path path_;
    platform::File* given_ = nullptr;  // the caller's file, when it gave one
    bool closed_ = false;
};

// `unpack_size` is the coder's own output size from the header: the decoders that need one take
// it, and no step writes past it. With a Prefix `span`, it is the length of the first part wanted:
// the LZMA family stops there, the other coders drop what follows.
Status decode_coder(const Coder& coder, const StepInput& input, const StepTarget& output,
                    const Unlock& unlock, std::optional<std::uint64_t> unpack_size,
                    const CancelFlag& cancel, std::string_view label, const OnBytes& on_bytes,
                    lzma::DecodeSpan span = lzma::DecodeSpan::Whole);

ArchiveError lzma_size_missing_error();
ArchiveError ppmd_size_missing_error();

}  // namespace qv::sevenz
