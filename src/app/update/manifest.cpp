/*
 * Turns the JSON of an offered update into a checked UpdateManifest, compares versions number by
 * number and verifies the release signature. parse_manifest copies and tidies the members first
 * and validates afterwards, returning the text of the first rule that fails; a member of the wrong
 * JSON type counts as missing. The signature is only stored there, so a caller has to run
 * verify_manifest_signature as a second step. That step rebuilds the signed text from the trimmed
 * version and lower-case digest, so it expects a manifest that parse_manifest has already
 * normalised.
 */
#include "app/update/manifest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/version.h"
#include "app/update/update_server.h"
#include "base/utf8.h"

namespace qv::update {

namespace {

using json = nlohmann::json;

constexpr std::size_t SHA256_HEX_DIGITS = 64;
constexpr std::size_t ED25519_KEY_BYTES = 32;
constexpr std::size_t ED25519_SIGNATURE_BYTES = 64;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// Decimal digits that fit 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (!is_digit(c)) return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently.
        // With value 1844674407370955161 the digit 5 still fits and gives UINT64_MAX, while 6
        // lowers the limit to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The pointer refers into `object` and copies nothing, so it is valid only while that JSON value
// lives unchanged. Null covers both a missing member and one that is not a string.
const std::string* string_member(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return nullptr;
    return found->get_ptr<const std::string*>();
}

// Accepts a JSON integer or a string of digits with at most one leading plus, so 1024, "1024" and
// "+1024" all give 1024. Negative, fractional, overflowing or malformed values give 0, which the
// manifest treats as "not given" and not as an error.
std::uint64_t size_member(const json& object) {
    auto found = object.find("size");
    if (found == object.end()) return 0;
    // Only a number written as a non-negative integer is read as unsigned by the JSON reader.
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    if (!found->is_string()) return 0;
    std::string_view text = found->get_ref<const std::string&>();
    if (text.starts_with('+')) text.remove_prefix(1);
    return parse_u64(text).value_or(0);
}

// The page to show: an https address from "pageUrl", else "page_url", else the product page.
// Anything else could make the page open a local file or another scheme.
std::string page_url_member(const json& object) {
    for (const char* key : {"pageUrl", "page_url"}) {
        if (const std::string* value = string_member(object, key)) {
            if (value->starts_with("https://")) return *value;
            // A string under "pageUrl" that is not https ends the search: "page_url" is tried only
            // when "pageUrl" is missing or not a string.
            break;
        }
    }
    return product_page_url();
}

// The fallback key counts only when the first is missing or not a string; an empty string under
// the first key is still the answer.
std::string first_string(const json& object, const char* key, const char* fallback_key) {
    if (const std::string* value = string_member(object, key)) return *value;
    if (const std::string* value = string_member(object, fallback_key)) return *value;
    return {};
}

std::optional<std::string> decode_base64(std::string_view text) {
    text = trim(text);
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    // EVP_DecodeBlock writes three bytes for every four characters and counts padding as zero
    // bytes, so the padding has to be taken off afterwards. A 32-byte key is 44 characters ending
    // in one "=": 33 bytes are written and 32 kept. A 64-byte signature is 88 characters ending in
    // "==": 66 written, 64 kept.
    const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (written < 0) return std::nullopt;
    std::size_t padding = 0;
    if (text.ends_with("==")) padding = 2;
    else if (text.ends_with('=')) padding = 1;
    out.resize(static_cast<std::size_t>(written) - padding);
    return out;
}

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text) {
    text = trim(text);
    while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
    // Cutting before the split keeps dots in a suffix out of the numbers: "v1.2.3-rc.4" becomes
    // "1.2.3" and gives 1, 2, 3.
    text = text.substr(0, text.find_first_of("-+"));
    if (text.empty()) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Also refuses empty parts, so "1..2" and "1.2." are not versions; after a final dot the
        // loop runs once more and finds an empty part.
        if (part.empty() || !is_digit(part.front())) return std::nullopt;
        // Text after the leading digits of a part is dropped, so "1.2b3" reads as 1, 2.
        const auto run = std::ranges::find_if_not(part, is_digit) - part.begin();
        auto number = parse_u64(part.substr(0, static_cast<std::size_t>(run)));
        if (!number) return std::nullopt;
        numbers.push_back(*number);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return numbers;
}

// Numbers are compared, not text, so "1.10" is newer than "1.9", while "1.2" and "1.2.0" are
// equal. If either side cannot be parsed the answer is false, so an unreadable version is never
// offered as newer.
bool is_newer_version(std::string_view text, std::string_view than) {
    auto offered = parse_version(text);
    auto running = parse_version(than);
    if (!offered || !running) return false;
    const std::size_t length = std::max(offered->size(), running->size());
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint64_t a = i < offered->size() ? (*offered)[i] : 0;
        const std::uint64_t b = i < running->size() ? (*running)[i] : 0;
        if (a != b) return a > b;
    }
    return false;
}

