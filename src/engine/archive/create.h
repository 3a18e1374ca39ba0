// Creating a new archive of any writable format from files and folders on disk: the input walk,
// the staging folder beside the target, the format writers, volumes, and the replacing move.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/core/file_helpers.h"
#include "base/types.h"

namespace qv {

struct CreateOptions {
    std::optional<std::uint64_t> volume_size;  // absent: no split
    std::optional<std::string> password;       // ZIP and 7z
    std::optional<std::string> comment;        // ZIP only; absent is written as empty
    std::uint32_t level = 6;
    // ZIP: files compressed at once (1: one by one); solid 7z: LZMA2 encoder threads; tar.zst and
    // .zst: Zstandard workers. 0: every core.
    std::uint32_t threads = 0;
    bool solid = false;           // 7z
    bool encrypt_header = false;  // 7z
    ArchiveFormat format = ArchiveFormat::Zip;
};

// One input as the caller names it; without a name it is stored under the path's file name
// ("root" for a path without one).
struct InputSpec {
    std::filesystem::path path;
    std::optional<std::string> name;
};

// One file or folder to store, as the walk found it.
struct InputItem {
    std::filesystem::path path;
    std::string name;                       // parts joined with '/'
    std::optional<std::uint32_t> attributes;  // 1 for a read-only file; absent otherwise
    std::optional<FileTime> mtime;
    bool is_dir = false;
    // Unix file type and permission bits from lstat; 0 when unknown.
    std::uint32_t unix_mode = 0;
    // A symbolic link stored as a link: its target text (is_link set, path not followed).
    bool is_link = false;
    std::string link_target;
    // Identity of the file on disk, so a writer can store a hard-linked file once (nlink > 1).
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t link_count = 1;
};

Status create_archive(const std::filesystem::path& output, const std::vector<InputSpec>& inputs,
                      const CreateOptions& options, Progress& progress, const CancelFlag& cancel);

// What the records of dead runs name in `archive`'s folder (a create's staging folder, an edit's
// new archive), removed by the rules of engine/core/work_files.h; never one of `inputs`, one of
// `other_inputs` or the archive itself, nor a folder that holds one.
void remove_stale_archive_work(const std::filesystem::path& archive, const std::vector<InputItem>& inputs,
                               std::span<const std::filesystem::path> other_inputs = {});

// create_archive on items already walked: the archive is written in a staging folder beside the
// output, split when asked, and moved into place. `other_inputs`: files the run reads that are no
// items (a conversion's source archive).
Status create_archive_from_items(const std::filesystem::path& output, const std::vector<InputItem>& items,
                                 const CreateOptions& options, Progress& progress, const CancelFlag& cancel,
                                 std::span<const std::filesystem::path> other_inputs = {});
// Only the writing: the items as one archive of the options' format in `file` (an empty file or a
// free name), never split.
Status write_archive(const std::filesystem::path& file, const std::vector<InputItem>& items,
                     const CreateOptions& options, Progress& progress, const CancelFlag& cancel);

// What happens when two items of the inputs end with one name, compared as extraction places
// them. One file given twice and two folders keep the first item in either case. Otherwise two
// files would become one name, and the run fails naming both paths (names made of bytes that are
// not UTF-8 meet this way); a file and a folder fail as a name already taken; except that an
// edit's addition placed by name replaces what a folder added with it brought under that name.
enum class NameClash : std::uint8_t { Refuse, PlacedNameWins };

// Walks every input in order into `items` (collect_inputs) and settles names given twice. A name
// below a file fails as a name already taken: no one could extract it.
Status collect_all_inputs(const std::vector<InputSpec>& inputs, NameClash rule, std::vector<InputItem>& items,
                          const CancelFlag& cancel);

// The name an input without a given name is stored under: the path's last named component, so
// "docs/" and "docs/." are docs; a path with none ("/", ".", "a/..") is "root".
std::string input_file_name(const std::filesystem::path& path);

// Appends the path (and, for a folder, everything below it, each folder before its contents) to
// `items`, named as the writers store them ('\\' as '/', no leading '/', a folder without a
// trailing one); a file named with a trailing '/' is refused. Symbolic links are stored as links,
// never followed; FIFOs, sockets and devices are left out.
Status collect_inputs(const std::filesystem::path& path, const std::optional<std::string>& name,
                      std::vector<InputItem>& items, const CancelFlag& cancel);

// The names of the listing's regular files (folders and links left out).
std::set<std::string> collect_staged_files(const std::vector<DirEntry>& listing);

}  // namespace qv
