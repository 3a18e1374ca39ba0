/*
 * Opens C streams by path, positions them and hands them to the LZMA2 adapter. Failures of opening
 * and seeking become ArchiveError values, while decoding passes back the adapter's raw code. The
 * retry variants wrap the plain open, so each attempt converts the path and reads the OS error
 * afresh.
 */
#include "engine/lzma/codec.h"

#include <cerrno>

#include <fmt/format.h>

#include "engine/core/file_helpers.h"
#include "base/paths.h"

namespace qv::lzma {

Result<CFile> fopen_path(const std::filesystem::path& path, bool write) {
    const std::filesystem::path target = long_path(path);
    std::FILE* file = std::fopen(target.c_str(), write ? "wb" : "rb");
    if (file == nullptr) return fail(ArchiveError::last_os_error());
    return CFile(file);
}

Result<CFile> fopen_read_retry(const std::filesystem::path& path) {
    return with_retry("fopen_read", path, [&] { return fopen_path(path, false); });
}

Result<CFile> fopen_write_retry(const std::filesystem::path& path) {
    return with_retry("fopen_write", path, [&] { return fopen_path(path, true); });
}

// An offset above INT64_MAX is refused with EINVAL first, because the cast to a signed off_t would
// turn it negative.
Status seek_stream(std::FILE* file, std::uint64_t offset) {
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return fail(ArchiveError::io(EINVAL));
    if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) return fail(ArchiveError::last_os_error());
    return {};
}

int codec_progress(void* context, std::uint64_t in, std::uint64_t out) {
    if (context == nullptr) return 0;
    auto* ctx = static_cast<CodecProgressContext*>(context);
    if (cancelled(ctx->cancel)) return 1;
    // The hook's first argument is the larger count: 10 bytes in and 40 out report 40 and 10.
    if (ctx->hook) ctx->hook(std::max(in, out), in);
    return 0;
}

int lzma2_decode_file(std::FILE* in, std::FILE* out, std::uint8_t dict_prop, std::optional<std::uint64_t> unpack_size,
                      std::uint64_t input_limit, const CancelFlag& cancel, DecodeSpan span) {
    // The empty hook leaves the callback only the cancel flag to poll.
    CodecProgressContext context{{}, cancel};
    return lzfile_lzma2_decode(in, out, dict_prop, unpack_size ? &*unpack_size : nullptr, input_limit,
                               codec_progress, &context, span);
}

}  // namespace qv::lzma
