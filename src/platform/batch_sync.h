// The data of many files on disk at the cost of a few syncs, as git's batch fsync mode has it:
// each file's writeback is started as soon as its data is written, and once a batch is complete
// the writeback is waited for and one sync of a file flushes each file system (its journal commits
// everything written before it, and the disk's cache is flushed with it). Where one file's sync
// does not cover the others (btrfs, ext4 without a journal, any file system not known to), each
// file is synced, its data already on its way. On a tmpfs or ramfs nothing is synced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qv::platform {

struct FileToSync {
    int fd = -1;
    std::uint64_t device = 0;  // of its file system (Metadata::device)
    const std::filesystem::path* shown = nullptr;  // the name the fault injector is told
    const std::filesystem::path* named = nullptr;  // the name its failure is told with (where it goes)
};

// The syncs of one run's batches; it remembers how each file system is flushed.
class BatchSync {
public:
    // A file of the next batch, whose data is written: its writeback starts ("writeback" to the
    // fault injector).
    Status start(const FileToSync& file);
    // Every file's data and size on disk once it returns, in one flush for each file system
    // where that covers them all ("sync" of the file synced to the fault injector). A failure
    // names the file it came from: the one whose data did not reach the disk, or the one whose
    // sync flushed its file system.
    Status flush(std::span<const FileToSync> files);

private:
    enum class Flush : std::uint8_t;
    Flush flush_of(const FileToSync& file);
    std::vector<std::pair<std::uint64_t, Flush>> known_;  // by device
};

// An fsync of each folder that holds one of `items`, once each ("sync-folder" to the fault
// injector); errors ignored, as a folder's sync cannot undo a rename made.
void sync_folders_of(std::span<const std::filesystem::path> items);

}  // namespace qv::platform
