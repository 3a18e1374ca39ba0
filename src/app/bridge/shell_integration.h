// The file-manager menus (extracting and opening in Quarvel): the program does not write them
// itself, it runs one of two shell scripts shipped beside it and sees the result in a marker folder
// that the install script leaves in the user's data folder.
#pragma once

#include <filesystem>
#include <string_view>

namespace qv::bridge {

inline constexpr std::string_view SHELL_PACKAGE_PREFIX = "Quarvel.Archiver_";

// The script that would run: "install.sh" or "uninstall.sh" in the program folder's "scripts",
// else in the program folder; empty when neither exists.
std::filesystem::path shell_script_path(const std::filesystem::path& program, bool install);

// Runs the script with `sh` and waits for it (at most 30 s, then its process group is killed);
// true when it was started. The script learns the program's path and version from its
// environment; the install script also gets "--self-sign" when QUARVEL_DEV is set.
bool run_shell_script(const std::filesystem::path& program, std::string_view version, bool install);

// Whether $XDG_DATA_HOME/quarvel/packages holds an entry named with SHELL_PACKAGE_PREFIX.
bool shell_package_installed();

}  // namespace qv::bridge
