// The first address the web view loads, built from the command line: the page reads `action`
// and `argv` from its own location.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::host {

inline constexpr std::string_view START_PAGE = "quarvel://local/index.html";

// True when an argument after the program path is exactly "--extract".
bool has_extract_flag(std::span<const std::string> args);
// The argument as a path for the page: none when it begins with "-" or names nothing on disk
// (links are followed). Bytes that are not UTF-8 become U+FFFD.
std::optional<std::string> next_path_arg(std::string_view arg);
// next_path_arg over the arguments after the program path, in their order.
std::vector<std::string> collect_path_args(std::span<const std::string> args);

// URL encoding of the UTF-8 bytes: letters, digits and "-._~" stay, every other byte is "%XX".
std::string percent_encode(std::string_view bytes);

// START_PAGE, then "?action=extract" and "?argv=" / "&argv=" with the encoded JSON array.
std::string build_start_url(bool extract, const std::vector<std::string>& paths);
// The whole rule from the raw command line (args[0] is the program path).
std::string start_url_from_args(std::span<const std::string> args);

}  // namespace qv::host
