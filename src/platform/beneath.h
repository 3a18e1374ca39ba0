// Writing below a destination folder without passing through a symbolic link, and the Unix
// file kinds extraction makes: permission bits, symbolic links and hard links.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::platform {

// Makes the missing folders of `relative` (a path below `root`, which must exist). A component
// that is a symbolic link fails with ELOOP and one that is no folder with ENOTDIR, so nothing is
// ever created through a link. `made`, when given, hears each folder this call created (`root`
// joined with the path to it), also when a later step fails.
Status make_folders_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                            std::vector<std::filesystem::path>* made = nullptr);
// The same walk without creating anything: fails with ELOOP or ENOTDIR as above, ENOENT when a
// folder is missing.
Status check_folders_beneath(const std::filesystem::path& root, const std::filesystem::path& relative);

// The process's file-creation mask, read without changing it.
unsigned process_umask();

// Sets the permission bits of a file or folder; a symbolic link is never followed (ELOOP).
Status set_permissions(const std::filesystem::path& path, unsigned mode);
// The same for a path the caller has just seen to be a regular file (one call, following names).
Status set_file_permissions(const std::filesystem::path& path, unsigned mode);

// Makes `at` a symbolic link holding `target`; fails with EEXIST when the name is taken.
Status make_symlink(std::string_view target, const std::filesystem::path& at);
// Makes `at` a second name of the file `existing` (never following a link at `existing`).
Status make_hardlink(const std::filesystem::path& existing, const std::filesystem::path& at);
// The text of a symbolic link.
Result<std::string> read_symlink(const std::filesystem::path& path);

}  // namespace qv::platform
