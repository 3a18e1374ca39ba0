/*
 * Moves and destroys an archive record, holding the giving or dying record's cache mutex while its
 * folder changes hands or goes.
 */
#include "engine/systar/archive.h"


namespace qv::systar {

BsdtarArchive::BsdtarArchive(BsdtarArchive&& other) noexcept
    : path(std::move(other.path)), entries(std::move(other.entries)), tar_dir(std::move(other.tar_dir)),
      format(other.format) {
    std::lock_guard lock(other.cache.mutex);
    // A plain move would leave the source's optional engaged; exchange empties it, so its
    // destructor has no folder to reset.
    cache.folder = std::exchange(other.cache.folder, std::nullopt);
    cache.broken = other.cache.broken;
    cache.clean = other.cache.clean;
    cache.complaint = std::move(other.cache.complaint);
    cache.damaged = std::move(other.cache.damaged);
}

BsdtarArchive::~BsdtarArchive() {
    std::lock_guard lock(cache.mutex);
    cache.folder.reset();
}

}  // namespace qv::systar
