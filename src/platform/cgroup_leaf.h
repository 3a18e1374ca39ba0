// A cgroup v2 folder of its own for one sandboxed run, made where the user's service manager (or
// an administrator) delegates a subtree to the user: the run's memory and task limits then hold
// for all of its processes together, not for each one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "platform/unique_fd.h"

namespace qv::platform {

struct CgroupLimits {
    std::uint64_t memory_bytes = 0;  // memory.max, with no swap beyond it; 0: none
    unsigned tasks = 0;              // pids.max: processes and threads alike
};

// The deepest cgroup at or above `own` (a folder below the cgroup v2 mount point `mount`) that
// hands the memory and pids controllers on to its children and where this user may make a
// child and move a process of its cgroup into it; none when there is no such cgroup.
std::optional<std::filesystem::path> delegated_cgroup(const std::filesystem::path& mount,
                                                      const std::filesystem::path& own);

// Whether this process's cgroup lies under such a delegated cgroup.
bool delegated_cgroup_available();

class CgroupLeaf {
public:
    // None where this process's cgroup lies under no delegated cgroup, or the leaf cannot take
    // its limits: the run is then held by the other bounds alone.
    static std::optional<CgroupLeaf> make(const CgroupLimits& limits);
    CgroupLeaf(CgroupLeaf&& other) noexcept : path_(std::exchange(other.path_, {})), procs_(std::move(other.procs_)) {}
    CgroupLeaf& operator=(CgroupLeaf&& other) noexcept {
        if (this != &other) {
            remove();
            path_ = std::exchange(other.path_, {});
            procs_ = std::move(other.procs_);
        }
        return *this;
    }
    ~CgroupLeaf() { remove(); }
    // The leaf's cgroup.procs, open for writing (above the standard descriptors): a process
    // joins by writing "0". The permission is checked against this process's credentials.
    int procs_fd() const { return procs_.get(); }
    // Sends SIGKILL to every process in it (cgroup.kill, Linux 5.14); false where it cannot.
    bool kill_all() const;
    // Kills whatever is left in it and removes it once they have left it, waiting for that no
    // longer than `patience`; a leaf that stays the user's service manager removes in the end.
    void remove(std::chrono::milliseconds patience = std::chrono::seconds(1));

private:
    CgroupLeaf(std::filesystem::path path, Fd procs) : path_(std::move(path)), procs_(std::move(procs)) {}
    std::filesystem::path path_;
    Fd procs_;
};

}  // namespace qv::platform
