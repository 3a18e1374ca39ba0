/*
 * Turns the command line into the start page's address. Flags and existing paths are picked out
 * separately, then joined as query parameters, with the paths as one percent-encoded JSON array.
 */
#include "app/host/start_url.h"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace qv::host {

bool has_extract_flag(std::span<const std::string> args) {
    // Starts at 1 to pass over the program path.
    for (std::size_t i = 1; i < args.size(); ++i)
        if (args[i] == "--extract") return true;
    return false;
}

std::optional<std::string> next_path_arg(std::string_view arg) {
    // This also keeps "--extract" itself out of the paths, even if a file has that name.
    if (arg.starts_with('-')) return std::nullopt;
    std::error_code ec;
    // A relative path is looked up from the current working directory, and a link whose target is
    // gone counts as missing.
    auto st = std::filesystem::status(std::filesystem::path(arg), ec);
    if (ec || !std::filesystem::exists(st)) return std::nullopt;
    return utf8_lossy(arg);
}

std::vector<std::string> collect_path_args(std::span<const std::string> args) {
    std::vector<std::string> paths;
    for (std::size_t i = 1; i < args.size(); ++i)
        if (auto path = next_path_arg(args[i])) paths.push_back(std::move(*path));
    return paths;
}

std::string percent_encode(std::string_view bytes) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    // The unsigned type matters: a negative char shifted right would index outside HEX. Byte 0xE4
    // gives 14 and 4, so "%E4".
    for (unsigned char c : bytes) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '~';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
        }
    }
    return out;
}

std::string build_start_url(bool extract, const std::vector<std::string>& paths) {
    std::string url(START_PAGE);
    if (extract) url += "?action=extract";
    if (!paths.empty()) {
        url += extract ? "&argv=" : "?argv=";
        // Encoding the whole array keeps a "&" or "#" in a path from ending the parameter: ["/a
        // b"] becomes %5B%22%2Fa%20b%22%5D.
        url += percent_encode(nlohmann::json(paths).dump());
    }
    return url;
}

std::string start_url_from_args(std::span<const std::string> args) {
    return build_start_url(has_extract_flag(args), collect_path_args(args));
}

}  // namespace qv::host
