// The name decoders of every code page and the encoding detector. The first byte picks the
// fallback code page and the ZIP UTF-8 flag; the rest is the name (or several, split at line feeds).
#include <span>
#include <string_view>

#include "engine/core/encoding.h"
#include "engine/zip/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto fallback = static_cast<qv::TextEncoding>(data[0] % 7);
    const bool utf8_flag = (data[0] & 0x80) != 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    for (int e = 0; e <= 6; ++e) (void)qv::decode_text_checked(static_cast<qv::TextEncoding>(e), text);
    (void)qv::detect_encoding(text, fallback);
    (void)qv::guess_name_encoding(text, fallback);
    (void)qv::zip::decode_entry_name(std::span<const std::uint8_t>(data + 1, size - 1), utf8_flag, fallback);
    (void)qv::zip::decode_zip_comment(std::span<const std::uint8_t>(data + 1, size - 1));
    return 0;
}
