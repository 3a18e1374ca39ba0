// Secrets kept for this user alone: AES-256-GCM under a per-user random key in a private file.
// A blob is a version byte (1), a 12-byte random nonce, the ciphertext and the 16-byte tag; the
// caller's associated bytes bind it to its use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"

namespace qv::platform {

// "Quarvel/secret/pw.key" in the user's data folder.
std::filesystem::path secret_key_path();

// Encrypts under the key in `key_file`, which is made (32 random bytes, mode 0600 in a 0700
// folder) when missing; a key file that is a link, not ours, open to others or of the wrong size
// is refused with an error at its path that says which.
Result<std::vector<std::uint8_t>> seal_secret(const std::filesystem::path& key_file,
                                              std::span<const std::uint8_t> plaintext,
                                              std::span<const std::uint8_t> associated);

// The plaintext, or none for a missing or refused key, another key, other associated bytes or
// a damaged blob. Never makes a key.
std::optional<std::vector<std::uint8_t>> open_secret(const std::filesystem::path& key_file,
                                                     std::span<const std::uint8_t> blob,
                                                     std::span<const std::uint8_t> associated);

}  // namespace qv::platform
