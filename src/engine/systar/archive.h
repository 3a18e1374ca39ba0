// The systar back end's record of an opened archive (the BsdtarArchive form of OpenArchive).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/types.h"

namespace qv::systar {

struct BsdtarArchive {
    std::filesystem::path path;
    std::vector<Entry> entries;
};

}  // namespace qv::systar
