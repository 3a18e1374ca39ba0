/*
 * Builds a folder tree of entries that are hard to archive faithfully, and turns a tree into a
 * sorted map of text lines, so that two trees compare as two maps. A system call that fails while
 * building throws, so a test stops there instead of comparing half a tree. The last two functions
 * answer what the lines leave out: whether two names share one file, and whether holes stayed
 * holes.
 */
#include "linux_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "test_support.h"

namespace qv::test {

namespace fs = std::filesystem;

namespace {

void must(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error("linux tree: " + what);
}

void write_with_mode(const fs::path& path, std::string_view bytes, mode_t mode) {
    write_file(path, bytes);
    must(::chmod(path.c_str(), mode) == 0, "chmod " + path.string());
}

std::string fnv1a(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::uint64_t hash = 0xcbf29ce484222325ull;
    char buf[65536];
    // The last read comes up short and fails, yet gcount() still tells what arrived: 65,537 bytes
    // are hashed as 65,536 and then 1.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        for (std::streamsize i = 0; i < in.gcount(); ++i) {
            hash ^= static_cast<unsigned char>(buf[i]);
            hash *= 0x100000001b3ull;
        }
    }
    return fmt::format("{:016x}", hash);
}

}  // namespace

void make_linux_tree(const fs::path& root) {
    fs::create_directories(root / "bin");
    fs::create_directories(root / "docs");
    write_with_mode(root / "bin/run.sh", "#!/bin/sh\necho run\n", 0755);
    write_with_mode(root / "docs/readme.txt", "read me\n" + random_text(3000, 7), 0644);
    write_with_mode(root / "docs/locked.txt", "do not change\n", 0444);
    must(::link((root / "docs/readme.txt").c_str(), (root / "docs/same.txt").c_str()) == 0, "hard link");
    fs::create_symlink("docs/readme.txt", root / "link-to-file");
    fs::create_directory_symlink("docs", root / "link-to-dir");
    fs::create_symlink("missing/nowhere", root / "dangling");

    {
        const fs::path sparse = root / "sparse.img";
        const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        must(fd >= 0, "open sparse");
        const std::string run = random_text(4096, 11);
        must(::pwrite(fd, run.data(), run.size(), 5 * 1024 * 1024) == 4096, "pwrite");
        must(::pwrite(fd, run.data(), run.size(), 13 * 1024 * 1024) == 4096, "pwrite");
        // Extends the file past the second run, so that it ends in a hole too.
        must(::ftruncate(fd, 20 * 1024 * 1024) == 0, "ftruncate");
        ::close(fd);
    }

    fs::path deep = root / "deep";
    // Each part has 58 bytes, so the path below the root has 254. A plain ustar header cannot hold
    // that: at most 100 bytes go in the name, which leaves 181 for a prefix field of 155.
    for (int i = 0; i < 4; ++i) deep /= fmt::format("level-{}-{}", i, std::string(50, 'x'));
    fs::create_directories(deep);
    write_with_mode(deep / "long-name.txt", "far down\n", 0644);
}

std::map<std::string, std::string> describe_tree(const fs::path& root) {
    std::map<std::string, std::string> lines;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& path = it->path();
        struct stat st {};
        must(::lstat(path.c_str(), &st) == 0, "lstat " + path.string());
        const std::string rel = path.lexically_relative(root).generic_string();
        // A mode of 0664 shows as 0644, while set-id and sticky bits stay visible.
        const unsigned perms = st.st_mode & 07777 & ~022u;
        if (S_ISLNK(st.st_mode))
            lines[rel] = "l -> " + fs::read_symlink(path).string();
        else if (S_ISDIR(st.st_mode))
            lines[rel] = fmt::format("d {:04o}", perms);
        else
            lines[rel] = fmt::format("f {:04o} {} {}", perms, st.st_size, fnv1a(path));
    }
    return lines;
}

// Inode numbers are unique only within one device, so both must match. A symbolic link differs
// from its target here, and a missing path gives false.
bool same_file(const fs::path& a, const fs::path& b) {
    struct stat sa {}, sb {};
    return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

std::uintmax_t allocated_bytes(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::uintmax_t>(st.st_blocks) * 512;
}

}  // namespace qv::test
