// Files only this user may read: the program's logs live in the shared temporary area, so they
// are created with mode 0600 and never opened through a link someone planted under their name.
#pragma once

#include <filesystem>

#include "base/error.h"
#include "platform/file.h"

namespace qv::platform {

// Opens for appending, creating the file (mode 0600) when missing; a link at `path` is refused.
Result<File> open_private_append(const std::filesystem::path& path);
// Creates the file (mode 0600) or cuts an existing one to length 0; a link is refused.
Result<File> create_private(const std::filesystem::path& path);

// The path of the running executable.
Result<std::filesystem::path> current_executable();

}  // namespace qv::platform
