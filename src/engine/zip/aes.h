// WinZip AES: PBKDF2-HMAC-SHA1 key derivation, AES in a little-endian counter mode, the two-byte
// password verifier and the ten-byte HMAC-SHA1 authentication code.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/zip/stream.h"

namespace qv::zip {

inline constexpr std::size_t AES_VERIFIER_SIZE = 2;
inline constexpr std::size_t AES_TAG_SIZE = 10;

// Strength 1 is AES-128, 2 AES-192, every other value AES-256.
std::size_t aes_key_length(std::uint8_t strength);
inline std::size_t aes_salt_length(std::uint8_t strength) { return aes_key_length(strength) / 2; }
inline std::size_t aes_overhead(std::uint8_t strength) {
    return aes_salt_length(strength) + AES_VERIFIER_SIZE + AES_TAG_SIZE;
}

struct AesKeys {
    std::vector<std::uint8_t> aes_key;
    std::vector<std::uint8_t> hmac_key;
    std::array<std::uint8_t, AES_VERIFIER_SIZE> verifier{};
};

struct AesSealed {
    std::vector<std::uint8_t> ciphertext;
    std::vector<std::uint8_t> salt;
    std::array<std::uint8_t, AES_VERIFIER_SIZE> verifier{};
    std::array<std::uint8_t, AES_TAG_SIZE> tag{};
};

// The counter-mode keystream applied to data fed in pieces of any size: AES-ECB over 128-bit
// little-endian counter blocks starting at 1, made a batch at a time.
class AesCtr {
public:
    explicit AesCtr(std::span<const std::uint8_t> key);  // 16, 24 or 32 bytes
    void apply(std::span<std::uint8_t> data);

private:
    struct CtxFree {
        void operator()(EVP_CIPHER_CTX* c) const;
    };
    void refill(std::size_t wanted);
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
    std::uint64_t counter_lo_ = 0, counter_hi_ = 0;
    std::vector<std::uint8_t> counters_, stream_;
    std::size_t used_ = 0;
};

// HMAC-SHA1 over data fed in pieces, cut to the 10-byte authentication code.
class HmacSha1 {
public:
    static Result<HmacSha1> create(std::span<const std::uint8_t> key);  // "HMAC 密钥构造失败" on failure
    HmacSha1(HmacSha1&& other) noexcept;
    HmacSha1& operator=(HmacSha1&& other) noexcept;
    ~HmacSha1();
    void update(std::span<const std::uint8_t> data);
    std::array<std::uint8_t, AES_TAG_SIZE> tag();

private:
    HmacSha1() = default;
    EVP_MAC* mac_ = nullptr;
    EVP_MAC_CTX* ctx_ = nullptr;
};

AesKeys derive_aes_keys(std::string_view password, std::span<const std::uint8_t> salt, std::size_t key_length);

// Counter-mode keystream whose counter starts at 1 and is stored little-endian; the same call
// encrypts and decrypts.
std::vector<std::uint8_t> aes_ctr_xor(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

Result<AesSealed> encrypt_aes_payload(std::string_view password, std::uint8_t strength,
                                      std::span<const std::uint8_t> plaintext);
// `payload` is the ciphertext followed by the 10-byte code.
Result<std::vector<std::uint8_t>> decrypt_aes_payload(std::string_view password, std::uint8_t strength,
                                                      std::span<const std::uint8_t> salt,
                                                      std::span<const std::uint8_t> payload);

// The keys of an entry whose verifier sits at `offset` (just behind the salt), or WrongPassword
// when the password's verifier is not the stored one.
Result<AesKeys> checked_aes_keys(platform::File& file, std::uint64_t offset, std::string_view password,
                                 std::uint8_t strength, std::span<const std::uint8_t> salt);

// Decrypts an entry straight from the archive file, from `offset` just behind the salt. The verifier
// is checked and the whole ciphertext authenticated before the first plaintext byte comes out;
// the returned source then yields the plaintext, reading the file a second time in blocks, so an
// entry never has to fit in memory.
Result<std::unique_ptr<ByteSource>> decrypt_aes_entry(platform::File& file, std::uint64_t offset,
                                                      std::string_view password,
                                                      std::uint8_t strength, std::span<const std::uint8_t> salt,
                                                      std::uint64_t ciphertext_length);

ArchiveError aes_entry_size_error();

}  // namespace qv::zip
