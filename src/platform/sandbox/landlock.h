// The Landlock side of a sandboxed run: what the program may read and write, at whatever ABI the
// kernel has.
#pragma once

#include <filesystem>
#include <vector>

#include "base/error.h"
#include "platform/unique_fd.h"

namespace qv::platform {

// The kernel's Landlock ABI; 0 without Landlock.
int landlock_abi();

// A ruleset that handles every read and write right (TCP from ABI 4; signals and abstract sockets
// from ABI 6) of ABI `abi`: the child writes only beneath `scratch` and /dev/null, and reads only
// there, in `readable`, in its program's folder and in the system's files. None below ABI 1.
Result<Fd> make_ruleset(int abi, const std::filesystem::path& scratch, const std::filesystem::path& program_folder,
                        const std::vector<std::filesystem::path>& readable);

// In the program after the fork: lets it read its own /proc entry (the loader and the
// sanitizers read it), which exists only now, then restricts it to the ruleset.
bool restrict_to_ruleset(int ruleset);

}  // namespace qv::platform