bool is_newer_version(std::string_view text) { return is_newer_version(text, CURRENT_VERSION); }

TextResult<UpdateManifest> parse_manifest(std::string_view text) {
    // With exceptions turned off, bad JSON comes back as a discarded value, which must be tested
    // before any other use.
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return std::unexpected("更新清单格式无法识别（服务器可能返回了错误页面）");
    // Valid JSON that is not an object, such as an array, is read as an empty object and so fails
    // below for want of a version.
    const json object = parsed.is_object() ? parsed : json::object();

    UpdateManifest manifest;
    if (const std::string* value = string_member(object, "version")) manifest.version = std::string(trim(*value));
    if (const std::string* value = string_member(object, "url")) manifest.url = std::string(trim(*value));
    if (const std::string* value = string_member(object, "sha256")) {
        manifest.sha256 = ascii_lower(trim(*value));
    }
    manifest.size = size_member(object);
    if (const std::string* value = string_member(object, "notes")) manifest.notes = *value;
    manifest.pub_date = first_string(object, "pubDate", "pub_date");
    manifest.page_url = page_url_member(object);
    if (const std::string* value = string_member(object, "signature")) manifest.signature = *value;

    if (manifest.version.empty() || !parse_version(manifest.version))
        return std::unexpected("更新清单缺少可识别的版本号");
    if (!manifest.url.starts_with("https://")) return std::unexpected("更新清单的下载地址不是 https");
    if (manifest.sha256.size() != SHA256_HEX_DIGITS || !std::ranges::all_of(manifest.sha256, is_hex))
        return std::unexpected("更新清单的 SHA-256 无效");
    // A size that was not given is 0 and passes here, so a later step cannot take this as proof of
    // the package's real length.
    if (manifest.size > MAX_PACKAGE_BYTES) return std::unexpected("更新包超过大小上限");
    return manifest;
}

// The signer must produce exactly these bytes, including the final line feed and the normalised
// version and digest. Any change to the layout makes signatures over the former text fail.
std::string signed_release_text(const UpdateManifest& manifest) {
    return fmt::format("quarvel-update\n{}\n{}\n", manifest.version, manifest.sha256);
}

TextResult<void> verify_manifest_signature(const UpdateManifest& manifest, std::string_view release_key) {
    const std::string invalid = "更新清单签名无效";
    auto key_bytes = decode_base64(release_key);
    auto signature = decode_base64(manifest.signature);
    if (!key_bytes || key_bytes->size() != ED25519_KEY_BYTES || !signature ||
        signature->size() != ED25519_SIGNATURE_BYTES)
        return std::unexpected(invalid);
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key_bytes->data()), key_bytes->size()));
    std::unique_ptr<EVP_MD_CTX, MdContextDeleter> context(EVP_MD_CTX_new());
    // Ed25519 does its own hashing, so the digest argument must be null, and OpenSSL offers it
    // only through the one-shot EVP_DigestVerify, not through update and final calls.
    if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return std::unexpected(invalid);
    const std::string message = signed_release_text(manifest);
    const int verified = EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                                          signature->size(), reinterpret_cast<const unsigned char*>(message.data()),
                                          message.size());
    // Only 1 means a match; a mismatch gives 0 and other errors may be negative, so a plain truth
    // test would accept an error.
    if (verified != 1) return std::unexpected(invalid);
    return {};
}

}  // namespace qv::update
