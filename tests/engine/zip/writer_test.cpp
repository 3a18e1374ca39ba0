/*
 * Writes archives with the ZIP writer, then checks their bytes through parse_zip and their
 * acceptance by tools such as unzip, 7zz, bsdtar and Python. A test opens a writer, appends
 * entries in order, and finishes it, which adds the directory and end records; the file is closed
 * before it is parsed or given to a peer. Failure tests stop before finishing and look at the
 * writer's entries and offset instead. The tests for cancelling and for a growing file act from
 * inside a progress report, while an entry is being compressed. Several tests skip themselves when
 * a peer is absent.
 */
#include "engine/zip/writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/temp_root.h"
#include "support/test_support.h"
#include "engine/zip/writer_probes.h"
#include "engine/zip/zip_records.h"

namespace qv::zip {
namespace {

using test::ScratchDir;
using test::find_extra;
using test::parse_zip;
using test::CallbackProgress;
using test::open_spool_file;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Throws instead of using ASSERT_*, which works only in functions returning void. GoogleTest
// reports the exception as a failure of the running test.
ZipWriter new_writer(const std::filesystem::path& path, ZipWriteOptions options = {}) {
    auto w = zip_writer_create(path, std::move(options));
    if (!w) throw std::runtime_error(w.error().display());
    return std::move(*w);
}

// Writes the directory and end records, then closes the output. Afterwards the archive can be read
// back, but nothing more can be added to this writer.
void finish(ZipWriter& w, std::string_view comment = "") {
    NullProgress progress;
    auto r = zip_writer_finish(w, bytes_of(comment), progress);
    if (!r) throw std::runtime_error(r.error().display());
    // Replacing the file object closes the handle, so a peer sees the finished file. Other members
    // of the writer are left as they are.
    w.file = {};
}

// A peer must accept the archive: exit status 0.
void expect_peer_ok(const std::vector<std::string>& argv) {
    auto r = test::run_command(argv);
    EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.output;
}

// FileTime counts 100 ns steps, 10,000,000 to the second, so utc(1970, 1, 1, 0, 0, 1) is
// UNIX_EPOCH_FILETIME + 10,000,000. timegm reads the fields as UTC, which keeps the result free of
// the machine's time zone.
FileTime utc(int y, int mo, int d, int h, int mi, int s, std::uint32_t hundred_ns = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
    const std::int64_t secs = timegm(&tm);
    // The sum is done in signed 64 bits because secs is negative for a date before 1970.
    return static_cast<FileTime>(static_cast<std::int64_t>(UNIX_EPOCH_FILETIME) + secs * 10'000'000) + hundred_ns;
}

TEST(ZipWriterRecords, NamesFlagsAndFixedFields) {
    struct Row {
        bool dir;
        std::string given, stored;
        std::uint16_t flags;
    };
    // Backslashes become slashes and leading ones are dropped, but "." and ".." parts are written
    // as given. A folder gets exactly one closing slash, even for an empty name. Flag 0x0800 marks
    // a UTF-8 name and appears only when the name goes beyond ASCII.
    const std::vector<Row> rows = {
        {false, "\\docs\\a.txt", "docs/a.txt", 0},
        {false, "//x", "x", 0},
        {false, "../up/./c.txt", "../up/./c.txt", 0},
        {false, "café.txt", "café.txt", 0x0800},
        {true, "docs", "docs/", 0},
        {true, "docs/", "docs/", 0},
        {true, "\\中文", "中文/", 0x0800},
        {true, "", "/", 0},
    };
    ScratchDir dir;
    ZipWriter w = new_writer(dir / "a.zip", {.method = ZipMethodKind::Store});
    for (const Row& row : rows) {
        if (row.dir) ASSERT_TRUE(zip_add_dir(w, row.given, utc(2020, 1, 2, 3, 4, 6)));
        else ASSERT_TRUE(zip_add_bytes(w, row.given, bytes_of("data"), utc(2020, 1, 2, 3, 4, 6)));
    }
    finish(w);
    const auto z = parse_zip(test::read_bytes(dir / "a.zip"));
    ASSERT_EQ(z.entries.size(), rows.size());
    EXPECT_FALSE(z.has_zip64_end);
    // The name and flags are stored twice, in the local header and in the central record, and
    // readers may use either, so both are compared.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].given);
        const auto& c = z.entries[i];
        EXPECT_EQ(c.fields.name, rows[i].stored);
        EXPECT_EQ(c.local.name, rows[i].stored);
        EXPECT_EQ(c.fields.flags, rows[i].flags);
        EXPECT_EQ(c.local.flags, rows[i].flags);
        EXPECT_EQ(c.version_made_by, 20);
        // The two headers state different versions for a plain entry: 45 in the central record and
        // 20 in the local header.
        EXPECT_EQ(c.fields.version_needed, 45);
        EXPECT_EQ(c.local.version_needed, 20);
        // 0x10 is the DOS directory attribute and 0x20 the archive attribute.
        EXPECT_EQ(c.external_attrs, rows[i].dir ? 0x10u : 0x20u);
        EXPECT_EQ(c.fields.crc32, rows[i].dir ? 0u : 0xADF3F363u) << std::hex << c.fields.crc32;  // CRC-32 of "data"
        // With small sizes and no password the NTFS time field is the only extra, in both headers.
        // A test further down counts on its 36 bytes to find an entry's data.
        for (const auto* extras : {&c.fields.extras, &c.local.extras}) {
            ASSERT_EQ(extras->size(), 1u);
            const auto* ntfs = find_extra(*extras, 0x000A);
            ASSERT_NE(ntfs, nullptr);
            // 4 reserved bytes, a 2-byte tag, a 2-byte size and three 8-byte times make 32. The
            // tag at offset 4 is 1, and the size at offset 6 is 3 * 8 = 24.
            ASSERT_EQ(ntfs->data.size(), 32u);
            EXPECT_EQ(test::le(ntfs->data, 4, 2), 1u);
            EXPECT_EQ(test::le(ntfs->data, 6, 2), 24u);
            // The writer is given a single time, so the slots at offsets 8, 16 and 24 all hold it.
            for (int t = 0; t < 3; ++t) EXPECT_EQ(test::le(ntfs->data, 8 + 8 * t, 8), utc(2020, 1, 2, 3, 4, 6));
        }
    }
}

// A name the 16-bit length fields cannot hold is refused before anything of the entry is written.
TEST(ZipWriterRecords, OverlongNameIsRefused) {
    ScratchDir dir;
    ZipWriter w = new_writer(dir / "long.zip");
    const std::string name(70'000, 'n');
    // Files and folders go through different calls, so both are tried.
    for (int dir_entry = 0; dir_entry < 2; ++dir_entry) {
        auto r = dir_entry ? zip_add_dir(w, name, std::nullopt) : zip_add_bytes(w, name, bytes_of("x"), std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::InvalidArgument);
        // An offset of 0 shows that no header had been started when the name was refused.
        EXPECT_EQ(w.offset, 0u);
    }
    // 65,535 is the largest value of a 16-bit length and is accepted. Using the same writer shows
    // that the two refusals left it usable.
    ASSERT_TRUE(zip_add_bytes(w, std::string(65'535, 'k'), bytes_of("x"), std::nullopt));
    finish(w);
    EXPECT_EQ(parse_zip(test::read_bytes(dir / "long.zip")).entries.at(0).fields.name.size(), 65'535u);
}

TEST(ZipWriterTimes, DosDateTimeAndNtfsFloor) {
    struct Row {
        const char* what;
        FileTime time;
        FileTime ntfs;
        unsigned year, month, day, hour, minute, second;
    };
    const FileTime epoch = UNIX_EPOCH_FILETIME;
    // DOS times cover 1980 to 2107 in two-second steps, since the year has 7 bits: 1980 + 127 =
    // 2107. Times outside are clamped to the first or last instant. The NTFS time keeps the exact
    // value and has only a lower limit, 1970, so the 1975 row differs in the DOS column alone.
    const std::vector<Row> rows = {
        {"08:30:11 UTC", utc(2021, 6, 1, 8, 30, 11), utc(2021, 6, 1, 8, 30, 11), 2021, 6, 1, 8, 30, 10},
        {"odd second rounds down", utc(2000, 2, 29, 23, 59, 59, 9'999'999), utc(2000, 2, 29, 23, 59, 59, 9'999'999), 2000, 2, 29, 23, 59, 58},
        {"1975 clamps to 1980", utc(1975, 5, 6, 7, 8, 9), utc(1975, 5, 6, 7, 8, 9), 1980, 1, 1, 0, 0, 0},
        {"before 1970 floors to 1970", epoch - 10'000'000ull * 86400 * 365, epoch, 1980, 1, 1, 0, 0, 0},
        {"last DOS instant", utc(2107, 12, 31, 23, 59, 59), utc(2107, 12, 31, 23, 59, 59), 2107, 12, 31, 23, 59, 58},
        {"after 2107 clamps", utc(2150, 3, 1, 1, 2, 3), utc(2150, 3, 1, 1, 2, 3), 2107, 12, 31, 23, 59, 58},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(zip_entry_time(row.time), row.ntfs);
        const DosDateTime dos = dos_date_time(row.time);
        // The multiplications are shifts by 9 and 5 bits. For 1 June 2021 this gives 41 * 512 + 6
        // * 32 + 1 = 21185.
        EXPECT_EQ(dos.date, (row.year - 1980) * 512 + row.month * 32 + row.day);
        EXPECT_EQ(dos.time, row.hour * 2048 + row.minute * 32 + row.second / 2);
    }
    // A literal worked out apart from the loop's formula: 8 * 2048 + 30 * 32 + 5 = 17349, where
    // the 5 stands for seconds 10 and 11.
    EXPECT_EQ(dos_date_time(utc(2021, 6, 1, 8, 30, 11)).time, 17349);
}

TEST(ZipWriterOptions, EffectiveLevel) {
    // Levels are clamped to the range 1 to 19, so 0 becomes 1 and 25 becomes 19.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> rows = {{0, 1}, {1, 1}, {6, 6}, {19, 19}, {25, 19}};
    for (auto [given, used] : rows) EXPECT_EQ(effective_level(given), used) << given;
}

TEST(ZipWriterAes, EmptyAndNonEmptyEntriesPassPeers) {
    if (!test::have_program("7zz") || !test::have_program("bsdtar")) GTEST_SKIP() << "needs 7zz and bsdtar";
    ScratchDir dir;
    // Text that compresses poorly followed by a long run that compresses well, so Deflate meets
    // both kinds within one entry.
    const std::string text = test::random_text(300'000, 7) + std::string(200'000, 'a');
    test::write_file(dir / "src.bin", text);
    struct Row {
        ZipMethodKind method;
        std::uint16_t actual;
    };
    // The number is the real method, which moves into the AES extra field because the headers say
    // 99.
    for (const Row row : {Row{ZipMethodKind::Deflate, 8}, Row{ZipMethodKind::Store, 0}}) {
        SCOPED_TRACE(row.actual);
        const auto archive = dir / ("aes-" + std::to_string(row.actual) + ".zip");
        // The non-ASCII letter makes the peers derive the key from the same password bytes as the
        // writer; with plain ASCII a difference in encoding would not show.
        ZipWriter w = new_writer(archive, {.method = row.method, .password = "pässword"});
        NullProgress progress;
        CancelFlag cancel{false};
        ASSERT_TRUE(zip_add_bytes(w, "empty.txt", {}, std::nullopt));
        ASSERT_TRUE(zip_add_file(w, "data.bin", dir / "src.bin", progress, cancel));
        ASSERT_TRUE(zip_add_dir(w, "folder", std::nullopt));
        finish(w);

        const auto z = parse_zip(test::read_bytes(archive));
        ASSERT_EQ(z.entries.size(), 3u);
        // At strength 3 the salt takes 16 bytes, the verifier 2 and the code 10, which makes 28;
        // the two bytes of an empty Deflate stream bring it to 30.
        const auto& empty = z.entries[0];
        // Salt, verifier and code around the data: nothing for Store, Deflate's 2-byte empty stream.
        EXPECT_EQ(empty.fields.csize, row.actual == 0 ? 28u : 30u);
        EXPECT_EQ(empty.fields.crc32, 0u);
        for (const auto* e : {&z.entries[0], &z.entries[1]}) {
            EXPECT_EQ(e->local.version_needed, 51);
            // Bit 0 marks encryption. The names are ASCII, so the UTF-8 bit stays clear.
            EXPECT_EQ(e->local.flags, 0x0001);
            EXPECT_EQ(e->local.method, 99);
            EXPECT_EQ(e->fields.method, 99);
            const auto* aes = find_extra(e->local.extras, 0x9901);
            ASSERT_NE(aes, nullptr);
            // Version 2 in two bytes, the letters AE, strength 3, then the real method in two
            // bytes, low byte first.
            EXPECT_EQ(aes->data, (std::vector<std::uint8_t>{2, 0, 'A', 'E', 3, static_cast<std::uint8_t>(row.actual), 0}));
            ASSERT_NE(find_extra(e->fields.extras, 0x9901), nullptr);
        }
        EXPECT_NE(z.entries[1].fields.crc32, 0u);  // the real CRC stays in the headers
        EXPECT_EQ(z.entries[2].local.flags, 0);     // folders are never encrypted
        EXPECT_EQ(z.entries[2].local.method, 0);

        expect_peer_ok({"7zz", "t", "-ppässword", archive.string()});
        const auto out = dir / ("x-" + std::to_string(row.actual));
        // bsdtar -C changes into the folder and does not create it, so it has to exist beforehand.
        std::filesystem::create_directories(out);
        expect_peer_ok({"bsdtar", "-xf", archive.string(), "--passphrase", "pässword", "-C", out.string()});
        EXPECT_EQ(test::read_file(out / "data.bin"), text);
        EXPECT_EQ(test::read_file(out / "empty.txt"), "");
        // Guards against a false pass: if the data were not really encrypted, the checks above
        // could succeed with any password.
        auto wrong = test::run_command({"7zz", "t", "-pwrong", archive.string()});
        EXPECT_NE(wrong.status, 0);
    }
}

TEST(ZipWriterFinish, CommentIsCutAndEmptyArchiveIsTheEndRecord) {
    ScratchDir dir;
    // The end record holds the comment length in 16 bits, so 70,000 characters are cut to 65,535
    // and not refused.
    const std::vector<std::pair<std::size_t, std::size_t>> rows = {{0, 0}, {5, 5}, {65'535, 65'535}, {70'000, 65'535}};
    for (auto [given, kept] : rows) {
        SCOPED_TRACE(given);
        const auto path = dir / ("c" + std::to_string(given) + ".zip");
        ZipWriter w = new_writer(path);
        const std::string comment = test::random_text(given, 3);
        NullProgress progress;
        // Calls zip_writer_finish directly because the returned size is under test. With no
        // entries it is the 22-byte end record plus the kept comment.
        auto size = zip_writer_finish(w, bytes_of(comment), progress);
        w.file = {};
        ASSERT_TRUE(size);
        EXPECT_EQ(*size, 22 + kept);
        EXPECT_EQ(std::filesystem::file_size(path), 22 + kept);
        const auto z = parse_zip(test::read_bytes(path));
        EXPECT_EQ(z.comment, comment.substr(0, kept));
        EXPECT_TRUE(z.entries.empty());
    }
}

// Entry counts at the edge of the 16-bit field: 65,534 fits the classic end record, 65,535 also
// needs the Zip64 end record and locator. Half the entries are files, so spools run too.
TEST(ZipWriterZip64, EntryCountEdge) {
    if (!test::have_program("unzip") || !test::have_program("7zz")) GTEST_SKIP() << "needs unzip and 7zz";
    ScratchDir dir;
    // 65,535 is 0xFFFF, the value that refers a reader to Zip64, so a true count of 65,535 already
    // needs the larger record. 65,534 is the last count that does not, and 65,600 lies clearly
    // past the field.
    for (const std::size_t count : {std::size_t{65'534}, std::size_t{65'535}, std::size_t{65'600}}) {
        SCOPED_TRACE(count);
        const auto path = dir / ("n" + std::to_string(count) + ".zip");
        ZipWriter w = new_writer(path);
        for (std::size_t i = 0; i < count; ++i) {
            const std::string name = "d" + std::to_string(i / 1000) + "/e" + std::to_string(i);
            // Odd numbers become files whose content is their own name without the extension; even
            // numbers become folders.
            if (i % 2) ASSERT_TRUE(zip_add_bytes(w, name + ".txt", bytes_of(name), std::nullopt));
            else ASSERT_TRUE(zip_add_dir(w, name, std::nullopt));
        }
        finish(w);
        const auto z = parse_zip(test::read_bytes(path));
        EXPECT_EQ(z.entries.size(), count);
        EXPECT_EQ(z.has_zip64_end, count >= 65'535);
        // end_count is the classic field, which stays saturated at 0xFFFF while the Zip64 record
        // carries the real count.
        EXPECT_EQ(z.end_count, std::min<std::size_t>(count, 0xFFFF));
        expect_peer_ok({"unzip", "-tqq", path.string()});
        // testzip reads the entries and checks their CRCs; the printed length shows that Python
        // follows the Zip64 count. Both the exit status and the output are compared.
        auto listed = test::run_command({"python3", "-c",
                                         "import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                                         "print(len(z.infolist())); assert z.testzip() is None",
                                         path.string()});
        EXPECT_EQ(listed.status, 0) << listed.output;
        EXPECT_EQ(listed.output, std::to_string(count) + "\n");
    }
    expect_peer_ok({"7zz", "t", (dir / "n65600.zip").string()});
}

// Method 93: no peer here decodes it inside a ZIP, so the entry's raw data goes to the zstd tool.
TEST(ZipWriterZstd, EntryIsOneZstandardFrame) {
    if (!test::have_program("zstd")) GTEST_SKIP() << "needs zstd";
    ScratchDir dir;
    const std::string text = test::random_text(100'000, 11) + std::string(3'000'000, 'z');
    // One and several compression threads must both give data that the zstd tool can decode.
    for (std::uint32_t threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        // Level 25 is above the limit of 19, so this also runs the clamped level through a real
        // compression.
        ZipWriter w = new_writer(dir / "z.zip", {.method = ZipMethodKind::Zstd, .level = 25, .threads = threads});
        ASSERT_TRUE(zip_add_bytes(w, "t.txt", bytes_of(text), std::nullopt));
        finish(w);
        const auto bytes = test::read_bytes(dir / "z.zip");
        const auto z = parse_zip(bytes);
        ASSERT_EQ(z.entries.size(), 1u);
        EXPECT_EQ(z.entries[0].local.method, 93);
        EXPECT_EQ(z.entries[0].fields.usize, text.size());
        // The data follows 30 fixed header bytes, the name and the NTFS field, which is 4 bytes of
        // header plus 32 of content. For "t.txt" that is 30 + 5 + 36 = 71. Any further local extra
        // field would shift it.
        const std::size_t data_at = 30 + z.entries[0].local.name.size() + 36;
        test::write_file(dir / "raw.zst",
                         std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(data_at),
                                                   bytes.begin() + static_cast<std::ptrdiff_t>(data_at + z.entries[0].fields.csize)));
        // zstd does not overwrite an existing output unless forced, so the result of the previous
        // round has to go first.
        std::filesystem::remove(dir / "raw");
        expect_peer_ok({"zstd", "-q", "-d", (dir / "raw.zst").string(), "-o", (dir / "raw").string()});
        EXPECT_EQ(test::read_file(dir / "raw"), text);
    }
}

TEST(ZipWriterCancel, MidFileLeavesNoSpoolAndNothingOfTheEntry) {
    ScratchDir dir;
    test::write_file(dir / "big.bin", test::random_text(6 << 20, 5));
    for (unsigned jobs : {1u, 3u}) {
        SCOPED_TRACE(jobs);
        ZipWriter w = new_writer(dir / "c.zip");
        // An entry completed before the cancellation, which must survive it.
        ASSERT_TRUE(zip_add_dir(w, "before", std::nullopt));
        CancelFlag cancel{false};
        std::optional<std::filesystem::path> spool;
        // Runs in the middle of compression. The spool has to be looked up now, while a descriptor
        // is still open on it, because after the call nothing would lead to its path. Then the
        // flag is raised so that the writer stops partway.
        CallbackProgress progress([&](std::uint64_t) {
            if (!spool) spool = open_spool_file();
            cancel = true;
        });
        std::vector<ZipSource> sources = {{.name = "big.bin", .path = dir / "big.bin"},
                                          {.name = "big2.bin", .path = dir / "big.bin"},
                                          {.name = "big3.bin", .path = dir / "big.bin"}};
        auto r = zip_add_all(w, sources, jobs, progress, cancel);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
        // Without a spool seen during the run, the checks below would prove nothing.
        ASSERT_TRUE(spool.has_value());
        EXPECT_FALSE(std::filesystem::exists(*spool)) << *spool;
        // The path being gone is not enough: a deleted file with an open descriptor would still
        // take up disk space.
        EXPECT_FALSE(open_spool_file().has_value());
        // Only "before" is left, whether one thread or three were working on the three sources.
        EXPECT_EQ(w.entries.size(), 1u);
        // Nothing of the cancelled entry reached the output.
        w.file = {};
        // offset counts what the writer has accepted as written, so equal values mean that no
        // stray bytes follow the folder entry.
        EXPECT_EQ(std::filesystem::file_size(dir / "c.zip"), w.offset);
    }
}

// The CRC and size come from the one pass over the data: a file that grows while it is read
// still gives an archive that passes its own check.
TEST(ZipWriterInput, FileGrowingWhileReadStillChecksOut) {
    if (!test::have_program("unzip")) GTEST_SKIP() << "needs unzip";
    ScratchDir dir;
    const auto src = dir / "growing.log";
    test::write_file(src, test::random_text(3 << 20, 9));
    // Limits the growth to one step; otherwise each report would append again and the source could
    // keep ahead of the reader.
    bool appended = false;
    CallbackProgress progress([&](std::uint64_t) {
        if (appended) return;
        appended = true;
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the added bytes are on disk before compression goes on.
        std::ofstream(src, std::ios::app) << test::random_text(1 << 20, 10);
    });
    ZipWriter w = new_writer(dir / "g.zip");
    CancelFlag cancel{false};
    ASSERT_TRUE(zip_add_file(w, "growing.log", src, progress, cancel));
    finish(w);
    const auto z = parse_zip(test::read_bytes(dir / "g.zip"));
    // 3 MiB at the start plus 1 MiB added gives 4 MiB, so the entry has to be read to its end and
    // not to the size seen when it was opened.
    EXPECT_EQ(z.entries.at(0).fields.usize, 4u << 20);
    expect_peer_ok({"unzip", "-tqq", (dir / "g.zip").string()});
}

// Spooling on several threads must not change a single byte of the archive.
TEST(ZipWriterParallel, SameBytesAsOneByOne) {
    ScratchDir dir;
    std::vector<ZipSource> sources;
    // Mixes sizes so that spools finish out of order: every seventh file has 2 MiB + 17 bytes, the
    // others i * 5000. The files are written once, before the runs, so all three archives see the
    // same contents and times.
    for (int i = 0; i < 40; ++i) {
        const std::string name = "f" + std::to_string(i) + ".bin";
        const std::size_t size = i % 7 == 0 ? (1 << 20) * 2 + 17 : static_cast<std::size_t>(i) * 5'000;
        // Subtracting size / 2 instead of halving twice keeps odd sizes exact: 2,097,169 is
        // 1,048,584 + 1,048,585.
        test::write_file(dir / name, test::random_text(size / 2, i) + std::string(size - size / 2, 'q'));
        // Folders in between check that entries without a spool keep their place in the order.
        // Their time is given because they have no source path to take one from.
        if (i % 9 == 0) sources.push_back({.name = "dir" + std::to_string(i), .mtime = utc(2019, 1, 1, 0, 0, 0), .is_dir = true});
        sources.push_back({.name = "files/" + name, .path = dir / name});
    }
    std::vector<std::vector<std::uint8_t>> outputs;
    // The run with one job is the reference for the other two.
    for (unsigned jobs : {1u, 2u, 8u}) {
        const auto path = dir / ("p" + std::to_string(jobs) + ".zip");
        ZipWriter w = new_writer(path);
        NullProgress progress;
        CancelFlag cancel{false};
        ASSERT_TRUE(zip_add_all(w, sources, jobs, progress, cancel));
        finish(w);
        outputs.push_back(test::read_bytes(path));
    }
    EXPECT_EQ(outputs[0], outputs[1]);
    EXPECT_EQ(outputs[0], outputs[2]);
}

// The first failure in entry order is the one reported, as the one-by-one writer would.
TEST(ZipWriterParallel, FirstFailureInEntryOrderWins) {
    ScratchDir dir;
    test::write_file(dir / "ok.txt", "fine");
    // The failing source stands between two good ones. With three jobs "ok2" may already be
    // compressed when "gone" fails, and it still must not be added.
    std::vector<ZipSource> sources = {{.name = "ok1", .path = dir / "ok.txt"},
                                      {.name = "gone", .path = dir / "missing.txt"},
                                      {.name = "ok2", .path = dir / "ok.txt"}};
    for (unsigned jobs : {1u, 3u}) {
        ZipWriter w = new_writer(dir / "f.zip");
        NullProgress progress;
        CancelFlag cancel{false};
        auto r = zip_add_all(w, sources, jobs, progress, cancel);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::Io);
        EXPECT_EQ(r.error().os_code, ENOENT);
        // Only "ok1", which comes before the failure, has been added.
        EXPECT_EQ(w.entries.size(), 1u);
    }
}

TEST(ZipWriterTimes, SevenZipShowsTheExactNtfsTime) {
    if (!test::have_program("7zz")) GTEST_SKIP() << "needs 7zz";
    ::setenv("TZ", "UTC", 1);
    ScratchDir dir;
    struct Row {
        const char* name;
        FileTime mtime;
        const char* shown;
    };
    // The last argument of utc is the fraction in 100 ns steps, so 1'234'567 shows as .1234567.
    // Two of the dates lie outside the DOS range and would be clamped there, so a match has to
    // come from the NTFS field.
    const std::vector<Row> rows = {
        {"exact.txt", utc(2021, 3, 4, 5, 6, 7, 1'234'567), "2021-03-04 05:06:07.1234567"},
        {"old.txt", utc(1975, 5, 6, 7, 8, 9, 5), "1975-05-06 07:08:09.0000005"},
        {"future.txt", utc(2150, 1, 2, 3, 4, 5), "2150-01-02 03:04:05.0000000"},
    };
    ZipWriter w = new_writer(dir / "t.zip");
    NullProgress progress;
    CancelFlag cancel{false};
    for (const Row& row : rows) {
        test::write_file(dir / row.name, row.name);
        // Set after the file is written, since writing would replace the time. zip_add_file is
        // given no time, so it has to take this one from the file.
        ASSERT_TRUE(platform::set_file_times(dir / row.name, row.mtime));
        ASSERT_TRUE(zip_add_file(w, row.name, dir / row.name, progress, cancel));
    }
    finish(w);
    const auto listing = test::run_command({"7zz", "l", "-slt", (dir / "t.zip").string()});
    ASSERT_EQ(listing.status, 0) << listing.output;
    for (const Row& row : rows) {
        const auto at = listing.output.find("Path = " + std::string(row.name));
        ASSERT_NE(at, std::string::npos) << row.name;
        // Searching on from the entry's own "Path" line picks its time and not that of an earlier
        // entry.
        const auto mod = listing.output.find("Modified = ", at);
        ASSERT_NE(mod, std::string::npos);
        // "Modified = " has 11 characters, and a date, a time and seven decimals take 10 + 1 + 8 +
        // 1 + 7 = 27.
        EXPECT_EQ(listing.output.substr(mod + 11, 27), row.shown) << row.name;
    }
}

// Over 4 GiB: a Store entry of exactly 0xFFFFFFFF bytes is a Zip64 entry, and the small entry
// after it starts beyond 4 GiB. Needs ~8 GiB of disk for a while: run with QV_SLOW_TESTS=1.
TEST(ZipWriterZip64, LargeEntryAndOffsetBeyond4GiB) {
    if (!std::getenv("QV_SLOW_TESTS")) GTEST_SKIP() << "slow: set QV_SLOW_TESTS=1";
    if (!test::have_program("unzip") || !test::have_program("7zz")) GTEST_SKIP() << "needs unzip and 7zz";
    ScratchDir dir;
    {
        std::ofstream(dir / "sparse.bin").close();
        // Growing the empty file gives zeros without writing them. The size is the all-ones 32-bit
        // value, which a header cannot state as a plain size because it refers to Zip64.
        std::filesystem::resize_file(dir / "sparse.bin", 0xFFFFFFFFull);
    }
    const auto path = dir / "big.zip";
    ZipWriter w = new_writer(path, {.method = ZipMethodKind::Store});
    NullProgress progress;
    CancelFlag cancel{false};
    ASSERT_TRUE(zip_add_file(w, "sparse.bin", dir / "sparse.bin", progress, cancel));
    ASSERT_TRUE(zip_add_bytes(w, "after.txt", bytes_of("after"), std::nullopt));
    ASSERT_TRUE(zip_add_dir(w, "folder", std::nullopt));
    finish(w);

    platform::File f = *platform::File::open_read(path);
    // Reads single ranges so that the whole archive does not have to be loaded through read_bytes.
    auto read_at = [&](std::uint64_t at, std::size_t n) {
        std::vector<std::uint8_t> b(n);
        EXPECT_TRUE(f.read_exact_at(at, b));
        return b;
    };
    const std::uint64_t size = *f.size();
    // Tail: central directory, Zip64 end record, locator, end record.
    const auto tail = read_at(size - 4096, 4096);
    // Without a comment the last 22 + 20 + 56 bytes are the end record, the locator and the Zip64
    // end record, whose directory offset is at 48. The two size - 4096 terms cancel, so the result
    // is that 64-bit value itself.
    const std::uint64_t cd_offset = size - 4096 + test::le(tail, 4096 - 22 - 20 - 56 + 48, 8) - (size - 4096);
    const auto cd = read_at(cd_offset, static_cast<std::size_t>(size - cd_offset));
    // Zeros stand in for the entry data so that the directory lands at its true offset and the
    // stored offsets still fit. This takes over 4 GiB of memory.
    std::vector<std::uint8_t> image(static_cast<std::size_t>(cd_offset), 0);
    // The first local header: 30 fixed bytes, 10 for "sparse.bin", then 36 for the NTFS field and
    // 20 for Zip64.
    std::vector<std::uint8_t> first_local = read_at(0, 30 + 10 + 56);
    std::copy(first_local.begin(), first_local.end(), image.begin());
    image.insert(image.end(), cd.begin(), cd.end());
    // Only the central records are parsed here; local headers beyond 4 GiB are read directly.
    const auto z = parse_zip(image);
    ASSERT_TRUE(z.has_zip64_end);
    ASSERT_EQ(z.entries.size(), 3u);
    const auto& big = z.entries[0];
    EXPECT_EQ(big.fields.usize, 0xFFFFFFFFu);
    EXPECT_EQ(big.local.version_needed, 45);
    EXPECT_EQ(big.local.flags, 0);
    const auto* local64 = find_extra(big.local.extras, 0x0001);
    ASSERT_NE(local64, nullptr);
    // The local Zip64 field holds both sizes, 8 bytes each.
    EXPECT_EQ(local64->data.size(), 16u);
    for (std::size_t i : {std::size_t{1}, std::size_t{2}}) {
        const auto& small = z.entries[i];
        EXPECT_EQ(small.local_offset, 0xFFFFFFFFu);
        const auto* central64 = find_extra(small.fields.extras, 0x0001);
        ASSERT_NE(central64, nullptr);
        // Only the offset is saturated in these small entries, so the central field holds that one
        // value and no sizes.
        ASSERT_EQ(central64->data.size(), 8u);
        const std::uint64_t offset = test::le(central64->data, 0, 8);
        EXPECT_GT(offset, 0xFFFFFFFFull);
        // 94 bytes are enough for the longer of the two headers: 30 + 9 for "after.txt" + 36 for
        // the NTFS field = 75.
        const auto local = test::parse_local(read_at(offset, 30 + 64), 0);
        EXPECT_EQ(local.version_needed, 20);
        // A local header does not record its own offset, so starting beyond 4 GiB calls for no
        // Zip64 field here.
        EXPECT_EQ(find_extra(local.extras, 0x0001), nullptr);
    }
    // Closes the test's own handle before the archive is checked by the peers and removed.
    f = {};
    // Not unzip here: Info-ZIP 6.0 keeps the previous local header's 0xFFFFFFFF size while it
    // parses the next entry's Zip64 field, and misreads any archive with an entry of exactly
    // 0xFFFFFFFF bytes (python's own archives of that layout included).
    expect_peer_ok({"7zz", "t", path.string()});
    expect_peer_ok({"python3", "-m", "zipfile", "-t", path.string()});
    std::filesystem::remove(path);

    // A Deflate entry of 4 GiB + 1 bytes, through archive creation's writer loop: every peer.
    std::filesystem::resize_file(dir / "sparse.bin", 0x100000001ull);
    const auto deflated = dir / "deflated.zip";
    ZipWriter d = new_writer(deflated);
    // The source is now 4 GiB + 1 bytes, a size that would read as 1 if cut to 32 bits. It also
    // avoids the exact 0xFFFFFFFF described above, so unzip can take part.
    const std::vector<ZipSource> sources = {{.name = "sparse.bin", .path = dir / "sparse.bin"},
                                            {.name = "folder", .is_dir = true}};
    ASSERT_TRUE(zip_add_all(d, sources, 2, progress, cancel));
    finish(d);
    expect_peer_ok({"unzip", "-tqq", deflated.string()});
    expect_peer_ok({"7zz", "t", deflated.string()});
    expect_peer_ok({"python3", "-m", "zipfile", "-t", deflated.string()});
}

}  // namespace
}  // namespace qv::zip
