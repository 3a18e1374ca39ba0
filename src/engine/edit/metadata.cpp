/*
 * Reads facts straight from a file's bytes in memory: sound format and length, a PDF's page count,
 * a SHA-256 digest. audio_meta picks a parser by the leading magic and tests the size first,
 * because the byte readers index the span without checks and ogg_meta relies wholly on that test.
 * What cannot be found is left unset rather than reported as an error. The functions share no
 * state.
 */
#include "engine/edit/metadata.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "base/utf8.h"

namespace qv::edit {

namespace {

using Bytes = std::span<const std::uint8_t>;

// The length test comes first, so a position near or past the end gives false instead of a read
// outside the span.
bool has_at(Bytes d, std::size_t pos, std::string_view magic) {
    return pos + magic.size() <= d.size() && std::equal(magic.begin(), magic.end(), d.begin() + pos,
                                                        [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}
std::uint32_t u16le(Bytes d, std::size_t p) { return d[p] | (d[p + 1] << 8); }
// The caller must have checked that four bytes are there. The top byte is widened to unsigned
// before the shift, since 0x80 or more shifted by 24 does not fit an int. The bytes 44 AC 00 00
// give 44100.
std::uint32_t u32le(Bytes d, std::size_t p) {
    return d[p] | (d[p + 1] << 8) | (d[p + 2] << 16) | (static_cast<std::uint32_t>(d[p + 3]) << 24);
}

// Walks the RIFF chunks from offset 12, after "RIFF", the size and "WAVE". The format chunk is
// remembered until the data chunk, whose size gives the duration; without a data chunk only
// channels and rate are set.
AudioMeta wav_meta(Bytes d) {
    AudioMeta meta;
    std::size_t pos = 12;
    bool have_format = false;
    std::uint32_t channels = 0, rate = 0, byte_rate = 0;
    while (pos + 8 <= d.size()) {
        const std::uint32_t size = u32le(d, pos + 4);
        if (has_at(d, pos, "fmt ") && pos + 24 <= d.size()) {
            channels = u16le(d, pos + 10);
            rate = u32le(d, pos + 12);
            byte_rate = u32le(d, pos + 16);
            have_format = true;
        } else if (has_at(d, pos, "data")) {
            if (have_format) {
                meta.channels = channels;
                meta.sample_rate = rate;
                if (byte_rate != 0) {
                    // The header may claim more data than the file holds, so the smaller figure
                    // counts. The loop condition keeps the subtraction from wrapping.
                    const std::uint64_t present = std::min<std::uint64_t>(size, d.size() - pos - 8);
                    meta.duration = static_cast<double>(present) / byte_rate;
                    // In kilobits per second, rounded down: 176400 bytes per second give 1411.
                    meta.bitrate = static_cast<std::uint32_t>(static_cast<std::uint64_t>(byte_rate) * 8 / 1000);
                }
            }
            return meta;
        }
        // RIFF pads a chunk of odd size with one byte that its size leaves out; without that step
        // the next header would be read one byte early.
        pos += 8 + static_cast<std::uint64_t>(size) + (size % 2);
    }
    if (have_format) {
        meta.channels = channels;
        meta.sample_rate = rate;
    }
    return meta;
}

AudioMeta flac_meta(Bytes d) {
    AudioMeta meta;
    std::uint64_t pos = 4;
    while (pos + 4 <= d.size()) {
        const std::uint8_t head = d[pos];
        const std::uint64_t length = (d[pos + 1] << 16) | (d[pos + 2] << 8) | d[pos + 3];
        // Block type 0 is STREAMINFO. The fields below reach byte 17 of the block, hence the
        // minimum of 18.
        if ((head & 0x7F) == 0 && length >= 18 && pos + 4 + length <= d.size()) {
            Bytes b = d.subspan(pos + 4, length);
            // The rate is 20 bits across three bytes: 0A C4 and a high nibble of 4 give 0x0AC44,
            // which is 44100.
            const std::uint32_t rate = (b[10] << 12) | (b[11] << 4) | (b[12] >> 4);
            meta.sample_rate = rate;
            meta.channels = ((b[12] >> 1) & 7) + 1;
            meta.duration.reset();
            if (rate != 0) {
                // The sample count is 36 bits, its top four in the low nibble of byte 13, so it
                // needs 64-bit arithmetic.
                const std::uint64_t samples = (static_cast<std::uint64_t>(b[13] & 0x0F) << 32) |
                                              (static_cast<std::uint64_t>(b[14]) << 24) | (b[15] << 16) |
                                              (b[16] << 8) | b[17];
                meta.duration = static_cast<double>(samples) / rate;
            }
        }
        // The high bit marks the last metadata block; audio frames follow and must not be read as
        // block headers.
        if (head & 0x80) break;
        pos += 4 + length;
    }
    return meta;
}

AudioMeta ogg_meta(Bytes d) {
    AudioMeta meta;
    // The first packet starts at 28: a 27-byte page header and one segment table byte. The
    // caller's minimum of 58 covers the 30-byte Vorbis header from there.
    if (d[28] == 0x01 && has_at(d, 29, "vorbis")) {
        meta.channels = d[39];
        meta.sample_rate = u32le(d, 40);
        // The field is signed, and zero or less means that no bitrate is given.
        const auto max_bitrate = static_cast<std::int32_t>(u32le(d, 44));
        if (max_bitrate > 0) meta.bitrate = static_cast<std::uint32_t>(max_bitrate / 1000);
    } else if (has_at(d, 28, "OpusHead")) {
        meta.channels = d[37];
        meta.sample_rate = u32le(d, 40);
    }
    return meta;
}

constexpr std::array<std::array<std::uint16_t, 14>, 4> MPEG_BITRATES = {{
    {32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG-1 Layer I
    {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG-1 Layer II
    {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // MPEG-1 Layer III
    {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // MPEG-2 and 2.5
}};

// Takes the first valid-looking frame header within 8192 bytes of `start` and describes the whole
// file by it. The bytes FF FB 90 are MPEG-1 Layer III with rate index 9, so 128 kbit/s, at 44100
// Hz.
AudioMeta mpeg_meta(Bytes d, std::size_t start) {
    AudioMeta meta;
    if (d.size() < start + 4) return meta;
    const std::size_t end = std::min(start + 8192, d.size());
    for (std::size_t p = start; p + 4 <= end; ++p) {
        const std::uint8_t h1 = d[p + 1], h2 = d[p + 2], h3 = d[p + 3];
        const unsigned version = (h1 >> 3) & 3, layer = (h1 >> 1) & 3, rate_index = h2 >> 4,
                       freq_index = (h2 >> 2) & 3;
        // Besides the 11 sync bits, reserved versions, layers and rates are refused, which weeds
        // out chance matches. Rate index 0 names no bitrate and 15 is invalid, so the table lookup
        // stays within its 14 columns.
        if (d[p] != 0xFF || h1 < 0xE0 || version == 1 || layer == 0 || rate_index == 0 || rate_index == 15 ||
            freq_index == 3)
            continue;
        const unsigned row = version == 3 ? 3 - layer : 3;  // layer bits 3 = Layer I
        const std::uint32_t bitrate = MPEG_BITRATES[row][rate_index - 1];
        static constexpr std::array<std::array<std::uint32_t, 3>, 3> RATES = {{
            {11025, 12000, 8000}, {22050, 24000, 16000}, {44100, 48000, 32000}}};
        const std::uint32_t sample_rate = RATES[version == 3 ? 2 : version == 2 ? 1 : 0][freq_index];
        meta.bitrate = bitrate;
        meta.sample_rate = sample_rate;
        meta.channels = (h3 >> 6) == 3 ? 1 : 2;
        // An estimate that takes the bitrate as constant: 1,280,000 bytes at 128 kbit/s give 80
        // seconds.
        meta.duration = static_cast<double>(d.size() - start) * 8.0 / (bitrate * 1000.0);
        return meta;
    }
    return meta;
}

// A match must lie wholly before `end`, which must not exceed the span's size.
std::size_t find(Bytes d, std::string_view what, std::size_t from, std::size_t end) {
    if (end < what.size()) return std::string_view::npos;
    for (std::size_t i = from; i + what.size() <= end; ++i)
        if (has_at(d.first(end), i, what)) return i;
    return std::string_view::npos;
}

std::optional<std::uint32_t> count_after(std::string_view bytes) {
    const std::u32string text = utf8_code_points(bytes);
    std::size_t i = 0;
    while (i < text.size() && (text[i] == '/' || is_white_space(text[i]))) ++i;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
        // Tested after each digit, so the 64-bit value cannot overflow however long the run is.
        // 4294967296 is refused.
        if (value > UINT32_MAX) return std::nullopt;
    }
    if (digits == 0) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

}  // namespace

AudioMeta audio_meta(std::span<const std::uint8_t> d) {
    if (d.size() < 4) return {};
    if (d.size() >= 45 && has_at(d, 0, "RIFF") && has_at(d, 8, "WAVE")) return wav_meta(d);
    if (has_at(d, 0, "fLaC")) return d.size() < 42 ? AudioMeta{} : flac_meta(d);
    if (has_at(d, 0, "OggS")) return d.size() < 58 ? AudioMeta{} : ogg_meta(d);
    if (d.size() == 4) return {};
    if (has_at(d, 0, "ID3")) {
        std::size_t start = 0;
        // An ID3v2 size has seven bits per byte and leaves out the 10-byte header: 00 00 02 01 is
        // 257, so the audio starts at 267.
        if (d.size() > 10)
            start = 10 + ((d[6] & 0x7F) << 21 | (d[7] & 0x7F) << 14 | (d[8] & 0x7F) << 7 | (d[9] & 0x7F));
        return mpeg_meta(d, start);
    }
    if (d[0] == 0xFF && d[1] >= 0xE0) return mpeg_meta(d, 0);
    return {};
}

std::optional<std::uint32_t> pdf_page_count(std::span<const std::uint8_t> d) {
    if (d.size() < 8 || !has_at(d, 0, "%PDF-")) return std::nullopt;
    // Bounds the search to the first 16 MiB, however large the file is.
    const std::size_t region = std::min<std::size_t>(d.size(), 16 * 1024 * 1024);
    std::size_t i = 0;
    for (;;) {
        const std::size_t type = find(d, "/Type", i, region);
        if (type == std::string_view::npos) return std::nullopt;
        std::size_t p = type + 5;
        while (p < region && (d[p] == 0x09 || d[p] == 0x0A || d[p] == 0x0D || d[p] == 0x20)) ++p;
        if (p < region && d[p] == '/') ++p;
        if (p + 5 <= region && has_at(d, p, "Pages")) {
            // The count is sought within 2048 bytes of its /Type, which limits how far a match can
            // stray into later objects. If none can be read there, the search goes on to the next
            // /Type.
            const std::size_t window_end = std::min(region, type + 2048);
            const std::size_t count = find(d, "/Count", type, window_end);
            if (count != std::string_view::npos) {
                const auto after = d.subspan(count + 6, window_end - count - 6);
                if (auto n = count_after(std::string_view(reinterpret_cast<const char*>(after.data()), after.size())))
                    return n;
            }
        }
        if (type + 11 >= region) return std::nullopt;
        // Moves past this match, so the loop always advances.
        i = type + 5;
    }
}

std::string sha256_hex(std::span<const std::uint8_t> data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string hex;
    // The high nibble comes first, so 0xAF becomes "AF"; the 32 bytes of SHA-256 give 64 digits.
    for (unsigned int k = 0; k < length; ++k) {
        hex.push_back(DIGITS[digest[k] >> 4]);
        hex.push_back(DIGITS[digest[k] & 15]);
    }
    return hex;
}

}  // namespace qv::edit
