// 7z's AES-256 coder (method 06 F1 07 01): property layout, SHA-256 key stretching and CBC.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "base/error.h"

namespace qv::sevenz {

struct AesParams {
    std::uint8_t num_cycles_power = 0;
    std::vector<std::uint8_t> salt;
    std::vector<std::uint8_t> iv;
};

using AesKey = std::array<std::uint8_t, 32>;

Result<AesParams> parse_aes_props(std::span<const std::uint8_t> props);
// 2^min(power, 31) SHA-256 rounds over salt, UTF-16LE password and a counter (power 63: no hashing).
AesKey derive_aes_key(const AesParams& params, const std::string& password);
// How many keys this process has stretched so far (a count only, no key is kept): the tests read
// what one operation costs.
std::uint64_t aes_key_derivations();

// The keys derived for one open archive or one write, by password, salt and cycle count: every
// derivation is 2^19 hashes, and a non-solid archive or a preview would repeat it per block.
class AesKeyCache {
public:
    AesKeyCache() = default;
    AesKeyCache(const AesKeyCache&) = delete;
    AesKeyCache& operator=(const AesKeyCache&) = delete;
    AesKey key_for(const AesParams& params, const std::string& password);
    std::size_t derivations() const;
    ~AesKeyCache();

private:
    using Id = std::tuple<std::string, std::vector<std::uint8_t>, std::uint8_t>;
    mutable std::mutex mutex_;
    std::map<Id, AesKey> keys_;
    std::size_t derivations_ = 0;
};

// What an encrypted folder is opened with: the password and the archive's derived keys.
struct Unlock {
    const std::optional<std::string>& password;
    AesKeyCache& keys;
};

// AES-256-CBC without padding; blocks are changed in place.
class AesCbc {
public:
    AesCbc(const AesKey& key, std::span<const std::uint8_t, 16> iv, bool encrypt);
    AesCbc(AesCbc&&) noexcept;
    AesCbc& operator=(AesCbc&&) noexcept;
    ~AesCbc();
    // Processes whole 16-byte blocks; `data.size()` must be a multiple of 16.
    void process(std::span<std::uint8_t> data);

private:
    EVP_CIPHER_CTX* ctx_ = nullptr;
};

AesCbc cbc_new(const AesKey& key, std::span<const std::uint8_t, 16> iv, bool encrypt);

struct AesCipherText {
    std::vector<std::uint8_t> data;  // zero-padded to a multiple of 16; empty input gives one block
    std::array<std::uint8_t, 16> iv;
};
// What this system encrypts every block and header with: a fresh random IV, no salt and cycles
// power 19. The IV plays no part in the key, so the key comes from the write's `keys`.
struct WriteCipher {
    std::array<std::uint8_t, 16> iv;
    AesCbc cbc;
};
Result<WriteCipher> write_cipher(const std::string& password, AesKeyCache& keys);
Result<AesCipherText> aes_encrypt_buffer(std::span<const std::uint8_t> data, const std::string& password,
                                         AesKeyCache& keys);
// The coder properties this system writes: 53 0F and the IV.
std::vector<std::uint8_t> aes_props_for_iv(std::span<const std::uint8_t, 16> iv);

}  // namespace qv::sevenz
