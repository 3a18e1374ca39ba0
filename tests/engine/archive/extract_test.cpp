// The extraction procedure on archives whose checks end before any data is decoded, and the
// metadata step; extraction of real data is covered with the ZIP back end's tests.
#include <gtest/gtest.h>

#include <memory>

#include "engine/archive/archive_ops.h"
#include "engine/archive/extract.h"
#include "engine/core/extract_output.h"
#include "engine/sevenz/archive.h"
#include "engine/systar/archive.h"
#include "engine/tar/archive.h"
#include "engine/zip/archive.h"
#include "platform/file.h"
#include "support/test_support.h"

namespace qv {
namespace {

using test::RecordingProgress;
using test::ScratchDir;
namespace fs = std::filesystem;

// Drives extract_all, extract_entry and apply_entry_metadata mostly with archive values built in
// memory, so the outcome has to be settled by checks that come before any entry data is read. The
// two entry builders feed zip_of, which wraps the entries in an OpenArchive for the extraction
// calls. One test instead reads real ZIP and tar files back through open_archive. Each case works
// in its own ScratchDir and judges the result by the error, the folders and files left on disk,
// the progress reports and, for extract_entry, the caller's running total.
Entry file_entry(std::string name, std::uint64_t size = 5) {
    Entry e;
    e.name = std::move(name);
    e.size = size;
    e.packed = size;
    return e;
}

// The name is given without a trailing slash, so is_dir alone marks the entry as a folder.
Entry folder_entry(std::string name) {
    Entry e;
    e.name = std::move(name);
    e.is_dir = true;
    return e;
}

// A ZIP archive value whose file does not exist: any attempt to decode data fails with Io.
OpenArchive zip_of(std::vector<Entry> entries, const fs::path& path = "/nonexistent/archive.zip") {
    // Filling the fields by hand bypasses the ZIP parser, so names such as "../evil.txt" reach the
    // extraction code exactly as the test wrote them. Ownership then moves into the OpenArchive.
    auto zip = std::make_unique<zip::ZipArchive>();
    zip->path = path;
    zip->entries = std::move(entries);
    return OpenArchive(std::move(zip));
}

// Entries are taken in archive order and each name is checked at its own turn: "first" is already
// made when the second entry is refused, it is not rolled back, and "after" is never reached.
TEST(ExtractAll, TraversalNameStopsBeforeAnythingIsWritten) {
    ScratchDir dir;
    auto archive = zip_of({folder_entry("first"), file_entry("../evil.txt"), folder_entry("after")});
    RecordingProgress progress;
    CancelFlag cancel{false};
    auto result = extract_all(archive, dir / "out", {}, OverwritePolicy::Overwrite, progress, cancel);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::Security);
    EXPECT_EQ(result.error().display(), "安全拦截: 条目名包含上级目录跳转: ../evil.txt");
    EXPECT_TRUE(fs::is_directory(dir / "out" / "first"));
    EXPECT_FALSE(fs::exists(dir / "out" / "after"));
    // Joined to the destination, "out/../evil.txt" would land here, one level above "out".
    EXPECT_FALSE(fs::exists(dir / "evil.txt"));
    // A failed run ends without the Done report that a successful one sends.
    EXPECT_TRUE(progress.reports.empty());
}

// An archive that holds folder x/ and file x (as python writes it) cannot be extracted whole: the
// system's error names the entry that met the other, in either order, in ZIP and tar.
TEST(ExtractAll, AFileAndAFolderOfOneNameFailNamingTheEntry) {
    ScratchDir dir;
    const std::vector<std::pair<std::string, std::string>> folder_first = {{"x/", ""}, {"x/in.txt", "in"}, {"x", "file"}};
    const std::vector<std::pair<std::string, std::string>> file_first = {{"x", "file"}, {"x/", ""}, {"x/in.txt", "in"}};
    ASSERT_EQ(test::python_zip_and_tar(folder_first, dir / "folder first.zip", dir / "folder first.tar").status, 0);
    ASSERT_EQ(test::python_zip_and_tar(file_first, dir / "file first.zip", dir / "file first.tar").status, 0);
    for (const std::string archive : {"folder first.zip", "file first.zip", "folder first.tar", "file first.tar"}) {
        SCOPED_TRACE(archive);
        CancelFlag cancel{false};
        auto opened = open_archive(dir / archive, std::nullopt, cancel);
        ASSERT_TRUE(opened) << opened.error().display();
        NullProgress progress;
        // Each archive gets its own destination; a shared one would let leftovers of one run cause
        // the collision in the next.
        const fs::path out = dir / ("out " + archive);
        auto result = extract_all(*opened, out, {.dest = out}, OverwritePolicy::Overwrite, progress, cancel);
        ASSERT_FALSE(result);
        // The prefix is the same in both orders. With the file first, it is the folder entry "x/"
        // that fails, and it is shown without its slash.
        EXPECT_TRUE(result.error().display().starts_with("x: io: ")) << result.error().display();
    }
}

// All three missing levels are created although no entry needs them, and the single report is Done
// with zero counts and no entry name.
TEST(ExtractAll, CreatesMissingDestinationAndReportsDoneForEmptyArchive) {
    ScratchDir dir;
    auto archive = zip_of({});
    RecordingProgress progress;
    CancelFlag cancel{false};
    ASSERT_TRUE(extract_all(archive, dir / "a" / "b" / "c", {}, OverwritePolicy::Overwrite, progress, cancel));
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
    ASSERT_EQ(progress.reports.size(), 1u);
    EXPECT_EQ(progress.reports[0].stage, Stage::Done);
    EXPECT_EQ(progress.reports[0].done, 0u);
    EXPECT_EQ(progress.reports[0].total, 0u);
    EXPECT_EQ(progress.reports[0].entry, "");
}

// The flag is up before the call, and the folder entry could otherwise be extracted, so only the
// cancel check can end this run, and it has to come before the destination is created.
TEST(ExtractAll, RaisedCancelFlagStopsBeforeTheDestinationIsMade) {
    ScratchDir dir;
    auto archive = zip_of({folder_entry("x")});
    NullProgress progress;
    CancelFlag cancel{true};
    auto result = extract_all(archive, dir / "out", {}, OverwritePolicy::Overwrite, progress, cancel);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::Cancelled);
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(ExtractEntry, FolderEntriesIgnoreLimitsPolicyAndTotal) {
    ScratchDir dir;
    Entry folder = folder_entry("deep/er/folder");
    folder.size = 0;
    // FILETIME counts 100 ns units, 10,000,000 to the second, so this is one day after the Unix
    // epoch: a time that a folder made during the test cannot have by chance.
    folder.mtime = UNIX_EPOCH_FILETIME + 10'000'000ULL * 86400;
    folder.attributes = 0x11;  // read-only directory
    auto archive = zip_of({folder});
    ExtractOptions options;
    options.limits.max_total = 0;
    std::uint64_t total = 0;
    RecordingProgress progress;
    CancelFlag cancel{false};
    ASSERT_TRUE(extract_entry(archive, 0, dir.path(), options, OverwritePolicy::Skip, total, progress, cancel));
    const fs::path made = dir / "deep" / "er" / "folder";
    ASSERT_TRUE(fs::is_directory(made));
    EXPECT_EQ(total, 0u);
    EXPECT_TRUE(progress.reports.empty());
    auto meta = platform::metadata(made);
    ASSERT_TRUE(meta);
    // extract_entry makes the folder but leaves its stored attributes and time unapplied.
    EXPECT_FALSE(meta->read_only);
    EXPECT_NE(meta->mtime, *folder.mtime);
}

// With one entry only index 0 is valid, so 1 is the nearest index out of range; the error carries
// the index that was asked for.
TEST(ExtractEntry, IndexOutOfRange) {
    ScratchDir dir;
    auto archive = zip_of({folder_entry("a")});
    std::uint64_t total = 0;
    NullProgress progress;
    CancelFlag cancel{false};
    auto result = extract_entry(archive, 1, dir.path(), {}, OverwritePolicy::Overwrite, total, progress, cancel);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::NoSuchEntry);
    EXPECT_EQ(result.error().index, 1u);
}

