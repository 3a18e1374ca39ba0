/*
 * Decrypts a byte stream with three 32-bit keys that advance on each plaintext byte. The password
 * is run through the same key update before any data, so a wrong one simply yields other keys and
 * no error here. The keys carry the stream position, so bytes must be decrypted once each and in
 * order.
 */
#include "engine/zip/zipcrypto.h"

#include <zlib.h>

namespace qv::zip {
namespace {

const z_crc_t* const CRC_TABLE = get_crc_table();

std::uint32_t crc32_step(std::uint32_t k, std::uint8_t b) { return (k >> 8) ^ CRC_TABLE[(k ^ b) & 0xff]; }

std::uint8_t decrypt_byte(ZipCryptoKeys& keys, std::uint8_t cipher) {
    // Only bits 8 to 15 of the product are used, so its 32-bit overflow does no harm.
    const std::uint32_t t = keys.key2 | 2;
    const auto plain = static_cast<std::uint8_t>(cipher ^ (((t * (t ^ 1)) >> 8) & 0xff));
    zipcrypto_update_keys(keys, plain);
    return plain;
}

}  // namespace

void zipcrypto_update_keys(ZipCryptoKeys& keys, std::uint8_t plain) {
    keys.key0 = crc32_step(keys.key0, plain);
    // Takes the low byte of the key0 just updated, so these three lines cannot be reordered.
    keys.key1 = (keys.key1 + (keys.key0 & 0xff)) * 134775813u + 1;
    keys.key2 = crc32_step(keys.key2, static_cast<std::uint8_t>(keys.key1 >> 24));
}

ZipCryptoKeys zipcrypto_init_keys(std::string_view password) {
    ZipCryptoKeys keys;
    for (char c : password) zipcrypto_update_keys(keys, static_cast<std::uint8_t>(c));
    return keys;
}

void zipcrypto_decrypt_in_place(ZipCryptoKeys& keys, std::span<std::uint8_t> data) {
    for (auto& b : data) b = decrypt_byte(keys, b);
}

std::vector<std::uint8_t> zipcrypto_decrypt(ZipCryptoKeys& keys, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> out(data.begin(), data.end());
    zipcrypto_decrypt_in_place(keys, out);
    return out;
}

Result<std::size_t> ZipCryptoReader::read(std::span<std::uint8_t> out) {
    const std::size_t n = QV_TRY(source_.read(out));
    zipcrypto_decrypt_in_place(keys_, out.first(n));
    return n;
}

}  // namespace qv::zip
