// The traditional PKWARE stream cipher (decryption only).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/zip/stream.h"

namespace qv::zip {

inline constexpr std::size_t ZIPCRYPTO_HEADER_SIZE = 12;

struct ZipCryptoKeys {
    std::uint32_t key0 = 0x12345678;
    std::uint32_t key1 = 0x23456789;
    std::uint32_t key2 = 0x34567890;
};

ZipCryptoKeys zipcrypto_init_keys(std::string_view password);
void zipcrypto_update_keys(ZipCryptoKeys& keys, std::uint8_t plain);
// Decrypts in place, advancing the keys.
void zipcrypto_decrypt_in_place(ZipCryptoKeys& keys, std::span<std::uint8_t> data);
std::vector<std::uint8_t> zipcrypto_decrypt(ZipCryptoKeys& keys, std::span<const std::uint8_t> data);

// The encrypted data behind the 12-byte header (from `offset`), decrypted as it is read.
class ZipCryptoReader final : public ByteSource {
public:
    ZipCryptoReader(platform::File& file, std::uint64_t offset, std::uint64_t remaining, ZipCryptoKeys keys)
        : source_(file, offset, remaining), keys_(keys) {}
    Result<std::size_t> read(std::span<std::uint8_t> out) override;  // zipcrypto_read

private:
    FileRangeSource source_;
    ZipCryptoKeys keys_;
};

}  // namespace qv::zip
