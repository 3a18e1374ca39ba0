// The sevenz back end's record of an opened archive (the SevenZArchive form of OpenArchive).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/types.h"

namespace qv::sevenz {

struct SevenZArchive {
    std::filesystem::path path;
    std::vector<Entry> entries;
};

}  // namespace qv::sevenz
