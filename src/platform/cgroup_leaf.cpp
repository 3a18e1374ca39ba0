/*
 * Finds this process's cgroup through /proc, climbs from it to the nearest ancestor that is
 * delegated to the user, and makes a child folder there with the limits written into it. The leaf
 * keeps the child's path and an open cgroup.procs, through which processes join. Removal closes
 * that descriptor, kills what is left and retries rmdir until the kernel lets the folder go. A
 * non-empty path marks the leaf as owning a folder.
 */
#include "platform/cgroup_leaf.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace qv::platform {

namespace {

namespace fs = std::filesystem;

std::string first_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// Compares whole words, so "memory" is found in "cpu memory pids" but not as part of a longer
// name. A file that cannot be read gives an empty line and so false.
bool hands_on(const fs::path& cgroup, std::string_view controller) {
    std::istringstream words(first_line(cgroup / "cgroup.subtree_control"));
    for (std::string word; words >> word;)
        if (word == controller) return true;
    return false;
}

// Without "." parts or a trailing separator, so that parent_path() climbs one folder.
fs::path tidy(const fs::path& path) {
    // "/a/b/." normalises to "/a/b/", which has no filename; its parent_path() is "/a/b". The root
    // "/" has no relative path and stays as it is.
    fs::path normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

// AT_EACCESS asks for the effective user, the one later file operations are checked against.
bool may_write(const fs::path& path) { return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0; }

// Where the cgroup v2 hierarchy is mounted, and this process's cgroup there.
std::optional<std::pair<fs::path, fs::path>> own_cgroup() {
    std::string own;
    std::ifstream membership("/proc/self/cgroup");
    // The v2 entry has hierarchy 0 and no controller names: "0::/user.slice/x" gives
    // "/user.slice/x".
    for (std::string line; std::getline(membership, line);)
        if (line.starts_with("0::")) own = line.substr(3);
    if (own.empty()) return std::nullopt;
    // mountinfo: id parent major:minor root mount-point options ... - type source options
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        const auto dash = line.find(" - cgroup2 ");
        if (dash == std::string::npos) continue;
        std::istringstream fields(line.substr(0, dash));
        std::string id, parent, device, root, point;
        if (!(fields >> id >> parent >> device >> root >> point)) continue;
        // A mount of a part of the hierarchy shows only what lies below its root.
        const fs::path relative = fs::path(own).lexically_relative(root);
        // With root "/a", own "/a/b" gives "b", while "/c" gives "../c", which this mount does not
        // show. Equal paths give ".", which tidy() later drops.
        if (relative.empty() || *relative.begin() == "..") continue;
        return std::pair{fs::path(point), fs::path(point) / relative};
    }
    return std::nullopt;
}

bool write_text(int folder, const char* file, const std::string& text) {
    // Without O_CREAT a missing control file fails with ENOENT, which make() relies on for
    // memory.swap.max.
    const int fd = ::openat(folder, file, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The value goes out in one write, since a control file takes each write as a complete value;
    // a short count is a failure.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

}  // namespace

std::optional<fs::path> delegated_cgroup(const fs::path& mount, const fs::path& own) {
    const fs::path top = tidy(mount);
    for (fs::path at = tidy(own); !at.empty(); at = at.parent_path()) {
        if (hands_on(at, "memory") && hands_on(at, "pids") && may_write(at) && may_write(at / "cgroup.procs"))
            return at;
        // Ends after the mount point itself has been tried; the second test stops at "/", which is
        // its own parent, should `own` not lie below `mount`.
        if (at == top || at == at.parent_path()) break;
    }
    return std::nullopt;
}

bool delegated_cgroup_available() {
    const auto cgroup = own_cgroup();
    return cgroup && delegated_cgroup(cgroup->first, cgroup->second);
}

std::optional<CgroupLeaf> CgroupLeaf::make(const CgroupLimits& limits) {
    const auto cgroup = own_cgroup();
    if (!cgroup) return std::nullopt;
    const auto parent = delegated_cgroup(cgroup->first, cgroup->second);
    if (!parent) return std::nullopt;
    // Shared by all threads, so leaves made at once get different numbers; a name already taken,
    // say by a leftover folder of an earlier process with the same id, just moves on to the next.
    static std::atomic<unsigned> serial{0};
    fs::path path;
    for (;;) {
        path = *parent / fmt::format("quarvel-sandbox-{}-{}", ::getpid(), serial++);
        if (::mkdir(path.c_str(), 0755) == 0) break;
        if (errno != EEXIST) return std::nullopt;
    }
    const int folder = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // The limits are in place before cgroup.procs is opened, so no process can join through the
    // leaf while it is still unlimited.
    bool ready = folder >= 0 && write_text(folder, "pids.max", std::to_string(limits.tasks));
    if (ready && limits.memory_bytes > 0) {
        ready = write_text(folder, "memory.max", std::to_string(limits.memory_bytes));
        // Without swap accounting there is no such file, and swap is not counted apart.
        if (ready && !write_text(folder, "memory.swap.max", "0")) ready = errno == ENOENT;
    }
    const int procs = ready ? ::openat(folder, "cgroup.procs", O_WRONLY | O_CLOEXEC) : -1;
    if (folder >= 0) ::close(folder);
    // If descriptor 1 was free and openat returned it, F_DUPFD_CLOEXEC gives a copy numbered 3 or
    // higher and the low one is closed, so that redirecting standard streams cannot overwrite it.
    Fd procs_fd(procs >= 0 && procs <= 2 ? ::fcntl(procs, F_DUPFD_CLOEXEC, 3) : procs);
    if (procs >= 0 && procs <= 2) ::close(procs);
    // Built even when a step above failed, so that its destructor removes the folder on the early
    // return.
    CgroupLeaf leaf(path, std::move(procs_fd));
    if (leaf.procs_fd() < 0) return std::nullopt;  // the leaf removes itself
    return leaf;
}

// True means the kernel took the request; the processes may still be exiting, which is why
// remove() has to wait.
bool CgroupLeaf::kill_all() const {
    if (path_.empty()) return false;
    const int folder = ::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return false;
    const bool killed = write_text(folder, "cgroup.kill", "1");
    ::close(folder);
    return killed;
}

void CgroupLeaf::remove(std::chrono::milliseconds patience) {
    if (path_.empty()) return;
    procs_.reset();
    // The result is not needed: rmdir below tells whether the cgroup is empty, however its
    // processes ended.
    kill_all();
    // Killed processes leave the cgroup as they exit: mostly a moment after the kill, later for
    // one that the kernel takes long to end.
    const auto give_up = std::chrono::steady_clock::now() + patience;
    // Tries rmdir first, then pauses 5, 10, 20 ms and so on, doubling up to 500 ms. Only EBUSY, a
    // cgroup still in use, is worth another try; any other error ends the loop.
    for (useconds_t pause = 5'000; ::rmdir(path_.c_str()) != 0 && errno == EBUSY;
         pause = std::min<useconds_t>(pause * 2, 500'000)) {
        if (std::chrono::steady_clock::now() >= give_up) break;
        ::usleep(pause);
    }
    // Forgotten even if the folder stayed, so a later call or the destructor does not wait again.
    path_.clear();
}

}  // namespace qv::platform
