/*
 * Finds the user's folders from environment variables, with the home folder as the fallback, and
 * answers two questions about the running program. A relative or empty variable counts as unset,
 * because its first character must be a slash.
 */
#include "platform/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace qv::platform {

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
}

bool folder_is_writable(const std::filesystem::path& folder) {
    // Creating a name in a folder needs search permission as well as write permission.
    return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

namespace {

std::filesystem::path home_folder() {
    // HOME comes first, then the real user's password database entry, then the root folder.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr)
        return found->pw_dir;
    return "/";
}

}  // namespace

std::filesystem::path user_config_home() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/')
        return config;
    return home_folder() / ".config";
}

std::filesystem::path user_data_home() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') return data;
    return home_folder() / ".local" / "share";
}

}  // namespace qv::platform
