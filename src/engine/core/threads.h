// Worker counts for the encoders that run threads of their own (LZMA2 of a solid 7z, Zstandard).
#pragma once

#include <cstdint>

namespace qv {

enum class ThreadedEncoder : std::uint8_t { Lzma2 = 0, Zstd = 1 };

// A requested count of 0 means every core.
std::uint32_t worker_threads(std::uint32_t requested);

// The count each encoder was last handed: the encoders note it, and tests read it back to see what
// a request became.
void note_encoder_threads(ThreadedEncoder encoder, std::uint32_t threads);
std::uint32_t last_encoder_threads(ThreadedEncoder encoder);

}  // namespace qv
