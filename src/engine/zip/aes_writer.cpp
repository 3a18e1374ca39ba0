/*
 * Encrypts one entry's data as a stream: create draws a fresh salt, derives the keys from it and
 * builds the preamble, encrypt runs each piece through the cipher and then the MAC, and finish
 * returns the code.
 */
#include "engine/zip/aes_writer.h"

#include <algorithm>

#include "engine/zip/aes.h"
#include "engine/zip/writer.h"
#include "engine/core/file_helpers.h"

namespace qv::zip {

struct AesStreamEncryptor::State {
    AesCtr ctr;
    HmacSha1 mac;
};

AesStreamEncryptor::AesStreamEncryptor(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here because unique_ptr can only destroy a complete State. A moved-from encryptor
// holds none, so encrypt and finish must not be called on it.
AesStreamEncryptor::AesStreamEncryptor(AesStreamEncryptor&&) noexcept = default;
AesStreamEncryptor& AesStreamEncryptor::operator=(AesStreamEncryptor&&) noexcept = default;
AesStreamEncryptor::~AesStreamEncryptor() = default;

Result<AesStreamEncryptor> AesStreamEncryptor::create(std::string_view password) {
    std::vector<std::uint8_t> salt(aes_salt_length(AES_STRENGTH_256));
    QV_TRY(random_fill(salt));
    const AesKeys keys = derive_aes_keys(password, salt, aes_key_length(AES_STRENGTH_256));
    // Made before the record: a failure inside its initializer would leak the cipher built first.
    HmacSha1 mac = QV_TRY(HmacSha1::create(keys.hmac_key));
    auto state = std::make_unique<State>(State{AesCtr(keys.aes_key), std::move(mac)});
    AesStreamEncryptor encryptor(std::move(state));
    // 16 salt bytes plus 2 verifier bytes make 18.
    encryptor.preamble_ = salt;
    encryptor.preamble_.insert(encryptor.preamble_.end(), keys.verifier.begin(), keys.verifier.end());
    return encryptor;
}

Status AesStreamEncryptor::encrypt(std::span<std::uint8_t> data) {
    state_->ctr.apply(data);
    // Must follow apply: the code covers ciphertext, which has by now replaced the plaintext in
    // data.
    state_->mac.update(data);
    return {};
}

Result<std::array<std::uint8_t, 10>> AesStreamEncryptor::finish() { return state_->mac.tag(); }

}  // namespace qv::zip
