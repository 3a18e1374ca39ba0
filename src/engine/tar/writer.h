// The tar writer: a tar built in memory (spilling to a mapped file when large) from ustar
// headers, closed with two zero blocks and written once, plain or inside one compressed stream.
// What ustar cannot hold (a long name or link target, a size of 8 GiB or more, a time before 1970
// or past 2242) goes into a PAX extended header before the member, as GNU tar and bsdtar write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/types.h"
#include "engine/tar/archive.h"
#include "engine/tar/tape_buffer.h"

namespace qv::tar {

struct TarTape {
    TapeBuffer buf;
    std::uint64_t count = 0;  // entries completed
};

inline constexpr std::size_t TAR_HEADER_SIZE = 512;

// What one member header says.
struct MemberHeader {
    std::string_view name;
    std::uint64_t size = 0;
    char typeflag = '0';
    // Permission bits (07777); absent: 0755 for folders, 0644 for everything else.
    std::optional<std::uint32_t> mode;
    std::optional<FileTime> mtime;  // absent: now
    std::string_view linkname;      // types '1' and '2'
};

// Fills a zeroed 512-byte ustar header. Names of 101 to 255 bytes are split at a '/' into the
// prefix and name fields; a name that cannot be split is refused. A size of 8 GiB or more is
// written in GNU's base-256 form, a link target past 100 bytes and times out of range are cut.
Status write_tar_header(std::span<std::uint8_t, TAR_HEADER_SIZE> header, const MemberHeader& member);
Status write_tar_header(std::span<std::uint8_t, TAR_HEADER_SIZE> header, std::string_view name, std::uint64_t size,
                        char typeflag, std::optional<FileTime> mtime);

// The PAX records a member needs beside its ustar header ("path", "linkpath", "size", "mtime"),
// empty when ustar holds it all.
std::string pax_records_for(const MemberHeader& member);

// The header blocks of one member: a PAX header with its records when needed, then the ustar
// header. Refused only for a name the stand-in cannot hold (never for long names).
Result<std::vector<std::uint8_t>> encode_member_header(const MemberHeader& member);

Status tape_add_dir(TarTape& tape, std::string_view name, std::optional<FileTime> mtime,
                    std::optional<std::uint32_t> mode = std::nullopt);
Status tape_add_file(TarTape& tape, std::string_view name, const std::filesystem::path& path, Progress& progress,
                     const CancelFlag& cancel, std::optional<std::uint32_t> mode = std::nullopt);
Status tape_add_bytes(TarTape& tape, std::string_view name, std::span<const std::uint8_t> data,
                      std::optional<FileTime> mtime);
// A symbolic link (typeflag '2') or a hard link to an earlier member (typeflag '1'); no data.
Status tape_add_link(TarTape& tape, std::string_view name, std::string_view target, char typeflag,
                     std::optional<std::uint32_t> mode, std::optional<FileTime> mtime);

// Closes the tar and writes it to `path` through the outer stream; returns the bytes written.
// `threads` is the Zstandard worker count; without it, every core.
Result<std::uint64_t> finish_tape(TarTape tape, const std::filesystem::path& path, StreamKind kind,
                                  std::uint32_t threads, Progress& progress, const CancelFlag& cancel);
Result<std::uint64_t> finish_tape(TarTape tape, const std::filesystem::path& path, StreamKind kind,
                                  Progress& progress, const CancelFlag& cancel);

}  // namespace qv::tar
