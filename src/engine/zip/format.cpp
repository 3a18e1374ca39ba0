/*
 * Maps ZIP method codes to Method values through a small table, and turns packed DOS date and time
 * fields into FILETIME ticks by way of a day count from 1970.
 */
#include "engine/zip/format.h"

#include <array>
#include <utility>

namespace qv::zip {
namespace {

struct MethodRow {
    std::uint16_t code;
    MethodKind kind;
};
constexpr std::array<MethodRow, 7> METHOD_TABLE = {{
    {0, MethodKind::Store},
    {8, MethodKind::Deflate},
    {9, MethodKind::Deflate64},
    {12, MethodKind::BZip2},
    {14, MethodKind::Lzma},
    {93, MethodKind::Zstd},
    {99, MethodKind::Aes256},
}};

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1-12, day from 1).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as months 10 and 11 of the year before, which puts the leap day
    // last: 1980-01-01 gives era 4, yoe 379, doy 306, doe 138732 and so 3652 days.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

Method method_from_code(std::uint16_t code) {
    for (const auto& row : METHOD_TABLE)
        if (row.code == code) return {row.kind, 0};
    return Method::other(code);
}

std::optional<FileTime> filetime_from_dos(std::uint16_t date, std::uint16_t time) {
    const unsigned day = date & 0x1f;
    const unsigned month = (date >> 5) & 0x0f;
    const std::int64_t year = 1980 + (date >> 9);
    // Day 0 must leave here: day - 1 below is unsigned and would wrap to 4294967295.
    if (day == 0 || month < 1 || month > 12) return std::nullopt;
    // Seconds are stored halved, so a field of 31 gives 62 and carries into the next minute.
    const std::int64_t hour = time >> 11, minute = (time >> 5) & 0x3f, second = 2 * (time & 0x1f);
    // The first of the month plus (day - 1) lets an out-of-range day run into the next month.
    const std::int64_t days = days_from_civil(year, month, 1) + (day - 1);
    const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
    return static_cast<FileTime>(seconds * 10'000'000 + static_cast<std::int64_t>(UNIX_EPOCH_FILETIME));
}

}  // namespace qv::zip
