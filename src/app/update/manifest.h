// The version rules and the manifest of an offered update: what "update.json" holds, how it is
// validated, and the release signature that ties its version to its package digest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/update/update_dir.h"

namespace qv::update {

inline constexpr std::uint64_t MAX_PACKAGE_BYTES = 209715200;

struct UpdateManifest {
    std::string version;   // trimmed; parses as a version
    std::string url;       // trimmed; begins with "https://"
    std::string sha256;    // 64 lower-case hexadecimal digits
    std::string notes;
    std::string pub_date;
    std::string page_url;  // kept only when it is an https address, else the product page
    std::uint64_t size = 0;  // 0: not given
    std::string signature;   // base64 of the Ed25519 signature, as sent
};

// Trimmed, leading "v"/"V" removed, cut at the first "-" or "+", then dot-separated parts that
// each begin with a digit; each part's leading digits are its number.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text);
// True when `text` parses and is greater than `than` (missing positions count as 0).
bool is_newer_version(std::string_view text, std::string_view than);
// Against the running version.
bool is_newer_version(std::string_view text);

// Reads and validates one manifest; the signature is not looked at here.
TextResult<UpdateManifest> parse_manifest(std::string_view text);

// The text a release signature covers.
std::string signed_release_text(const UpdateManifest& manifest);
// Checks the manifest's signature against the release key (base64 of the raw public key); fails
// with "更新清单签名无效" when it is missing, malformed or wrong, and when there is no key.
TextResult<void> verify_manifest_signature(const UpdateManifest& manifest, std::string_view release_key);

}  // namespace qv::update