// Skip ends the call before the limits and the data: the archive file is never opened, the
// running total stays as it was and nothing is reported.
TEST(ExtractEntry, SkipLeavesExistingFileAndTotalAlone) {
    ScratchDir dir;
    test::write_file(dir / "keep.txt", "original");
    auto archive = zip_of({file_entry("keep.txt", 1000)});
    ExtractOptions options;
    options.limits.max_entry = 1;  // would refuse the entry if it got that far
    // Starting from 7 exposes both mistakes: a reset would give 0, and counting the skipped entry
    // would give 1007.
    std::uint64_t total = 7;
    RecordingProgress progress;
    CancelFlag cancel{false};
    ASSERT_TRUE(extract_entry(archive, 0, dir.path(), options, OverwritePolicy::Skip, total, progress, cancel));
    EXPECT_EQ(test::read_file(dir / "keep.txt"), "original");
    EXPECT_EQ(total, 7u);
    EXPECT_TRUE(progress.reports.empty());
}

// Limits are checked after the parent folders and before any byte of the file exists.
TEST(ExtractEntry, LimitRefusalWritesNoFile) {
    ScratchDir dir;
    auto archive = zip_of({file_entry("sub/big.bin", 1000)});
    ExtractOptions options;
    // One byte below the entry's declared size of 1000, so the refusal can rest on the declared
    // size without decoding.
    options.limits.max_entry = 999;
    std::uint64_t total = 0;
    NullProgress progress;
    CancelFlag cancel{false};
    auto result = extract_entry(archive, 0, dir.path(), options, OverwritePolicy::Overwrite, total, progress, cancel);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::Security);
    EXPECT_TRUE(fs::is_directory(dir / "sub"));
    EXPECT_FALSE(fs::exists(dir / "sub" / "big.bin"));
    EXPECT_EQ(total, 0u);
}

