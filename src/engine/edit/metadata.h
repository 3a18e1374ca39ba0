// Facts read out of bytes already in memory: audio duration and format, PDF page count, SHA-256.
// None of them fails: unknown, short or damaged data gives empty fields.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qv::edit {

struct AudioMeta {
    std::optional<double> duration;       // seconds
    std::optional<std::uint32_t> bitrate;  // kbit/s
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::uint32_t> channels;
    friend bool operator==(const AudioMeta&, const AudioMeta&) = default;
};

AudioMeta audio_meta(std::span<const std::uint8_t> data);
std::optional<std::uint32_t> pdf_page_count(std::span<const std::uint8_t> data);
// 64 upper-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> data);

}  // namespace qv::edit
