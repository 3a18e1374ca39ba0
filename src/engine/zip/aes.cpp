/*
 * Encrypts and decrypts zip entries with AES in counter mode, authenticated by a shortened
 * HMAC-SHA1 over the ciphertext. The password and salt go through PBKDF2, which yields the cipher
 * key, the HMAC key and a verifier for an early password check. Payloads in memory are handled
 * whole; an entry in a file is read twice, first to check its tag and then, through a ByteSource,
 * to decrypt it. In both, the tag is checked before any plaintext is given out.
 */
#include "engine/zip/aes.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <fmt/format.h>
#include <cstring>

#include "engine/core/file_helpers.h"

namespace qv::zip {
namespace {

// Part of the format: another count derives other keys, and existing entries would no longer open.
constexpr int PBKDF2_ITERATIONS = 1000;
constexpr std::size_t BLOCK = 16;
// Bounds both the keystream made at once and the buffer for checking a tag. It has to stay a
// multiple of BLOCK, as refill divides it into whole blocks.
constexpr std::size_t STREAM_CHUNK = 64 * 1024;

ArchiveError hmac_setup_error() { return corrupt("HMAC 密钥构造失败"); }

// ECB is used only on counter blocks, to make keystream. The key must be 16, 24 or 32 bytes: any
// other length takes the AES-256 case, which reads 32.
const EVP_CIPHER* ecb_for(std::size_t key_length) {
    switch (key_length) {
    case 16: return EVP_aes_128_ecb();
    case 24: return EVP_aes_192_ecb();
    default: return EVP_aes_256_ecb();
    }
}

Result<std::array<std::uint8_t, AES_TAG_SIZE>> hmac_tag(std::span<const std::uint8_t> key,
                                                         std::span<const std::uint8_t> data) {
    HmacSha1 h = QV_TRY(HmacSha1::create(key));
    h.update(data);
    return h.tag();
}

// The sizes are compared first, so the shorter span is never read past its end; CRYPTO_memcmp then
// takes the same time wherever the bytes differ.
bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The plaintext of an authenticated entry: the ciphertext read again and decrypted block by block.
class AesCtrSource final : public ByteSource {
public:
    // The key is expanded into the cipher context here, so the caller's copy may go once the
    // constructor returns.
    AesCtrSource(platform::File& file, std::uint64_t offset, std::uint64_t length, std::span<const std::uint8_t> key)
        : source_(file, offset, length), ctr_(key) {}
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        // Ciphertext lands in the caller's buffer and is decrypted in place. Only the n bytes read
        // advance the keystream, which keeps it in step with the source after a short read.
        const std::size_t n = QV_TRY(source_.read(out));
        ctr_.apply(out.first(n));
        return n;
    }

private:
    FileRangeSource source_;
    AesCtr ctr_;
};

}  // namespace

AesCtr::AesCtr(std::span<const std::uint8_t> key) : ctx_(EVP_CIPHER_CTX_new()) {
    EVP_EncryptInit_ex(ctx_.get(), ecb_for(key.size()), nullptr, key.data(), nullptr);
    // refill passes whole blocks only, so there is nothing to pad.
    EVP_CIPHER_CTX_set_padding(ctx_.get(), 0);
}

void AesCtr::CtxFree::operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }

// XOR undoes itself, so the same call encrypts and decrypts. Unused keystream is kept for the next
// call, and data may come in pieces of any size: a first piece of 20 bytes makes 32 bytes of
// keystream and leaves 12.
void AesCtr::apply(std::span<std::uint8_t> data) {
    std::size_t i = 0;
    while (i < data.size()) {
        if (used_ == stream_.size()) refill(data.size() - i);
        const std::size_t n = std::min(data.size() - i, stream_.size() - used_);
        for (std::size_t j = 0; j < n; ++j) data[i + j] ^= stream_[used_ + j];
        used_ += n;
        i += n;
    }
}

