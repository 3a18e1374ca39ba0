#include "base/paths.h"

#include "base/utf8.h"

namespace qv {

std::string path_to_lossy_string(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::filesystem::path long_path(const std::filesystem::path& path) {
    const std::string& s = path.native();
    if (s.size() <= LONG_PATH_THRESHOLD || s.starts_with("\\\\?\\")) return path;
    // The second character, which follows a first character of one to four bytes.
    const auto lead = static_cast<unsigned char>(s[0]);
    const std::size_t first = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (s.size() > first && s[first] == ':')
        return std::filesystem::path("\\\\?\\" + s);
    return path;
}

}  // namespace qv
