// The ZIP writer: one pass into one output file, never seeking back. Each entry's data is first
// compressed (and encrypted) into a spool file, so its local header can be written with the final
// sizes and CRC before the data; then the central directory and the end records follow.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "engine/core/file_helpers.h"
#include "engine/core/work_files.h"
#include "base/types.h"

namespace qv::zip {

enum class ZipMethodKind : std::uint8_t { Store = 0, Deflate = 1, Zstd = 2 };

// The method code written into the headers for each kind: 0, 8, 93.
std::uint16_t zip_method_code(ZipMethodKind kind);

struct ZipWriteOptions {
    ZipMethodKind method = ZipMethodKind::Deflate;
    std::uint32_t level = 6;  // 0 acts as 1, anything above 19 as 19
    std::uint32_t threads = 1;  // Zstandard's own worker threads when above 1
    std::optional<std::string> password;  // WinZip AES-256 for every file and buffer entry
};

// The level the encoders are given.
std::uint32_t effective_level(std::uint32_t level);

inline constexpr std::uint8_t AES_STRENGTH_256 = 3;
inline constexpr std::uint16_t METHOD_AES = 99;

struct AesValues {
    std::uint8_t strength = AES_STRENGTH_256;
    std::uint16_t actual_method = 0;
};

struct CentralDirEntry {
    std::string name;
    std::uint64_t csize = 0;
    std::uint64_t usize = 0;
    std::uint64_t local_offset = 0;
    FileTime mtime = 0;
    std::uint32_t crc32 = 0;
    std::uint32_t external_attrs = 0;
    std::uint32_t unix_mode = 0;  // st_mode: written with a Unix "version made by"; 0 for none
    std::optional<AesValues> aes;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dos_date = 0;
    std::uint16_t dos_time = 0;
    bool zip64 = false;
};

struct ZipWriter {
    std::vector<CentralDirEntry> entries;
    ZipWriteOptions options;
    platform::File file;
    std::uint64_t offset = 0;
};

// An entry's data compressed (and sealed) in its spool file, with everything its headers need
// except the offset. Dropping it removes the spool file.
struct SpooledEntry {
    CentralDirEntry entry;
    WorkFile spool;   // held, so that a start after a kill takes it for a dead run's
    platform::File file;  // the spool, still open
};

// The general-purpose flags a name asks for: UTF-8 when any byte is not ASCII.
std::uint16_t name_flags(std::string_view name);
// InvalidArgument when the name does not fit its 16-bit length field.
Status check_name(std::string_view name);

// Creates (or truncates) the output; nothing is written yet.
Result<ZipWriter> zip_writer_create(const std::filesystem::path& path, ZipWriteOptions options);

// A folder entry; without a time the current time is used. A `unix_mode` (st_mode) other than 0
// is stored for Unix hosts.
Status zip_add_dir(ZipWriter& writer, std::string_view name, std::optional<FileTime> time,
                   std::uint32_t unix_mode = 0);
Status zip_add_file(ZipWriter& writer, std::string_view name, const std::filesystem::path& source,
                    Progress& progress, const CancelFlag& cancel);
Status zip_add_bytes(ZipWriter& writer, std::string_view name, std::span<const std::uint8_t> bytes,
                     std::optional<FileTime> time);
// Writes the central directory and the end records with the comment (cut to 65,535 bytes);
// returns the output's final size.
Result<std::uint64_t> zip_writer_finish(ZipWriter& writer, std::span<const std::uint8_t> comment,
                                        Progress& progress);

// The two halves of zip_add_file. The first touches no writer, so several entries may be spooled
// on different threads at once; committing them in order gives the same bytes as adding them one
// by one. `stop` is a second flag an orchestrating caller raises to abandon the work.
Result<SpooledEntry> zip_spool_file(const ZipWriteOptions& options, std::string_view name,
                                    const std::filesystem::path& source, Progress& progress,
                                    const CancelFlag& cancel, const CancelFlag* stop = nullptr);
Status zip_commit_spooled(ZipWriter& writer, SpooledEntry spooled);
// A symbolic link as Unix archivers store it: its target text as data, mode S_IFLNK.
Result<SpooledEntry> zip_spool_link(const ZipWriteOptions& options, std::string_view name, std::string_view target,
                                    std::optional<FileTime> time);

// One item for zip_add_all: a folder (with its time) or a file read from `path`.
struct ZipSource {
    std::string name;
    std::filesystem::path path;
    std::optional<FileTime> mtime;  // folders and links; a file's time comes from the file
    bool is_dir = false;
    std::uint32_t unix_mode = 0;  // folders; a file's mode comes from the file
    bool is_link = false;  // stored as a link holding `link_target`, `path` not read
    std::string link_target;
};

// Adds every source in order. With `jobs` above 1 the files are spooled on that many threads,
// a bounded window ahead of the one that commits them; the archive's bytes are those of adding
// them one by one, and the first failure in entry order is the one returned.
Status zip_add_all(ZipWriter& writer, std::span<const ZipSource> sources, unsigned jobs, Progress& progress,
                   const CancelFlag& cancel);

// Backslashes become "/", leading "/" are dropped; nothing else changes.
std::string zip_normalize_name(std::string_view name);

struct DosDateTime {
    std::uint16_t date = 0;
    std::uint16_t time = 0;
};
// The time written into the NTFS field: never before 1970-01-01 00:00:00 UTC.
FileTime zip_entry_time(FileTime time);
// UTC calendar values without zone conversion; years outside 1980..2107 are clamped to the
// nearest representable instant (the NTFS field keeps the exact time).
DosDateTime dos_date_time(FileTime time);

std::vector<std::uint8_t> build_local_header(std::string_view name, std::uint16_t flags, std::uint16_t method,
                                             DosDateTime dos, std::uint32_t crc32, std::uint64_t csize,
                                             std::uint64_t usize, bool zip64, FileTime mtime,
                                             std::optional<AesValues> aes);


// Writes all of `bytes` to the output; `offset` is the caller's to keep.
Status zip_write_all(ZipWriter& writer, std::span<const std::uint8_t> bytes);

}  // namespace qv::zip
