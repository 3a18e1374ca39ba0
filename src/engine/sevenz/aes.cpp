/*
 * Reads the 7z AES coder's properties, stretches passwords into keys and runs AES-256-CBC through
 * OpenSSL. For writing, write_cipher draws an IV, gets the key from the AesKeyCache and returns a
 * ready cipher, which aes_encrypt_buffer runs over a padded copy of its input. The cache derives
 * under a lock and wipes its keys when destroyed. A cipher carries its chaining state from call to
 * call, so data must pass through it in order.
 */
#include "engine/sevenz/aes.h"


#include <algorithm>
#include <atomic>

#include <openssl/crypto.h>

#include "base/utf8.h"
#include "engine/core/file_helpers.h"

namespace qv::sevenz {

namespace {

// Relaxed order is enough, since no other data is published through this counter.
std::atomic<std::uint64_t> derivations_made{0};

std::vector<std::uint8_t> utf16le(const std::string& text) {
    std::vector<std::uint8_t> out;
    append_utf16le(out, text);
    return out;
}

}  // namespace

// The low six bits of the first byte are the cycle power; bits 7 and 6 each add one to the salt
// and IV sizes held in the second byte's halves. For 53 0F the power is 19, the salt has 0 + 0
// bytes and the IV 1 + 15 = 16, so 18 bytes are expected.
Result<AesParams> parse_aes_props(std::span<const std::uint8_t> props) {
    QV_ENSURE(!props.empty(), ArchiveError::corrupt("AES 编码器缺少属性"));
    AesParams params;
    const std::uint8_t b0 = props[0];
    params.num_cycles_power = b0 & 0x3F;
    // With neither flag set there is no size byte to read: the salt stays empty and the IV is 16
    // zero bytes.
    if ((b0 & 0xC0) == 0) {
        params.iv.assign(16, 0);
        return params;
    }
    QV_ENSURE(props.size() >= 2, ArchiveError::corrupt("AES 编码器属性不完整"));
    const std::size_t salt_size = ((b0 >> 7) & 1) + (props[1] >> 4);
    const std::size_t iv_size = ((b0 >> 6) & 1) + (props[1] & 0x0F);
    // The exact match keeps the two slices below in range. The IV taken here can have from 0 to 16
    // bytes, while AesCbc wants exactly 16.
    QV_ENSURE(props.size() == 2 + salt_size + iv_size, ArchiveError::corrupt("AES 编码器属性长度不符"));
    params.salt.assign(props.begin() + 2, props.begin() + 2 + static_cast<std::ptrdiff_t>(salt_size));
    params.iv.assign(props.begin() + 2 + static_cast<std::ptrdiff_t>(salt_size), props.end());
    return params;
}

AesKey derive_aes_key(const AesParams& params, const std::string& password) {
    derivations_made.fetch_add(1, std::memory_order_relaxed);
    const auto pass = utf16le(password);
    AesKey key{};
    // Salt and password bytes become the key directly, cut off at 32 bytes or filled up with the
    // zeros `key` starts with.
    if (params.num_cycles_power == 63) {
        std::vector<std::uint8_t> joined = params.salt;
        joined.insert(joined.end(), pass.begin(), pass.end());
        std::copy_n(joined.begin(), std::min<std::size_t>(joined.size(), 32), key.begin());
        return key;
    }
    std::vector<std::uint8_t> buffer = params.salt;
    buffer.insert(buffer.end(), pass.begin(), pass.end());
    const std::size_t counter_at = buffer.size();
    // The counter takes eight bytes, but the loop writes only the low four: the cap of 2^31 rounds
    // keeps `i` within them, and the upper four stay zero.
    buffer.resize(buffer.size() + 8, 0);
    const std::uint64_t rounds = 1ull << std::min<unsigned>(params.num_cycles_power, 31);
    EVP_MD_CTX* sha = EVP_MD_CTX_new();
    EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
    // All rounds feed one running hash that is finished once, so no round can be skipped or run in
    // parallel. The counter is little-endian: round 258 is 02 01 00 00.
    for (std::uint64_t i = 0; i < rounds; ++i) {
        for (int k = 0; k < 4; ++k) buffer[counter_at + k] = static_cast<std::uint8_t>(i >> (8 * k));
        EVP_DigestUpdate(sha, buffer.data(), buffer.size());
    }
    unsigned int length = 0;
    EVP_DigestFinal_ex(sha, key.data(), &length);
    EVP_MD_CTX_free(sha);
    return key;
}

std::uint64_t aes_key_derivations() { return derivations_made.load(std::memory_order_relaxed); }

// The lock is held during the derivation too, so threads asking for the same key derive it once
// and the others wait. The IV is left out of the lookup because it does not affect the key. The
// caller gets a copy, which the cache's destructor does not wipe.
AesKey AesKeyCache::key_for(const AesParams& params, const std::string& password) {
    std::lock_guard lock(mutex_);
    Id id{password, params.salt, params.num_cycles_power};
    if (auto found = keys_.find(id); found != keys_.end()) return found->second;
    const AesKey key = derive_aes_key(params, password);
    ++derivations_;
    keys_.emplace(std::move(id), key);
    return key;
}

AesKeyCache::~AesKeyCache() {
    // OPENSSL_cleanse is not optimized away, as a plain fill of memory about to be freed could be.
    for (auto& [id, key] : keys_) OPENSSL_cleanse(key.data(), key.size());
}

std::size_t AesKeyCache::derivations() const {
    std::lock_guard lock(mutex_);
    return derivations_;
}

AesCbc::AesCbc(const AesKey& key, std::span<const std::uint8_t, 16> iv, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
    EVP_CipherInit_ex(ctx_, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
    // With padding on, decryption would hold back the last block and break the in-place use in
    // process().
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
}
// The source is left with a null context, which its destructor skips.
AesCbc::AesCbc(AesCbc&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
AesCbc& AesCbc::operator=(AesCbc&& other) noexcept {
    // The old context goes to `other`, whose destructor frees it.
    std::swap(ctx_, other.ctx_);
    return *this;
}
AesCbc::~AesCbc() {
    if (ctx_) EVP_CIPHER_CTX_free(ctx_);
}

// The chaining value stays in the context, so consecutive calls give the same bytes as one call
// over the joined data. The length must also fit an int.
void AesCbc::process(std::span<std::uint8_t> data) {
    int produced = 0;
    EVP_CipherUpdate(ctx_, data.data(), &produced, data.data(), static_cast<int>(data.size()));
}

AesCbc cbc_new(const AesKey& key, std::span<const std::uint8_t, 16> iv, bool encrypt) { return AesCbc(key, iv, encrypt); }

std::vector<std::uint8_t> aes_props_for_iv(std::span<const std::uint8_t, 16> iv) {
    std::vector<std::uint8_t> props(18);
    props[0] = 0x53;
    // 0F plus the IV flag in the first byte makes 16, the size parse_aes_props reads back.
    props[1] = 0x0F;
    std::copy(iv.begin(), iv.end(), props.begin() + 2);
    return props;
}

Result<WriteCipher> write_cipher(const std::string& password, AesKeyCache& keys) {
    std::array<std::uint8_t, 16> iv{};
    // Drawn before the key, so a failing random source costs no derivation.
    QV_TRY(random_fill(iv, RANDOM_UNAVAILABLE));
    AesKey key = keys.key_for({.num_cycles_power = 19}, password);
    AesCbc cbc = cbc_new(key, iv, true);
    // The cipher context already holds its own expanded key, so this copy can go.
    OPENSSL_cleanse(key.data(), key.size());
    return WriteCipher{iv, std::move(cbc)};
}

Result<AesCipherText> aes_encrypt_buffer(std::span<const std::uint8_t> data, const std::string& password,
                                         AesKeyCache& keys) {
    auto cipher = QV_TRY(write_cipher(password, keys));
    AesCipherText out{.data = std::vector<std::uint8_t>(data.begin(), data.end()), .iv = cipher.iv};
    // Sizes 0, 16 and 17 become 16, 16 and 32. The zeros are not marked in any way, so the caller
    // must keep the true length.
    out.data.resize(std::max<std::size_t>(16, (data.size() + 15) / 16 * 16), 0);
    // Large inputs go through in 1 MiB slices so the context never sees a length beyond int.
    for (std::size_t at = 0; at < out.data.size(); at += 1 << 20)
        cipher.cbc.process(std::span(out.data).subspan(at, std::min<std::size_t>(1 << 20, out.data.size() - at)));
    return out;
}

}  // namespace qv::sevenz
