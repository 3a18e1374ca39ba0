#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace qv::platform {

// Sets a user extended attribute on a file (not following links). File systems without extended
// attributes answer with an error, which callers may ignore.
Status set_extended_attribute(const std::filesystem::path& path, std::string_view name, std::string_view value);

}  // namespace qv::platform
