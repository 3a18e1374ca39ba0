// The ZIP back end's record of an opened archive (the Zip form of OpenArchive).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/types.h"
#include "platform/file.h"

namespace qv::zip {

// What a WinZip AES extra field (0x9901) says about one entry.
struct AesSettings {
    std::uint8_t strength = 3;       // 1 AES-128, 2 AES-192, anything else AES-256
    std::uint16_t actual_method = 0;  // the compression applied before encryption
};

// Which ZipCrypto entries `password` opened to the CRC they store, as far as they were tried to
// show that password right: each is decoded once per password, however many reads ask.
struct PasswordWitnesses {
    std::string password;
    std::map<std::uint64_t, bool> opened;  // entry index -> decoded to its stored CRC
};

struct ZipArchive {
    std::filesystem::path path;  // as given to zip_open; every later open applies long_path again
    std::vector<Entry> entries;  // central-directory order; the position is the entry index
    std::string comment;
    std::optional<std::string> password;
    std::map<std::uint64_t, AesSettings> aes;  // entry index -> AES settings
    std::uint64_t prefix_len = 0;  // bytes in front of the archive proper, already in every locator
    // Where the listing was read: from the central directory's start to the end of the file (the
    // directory, the Zip64 records, the end record and the comment).
    std::vector<ByteRange> listing;
    // Some entries' data ranges overlap (central records sharing local records: a bomb); no entry
    // of such an archive is decoded.
    bool overlapping = false;
    // The archive file as opened by zip_open, shared by every read of an entry: reads go by
    // position only, so readers on several threads may use it at once. Not open for an archive
    // put together by hand; each read then opens `path` itself.
    platform::File file;
    // The entries tried so far for the current password (entry reads hold the archive alone).
    std::optional<PasswordWitnesses> witnesses;
};

}  // namespace qv::zip
