// Fetching the package the stored manifest names, proving it complete and intact, and recording
// it for the apply step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "app/update/update_dir.h"

namespace qv::update {

inline constexpr std::uint64_t MIN_PACKAGE_BYTES = 1024;
inline constexpr int DOWNLOAD_ATTEMPTS = 3;

// "Quarvel-V<version>.zip" in the version's folder.
std::filesystem::path package_path(std::string_view version);

// Downloads into "<package>.part" (a new private file), checks size and SHA-256 against the
// manifest, then renames it to the package name and records it. Answers the version.
TextResult<std::string> download_update();

// The file's SHA-256 as 64 lower-case hexadecimal digits.
TextResult<std::string> sha256_file(const std::filesystem::path& path);

}  // namespace qv::update