void AesCtr::refill(std::size_t wanted) {
    // Rounded up to whole blocks and capped at 4096 of them (64 KiB); apply comes back for more.
    // `wanted` is never 0, so at least one block is made.
    const std::size_t blocks = std::min((wanted + BLOCK - 1) / BLOCK, STREAM_CHUNK / BLOCK);
    counters_.assign(blocks * BLOCK, 0);
    for (std::size_t b = 0; b < blocks; ++b) {
        // Raised before use, so a block is numbered one above the count so far; the second word
        // takes the carry.
        ++counter_lo_;
        if (counter_lo_ == 0) ++counter_hi_;
        for (int k = 0; k < 8; ++k) {
            // The counter is stored low byte first: 258 becomes 02 01 00 and so on. OpenSSL's own
            // CTR mode counts high byte first and would give a different keystream.
            counters_[b * BLOCK + k] = static_cast<std::uint8_t>(counter_lo_ >> (8 * k));
            counters_[b * BLOCK + 8 + k] = static_cast<std::uint8_t>(counter_hi_ >> (8 * k));
        }
    }
    stream_.resize(counters_.size());
    int out_len = 0;
    EVP_EncryptUpdate(ctx_.get(), stream_.data(), &out_len, counters_.data(), static_cast<int>(counters_.size()));
    used_ = 0;
}

// On a failure the destructor of `h` frees whatever had been made.
Result<HmacSha1> HmacSha1::create(std::span<const std::uint8_t> key) {
    HmacSha1 h;
    h.mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!h.mac_) return fail(hmac_setup_error());
    h.ctx_ = EVP_MAC_CTX_new(h.mac_);
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    // An empty span may hold a null pointer, which EVP_MAC_init takes as no key given; an address
    // with length 0 is an empty key.
    static const std::uint8_t empty = 0;
    if (!h.ctx_ || !EVP_MAC_init(h.ctx_, key.empty() ? &empty : key.data(), key.size(), params))
        return fail(hmac_setup_error());
    return h;
}

// The source is left with nulls, so its destructor has nothing to free.
HmacSha1::HmacSha1(HmacSha1&& o) noexcept : mac_(std::exchange(o.mac_, nullptr)), ctx_(std::exchange(o.ctx_, nullptr)) {}

// The old handles pass to `o` and are freed when it is destroyed.
HmacSha1& HmacSha1::operator=(HmacSha1&& o) noexcept {
    std::swap(mac_, o.mac_);
    std::swap(ctx_, o.ctx_);
    return *this;
}

HmacSha1::~HmacSha1() {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
}

void HmacSha1::update(std::span<const std::uint8_t> data) {
    if (!data.empty()) EVP_MAC_update(ctx_, data.data(), data.size());
}

// Finishes the computation, so it is called once, after the last update. SHA-1 gives 20 bytes, of
// which the first AES_TAG_SIZE are kept.
std::array<std::uint8_t, AES_TAG_SIZE> HmacSha1::tag() {
    std::uint8_t full[EVP_MAX_MD_SIZE];
    std::size_t len = 0;
    EVP_MAC_final(ctx_, full, &len, sizeof full);
    std::array<std::uint8_t, AES_TAG_SIZE> out{};
    std::memcpy(out.data(), full, AES_TAG_SIZE);
    return out;
}

// Anything but 1 or 2 counts as the strongest, 32 bytes.
std::size_t aes_key_length(std::uint8_t strength) {
    switch (strength) {
    case 1: return 16;
    case 2: return 24;
    default: return 32;
    }
}

AesKeys derive_aes_keys(std::string_view password, std::span<const std::uint8_t> salt, std::size_t key_length) {
    // One derivation is cut in three: for a 32-byte key, bytes 0 to 31 are the cipher key, 32 to
    // 63 the HMAC key, and the verifier follows.
    std::vector<std::uint8_t> derived(2 * key_length + AES_VERIFIER_SIZE);
    PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), salt.data(),
                           static_cast<int>(salt.size()), PBKDF2_ITERATIONS, static_cast<int>(derived.size()),
                           derived.data());
    AesKeys keys;
    keys.aes_key.assign(derived.begin(), derived.begin() + key_length);
    keys.hmac_key.assign(derived.begin() + key_length, derived.begin() + 2 * key_length);
    std::copy_n(derived.begin() + 2 * key_length, AES_VERIFIER_SIZE, keys.verifier.begin());
    return keys;
}

std::vector<std::uint8_t> aes_ctr_xor(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> out(data.begin(), data.end());
    AesCtr(key).apply(out);
    return out;
}

