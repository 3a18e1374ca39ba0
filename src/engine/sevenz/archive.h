// The 7z back end's record of an opened archive (the SevenZ form of OpenArchive).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/types.h"
#include "engine/sevenz/aes.h"
#include "engine/sevenz/header.h"

namespace qv::sevenz {

struct SevenZArchive {
    SevenZHeader header;  // after decoding, when it was encoded
    std::filesystem::path path;
    std::vector<Entry> entries;
    std::optional<std::string> password;
    std::shared_ptr<AesKeyCache> aes_keys = std::make_shared<AesKeyCache>();

    Unlock unlock() const { return {password, *aes_keys}; }
};

}  // namespace qv::sevenz
