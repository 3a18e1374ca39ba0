// The tar back end's record of an opened archive (the TarArchive form of OpenArchive).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/types.h"

namespace qv::tar {

struct TarArchive {
    std::filesystem::path path;
    std::vector<Entry> entries;
};

}  // namespace qv::tar
