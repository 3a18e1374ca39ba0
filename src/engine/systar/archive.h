// The system-tar back end's record of an opened archive (the SystemTar form of OpenArchive).
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/types.h"
#include "engine/core/work_files.h"

namespace qv::systar {

// The whole archive as bsdtar extracted it into a work folder, kept between single-member
// extractions so that bsdtar runs over the archive at most once. `broken` is set when a fault
// ends an operation while it holds the lock; the cache is then never used again. `clean` says the
// run that filled it ended without an error, so every member in it is whole; otherwise
// `complaint` holds what bsdtar said, and `damaged` the members it named there (never taken from
// the cache).
struct ExtractCache {
    std::mutex mutex;
    std::optional<WorkFolder> folder;
    bool broken = false;
    bool clean = false;
    std::string complaint;
    std::set<std::string> damaged;
};

struct BsdtarArchive {
    std::filesystem::path path;
    std::vector<Entry> entries;
    std::filesystem::path tar_dir;  // the folder bsdtar was found in
    ExtractCache cache;
    ArchiveFormat format = ArchiveFormat::Cab;

    BsdtarArchive() = default;
    // Moves happen only while the record is being handed out by the open, before anyone shares it;
    // the moved-from record no longer owns the cache folder.
    BsdtarArchive(BsdtarArchive&& other) noexcept;
    BsdtarArchive& operator=(BsdtarArchive&&) = delete;
    // Deletes a cache folder that is still recorded, quietly.
    ~BsdtarArchive();
};

}  // namespace qv::systar
