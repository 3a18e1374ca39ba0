// ZIP record signatures, extra-field ids, little-endian field access and the method-code table
// shared by the reader and the entry decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/types.h"

namespace qv::zip {

inline constexpr std::uint32_t SIG_LOCAL_HEADER = 0x04034b50;
inline constexpr std::uint32_t SIG_CENTRAL_HEADER = 0x02014b50;
inline constexpr std::uint32_t SIG_EOCD = 0x06054b50;
inline constexpr std::uint32_t SIG_ZIP64_LOCATOR = 0x07064b50;
inline constexpr std::uint32_t SIG_ZIP64_EOCD = 0x06064b50;
inline constexpr std::uint32_t SIG_DATA_DESCRIPTOR = 0x08074b50;

inline constexpr std::uint16_t EXTRA_ZIP64 = 0x0001;
inline constexpr std::uint16_t EXTRA_NTFS = 0x000a;
inline constexpr std::uint16_t EXTRA_AES = 0x9901;
inline constexpr std::uint16_t EXTRA_UNICODE_PATH = 0x7075;

inline constexpr std::size_t EOCD_SIZE = 22;
inline constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;
inline constexpr std::size_t ZIP64_EOCD_SIZE = 56;
inline constexpr std::size_t CENTRAL_HEADER_SIZE = 46;
inline constexpr std::size_t LOCAL_HEADER_SIZE = 30;
inline constexpr std::size_t EOCD_SEARCH_WINDOW = 66000;
inline constexpr std::uint64_t MAX_CD_SIZE = 0x200000000ULL;

// "Version made by" high byte of a Unix host: the external attributes' high half is st_mode.
inline constexpr std::uint8_t HOST_UNIX = 3;

inline constexpr std::uint16_t FLAG_ENCRYPTED = 1u << 0;
inline constexpr std::uint16_t FLAG_DATA_DESCRIPTOR = 1u << 3;
inline constexpr std::uint16_t FLAG_UTF8 = 1u << 11;

// The ZIP method code of a central record (or of an AES field's actual method) as a Method.
Method method_from_code(std::uint16_t code);

// MS-DOS date and time read as UTC; absent when the day is 0 or the month is out of range.
// Days and times past their range carry over arithmetically.
std::optional<FileTime> filetime_from_dos(std::uint16_t date, std::uint16_t time);

}  // namespace qv::zip
