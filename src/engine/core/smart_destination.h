#pragma once

#include <filesystem>
#include <vector>

#include "base/types.h"

namespace qv {

// The folder to extract `archive` into: its own folder when that cannot scatter loose items (a
// single file, or everything under one top-level folder), else a folder named after the archive.
std::filesystem::path smart_destination(const std::filesystem::path& archive, const std::vector<Entry>& entries);

}  // namespace qv
