// The tree a Linux user hands an archiver: an executable script, a read-only file, symbolic links
// (to a file, to a folder, dangling), a hard link, a sparse file and a long path; and a description
// of a tree that round-trip tests compare between the original and what a tool extracted.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace qv::test {

// Fills `root` (which must exist) with the tree below. The sparse file is 20 MiB with 2 data runs.
//   bin/run.sh            0755 script
//   docs/readme.txt       0644
//   docs/locked.txt       0444
//   docs/same.txt         hard link of docs/readme.txt
//   link-to-file          -> docs/readme.txt
//   link-to-dir           -> docs
//   dangling              -> missing/nowhere
//   sparse.img            20 MiB, holes around two 4 KiB runs
//   deep/<...>/long-name  a path of over 200 bytes (each part under 100)
void make_linux_tree(const std::filesystem::path& root);

// One line per path below `root` (links not followed), sorted by path:
//   "f 0755 <size> <fnv-1a of the contents>" for a file, "d 0755" for a folder, "l -> <target>"
//   for a symbolic link. Permission bits are masked with ~022 (the umask the peers extract under),
//   so only what a tool decided shows.
std::map<std::string, std::string> describe_tree(const std::filesystem::path& root);

// Whether `a` and `b` below `root` are the same file on disk (a hard link pair).
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Bytes actually allocated for a file (st_blocks * 512), to see whether holes survived.
std::uintmax_t allocated_bytes(const std::filesystem::path& path);

}  // namespace qv::test
