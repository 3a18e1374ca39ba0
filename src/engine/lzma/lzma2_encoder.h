// The LZMA2 encoder of the LZMA SDK (with its multithreaded block coder), driven file to file or
// from memory to a file. The output is a bare LZMA2 stream; its dictionary byte travels apart.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/types.h"

namespace qv::lzma {

struct Lzma2EncoderHandle;
struct Lzma2EncoderDeleter {
    void operator()(Lzma2EncoderHandle* handle) const;
};
using Lzma2Encoder = std::unique_ptr<Lzma2EncoderHandle, Lzma2EncoderDeleter>;

// null when the SDK refuses the settings or memory runs out. dict_size 0 follows from the level;
// block_size 0 lets the SDK choose; size_hint, the input's expected length (0: unknown), bounds
// the dictionary.
Lzma2EncoderHandle* lzfile_lzma2_enc_create(int level, std::uint32_t dict_size, int threads, std::uint32_t block_size,
                                            std::uint64_t size_hint = 0);
void lzfile_lzma2_enc_free(Lzma2EncoderHandle* handle);
std::uint8_t lzfile_lzma2_enc_props(const Lzma2EncoderHandle* handle);

Result<Lzma2Encoder> lzma2_encoder_new(std::uint32_t level, std::uint32_t dict_size, std::uint32_t threads,
                                       std::uint32_t block_size, std::uint64_t size_hint = 0);

// Called from the encoder's threads with (bytes processed, input bytes); must be thread-safe.
using CodecProgressHook = std::function<void(std::uint64_t, std::uint64_t)>;

// Fills the buffer it is given with the next input bytes and returns how many; 0 ends the input.
// Called from one of the encoder's threads at a time.
using EncodeSource = std::function<Result<std::size_t>(std::span<std::uint8_t>)>;

// Each returns the length of the output file.
Result<std::uint64_t> lzma2_encode_buffer(Lzma2EncoderHandle* encoder, std::span<const std::uint8_t> data,
                                          const std::filesystem::path& output, const CodecProgressHook& hook,
                                          const CancelFlag& cancel);
Result<std::uint64_t> lzma2_encode_file(Lzma2EncoderHandle* encoder, const std::filesystem::path& input,
                                        const std::filesystem::path& output, const CodecProgressHook& hook,
                                        const CancelFlag& cancel);
Result<std::uint64_t> lzma2_encode_source(Lzma2EncoderHandle* encoder, const EncodeSource& source,
                                          const std::filesystem::path& output, const CodecProgressHook& hook,
                                          const CancelFlag& cancel);

}  // namespace qv::lzma
