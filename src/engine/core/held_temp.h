// Large temporary files that live as long as the program needs them (the decompressed image of a
// tarball, the joined copy of a volume set, the ZIP writer's spool files). Each is locked for as
// long as its owner holds it, so that it is removed by its owner, by `remove_held_temps` when the
// program quits through _exit, and, after a crash, by a later start-up once no live process holds
// its lock. The working folders of edits and previews are held the same way (platform::HeldFolder).
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "engine/core/file_helpers.h"
#include "base/types.h"
#include "platform/unique_fd.h"

namespace qv {

// The tags of held files; only names with these tags are looked at by the purge.
inline constexpr std::string_view TAPE_TEMP_TAG = "tape";
inline constexpr std::string_view JOINED_TEMP_TAG = "joined";
inline constexpr std::string_view ZIP_SPOOL_TAG = "zw";
inline constexpr std::string_view HELD_TEMP_TAGS[] = {TAPE_TEMP_TAG, JOINED_TEMP_TAG, ZIP_SPOOL_TAG};

// The held folders of the private temporary root: an edit's or a conversion's staging folder
// ("PREFIX-" and 16 hexadecimal digits) and a preview's scratch folder.
inline constexpr std::string_view EDIT_STAGING_PREFIX = "quarvel-edit";
inline constexpr std::string_view CONVERT_STAGING_PREFIX = "quarvel-convert";

class HeldTempFile {
public:
    HeldTempFile() = default;
    HeldTempFile(HeldTempFile&& other) noexcept : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}
    HeldTempFile& operator=(HeldTempFile&& other) noexcept;
    HeldTempFile(const HeldTempFile&) = delete;
    HeldTempFile& operator=(const HeldTempFile&) = delete;
    ~HeldTempFile() { remove(); }

    // A new empty file "quarvel-TAG-XXXXXXXXXXXXXXXX.tmp" (mode 0600) in the private temporary
    // root, locked and recorded for quit. `failure_prefix` as for temp_path.
    static Result<HeldTempFile> create(std::string_view tag, std::string_view failure_prefix = RANDOM_UNAVAILABLE);

    const std::filesystem::path& path() const { return path_; }
    // Open for reading and writing while the file is held.
    int fd() const { return fd_.get(); }
    void remove();

private:
    std::filesystem::path path_;
    platform::Fd fd_;  // holds the lock
};

// Removes every held file of this process (quit ends the process without destructors).
void remove_held_temps();

// Files and folders written this recently are kept by the purge whatever their lock: each is
// created a moment before it is locked.
inline constexpr std::int64_t HELD_TEMP_GRACE_SECS = 60;
// Removes the held files and folders under the private temporary root that no live process holds.
void purge_dead_held_temps();
// The purge with its root and clock given, for tests.
void purge_dead_held_temps_at(const std::filesystem::path& root, FileTime now);

}  // namespace qv
