// The zip back end's record of an opened archive (the ZipArchive form of OpenArchive).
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
};

}  // namespace qv::zip
