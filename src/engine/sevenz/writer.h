// Writing 7z archives: LZMA2 blocks (one solid block, or one block per file compressed in
// parallel), optional AES-256 per block and an encoded, encrypted header.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/types.h"
#include "engine/core/work_files.h"

namespace qv::sevenz {

inline constexpr std::uint64_t LZMA2_BLOCK_SIZE = 16ull << 20;

struct SevenZWriteEntry {
    std::string name;  // '/'-separated path inside the archive
    std::filesystem::path path;
    std::optional<std::uint32_t> attributes;
    std::uint64_t size = 0;
    std::optional<FileTime> mtime;
    bool is_dir = false;
    // A symbolic link, stored with its target text as data (`path` is not read).
    std::optional<std::string> link_target;
};

struct SevenZWriteOptions {
    std::vector<SevenZWriteEntry> entries;
    std::optional<std::string> password;
    std::uint32_t level = 5;
    std::uint32_t threads = 1;   // encoder threads of a solid block
    std::uint32_t dict_size = 0;  // 0: follows from the level
    bool solid = true;
    bool encrypt_header = false;
};

struct BlockOutput {
    std::vector<std::uint64_t> entries;
    WorkFile packed_file;  // the block's packed stream, removed with the record
    std::uint64_t unpacked_size = 0;
    std::uint64_t lzma2_size = 0;
    std::uint64_t packed_size = 0;
    std::uint32_t crc = 0;
    bool encrypted = false;
    std::array<std::uint8_t, 16> iv{};
    std::uint8_t dict_prop = 0;
    // Per file of the block, what the one pass over it actually read.
    std::vector<std::uint64_t> file_sizes;
    std::vector<std::uint32_t> file_crcs;
};

// Writes the whole archive to `output`; returns its length.
Result<std::uint64_t> sevenz_write(const SevenZWriteOptions& options, const std::filesystem::path& output,
                                   Progress& progress, const CancelFlag& cancel);

}  // namespace qv::sevenz
