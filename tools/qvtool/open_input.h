// Opening the archive a qvtool command names, the way the application does: a volume piece is
// joined first and the joined file lives as long as the opened archive.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "engine/archive/archive.h"
#include "base/error.h"
#include "engine/archive/volumes.h"

namespace qvtool {

struct OpenedInput {
    qv::JoinedPath joined;
    qv::OpenArchive archive;
};

qv::Result<OpenedInput> open_input(const std::filesystem::path& path, std::optional<std::string> password);

}  // namespace qvtool
