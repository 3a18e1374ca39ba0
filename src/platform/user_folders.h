// Where the running program and the user's configuration live.
#pragma once

#include <filesystem>
#include <optional>

namespace qv::platform {

// The running executable's full path; nullopt when the system cannot tell.
std::optional<std::filesystem::path> executable_path();

// Whether this process may create files in `folder` (which must exist).
bool folder_is_writable(const std::filesystem::path& folder);

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
std::filesystem::path user_config_home();
// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
std::filesystem::path user_data_home();

}  // namespace qv::platform
