// WinZip AES encryption of one entry as a stream: the salt and password verifier go first, the
// compressed bytes are encrypted piece by piece in counter mode (little-endian counter from 1) and
// authenticated with HMAC-SHA1, and the 10-byte code closes the entry's data.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::zip {

class AesStreamEncryptor {
public:
    // Draws the salt (strength 3: AES-256, 16-byte salt) and derives the keys.
    static Result<AesStreamEncryptor> create(std::string_view password);
    AesStreamEncryptor(AesStreamEncryptor&&) noexcept;
    AesStreamEncryptor& operator=(AesStreamEncryptor&&) noexcept;
    ~AesStreamEncryptor();

    // Salt followed by the 2-byte password verifier: the first bytes of the entry's data.
    std::span<const std::uint8_t> preamble() const { return preamble_; }
    // Encrypts `data` in place; any split of the stream into pieces gives the same bytes.
    Status encrypt(std::span<std::uint8_t> data);
    // The authentication code over all ciphertext so far; the encryptor is spent afterwards.
    Result<std::array<std::uint8_t, 10>> finish();

    static constexpr std::size_t OVERHEAD = 16 + 2 + 10;

private:
    struct State;
    explicit AesStreamEncryptor(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
    std::vector<std::uint8_t> preamble_;
};

}  // namespace qv::zip
