// The system-tar back end's record of an opened archive (the SystemTar form of OpenArchive).
#pragma once

#include <filesystem>
#include <vector>

#include "engine/core/types.h"

namespace qv::systar {

struct BsdtarArchive {
    std::filesystem::path path;
    std::vector<Entry> entries;
    ArchiveFormat format = ArchiveFormat::Cab;
};

}  // namespace qv::systar