Result<AesSealed> encrypt_aes_payload(std::string_view password, std::uint8_t strength,
                                      std::span<const std::uint8_t> plaintext) {
    const std::size_t key_length = aes_key_length(strength);
    AesSealed sealed;
    sealed.salt.resize(key_length / 2);
    // A fresh salt gives each payload its own keys. Without it, payloads under one password would
    // share a keystream.
    QV_TRY(random_fill(sealed.salt));
    const AesKeys keys = derive_aes_keys(password, sealed.salt, key_length);
    sealed.ciphertext = aes_ctr_xor(keys.aes_key, plaintext);
    // Taken over the ciphertext, so a reader can check it before decrypting.
    sealed.tag = QV_TRY(hmac_tag(keys.hmac_key, sealed.ciphertext));
    sealed.verifier = keys.verifier;
    return sealed;
}

Result<std::vector<std::uint8_t>> decrypt_aes_payload(std::string_view password, std::uint8_t strength,
                                                      std::span<const std::uint8_t> salt,
                                                      std::span<const std::uint8_t> payload) {
    // Without this the subtraction below would wrap. A payload of just the tag passes and stands
    // for empty data.
    QV_ENSURE(payload.size() >= AES_TAG_SIZE, corrupt("AES 条目数据过短"));
    const AesKeys keys = derive_aes_keys(password, salt, aes_key_length(strength));
    const auto ciphertext = payload.first(payload.size() - AES_TAG_SIZE);
    const auto tag = QV_TRY(hmac_tag(keys.hmac_key, ciphertext));
    // Changed data fails here just as a wrong password does, and both give the same error.
    QV_ENSURE(same_bytes(tag, payload.last(AES_TAG_SIZE)), ArchiveError::wrong_password());
    return aes_ctr_xor(keys.aes_key, ciphertext);
}

// Turns away most wrong passwords before the data is read. Some can still match the verifier by
// chance, so the tag has the last word.
Result<AesKeys> checked_aes_keys(platform::File& file, std::uint64_t offset, std::string_view password,
                                 std::uint8_t strength, std::span<const std::uint8_t> salt) {
    std::array<std::uint8_t, AES_VERIFIER_SIZE> stored{};
    QV_TRY(file.read_exact_at(offset, stored));
    AesKeys keys = derive_aes_keys(password, salt, aes_key_length(strength));
    QV_ENSURE(same_bytes(keys.verifier, stored), ArchiveError::wrong_password());
    return keys;
}

Result<std::unique_ptr<ByteSource>> decrypt_aes_entry(platform::File& file, std::uint64_t offset,
                                                      std::string_view password,
                                                      std::uint8_t strength, std::span<const std::uint8_t> salt,
                                                      std::uint64_t ciphertext_length) {
    const AesKeys keys = QV_TRY(checked_aes_keys(file, offset, password, strength, salt));

    // `offset` points at the verifier; the ciphertext follows it, then the tag.
    const std::uint64_t start = offset + AES_VERIFIER_SIZE;
    HmacSha1 hmac = QV_TRY(HmacSha1::create(keys.hmac_key));
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(ciphertext_length, STREAM_CHUNK)));
    std::uint64_t at = start;
    for (std::uint64_t left = ciphertext_length; left > 0;) {
        // Pieces are at most 64 KiB: 150000 bytes go as 65536, 65536 and 18928. With no ciphertext
        // the loop is skipped and the tag is still checked.
        const auto piece = std::span(buf).first(static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size())));
        QV_TRY(file.read_exact_at(at, piece));
        hmac.update(piece);
        at += piece.size();
        left -= piece.size();
    }
    std::array<std::uint8_t, AES_TAG_SIZE> tag{};
    // `at` has moved past the ciphertext and now stands at the tag.
    QV_TRY(file.read_exact_at(at, tag));
    QV_ENSURE(same_bytes(hmac.tag(), tag), ArchiveError::wrong_password());

    return std::unique_ptr<ByteSource>(std::make_unique<AesCtrSource>(file, start, ciphertext_length, keys.aes_key));
}

ArchiveError aes_entry_size_error() { return corrupt("AES 条目尺寸不符"); }

}  // namespace qv::zip
