// ZIP entry decoding: finding an entry's data behind its local header, removing the encryption,
// undoing the compression and pushing the bytes into a sink.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "base/types.h"
#include "engine/zip/archive.h"
#include "engine/zip/stream.h"

namespace qv::zip {

// Every decoder stops with Io "解压数据超过声明大小" rather than produce more than `declared`
// bytes; LZMA also sizes its dictionary by it and by what `input_size` bytes of input (the most
// the source can give, when known) can produce, so a forged header cannot claim gigabytes.
Status decode_entry_data(Method method, std::uint16_t method_code, ByteSource& source, EntrySink& sink,
                         const CancelFlag& cancel, std::uint64_t declared,
                         std::optional<std::uint64_t> input_size = std::nullopt);

// Security when the archive's entries overlap one another (see ZipArchive::overlapping).
Status refuse_overlapping(const ZipArchive& archive);

// Decodes one entry of an opened archive into `sink`; the sink should refuse bytes past the
// entry's declared size (see BoundedSink). When a ZipCrypto entry fails, `data_refused` (when
// given) tells whether the decoder refused the decrypted bytes themselves, rather than reading
// the archive, the sink, a missing decoder or the cancel flag stopping it.
Status zip_decode_entry(ZipArchive& archive, std::uint64_t index, EntrySink& sink, const CancelFlag& cancel,
                        bool* data_refused = nullptr);

ArchiveError zip_lzma_error(std::string decoder_text);

// Refuses every byte past its budget before passing a piece on.
class BoundedSink final : public EntrySink {
public:
    BoundedSink(EntrySink& next, std::uint64_t remaining) : next_(next), remaining_(remaining) {}
    Status write_all(std::span<const std::uint8_t> data) override;  // bounded_write_all
    std::uint64_t remaining() const { return remaining_; }
    // Whether a piece went past the budget.
    bool exceeded() const { return exceeded_; }

private:
    EntrySink& next_;
    std::uint64_t remaining_;
    bool exceeded_ = false;
};

ArchiveError over_declared_size();

}  // namespace qv::zip
