/*
 * Checks how the text of a bsdtar verbose listing becomes archive entries, from single fields up
 * to whole output. Table rows go through parse_listing_line, which yields either an entry or
 * nothing, and the helpers for dates, day counts and escapes are then tested alone. The
 * parse_listing tests cover what takes more than one line to settle: entry numbers, hard link
 * sizes and the code page of the names. Listings may omit the year, so the tests pass a fixed NOW
 * to keep results independent of the clock.
 */
#include "engine/systar/listing.h"

#include <gtest/gtest.h>

namespace qv::systar {
namespace {

constexpr std::int64_t NOW = 1765713600;  // 2025-12-14 12:00:00 UTC

// File times count 100-nanosecond ticks, hence ten million per second, shifted so that at(0) is
// UNIX_EPOCH_FILETIME.
FileTime at(std::int64_t unix_seconds) { return static_cast<FileTime>(unix_seconds) * 10'000'000 + UNIX_EPOCH_FILETIME; }

TEST(ListingLine, ParsesMembers) {
    struct Case {
        std::string line;
        std::optional<std::string> name;  // none: the line gives no entry
        std::uint64_t size = 0;
        bool dir = false, link = false;
        std::optional<FileTime> mtime = std::nullopt;
    };
    // The yearless "Mar 4 05:06" would be 1772600760 in 2026, 80 days ahead of NOW, so a year is
    // taken off; "Dec 14 13:29" is only 89 minutes ahead and stays in 2025. The overflow row holds
    // 2^64, one more than the size field can take. An arrow cuts the name only for type l, and "
    // link to " only for type h or a link count above 1, so other names may contain either text.
    const Case cases[] = {
        {"drwxr-xr-x  0 0      0           0 Jan  1  2020 dir/", "dir", 0, true, false, at(1577836800)},
        {"-rw-r--r--  1 0      0          12 Mar  4 05:06 a.txt", "a.txt", 12, false, false, at(1772600760 - 365 * 86400)},
        {"lrwxrwxrwx  1 0      0           0 Dec 14 13:29 a -> b", "a", 0, false, true, at(1765718940)},
        {"lrwxrwxrwx  1 0      0           0 Dec 14 13:29 lonely", "lonely", 0, false, true, at(1765718940)},
        {"-rw-r--r--  1 0      0           5 Jan  1  2020 ././x", "x", 5},
        {"drwxr-xr-x  1 0      0           0 Jan  1  2020 ./", std::nullopt},
        {"drwxr-xr-x  1 0      0           0 Jan  1  2020 .", std::nullopt},
        {"-rw-r--r--  1 0      0           5 Jan  1  2020    inner  spaces.txt   ", "inner  spaces.txt", 5},
        {"-rw-r--r--  1 0      0          1x Jan  1  2020 bad-size", std::nullopt},
        {"-rw-r--r--  1 0      0          18446744073709551616 Jan  1  2020 overflow", std::nullopt},
        {"-rw-r--r--  1 0      0          +12 Jan  1  2020 plus", "plus", 12},
        {"-rw-r--r--  1 0      0           1 DEC  1  2020 upper", "upper", 1, false, false, at(1606780800)},
        {"-rw-r--r--  1 0      0           1 12月  1  2020 chinese-month", "chinese-month", 1, false, false, at(1606780800)},
        {"-rw-r--r--  1 0      0           1 13月  1  2020 no-month", "no-month", 1, false, false, std::nullopt},
        {"-rw-r--r--  1 0      0           1 Feb 31  2021 overflowing-day", "overflowing-day", 1, false, false,
         at(1614729600)},  // 2021-03-03
        {"-rw-r--r--  1 0      0           1 Jan  1  1969 before-1970", "before-1970", 1, false, false, std::nullopt},
        {"crw-r--r--  1 0      0           0 Jan  1  2020 char dev -> not cut", "char dev -> not cut", 0},
        {"-rw-r--r--  1 0      0           3 Jan  1  2020 a\\\\b", "a/b", 3},
        {"-rw-r--r--  1 0      0           3 Jan  1  2020 line\\nfeed", "line\nfeed", 3},
        {"-rw-r--r--  1 0      0           3 Jan  1  2020 \\344\\270\\255.txt", "中.txt", 3},
        {"-rw-r--r--  2 0      0           0 Mar  4  2021 hard.txt link to a.txt", "hard.txt", 0},
        {"hrw-r--r--  1 0      0           0 Mar  4  2021 h2 link to a.txt", "h2", 0},
        {"-rw-r--r--  1 0      0           0 Mar  4  2021 single link to x", "single link to x", 0},
        {"-rw-r--r--  1 0      0           0 Mar  4", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) {
        auto m = parse_listing_line(c.line, NOW);
        // ASSERT ends the whole table at the first mismatch, because the checks below dereference
        // both optionals.
        ASSERT_EQ(m.has_value(), c.name.has_value()) << c.line;
        if (!m) continue;
        EXPECT_EQ(m->entry.name, *c.name) << c.line;
        EXPECT_EQ(m->entry.size, c.size) << c.line;
        // The listing gives one size per member, so the packed size repeats it.
        EXPECT_EQ(m->entry.packed, c.size) << c.line;
        EXPECT_EQ(m->entry.is_dir, c.dir) << c.line;
        EXPECT_EQ(m->entry.is_link, c.link) << c.line;
        EXPECT_EQ(m->entry.method.kind, MethodKind::Libarchive);
        // A row without an mtime is left unchecked, not expected to have none; only the no-month
        // and 1969 rows require an absent time.
        if (c.mtime) {
            EXPECT_EQ(m->entry.mtime, c.mtime) << c.line;
        } else if (c.line.find("no-month") != std::string::npos || c.line.find("1969") != std::string::npos) {
            EXPECT_FALSE(m->entry.mtime) << c.line;
        }
    }
}

TEST(ListingLine, KeepsTheBytesBsdtarWritesUnder) {
    auto backslash = parse_listing_line("-rw-r--r--  1 0 0 3 Jan  1  2020 a\\\\b", NOW);
    ASSERT_TRUE(backslash);
    EXPECT_EQ(backslash->entry.name, "a/b");
    // The four backslashes in the source are two in the listing, an escape for one. The displayed
    // name turns that one into a slash, while raw_name keeps the byte.
    EXPECT_EQ(backslash->entry.raw_name, (std::vector<std::uint8_t>{'a', '\\', 'b'}));

    // Octal 326 320 316 304 is D6 D0 CE C4, which the GBK argument decodes to 中文; raw_name holds
    // the bytes before decoding.
    auto gbk = parse_listing_line("-rw-r--r--  1 0 0 3 Jan  1  2020 dir/\\326\\320\\316\\304.txt", NOW, TextEncoding::Gbk);
    ASSERT_TRUE(gbk);
    EXPECT_EQ(gbk->entry.name, "dir/中文.txt");
    EXPECT_EQ(gbk->entry.raw_name, (std::vector<std::uint8_t>{'d', 'i', 'r', '/', 0xD6, 0xD0, 0xCE, 0xC4, '.', 't', 'x', 't'}));

    auto hard = parse_listing_line("-rw-r--r--  2 0 0 0 Mar  4  2021 ./hard.txt link to ./a.txt", NOW);
    ASSERT_TRUE(hard);
    // The target loses its "./" as entry names do, so the two can be compared.
    EXPECT_EQ(hard->hardlink_target, "a.txt");
}

TEST(ListingTime, PlacesDatesWithoutAYear) {
    // 2025-12-14 12:00 UTC: "Dec 15 11:00" is less than a day ahead and stays in 2025; "Dec 15
    // 13:00" is more than a day ahead and belongs to 2024.
    EXPECT_EQ(listing_time("Dec", "15", "11:00", NOW), at(1765796400));
    EXPECT_EQ(listing_time("Dec", "15", "13:00", NOW), at(1765803600 - 365 * 86400));
    // Hours end at 23 and minutes at 59; a time beyond them gives no result and does not roll into
    // the next day or hour.
    EXPECT_EQ(listing_time("Dec", "14", "24:00", NOW), std::nullopt);
    EXPECT_EQ(listing_time("Dec", "14", "12:60", NOW), std::nullopt);
    // Days are limited to 1 to 31 whatever the month, which is why Feb 31 passes and rolls over
    // while 0 and 32 are refused.
    EXPECT_EQ(listing_time("Dec", "0", "2020", NOW), std::nullopt);
    EXPECT_EQ(listing_time("Dec", "32", "2020", NOW), std::nullopt);
    EXPECT_EQ(listing_time("Dec", "1", "99999999999", NOW), std::nullopt);  // beyond any file time
    EXPECT_EQ(listing_time("Jan", "1", "1970", NOW), at(0));
}

TEST(DaysFromCivil, CountsTheProlepticCalendar) {
    EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
    // 30 years of 365 days plus 7 leap days make 10957, and January and February 2000 add 60.
    EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
    EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
    // 400 Gregorian years are 146097 days, so this is 11016 (2000-02-29) minus 146097.
    EXPECT_EQ(days_from_civil(1600, 2, 29), -135081);
    EXPECT_EQ(days_from_civil(2021, 2, 31), days_from_civil(2021, 3, 3));
}

TEST(Listing, NumbersEntriesAndSizesHardLinksFromTheirTarget) {
    const std::string output =
        "drwxr-xr-x  3 0 0 2048 Dec 14 13:29 .\n"
        "-rw-r--r--  2 0 0    6 Mar  4  2021 a.txt\n"
        "\n"
        "-rw-r--r--  2 0 0    0 Mar  4  2021 hard.txt link to a.txt\n"
        "garbage\n"
        "lrwxrwxrwx  1 0 0    0 Dec 14 13:29 link -> a.txt";  // no final line feed
    const auto entries = parse_listing(output, NOW);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "a.txt");
    EXPECT_EQ(entries[1].name, "hard.txt");
    // The line itself says 0; the 6 comes from a.txt, the link's target.
    EXPECT_EQ(entries[1].size, 6u);
    EXPECT_EQ(entries[2].name, "link");
    // Locators count the entries kept, so the root folder, the blank line and the garbage use up
    // no number.
    for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].locator, i);
}

