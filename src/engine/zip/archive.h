// The ZIP back end's record of an opened archive (the Zip form of OpenArchive).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/types.h"

namespace qv::zip {

struct ZipArchive {
    std::filesystem::path path;
    std::vector<Entry> entries;
    std::optional<std::string> password;
};

}  // namespace qv::zip
