// bsdtar's long listing ("-tvf") turned into entries, and the open that runs it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/encoding.h"
#include "base/error.h"
#include "base/types.h"
#include "engine/systar/archive.h"

namespace qv::systar {

Result<BsdtarArchive> open_listing(const std::filesystem::path& path, ArchiveFormat format, const CancelFlag& cancel);

// Undoes the escapes bsdtar writes into its listing: "\\", "\a" "\b" "\f" "\n" "\r" "\t" "\v" and
// three octal digits for a byte it cannot print. Anything else stays as it is.
std::string unescape_listing(std::string_view line);

// One member as its listing line gives it; `hardlink_target` is set for "NAME link to TARGET".
struct ListedMember {
    Entry entry;
    std::optional<std::string> hardlink_target;
};

// One line of the listing (without its line feed); none for a line that names no member. `now` is
// the current time in Unix seconds, which places dates listed without a year. A line that is not
// UTF-8 is decoded with `legacy` when it is a code page, else with the code page guessed for it.
std::optional<ListedMember> parse_listing_line(std::string_view line, std::int64_t now,
                                               TextEncoding legacy = TextEncoding::Auto);
// Every line of bsdtar's standard output, entries numbered in order. Lines that are not UTF-8 are
// decoded with one code page guessed from all of them, when one fits them all. A hard link
// listed without a size takes the size of its target.
std::vector<Entry> parse_listing(std::string_view output, std::int64_t now);

// The date columns (month, day, "hh:mm" or year) as a file time in UTC; none when they do not
// make a valid time at or after 1970.
std::optional<FileTime> listing_time(std::string_view month, std::string_view day, std::string_view time_or_year,
                                     std::int64_t now);

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day);

}  // namespace qv::systar
