/*
 * Compresses one file into a bare stream. compress_single_stream opens both files, builds the
 * encoder over the output, lets copy_into_encoder push the input through it, and then finishes the
 * encoder before closing the file. The size returned is read back from the finished file.
 */
#include "engine/tar/single_stream.h"

#include <vector>

#include "engine/core/file_helpers.h"
#include "base/paths.h"
#include "engine/tar/encode.h"

namespace qv::tar {

Status copy_into_encoder(platform::File& input, StreamEncoder& encoder, std::uint64_t total, Progress& progress,
                         const CancelFlag& cancel) {
    std::vector<std::uint8_t> buf(1 << 20);
    std::uint64_t done = 0;
    for (;;) {
        if (cancelled(cancel)) return fail(ArchiveError::cancelled());
        const std::size_t n = QV_TRY(input.read(buf));
        // A read of zero bytes is the end of input, so an empty file writes nothing to the
        // encoder; finish is left to the caller.
        if (n == 0) return {};
        QV_TRY(encoder.write(std::span<const std::uint8_t>(buf.data(), n)));
        done += n;
        progress.report(Stage::Compress, done, total, "");
    }
}

Result<std::uint64_t> compress_single_stream(const std::filesystem::path& input, const std::filesystem::path& output,
                                             StreamKind kind, std::uint32_t threads, Progress& progress,
                                             const CancelFlag& cancel) {
    if (cancelled(cancel)) return fail(ArchiveError::cancelled());
    File in = QV_TRY(open_file_retry(long_path(input)));
    const std::uint64_t total = QV_TRY(in.size());
    // Refused before the output is created, so this error leaves an existing output file
    // untouched.
    if (kind == StreamKind::None) return fail(ArchiveError::invalid_argument("单流压缩需要外层过滤器"));
    File out = QV_TRY(create_file_retry(long_path(output)));
    {
        // The encoder writes to `out`, so the inner scope destroys it before `out` is closed.
        auto encoder = QV_TRY(make_encoder(kind, out, threads));
        QV_TRY(copy_into_encoder(in, *encoder, total, progress, cancel));
        QV_TRY(encoder->finish());
    }
    QV_TRY(out.close());
    const auto meta = QV_TRY(metadata_retry(long_path(output)));
    return meta.size;
}

Result<std::uint64_t> compress_single_stream(const std::filesystem::path& input, const std::filesystem::path& output,
                                             StreamKind kind, Progress& progress, const CancelFlag& cancel) {
    return compress_single_stream(input, output, kind, 0, progress, cancel);
}

}  // namespace qv::tar
