// The 7z back end's record of an opened archive (the SevenZ form of OpenArchive).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/types.h"
#include "engine/sevenz/aes.h"
#include "engine/sevenz/header.h"
#include "platform/file.h"

namespace qv::sevenz {

// Attribute bit that says the high 16 bits hold a Unix st_mode (as 7-Zip on Linux writes it).
inline constexpr std::uint32_t UNIX_EXTENSION = 0x8000;

struct SevenZArchive {
    SevenZHeader header;  // after decoding, when it was encoded
    std::filesystem::path path;
    std::vector<Entry> entries;
    std::optional<std::string> password;
    // The names were encrypted (an AES coder decodes the header): a rewrite encrypts them again.
    bool header_encrypted = false;
    std::shared_ptr<AesKeyCache> aes_keys = std::make_shared<AesKeyCache>();
    // Where the listing was read: the start header and the header it points to.
    std::vector<ByteRange> listing;
    // The archive file as sevenz_open opened it, read by position by every later decode, so that
    // they all read the file that was listed. Not open for an archive put together by hand; each
    // decode then opens `path` itself.
    platform::File file;

    Unlock unlock() const { return {password, *aes_keys}; }
};

}  // namespace qv::sevenz
