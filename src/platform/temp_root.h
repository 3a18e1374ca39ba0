// The per-user private folder that holds every temporary name of the program: /tmp is shared
// between users, so nothing of ours lives directly in it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/error.h"
#include "platform/unique_fd.h"

namespace qv::platform {

// ${TMPDIR:-/tmp}: the folder private roots are made in.
std::filesystem::path temp_base();

// ${TMPDIR:-/tmp}/quarvel-<uid>, created with mode 0700. Computed once per process, which holds
// a shared lock on it for as long as it lives (a lock for tidying: none on a file system without
// locks, see file_lock.h).
Result<std::filesystem::path> private_temp_root();

// The rule behind private_temp_root for a given base folder: use base/quarvel-<uid> when it is a
// real folder owned by us and closed to others (creating it if missing); otherwise make a fresh
// private folder base/quarvel-<uid>-XXXXXX and use that.
Result<std::filesystem::path> make_private_root(const std::filesystem::path& base);

// A fallback root (base/quarvel-<uid>-XXXXXX) that an earlier process of this user made and that
// no live process holds any more, locked so that no other start tidies it at the same time.
struct AbandonedRoot {
    std::filesystem::path path;
    Fd lock;
};
// Those in the base folder of private_temp_root: real folders owned by us with mode 0700, named
// exactly as mkdtemp names them.
std::vector<AbandonedRoot> abandoned_private_roots();

// The bytes an unprivileged writer may still put on the file system that holds `path`: what an
// edit checks before it stages an archive's entries in the temporary folder.
Result<std::uint64_t> available_space(const std::filesystem::path& path);

}  // namespace qv::platform
