// The thin layer over the LZMA SDK's C decoders: each function drives one coder from a C stream
// to another from start to end and reduces the SDK's result codes to LzfileResult.
// No function opens or closes a stream; callers position inputs first.
#pragma once

#include <cstdint>
#include <cstdio>

#include "engine/lzma/result.h"

namespace qv::lzma {

// Called with (context, input bytes processed, output bytes processed); nonzero means stop.
using LzfileProgress = int (*)(void* context, std::uint64_t in, std::uint64_t out);

// What a decoder gives of a stream: all of it, ending where its size says; or only its first
// `unpack_size` bytes, the rest left unread and unchecked (a preview's first part).
enum class DecodeSpan : std::uint8_t { Whole, Prefix };

// Bare LZMA2 stream. `unpack_size` null means unknown; `input_limit` 0 means no limit. With a
// known size the stream must end exactly there, unless only its Prefix is asked for.
int lzfile_lzma2_decode(std::FILE* in, std::FILE* out, std::uint8_t dict_prop, const std::uint64_t* unpack_size,
                        std::uint64_t input_limit, LzfileProgress progress, void* context,
                        DecodeSpan span = DecodeSpan::Whole);

// LZMA with 5 property bytes, streamed: reads at most `in_len` bytes and writes exactly
// `unpack_size` bytes (less only when an end marker comes first).
int lzfile_lzma_decode(std::FILE* in, std::uint64_t in_len, std::FILE* out, const std::uint8_t* props,
                       std::uint32_t prop_count, std::uint64_t unpack_size, DecodeSpan span = DecodeSpan::Whole);

// PPMd variant H with the 7z range coder; 5 property bytes (order, memory size).
int lzfile_ppmd7_decode(std::FILE* in, std::uint64_t in_len, std::FILE* out, const std::uint8_t* props,
                        int prop_count, std::uint64_t unpack_size, DecodeSpan span = DecodeSpan::Whole);

// BCJ2 from its four streams (main, call, jump, range coder) into exactly `out_size` bytes.
int lzfile_bcj2_decode(std::FILE* const in[4], const std::uint64_t lengths[4], std::FILE* out,
                       std::uint64_t out_size);

}  // namespace qv::lzma
