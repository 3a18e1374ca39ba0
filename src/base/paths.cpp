/*
 * Turns paths into displayable text and puts the long-path prefix on drive paths that need it.
 * Both overloads of long_path share one test and differ in how an unchanged path is returned.
 */
#include "base/paths.h"

#include "base/utf8.h"

namespace qv {

std::string path_to_lossy_string(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

namespace {

bool takes_long_prefix(const std::string& s) {
    // Exactly 240 bytes still counts as short. A path that already has the prefix is refused, so
    // applying long_path twice adds nothing.
    if (s.size() <= LONG_PATH_THRESHOLD || s.starts_with("\\\\?\\")) return false;
    // The second character, which follows a first character of one to four bytes.
    const auto lead = static_cast<unsigned char>(s[0]);
    const std::size_t first = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    return s.size() > first && s[first] == ':';
}

}  // namespace

std::filesystem::path long_path(const std::filesystem::path& path) {
    if (takes_long_prefix(path.native())) return std::filesystem::path("\\\\?\\" + path.native());
    return path;
}

std::filesystem::path long_path(std::filesystem::path&& path) {
    if (takes_long_prefix(path.native())) return std::filesystem::path("\\\\?\\" + path.native());
    return std::move(path);
}

}  // namespace qv
