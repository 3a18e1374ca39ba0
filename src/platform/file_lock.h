// Exclusive locks between processes: flock(2) on a small lock file that is never removed (removing
// it would let a later process lock a new file while an earlier one still holds the old). The lock
// belongs to the open file, so two openings in one process exclude each other as well; it goes
// when the descriptor is closed, also when the process dies.
#pragma once

#include <filesystem>

#include "base/error.h"
#include "platform/unique_fd.h"

namespace qv::platform {

// Waits until the lock on `path` is ours. The file is made (0600) when missing; a link is refused.
Result<Fd> lock_file_exclusive(const std::filesystem::path& path);

// The lock when it is free now; EWOULDBLOCK when another holder has it.
Result<Fd> try_lock_file_exclusive(const std::filesystem::path& path);

}  // namespace qv::platform
