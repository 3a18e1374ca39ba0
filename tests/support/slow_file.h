// Files that the kernel takes long to free, for the tests of runs slow to end: a removed file of
// many extents, freed one extent at a time when its last descriptor goes, which a disk that
// discards what it frees makes slow (from 0.1 to 2 ms for each extent here, as the machine's
// storage went).
#pragma once

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qv::test {

// A new file `path` of `extents` blocks, each an extent of its own (a hole after each), open: its
// descriptor.
inline int file_of_extents(const std::filesystem::path& path, long extents) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
    constexpr off_t BLOCK = 4096;
    for (long i = 0; fd >= 0 && i < extents; ++i)
        if (::fallocate(fd, 0, 2 * i * BLOCK, BLOCK) != 0) break;
    return fd;
}

// How long the disk of `folder` takes to free a removed file of `extents` one-block extents.
inline std::chrono::milliseconds time_to_free(const std::filesystem::path& folder, long extents) {
    const std::filesystem::path path = folder / ("qvtest-extents-" + std::to_string(::getpid()));
    const int fd = file_of_extents(path, extents);
    ::unlink(path.c_str());
    const auto started = std::chrono::steady_clock::now();
    ::close(fd);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
}

// A file of one-block extents that the disk of `folder` takes over 2 s to free, where one of up
// to 64,000 does (how long each takes varies from moment to moment), and how long it took.
struct SlowFile {
    long extents = 0;
    std::chrono::milliseconds freeing{0};
};
inline SlowFile slow_file(const std::filesystem::path& folder) {
    SlowFile file;
    for (long extents = 2000; extents <= 64'000 && file.freeing < std::chrono::seconds(2); extents *= 2)
        file = {extents, time_to_free(folder, extents)};
    return file;
}

}  // namespace qv::test
