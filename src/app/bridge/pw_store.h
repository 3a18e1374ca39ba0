// Remembered archive passwords: one small JSON file beside the settings file, mapping each
// archive path (exactly as the page sent it) to its sealed password in upper-case hexadecimal.
// Nothing is kept in memory between operations.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/error.h"

namespace qv::bridge {

// Archive path -> sealed password as hexadecimal, in byte order of the path.
using PasswordStore = std::map<std::string, std::string>;

// The associated bytes of every sealed password: "Lumbago.KeyringSealants" as UTF-16LE code
// units with a terminating zero unit. Changing them makes every stored password unreadable.
extern const std::array<std::uint8_t, 48> PASSWORD_ENTROPY;

// "quarvel.pw.json" in the settings file's folder ("." when it has none).
std::filesystem::path pw_store_path();
// A missing, unreadable or malformed file reads as the empty store.
PasswordStore load_pw_store();
// The compact JSON text of a store.
std::string pw_store_text(const PasswordStore& store);

// None for an empty path, no entry, a malformed value or one that does not open.
std::optional<std::string> get_saved_password(const std::string& path);
// A password stores or replaces the path's entry, none removes it; the whole file is rewritten.
Status set_saved_password(const std::string& path, const std::optional<std::string>& password);
// Forgets every entry by removing the file; a missing file is success.
Status clear_saved_passwords();

}  // namespace qv::bridge
