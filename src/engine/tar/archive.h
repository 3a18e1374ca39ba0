// The tar back end's record of an opened archive (the Tar form of OpenArchive).
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "engine/core/types.h"

namespace qv::tar {

struct TarEntry {
    Entry entry;
    std::uint64_t data_offset = 0;  // where the member's data starts in the decompressed image
};

struct TarArchive {
    std::filesystem::path path;
    std::vector<TarEntry> entries;
    ArchiveFormat format = ArchiveFormat::Tar;
};

}  // namespace qv::tar
