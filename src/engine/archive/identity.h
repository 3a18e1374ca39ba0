// Which file, in which state, an archive's listing was read from. An entry is named by its
// position in the listing, so a position means something only in that file as it was: a command
// that names entries by position first checks that the archive's path still names it, unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/types.h"
#include "engine/archive/archive.h"
#include "engine/core/name_safety.h"
#include "platform/file.h"

namespace qv {

// Device, inode, size and modification time, and for ZIP and 7z a digest of the bytes the listing
// was read from (ZIP: the central directory to the end of the file; 7z: the start header and the
// header it points to), so that a rewrite that puts the size and time back is still a change. A
// change of metadata alone (mode, owner, access time, links) is none. The tar family and the
// formats bsdtar reads are told by size and time alone.
struct ArchiveIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    FileTime mtime = 0;
    std::vector<ByteRange> listing;
    std::array<std::uint8_t, 32> digest{};
    // The file changed while it was opened (or could not be looked at): this identity matches no
    // state of any file, so every later check refuses.
    bool settled = false;

    friend bool operator==(const ArchiveIdentity& a, const ArchiveIdentity& b) {
        return a.settled && b.settled && a.device == b.device && a.inode == b.inode && a.size == b.size &&
               a.mtime == b.mtime && a.listing == b.listing && a.digest == b.digest;
    }
};

// The open file the back end reads the archive through (ZIP and 7z), or null when it opens the
// path for each read (the tar family decodes its image at the open; bsdtar reads the path).
const platform::File* held_file(const OpenArchive& archive);

struct IdentifiedArchive {
    OpenArchive archive;
    ArchiveIdentity identity;
};

// open_archive, with the identity of the file that was opened. The file is looked at before the
// open, so that a change made while it is read shows as a change later.
Result<IdentifiedArchive> open_identified(const std::filesystem::path& path, std::optional<std::string> password,
                                          const CancelFlag& cancel, const ExtractLimits& limits = {});

// Whether `path` still names the file of `identity`, unchanged. `through`: a descriptor of that
// file the caller holds (the one it reads, or locks), which must be the file the path names;
// otherwise the path is opened for the look. A file that cannot be looked at counts as changed.
bool still_names(const std::filesystem::path& path, const ArchiveIdentity& identity,
                 const platform::File* through = nullptr);

}  // namespace qv