TEST(Listing, DecodesLegacyNamesWithOneCodePageForTheArchive) {
    // bsdtar prints bytes it cannot show as octal escapes. Alone, the four GBK bytes of 中文 look
    // like Shift_JIS katakana; the archive's names together say GBK.
    const std::string output =
        "-rw-r--r--  1 0 0 3 Jan  1  2020 \\326\\320\\316\\304.txt\n"
        "-rw-r--r--  1 0 0 3 Jan  1  2020 \\316\\304\\274\\376\\274\\320/\\262\\342\\312\\324.txt\n"
        "-rw-r--r--  1 0 0 3 Jan  1  2020 plain.txt\n";
    const auto entries = parse_listing(output, NOW);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "中文.txt");
    EXPECT_EQ(entries[1].name, "文件夹/测试.txt");
    EXPECT_EQ(entries[2].name, "plain.txt");
}

TEST(Unescape, UndoesBsdtarEscapesOnly) {
    EXPECT_EQ(unescape_listing("a\\\\b\\t\\n\\r\\a\\b\\f\\v"), std::string("a\\b\t\n\r\a\b\f\v"));
    // The explicit length keeps the NUL in the expected string, which would otherwise end after
    // its first byte.
    EXPECT_EQ(unescape_listing("\\377\\000x"), std::string("\xFF\0x", 3));
    // Octal 400 is 256, too large for a byte, \q is no known escape, \12 lacks a third digit and
    // the last backslash has nothing after it, so all stay as written.
    EXPECT_EQ(unescape_listing("\\400 \\q \\12 end\\"), "\\400 \\q \\12 end\\");
}

}  // namespace
}  // namespace qv::systar
