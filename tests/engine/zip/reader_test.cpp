// Opening ZIP archives: the end-record search, Zip64, prefixes, central records, names, times
// and comments, on archives assembled byte by byte and made by peer tools.
#include <gtest/gtest.h>

#include "engine/archive/archive_ops.h"
#include "engine/archive/extract.h"
#include "engine/zip/backend.h"
#include "engine/zip/format.h"
#include "engine/zip/reader.h"
#include "engine/zip/zip_fixture.h"
#include "platform/file.h"
#include "support/test_support.h"

namespace qv::zip {
namespace {

using test::build_zip;
using test::Bytes;
using test::RawEntry;
using test::RawZip;
using test::ScratchDir;
using test::to_bytes;

// Only name and data are set here; the other RawEntry fields keep their defaults, and a test that
// needs another method, flag, date or extra field overwrites it on the returned entry.
RawEntry stored(std::string name, std::string data = "") {
    RawEntry e;
    e.name = to_bytes(name);
    e.data = to_bytes(data);
    return e;
}

// Goes through a real file because zip_open takes a path. The file name is fixed, so a second call
// with the same dir replaces the first archive; the table-driven tests therefore make a new
// ScratchDir for each row.
Result<ZipArchive> open_bytes(const ScratchDir& dir, const Bytes& bytes, std::optional<std::string> pw = {}) {
    const auto path = dir / "t.zip";
    test::write_file(path, bytes);
    CancelFlag cancel{false};
    return zip_open(path, std::move(pw), cancel);
}

std::vector<std::string> names_of(const ZipArchive& a) {
    std::vector<std::string> out;
    for (const auto& e : a.entries) out.push_back(e.name);
    return out;
}

// Builds the 22-byte classic end record with both disk numbers zero. The entry count goes in
// twice, at offsets 8 and 10, then the directory size at 12, its offset at 16 and the comment
// length at 20; tests patch bytes by these offsets. No comment bytes are appended, so a non-zero
// comment_len claims data that the caller has to add or deliberately leaves out.
Bytes end_record(std::uint16_t entries, std::uint32_t cd_size, std::uint32_t cd_offset, std::uint16_t comment_len) {
    Bytes b;
    test::put32(b, 0x06054b50);
    test::put16(b, 0);
    test::put16(b, 0);
    test::put16(b, entries);
    test::put16(b, entries);
    test::put32(b, cd_size);
    test::put32(b, cd_offset);
    test::put16(b, comment_len);
    return b;
}

// Each row damages one thing and pins the full error text, so a row that fails at a different
// check than intended is caught, not just one that opens.
TEST(ZipOpen, RefusedFiles) {
    struct Row {
        const char* what;
        Bytes bytes;
        std::string want;
    };
    // Both names are 5 bytes long, so a central record here takes 46 + 5 = 51 bytes and the second
    // one starts 51 bytes into the directory. The offsets computed below rely on that.
    Bytes good = build_zip({{stored("a.txt", "hello"), stored("b.txt", "world")}});
    Bytes cut_record = good;
    {
        // Shorten the last central record's name length field's room: point the directory
        // size past what the records hold by cutting the final record in half.
        const std::size_t cd = test::central_directory_offset(good);
        const std::size_t second = cd + 46 + 5;
        // Keeps the first central record whole and only 20 of the second one's 46 fixed bytes.
        Bytes shorter(good.begin(), good.begin() + second + 20);
        // States a directory size of 51 + 20 = 71 bytes, exactly what is left. Reading the
        // directory thus succeeds and the refusal has to come from the record that is too short.
        Bytes eocd = end_record(2, static_cast<std::uint32_t>(second + 20 - cd), static_cast<std::uint32_t>(cd), 0);
        shorter.insert(shorter.end(), eocd.begin(), eocd.end());
        cut_record = shorter;
    }
    Bytes name_past_end = good;
    {
        const std::size_t cd = test::central_directory_offset(good);
        // Offset 28 of a central record is the low byte of its name length. Going from 5 to 255
        // makes the record claim 46 + 255 = 301 bytes where 51 remain.
        name_past_end[cd + 46 + 5 + 28] = 0xff;  // second record's name length
    }
    Bytes cd_outside = good;
    {
        // The archive has no comment, so the end record is exactly the last 22 bytes.
        const std::size_t eocd = good.size() - 22;
        // Offsets 16 to 19 hold the little-endian directory offset. A top byte of 0x7f puts it
        // near 2 GiB, so the read itself fails and the expected text is the I/O one.
        cd_outside[eocd + 16] = 0xf0;  // directory offset far past the end of the file
        cd_outside[eocd + 19] = 0x7f;
    }
    Bytes cd_too_large = good;
    {
        const std::size_t eocd = good.size() - 22;
        // The four bytes give 0xfefffffe. That is not the all-ones value that refers to Zip64, and
        // it lies below the 8 GiB limit tested in the last row, so the failure is the short read
        // and not the size check.
        cd_too_large[eocd + 12] = 0xfe;  // directory size of ~4 GiB in a file of 100 bytes
        cd_too_large[eocd + 13] = 0xff;
        cd_too_large[eocd + 14] = 0xff;
        cd_too_large[eocd + 15] = 0xfe;
    }
    // A count of 0xffff is the saturated value that sends the reader to the Zip64 locator placed
    // directly before this record.
    Bytes bad_zip64 = end_record(0xffff, 0, 0, 0);
    {
        Bytes locator;
        test::put32(locator, 0x07064b50);
        test::put32(locator, 0);
        test::put64(locator, 0);  // points at filler, which is no Zip64 end record
        test::put32(locator, 1);
        locator.insert(locator.end(), bad_zip64.begin(), bad_zip64.end());
        // Sixty filler bytes are more than the 56 of a Zip64 end record. The locator's offset 0
        // can therefore be read in full, and what fails is the signature comparison.
        bad_zip64 = Bytes(60, 'z');
        bad_zip64.insert(bad_zip64.end(), locator.begin(), locator.end());
    }
    // A Zip64 end record at offset 0, its 20-byte locator, then a classic record with count, size
    // and offset saturated, so that the values have to come from the Zip64 record.
    Bytes huge_zip64;
    {
        Bytes rec;
        test::put32(rec, 0x06064b50);
        // The size field leaves out the signature and itself: the record has 56 bytes, and 56 - 12
        // = 44.
        test::put64(rec, 44);
        test::put16(rec, 45);
        test::put16(rec, 45);
        test::put32(rec, 0);
        test::put32(rec, 0);
        test::put64(rec, 1);
        test::put64(rec, 1);
        // 8 GiB is 0x200000000, so this directory size is one byte over. The file holds under 100
        // bytes, yet the expected error is the size limit, which means the limit is checked before
        // any attempt to read the directory.
        test::put64(rec, 0x200000001ULL);
        test::put64(rec, 0);
        Bytes locator;
        test::put32(locator, 0x07064b50);
        test::put32(locator, 0);
        test::put64(locator, 0);
        test::put32(locator, 1);
        Bytes eocd = end_record(0xffff, 0xffffffff, 0xffffffff, 0);
        huge_zip64 = rec;
        huge_zip64.insert(huge_zip64.end(), locator.begin(), locator.end());
        huge_zip64.insert(huge_zip64.end(), eocd.begin(), eocd.end());
    }
    // Longer than the 22-byte minimum, so it gets past the length check that stops the 21-byte row
    // and reaches the search.
    Bytes no_eocd(100, 'x');
    const std::vector<Row> rows = {
        {"empty file", {}, "归档已损坏: 文件过短，不是 ZIP"},
        {"21 bytes", Bytes(21, 0), "归档已损坏: 文件过短，不是 ZIP"},
        {"no end record", no_eocd, "归档已损坏: 未找到 ZIP 中央目录结束记录（EOCD）"},
        {"last record cut short", cut_record, "归档已损坏: 中央目录条目过短"},
        {"name runs past the directory", name_past_end, "归档已损坏: 中央目录条目长度越界"},
        {"directory offset outside the file", cd_outside, "io: failed to fill whole buffer"},
        {"directory larger than the file", cd_too_large, "io: failed to fill whole buffer"},
        {"Zip64 locator to a wrong record", bad_zip64, "归档已损坏: Zip64 EOCD 签名不符"},
        {"Zip64 directory over 8 GiB", huge_zip64, "安全拦截: 中央目录尺寸异常"},
    };
    for (const auto& row : rows) {
        ScratchDir dir;
        auto r = open_bytes(dir, row.bytes);
        ASSERT_FALSE(r) << row.what;
        EXPECT_EQ(r.error().display(), row.want) << row.what;
    }
}

// The last piece of a `zip -s` set: not a compression method, and zip joins it only with --out.
TEST(ZipOpen, ASpannedSetIsRefusedAsSuch) {
    if (!test::have_program("zip")) GTEST_SKIP() << "zip is missing";
    ScratchDir dir;
    // With -0 the data is stored, so 150,000 bytes cannot shrink into one 64 KiB piece. The
    // assertion on set.z01 below confirms that a split really took place.
    test::write_file(dir / "noise.bin", test::random_text(150'000, 7));
    ASSERT_EQ(test::run_command({"zip", "-q", "-0", "-s", "64k", "set.zip", "noise.bin"}, dir.path()).status, 0);
    ASSERT_TRUE(std::filesystem::exists(dir / "set.z01"));
    auto r = open_archive(dir / "set.zip", std::nullopt, CancelFlag{false});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::AtPath);
    EXPECT_EQ(r.error().display(), (dir / "set.zip").string() +
                                       ": 分卷 ZIP（.z01、.z02 … .zip）暂不支持，请先用 zip -s 0 in.zip --out "
                                       "joined.zip 合并为单个 .zip");
    // The command-line tool has to report the same refusal through its exit status and not print
    // an empty listing as a success.
    const auto listed = test::run_command({test::qvtool_path().string(), "list", (dir / "set.zip").string()});
    EXPECT_EQ(listed.status, 1) << listed.output;
}

// These archives are irregular but must open. The rows fix which end record is chosen, where the
// comment ends and where the listing stops.
TEST(ZipOpen, EndRecordSearchAndListingEnd) {
    struct Row {
        const char* what;
        Bytes bytes;
        std::vector<std::string> want_names;
        std::string want_comment;
    };
    // 22 bytes is the shortest file that can be an archive: no entries, no directory and no
    // comment.
    Bytes only_end = end_record(0, 0, 0, 0);
    // The comment length says 4, so the comment must come back as "note" and not "notejunk", and
    // the record must be accepted although it does not reach the end of the file.
    Bytes trailing = build_zip({{stored("a", "1")}, to_bytes("note")});
    trailing.insert(trailing.end(), {'j', 'u', 'n', 'k'});
    // A later end-record signature whose comment would run past the end is passed over.
    Bytes false_candidate = build_zip({{stored("a", "1")}});
    {
        // Claims 500 comment bytes where none follow. Taking this record would give an empty
        // listing, since its count is 0, so the expected entry "a" shows that it was rejected.
        Bytes fake = end_record(0, 0, 0, 500);
        false_candidate.insert(false_candidate.end(), fake.begin(), fake.end());
    }
    Bytes saturated = build_zip({{stored("a", "1"), stored("b", "2")}});
    // Offset 10 is the total entry count; the per-disk count at offset 8 stays 2. No Zip64 locator
    // exists, so the reader has to carry on with the classic record and list what the directory
    // holds.
    saturated[saturated.size() - 22 + 10] = 0xff;
    saturated[saturated.size() - 22 + 11] = 0xff;
    Bytes broken_third = build_zip({{stored("a", "1"), stored("b", "2"), stored("c", "3"), stored("d", "4")}});
    {
        std::size_t at = test::central_directory_offset(broken_third);
        // Names are one byte long, so a record takes 47 bytes and the third starts at 94. Breaking
        // its signature ends the listing without an error: "a" and "b" stay, and "d" is lost along
        // with "c" although its own record is intact.
        at += 2 * (46 + 1);
        broken_third[at] = 'X';
    }
    const std::vector<Row> rows = {
        {"a bare end record", only_end, {}, ""},
        {"bytes after the comment", trailing, {"a"}, "note"},
        {"false candidate after the real record", false_candidate, {"a"}, ""},
        {"saturated count without Zip64", saturated, {"a", "b"}, ""},
        {"third record's signature broken", broken_third, {"a", "b"}, ""},
    };
    for (const auto& row : rows) {
        ScratchDir dir;
        auto r = open_bytes(dir, row.bytes);
        ASSERT_TRUE(r) << row.what << ": " << r.error().display();
        EXPECT_EQ(names_of(*r), row.want_names) << row.what;
        EXPECT_EQ(r->comment, row.want_comment) << row.what;
    }
}

// One archive carries all the cases, and the assertions address them by position, so a new entry
// belongs at the end of the list passed to build_zip.
TEST(ZipOpen, CentralRecordFields) {
    RawEntry docs = stored("docs/");
    RawEntry double_slash = stored("a//");
    // A trailing slash with 10 bytes of data behind it: the slash is still taken off the name, but
    // the entry counts as a file, so its content is not lost.
    RawEntry x_with_data = stored("x/", "0123456789");
    RawEntry attr_dir = stored("attrdir");
    // 0x10 is the DOS directory attribute. It makes a folder of a name that has no slash.
    attr_dir.external_attributes = 0x10;
    RawEntry aes_no_field = stored("m99", "abc");
    // Method 99 marks AES, but the extra field that describes it is left out. The entry is still
    // listed as encrypted AES, and only the map of AES details has nothing for it.
    aes_no_field.method = 99;
    aes_no_field.flags = 1;
    RawEntry m98 = stored("m98", "abc");
    m98.method = 98;
    RawEntry no_date = stored("nodate", "z");
    // A zero date means month 0 and day 0, which is no date at all, so the entry gets no time
    // instead of a made-up one.
    no_date.dos_date = 0;
    RawEntry epoch80 = stored("epoch80", "z");
    // The year is counted from 1980 in the bits above 9, the month sits above bit 5, and the day
    // is lowest. This is the earliest real DOS date, next to the zero one above.
    epoch80.dos_date = (0 << 9) | (1 << 5) | 1;
    epoch80.dos_time = 0;
    RawEntry feb30 = stored("feb30", "z");
    // Out-of-range parts roll over instead of being refused: 30 February 2001 is 2 March, and hour
    // 31 adds a day and 7 hours, which gives 3 March 07:00.
    feb30.dos_date = static_cast<std::uint16_t>((21 << 9) | (2 << 5) | 30);  // 30 February 2001
    feb30.dos_time = static_cast<std::uint16_t>(31 << 11);                   // hour 31
    RawEntry with_aes = stored("aes", std::string(40, 'q'));
    with_aes.method = 99;
    with_aes.flags = 1;
    // Little-endian id 0x9901, size 7, version 2, the letters AE, strength 1, then the real method
    // 8 in two bytes.
    with_aes.central_extra = {0x01, 0x99, 7, 0, 2, 0, 'A', 'E', 1, 8, 0};

    ScratchDir dir;
    auto r = open_bytes(dir, build_zip({{docs, double_slash, x_with_data, attr_dir, aes_no_field, m98, no_date,
                                         epoch80, feb30, with_aes}}));
    ASSERT_TRUE(r) << r.error().display();
    const auto& e = r->entries;
    ASSERT_EQ(e.size(), 10u);
    EXPECT_EQ(e[0].name, "docs");
    EXPECT_TRUE(e[0].is_dir);
    EXPECT_EQ(e[1].name, "a");
    EXPECT_TRUE(e[1].is_dir);
    EXPECT_EQ(e[2].name, "x");
    EXPECT_FALSE(e[2].is_dir);
    EXPECT_TRUE(e[3].is_dir);
    EXPECT_EQ(e[4].method, (Method{MethodKind::Aes256, 0}));
    EXPECT_TRUE(e[4].encrypted);
    // The aes map is keyed by entry index, so the lookup uses 4 here and 9 below.
    EXPECT_FALSE(r->aes.contains(4));
    EXPECT_EQ(method_name(e[5].method), "Method(98)");
    EXPECT_FALSE(e[6].mtime);
    EXPECT_EQ(e[7].mtime, platform::filetime_from_unix(315532800));  // 1980-01-01 00:00:00 UTC
    EXPECT_EQ(e[8].mtime, platform::filetime_from_unix(983602800));  // 2001-03-03 07:00:00 UTC
    ASSERT_TRUE(r->aes.contains(9));
    EXPECT_EQ(r->aes.at(9).strength, 1);
    EXPECT_EQ(r->aes.at(9).actual_method, 8);
    // Strength 1 is reported under the same method kind as the entry without a field; the strength
    // itself is found only in the aes map.
    EXPECT_EQ(e[9].method, (Method{MethodKind::Aes256, 0}));
    // The locator is the offset of the local header. The previous entry takes 30 fixed bytes, 5
    // for "feb30" and 1 of data, so this one follows 36 bytes later.
    EXPECT_EQ(e[9].locator, e[8].locator + 30 + 5 + 1);
    EXPECT_EQ(e[9].raw_name, to_bytes("aes"));
}

// Python's zipfile deflates a folder entry's empty data into 2 bytes; unzip still makes a folder.
TEST(ZipOpen, DeflatedFolderEntryIsAFolder) {
    ScratchDir dir;
    const auto zip = dir / "py.zip";
    auto made = test::run_command({"python3", "-c", R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("docs/", "")
    z.writestr("docs/a.txt", "a")
    z.writestr("empty.txt", "")
)", zip.string()});
    ASSERT_EQ(made.status, 0) << made.output;
    auto archive = open_archive(zip, std::nullopt, CancelFlag{false});
    ASSERT_TRUE(archive) << archive.error().display();
    const auto entries = list_entries(*archive);
    ASSERT_EQ(entries.size(), 3u);
    // Checks the premise: if Python wrote no packed bytes for the folder, the test would not
    // exercise its case.
    EXPECT_GT(entries[0].packed, 0u);
    EXPECT_TRUE(entries[0].is_dir);
    // This entry also has empty deflated data but no trailing slash, so it must stay a file.
    EXPECT_FALSE(entries[2].is_dir);
    NullProgress progress;
    ASSERT_TRUE(extract_all(*archive, dir / "out", ExtractOptions{}, OverwritePolicy::Overwrite, progress,
                            CancelFlag{false}));
    ASSERT_EQ(test::run_command({"unzip", "-q", zip.string(), "-d", (dir / "unzip").string()}).status, 0);
    EXPECT_EQ(test::tree_contents(dir / "out"), test::tree_contents(dir / "unzip"));
}

// A UTF-16 byte-order mark selects the decoding and is dropped. In the big-endian row the
// surrogates D83D DE00 combine to U+1F600, whose UTF-8 form is F0 9F 98 80.
TEST(ZipOpen, Comments) {
    struct Row {
        Bytes comment;
        std::string want;
    };
    const std::vector<Row> rows = {
        {{0xff, 0xfe, 0x41, 0x00}, "A"},
        {{0xfe, 0xff, 0x00, 0x41, 0xd8, 0x3d, 0xde, 0x00}, "A\xf0\x9f\x98\x80"},
        {{0xef, 0xbb, 0xbf, 'h', 'i'}, "\xef\xbb\xbfhi"},  // valid UTF-8 keeps its mark
        {{0xc4, 0xe3, 0xba, 0xc3}, "你好"},               // invalid UTF-8 is read as GBK
        {to_bytes("纯文本"), "纯文本"},
    };
    for (const auto& row : rows) {
        ScratchDir dir;
        auto r = open_bytes(dir, build_zip({{stored("a", "1")}, row.comment}));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->comment, row.want);
    }
}

// Info-ZIP's Unicode Path field (0x7075), as WinZip and 7-Zip write it beside a legacy name, wins
// while its CRC matches the header name; a code-page change keeps it.
TEST(ZipOpen, UnicodePathField) {
    const Bytes legacy = {0xD6, 'l', 'f', 0xE4, 's', 's', 'e', 'r', '.', 't', 'x', 't'};  // Latin-1
    // Builds id 0x7075, the size, a version byte, the CRC-32 of the header name and the UTF-8
    // name. The size counts 1 + 4 bytes before the name, so the 14 bytes of "Ölfässer.txt" give
    // 19.
    const auto field = [&](std::uint8_t version, std::uint32_t crc, const std::string& utf8) {
        Bytes f = {0x75, 0x70};
        test::put16(f, static_cast<std::uint16_t>(5 + utf8.size()));
        f.push_back(version);
        test::put32(f, crc);
        f.insert(f.end(), utf8.begin(), utf8.end());
        return f;
    };
    // Taken over the legacy header bytes, not the UTF-8 name. This is what ties the field to the
    // header, so a tool that renames only the header invalidates it.
    const std::uint32_t crc = test::crc32_of(legacy);
    struct Row {
        const char* what;
        Bytes extra;
        bool unicode_wins;
    };
    const std::vector<Row> rows = {
        {"matching field", field(1, crc, "Ölfässer.txt"), true},
        {"after a Zip64 field", [&] {
             // A Zip64 field of size 0 comes first, so the reader has to walk the extra fields by
             // their sizes and not look only at the front.
             Bytes f = {0x01, 0x00, 0x00, 0x00};
             Bytes u = field(1, crc, "Ölfässer.txt");
             f.insert(f.end(), u.begin(), u.end());
             return f;
         }(), true},
        {"header renamed since", field(1, crc ^ 1, "Ölfässer.txt"), false},
        {"unknown version", field(2, crc, "Ölfässer.txt"), false},
        {"not UTF-8", field(1, crc, "\xff\xfe"), false},
    };
    for (const auto& row : rows) {
        RawEntry e = stored("", "x");
        e.name = legacy;
        e.central_extra = row.extra;
        ScratchDir dir;
        auto r = open_bytes(dir, build_zip({{e}}));
        ASSERT_TRUE(r) << row.what << ": " << r.error().display();
        EXPECT_EQ(r->entries[0].name == "Ölfässer.txt", row.unicode_wins) << row.what << ": " << r->entries[0].name;
        // Decoding again must not override a field that won, nor let a rejected field win later.
        zip_set_names_encoding(*r, TextEncoding::Big5);
        EXPECT_EQ(r->entries[0].name == "Ölfässer.txt", row.unicode_wins) << row.what << ": " << r->entries[0].name;
    }
}

// A stub in front: offsets counted from the archive's own start give the stub's length as the
// prefix; offsets that already count the stub give none.
TEST(ZipOpen, ExecutablePrefix) {
    if (!test::have_program("python3") || !test::have_program("unzip")) GTEST_SKIP() << "needs python3 and unzip";
    ScratchDir dir;
    test::write_file(dir / "in" / "hello.txt", "hello from inside");
    Bytes stub = to_bytes(test::random_text(40000, 7));
    RawZip raw{{stored("hello.txt", "hello from inside")}};
    // build_zip puts the stub in front without adding its length to the offsets, which is why
    // 40000 is the expected prefix.
    raw.prefix = stub;
    test::write_file(dir / "relative.zip", build_zip(raw));
    // Python's zipfile appending to a non-ZIP file writes offsets that count the stub.
    test::write_file(dir / "absolute.zip", stub);
    ASSERT_EQ(test::run_command({"python3", "-c",
                                 "import zipfile,sys\n"
                                 "with zipfile.ZipFile(sys.argv[1], 'a') as z: z.write(sys.argv[2], 'hello.txt')",
                                 (dir / "absolute.zip").string(), (dir / "in" / "hello.txt").string()})
                  .status,
              0);
    struct Row {
        const char* file;
        std::uint64_t want_prefix;
    };
    for (const Row& row : {Row{"relative.zip", 40000}, Row{"absolute.zip", 0}}) {
        CancelFlag cancel{false};
        auto archive = open_archive(dir / row.file, std::nullopt, cancel);
        ASSERT_TRUE(archive) << row.file << ": " << archive.error().display();
        auto& zip = *std::get<std::unique_ptr<ZipArchive>>(archive->value);
        EXPECT_EQ(zip.prefix_len, row.want_prefix) << row.file;
        // Reading the data tests the prefix as well as reporting it: a wrong one would look for
        // the local header at a place 40,000 bytes off.
        auto bytes = read_entry(*archive, 0, 1000, cancel);
        ASSERT_TRUE(bytes) << row.file << ": " << bytes.error().display();
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "hello from inside") << row.file;
    }
}

// Zip64 end records in front of a classic end record that is not saturated (zip writes them for
// streamed input) are read, also when a self-extractor stub shifts every offset.
TEST(ZipOpen, Zip64EndRecordsBeforeCompleteEndRecord) {
    if (!test::have_program("zip")) GTEST_SKIP() << "needs zip";
    ScratchDir dir;
    ASSERT_EQ(test::run_shell("printf 'hello\\n' | zip -q s.zip -", dir.path()).status, 0);
    const Bytes plain = test::read_bytes(dir / "s.zip");
    Bytes with_stub = to_bytes(test::random_text(3000, 5));
    // All stored offsets are now 3000 too low, including the locator's pointer to the Zip64 end
    // record, so the reader must allow for the shift before it can read that record.
    with_stub.insert(with_stub.end(), plain.begin(), plain.end());
    test::write_file(dir / "sfx.zip", with_stub);
    struct Row {
        const char* file;
        std::uint64_t want_prefix;
    };
    for (const Row& row : {Row{"s.zip", 0}, Row{"sfx.zip", 3000}}) {
        CancelFlag cancel{false};
        auto archive = open_archive(dir / row.file, std::nullopt, cancel);
        ASSERT_TRUE(archive) << row.file << ": " << archive.error().display();
        auto& zip = *std::get<std::unique_ptr<ZipArchive>>(archive->value);
        ASSERT_EQ(zip.entries.size(), 1u) << row.file;
        EXPECT_EQ(zip.entries[0].name, "-") << row.file;
        EXPECT_EQ(zip.prefix_len, row.want_prefix) << row.file;
        auto bytes = read_entry(*archive, 0, 100, cancel);
        ASSERT_TRUE(bytes) << row.file << ": " << bytes.error().display();
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "hello\n") << row.file;
    }
}

// More than 65,535 entries need the Zip64 end record; every entry is listed, in order.
TEST(ZipOpen, Zip64ManyEntriesFromPython) {
    if (!test::have_program("python3")) GTEST_SKIP() << "needs python3";
    ScratchDir dir;
    const auto path = dir / "many.zip";
    // Entry i is named d{i/1000}/f{i}.txt and contains i as text, so names and contents can be
    // checked from the index alone.
    ASSERT_EQ(test::run_command({"python3", "-c",
                                 "import zipfile,sys\n"
                                 "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                                 "    for i in range(70000): z.writestr(f'd{i // 1000}/f{i}.txt', str(i))",
                                 path.string()})
                  .status,
              0);
    CancelFlag cancel{false};
    auto r = zip_open(path, std::nullopt, cancel);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(r->entries.size(), 70000u);
    EXPECT_EQ(r->entries[0].name, "d0/f0.txt");
    EXPECT_EQ(r->entries[69999].name, "d69/f69999.txt");
    auto last = zip_read_entry(*r, 69999, 100, cancel);
    ASSERT_TRUE(last) << last.error().display();
    EXPECT_EQ(std::string(last->begin(), last->end()), "69999");

    // Entries on both sides of the 16-bit count extract as unzip extracts them; the whole tree of
    // 70,000 files would cost minutes of file creation under the sanitizers and prove no more.
    if (!test::have_program("unzip")) return;
    // These names and the indices below describe the same five entries and must be changed
    // together.
    const std::vector<std::string> names = {"d0/f0.txt", "d65/f65534.txt", "d65/f65535.txt", "d65/f65536.txt",
                                            "d69/f69999.txt"};
    std::vector<std::string> unzip_args = {"unzip", "-q", path.string()};
    unzip_args.insert(unzip_args.end(), names.begin(), names.end());
    unzip_args.insert(unzip_args.end(), {"-d", (dir / "ref").string()});
    ASSERT_EQ(test::run_command(unzip_args).status, 0);
    auto archive = open_archive(path, std::nullopt, cancel);
    ASSERT_TRUE(archive);
    const std::vector<std::uint64_t> indices = {0, 65534, 65535, 65536, 69999};
    NullProgress progress;
    std::uint64_t total = 0;
    ASSERT_TRUE(
        extract_entries(*archive, indices, dir / "out", {}, OverwritePolicy::Overwrite, total, progress, cancel));
    const auto extracted = test::tree_contents(dir / "out");
    EXPECT_TRUE(extracted == test::tree_contents(dir / "ref"));
    // An index cut to 16 bits would turn 65536 into 0 and deliver the content "0".
    EXPECT_EQ(extracted.at("d65/f65536.txt"), "65536");
}

TEST(ZipOpen, CancelledBeforeStart) {
    ScratchDir dir;
    test::write_file(dir / "a.zip", build_zip({{stored("a", "1")}}));
    // The archive is valid and the flag is set before the call, so nothing but the cancellation
    // can make it fail.
    CancelFlag cancel{true};
    auto r = zip_open(dir / "a.zip", std::nullopt, cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
}

// Names in legacy code pages are recognised archive-wide; UTF-8 without the flag stays UTF-8.
TEST(ZipNames, LegacyCodePagesListCorrectly) {
    if (!test::have_program("python3")) GTEST_SKIP() << "needs python3";
    struct Row {
        const char* codec;
        std::vector<std::string> names;
    };
    // One archive per codec, with several names each, because the code page is judged from all
    // names together. The expected lists also fix the order.
    const std::vector<Row> rows = {
        {"gbk", {"中文文件夹/说明文档.txt", "报告/二零二四年度总结报告.doc", "图片/春天的风景照片.jpg", "数据/客户名单.xls"}},
        {"big5", {"繁體中文/說明文件.txt", "報告/二零二四年度總結報告.doc", "圖片/春天的風景照片.jpg", "資料/客戶名單.xls"}},
        {"shift_jis", {"日本語のフォルダ/説明書.txt", "レポート/年次報告書です.doc", "写真/春の風景写真.jpg", "データ/顧客リスト.xls"}},
        {"euc_kr", {"한국어폴더/설명서입니다.txt", "보고서/연간보고서입니다.doc", "사진/봄풍경사진.jpg", "데이터/고객명단.xls"}},
        {"utf-8", {"无标志的名字/文件.txt", "ünïcödé.txt"}},
    };
    for (const auto& row : rows) {
        RawZip raw;
        for (Bytes& name : test::encode_all_with_python(row.names, row.codec)) {
            RawEntry e;
            e.name = std::move(name);
            e.data = to_bytes("x");
            raw.entries.push_back(e);
        }
        ScratchDir dir;
        auto r = open_bytes(dir, build_zip(raw));
        ASSERT_TRUE(r) << row.codec;
        EXPECT_EQ(names_of(*r), row.names) << row.codec;
    }
}

TEST(ZipNames, SetNamesEncodingRedecodesEveryName) {
    if (!test::have_program("python3")) GTEST_SKIP() << "needs python3";
    RawEntry flagged;
    flagged.name = test::encode_with_python("简体名字.txt", "gbk");
    // Bit 11 is the UTF-8 flag. The wrong claim spoils the name at opening, and the explicit
    // choice of GBK below has to win over the flag.
    flagged.flags = 1 << 11;  // claims UTF-8, which these bytes are not
    flagged.data = to_bytes("x");
    RawEntry docs = stored("docs/");
    RawEntry attr_dir = stored("attrdir");
    attr_dir.external_attributes = 0x10;
    ScratchDir dir;
    auto r = open_bytes(dir, build_zip({{flagged, docs, attr_dir}}));
    ASSERT_TRUE(r);
    EXPECT_NE(r->entries[0].name, "简体名字.txt");
    EXPECT_TRUE(r->entries[2].is_dir);

    zip_set_names_encoding(*r, TextEncoding::Gbk);
    EXPECT_EQ(r->entries[0].name, "简体名字.txt");
    // Decoding again keeps the trailing slash, while opening an archive strips it, as
    // CentralRecordFields shows.
    EXPECT_EQ(r->entries[1].name, "docs/");
    EXPECT_TRUE(r->entries[1].is_dir);
    // After the change the folder state follows the slash in the name: "attrdir", a folder at
    // opening through its attribute, is no longer one.
    EXPECT_FALSE(r->entries[2].is_dir);
}

}  // namespace
}  // namespace qv::zip
