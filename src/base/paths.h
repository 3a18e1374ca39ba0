// Path texts: the lossy text form of a path and the long-path rule.
#pragma once

#include <filesystem>
#include <string>

namespace qv {

inline constexpr std::size_t LONG_PATH_THRESHOLD = 240;

// The path's bytes as UTF-8 text, each invalid sequence replaced by U+FFFD. Never fails.
std::string path_to_lossy_string(const std::filesystem::path& path);

// A drive path ("X:...") longer than 240 UTF-8 bytes gets the "\\?\" prefix; everything else,
// every POSIX path included, comes back unchanged.
std::filesystem::path long_path(const std::filesystem::path& path);
// The same, taking over a path the caller is done with instead of copying it.
std::filesystem::path long_path(std::filesystem::path&& path);

}  // namespace qv
