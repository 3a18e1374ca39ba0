#include "engine/zip/aes_writer.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>

#include "engine/zip/aes.h"
#include "engine/zip/writer.h"
#include "platform/random.h"

namespace qv::zip {

namespace {

constexpr std::size_t SALT_LEN = 16;
constexpr std::size_t BLOCK = 16;
// Counter blocks encrypted per call: one call per 64 KiB of keystream keeps the cost per byte low.
constexpr std::size_t BATCH_BLOCKS = 4096;

ArchiveError hmac_error() { return ArchiveError::corrupt("HMAC 密钥构造失败"); }
ArchiveError cipher_error() { return ArchiveError::corrupt("AES 加密失败"); }

}  // namespace

struct AesStreamEncryptor::State {
    EVP_CIPHER_CTX* cipher = nullptr;
    EVP_MAC* mac = nullptr;
    EVP_MAC_CTX* mac_ctx = nullptr;
    // The 128-bit little-endian counter of the next keystream block; the low 64 bits suffice for
    // any entry a 64-bit size can describe.
    std::uint64_t counter = 1;
    std::vector<std::uint8_t> counters = std::vector<std::uint8_t>(BATCH_BLOCKS * BLOCK);
    std::vector<std::uint8_t> keystream = std::vector<std::uint8_t>(BATCH_BLOCKS * BLOCK);
    std::size_t keystream_used = 0;  // bytes of `keystream` already consumed
    std::size_t keystream_len = 0;

    ~State() {
        EVP_CIPHER_CTX_free(cipher);
        EVP_MAC_CTX_free(mac_ctx);
        EVP_MAC_free(mac);
    }

    Status refill() {
        for (std::size_t i = 0; i < BATCH_BLOCKS; ++i) {
            std::uint8_t* block = counters.data() + i * BLOCK;
            std::uint64_t c = counter++;
            for (std::size_t b = 0; b < 8; ++b) block[b] = static_cast<std::uint8_t>(c >> (8 * b));
            std::memset(block + 8, 0, 8);
        }
        int out = 0;
        if (EVP_EncryptUpdate(cipher, keystream.data(), &out, counters.data(), static_cast<int>(counters.size())) != 1 ||
            static_cast<std::size_t>(out) != counters.size())
            return fail(cipher_error());
        keystream_len = counters.size();
        keystream_used = 0;
        return {};
    }
};

AesStreamEncryptor::AesStreamEncryptor(std::unique_ptr<State> state) : state_(std::move(state)) {}
AesStreamEncryptor::AesStreamEncryptor(AesStreamEncryptor&&) noexcept = default;
AesStreamEncryptor& AesStreamEncryptor::operator=(AesStreamEncryptor&&) noexcept = default;
AesStreamEncryptor::~AesStreamEncryptor() = default;

Result<AesStreamEncryptor> AesStreamEncryptor::create(std::string_view password) {
    std::array<std::uint8_t, SALT_LEN> salt{};
    if (auto r = platform::random_bytes(salt); !r)
        return fail(ArchiveError::corrupt("OS Error: " + std::to_string(r.error().os_code)));
    const AesKeys keys = derive_aes_keys(password, salt, aes_key_length(AES_STRENGTH_256));

    auto state = std::make_unique<State>();
    state->cipher = EVP_CIPHER_CTX_new();
    if (!state->cipher || EVP_EncryptInit_ex(state->cipher, EVP_aes_256_ecb(), nullptr, keys.aes_key.data(), nullptr) != 1)
        return fail(cipher_error());
    EVP_CIPHER_CTX_set_padding(state->cipher, 0);

    state->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!state->mac) return fail(hmac_error());
    state->mac_ctx = EVP_MAC_CTX_new(state->mac);
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    if (!state->mac_ctx || EVP_MAC_init(state->mac_ctx, keys.hmac_key.data(), keys.hmac_key.size(), params) != 1)
        return fail(hmac_error());

    AesStreamEncryptor encryptor(std::move(state));
    encryptor.preamble_.resize(SALT_LEN + keys.verifier.size());
    std::copy(salt.begin(), salt.end(), encryptor.preamble_.begin());
    std::copy(keys.verifier.begin(), keys.verifier.end(), encryptor.preamble_.begin() + SALT_LEN);
    return encryptor;
}

Status AesStreamEncryptor::encrypt(std::span<std::uint8_t> data) {
    State& s = *state_;
    std::size_t done = 0;
    while (done < data.size()) {
        if (s.keystream_used == s.keystream_len) QV_TRY(s.refill());
        const std::size_t n = std::min(data.size() - done, s.keystream_len - s.keystream_used);
        const std::uint8_t* ks = s.keystream.data() + s.keystream_used;
        std::uint8_t* p = data.data() + done;
        for (std::size_t i = 0; i < n; ++i) p[i] ^= ks[i];
        s.keystream_used += n;
        done += n;
    }
    if (!data.empty() && EVP_MAC_update(s.mac_ctx, data.data(), data.size()) != 1) return fail(hmac_error());
    return {};
}

Result<std::array<std::uint8_t, 10>> AesStreamEncryptor::finish() {
    std::array<std::uint8_t, 20> full{};
    std::size_t len = 0;
    if (EVP_MAC_final(state_->mac_ctx, full.data(), &len, full.size()) != 1 || len != full.size())
        return fail(hmac_error());
    std::array<std::uint8_t, 10> code{};
    std::copy_n(full.begin(), code.size(), code.begin());
    return code;
}

}  // namespace qv::zip
