// Which RAR members are encrypted. bsdtar's listing does not say, so the block headers at the
// start of the file are walked (RAR4 and RAR5 layouts) and one flag is kept per file header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace qv::systar {

// The walk never looks past the first 8 MiB of the file.
inline constexpr std::size_t RAR_SCAN_WINDOW = 8 * 1024 * 1024;

struct RarScan {
    std::vector<bool> file_encrypted;  // one per file header, in archive order
    bool headers_encrypted = false;    // the headers after the archive header are encrypted
};

// Never fails: anything unreadable just yields fewer flags.
RarScan scan_rar_encryption(const std::filesystem::path& path);
RarScan scan_rar_window(std::span<const std::uint8_t> window);

// A RAR5 variable-length integer at `pos` (1 to 10 bytes, 7 bits each, lowest first); advances
// `pos` past every byte read. None when it runs out of bytes or is longer than 64 bits allow.
std::optional<std::uint64_t> read_rar5_vint(std::span<const std::uint8_t> window, std::size_t& pos);

}  // namespace qv::systar
