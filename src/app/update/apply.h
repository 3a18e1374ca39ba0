// Installing a downloaded update: everything that can fail is checked while nothing of the
// installed program has been touched; then a copy of the program is started as the update helper
// and the call returns once it confirms that it runs.
#pragma once

#include <chrono>
#include <filesystem>

#include "app/update/update_dir.h"

namespace qv::update {

inline constexpr std::uint64_t MIN_EXECUTABLE_BYTES = 1'048'576;
inline constexpr std::uint64_t MAX_EXECUTABLE_BYTES = 104'857'600;

struct ApplyEnv {
    std::filesystem::path executable;  // the running program (/proc/self/exe)
    std::chrono::milliseconds ready_wait{5000};
    std::chrono::milliseconds ready_step{100};
};

// The helper left running on its own.
struct HelperStarted {
    int pid = 0;
};

// Re-reads manifest and package under the updater's lock (refused while another task is busy, and
// busy itself until it returns), verifies and unpacks the package, checks the result and the
// program folder, and starts the helper. Sends "applying" and, on success, "restarting".
TextResult<HelperStarted> apply_update(const ApplyEnv& env);

// Every entry of the package into `stage`.
TextResult<void> unpack_update_package(const std::filesystem::path& package, const std::filesystem::path& stage);
// `stage` when "quarvel" lies at its top, else its one subfolder holding it.
TextResult<std::filesystem::path> find_package_root(const std::filesystem::path& stage);
// Writes and removes a probe file beside the executable.
TextResult<void> check_dir_writable(const std::filesystem::path& executable);

}  // namespace qv::update
