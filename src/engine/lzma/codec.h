// The engine's side of the LZMA SDK adapter: C streams opened by path with the locked-file retry,
// the progress and cancel callback, and the translation of LzfileResult into ArchiveError.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/types.h"
#include "engine/lzma/lzfile.h"
#include "engine/lzma/result.h"

namespace qv::lzma {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using CFile = std::unique_ptr<std::FILE, FileCloser>;

// "rb" or, with `write`, "wb" (created or truncated).
Result<CFile> fopen_path(const std::filesystem::path& path, bool write);
Result<CFile> fopen_read_retry(const std::filesystem::path& path);
Result<CFile> fopen_write_retry(const std::filesystem::path& path);
// A 64-bit seek from the start.
Status seek_stream(std::FILE* file, std::uint64_t offset);

struct CodecProgressContext {
    std::function<void(std::uint64_t processed, std::uint64_t input)> hook;
    const CancelFlag& cancel;
};

// The C callback handed to the adapter: 1 (stop) once the cancel flag is up, else reports.
int codec_progress(void* context, std::uint64_t in, std::uint64_t out);

// LZMA2 from `in` to `out`; the raw LzfileResult. `input_limit` 0 means none.
int lzma2_decode_file(std::FILE* in, std::FILE* out, std::uint8_t dict_prop, std::optional<std::uint64_t> unpack_size,
                      std::uint64_t input_limit, const CancelFlag& cancel, DecodeSpan span = DecodeSpan::Whole);

}  // namespace qv::lzma