TEST(ApplyEntryMetadata, TimesAndReadOnlyMark) {
    struct Row {
        const char* what;
        std::optional<FileTime> mtime;
        std::optional<std::uint32_t> attributes;
        std::optional<FileTime> want_mtime;  // absent: left as it was
        bool want_read_only;
    };
    // 978307200 is 1 January 2001 UTC, and -157766400 is 1 January 1965: 1826 days of 86400
    // seconds before the epoch.
    const FileTime y2001 = platform::filetime_from_unix(978307200);
    const FileTime y1965 = platform::filetime_from_unix(-157766400);
    // Bit 0x01 is read-only and 0x20 is archive, so 0x21 sets the mark and 0x20 alone does not.
    const std::vector<Row> rows = {
        {"plain time", y2001, 0x20, y2001, false},
        {"1965 is raised to 1970", y1965, std::nullopt, UNIX_EPOCH_FILETIME, false},
        {"read-only and archive", y2001, 0x21, y2001, true},
        {"no time, read-only", std::nullopt, 0x01, std::nullopt, true},
    };
    for (const auto& row : rows) {
        ScratchDir dir;
        const fs::path file = dir / "f.txt";
        test::write_file(file, "x");
        // Must be read before the metadata is applied: a row without a wanted time expects exactly
        // this value afterwards.
        const FileTime before = platform::metadata(file)->mtime;
        Entry entry = file_entry("f.txt");
        entry.mtime = row.mtime;
        entry.attributes = row.attributes;
        apply_entry_metadata(file, entry);
        auto meta = platform::metadata(file);
        ASSERT_TRUE(meta) << row.what;
        EXPECT_EQ(meta->mtime, row.want_mtime.value_or(before)) << row.what;
        EXPECT_EQ(meta->read_only, row.want_read_only) << row.what;
    }
}

// Both a time and the read-only bit are set, so neither step may fail on the missing path or
// create the file.
TEST(ApplyEntryMetadata, MissingFileIsNoFailure) {
    ScratchDir dir;
    Entry entry = file_entry("gone.txt");
    entry.mtime = UNIX_EPOCH_FILETIME;
    entry.attributes = 1;
    apply_entry_metadata(dir / "gone.txt", entry);
    EXPECT_FALSE(fs::exists(dir / "gone.txt"));
}

}  // namespace
}  // namespace qv
