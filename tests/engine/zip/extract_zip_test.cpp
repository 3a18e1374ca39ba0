// Extraction of ZIP entries to disk: cancel, limits over a selection, policies and metadata.
#include <gtest/gtest.h>

#include <map>

#include "engine/archive/archive_ops.h"
#include "engine/archive/extract.h"
#include "engine/zip/zip_fixture.h"
#include "platform/file.h"
#include "support/test_support.h"

namespace qv {
namespace {

using test::build_zip;
using test::Bytes;
using test::RawEntry;
using test::RawZip;
using test::ScratchDir;
using test::to_bytes;
namespace fs = std::filesystem;

// The method is left at the default of RawEntry. A test that passes packed data has to set method
// and plain itself, as the Deflate test below does.
RawEntry stored(std::string name, Bytes data) {
    RawEntry e;
    e.name = to_bytes(name);
    e.data = std::move(data);
    return e;
}

// The archive is always written as a.zip, and entries are read from it later, so the scratch
// folder must stay alive as long as the returned archive is in use.
OpenArchive open_raw(const ScratchDir& dir, const RawZip& raw) {
    test::write_file(dir / "a.zip", build_zip(raw));
    CancelFlag cancel{false};
    auto r = open_archive(dir / "a.zip", std::nullopt, cancel);
    EXPECT_TRUE(r) << r.error().display();
    return std::move(*r);
}

// Raises the flag at the first progress report of a chosen entry.
class CancelAt final : public Progress {
public:
    // The flag is kept by reference: it must outlive this object, and it must be the same flag
    // that is passed to extract_all, or raising it stops nothing.
    CancelAt(CancelFlag& flag, std::string entry) : flag_(flag), entry_(std::move(entry)) {}
    // The flag is raised from inside the extraction's own callback, so the moment of the cancel
    // depends on the reported progress and not on a second thread or on timing. Later reports of
    // the same entry just set it again.
    void report(Stage stage, std::uint64_t done, std::uint64_t, std::string_view entry) override {
        if (stage == Stage::Extract && entry == entry_) flag_ = true;
        if (stage == Stage::Extract) last_done = done;
    }
    // The done value of the latest Extract report of any entry, including the one that raised the
    // flag. It stays 0 if no such report came.
    std::uint64_t last_done = 0;

private:
    CancelFlag& flag_;
    std::string entry_;
};

// The flag raised at the first progress report of the third entry stops the run at the next
// piece: the first two entries are whole, the third leaves nothing at its name (a file that was
// there before stays as it was), the rest are never started.
TEST(ZipExtractAll, CancelDuringTheThirdEntry) {
    ScratchDir dir;
    RawZip raw;
    for (int i = 1; i <= 5; ++i)
        raw.entries.push_back(stored("f" + std::to_string(i) + ".bin", to_bytes(test::random_text(1300000, i))));
    // Each entry is longer than the 1 MiB between progress reports: 1300000 - 1048576 leaves
    // 251424 bytes to write after a first report at 1 MiB. The cancel therefore falls inside the
    // third entry and not after it. The archive is opened once and extracted into two separate
    // folders.
    auto archive = open_raw(dir, raw);
    for (const bool there_before : {false, true}) {
        const fs::path out = dir / (there_before ? "over" : "fresh");
        if (there_before) test::write_file(out / "f3.bin", "old");
        // Must be a new flag for each pass. The first pass leaves its flag raised, and reusing it
        // would cancel the second pass from the outset.
        CancelFlag cancel{false};
        CancelAt progress(cancel, "f3.bin");
        auto r = extract_all(archive, out, {}, OverwritePolicy::Overwrite, progress, cancel);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
        // Entries count from 0 while the file names count from 1, so text(0) is the content of
        // f1.bin.
        const auto text = [&](int i) { return std::string(raw.entries[i].data.begin(), raw.entries[i].data.end()); };
        std::map<std::string, std::string> want = {{"f1.bin", text(0)}, {"f2.bin", text(1)}};
        if (there_before) want["f3.bin"] = "old";
        // Comparing the whole tree also catches f4.bin or f5.bin being started and a partial file
        // left under some other name. EXPECT_TRUE keeps megabytes of text out of a failure
        // message.
        EXPECT_TRUE(test::tree_contents(out) == want) << there_before;
    }
}

// Cancel is seen during a long Deflate entry too, at the next piece, and takes its file away.
TEST(ZipExtractAll, CancelInsideADeflateEntry) {
    ScratchDir dir;
    // 4 MiB of one letter pack into very little input. A cancel checked only between reads of
    // packed data would hardly get a chance here, so the check has to follow the output.
    const Bytes plain = to_bytes(std::string(4 << 20, 'q'));
    RawEntry e = stored("big.txt", test::deflate_raw(plain));
    // The data is already deflated, so the method must say so, and plain supplies the 4 MiB text
    // that the header has to describe.
    e.method = 8;
    e.plain = plain;
    auto archive = open_raw(dir, {{e}});
    CancelFlag cancel{false};
    CancelAt progress(cancel, "big.txt");
    auto r = extract_all(archive, dir / "out", {}, OverwritePolicy::Overwrite, progress, cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
    // At least 1 MiB had been reported when the run stopped, which shows that the cancel took
    // effect during decoding and not before the entry was begun.
    EXPECT_GE(progress.last_done, 1u << 20);
    EXPECT_TRUE(test::tree_contents(dir / "out").empty());
}

// An entry that fails its checks leaves nothing at its name, whether it fails before the first
// write (small) or after a part of it is on disk (large).
TEST(ZipExtractAll, FailedEntryLeavesNoFile) {
    struct Row {
        const char* what;
        RawEntry e;
        const char* want;
    };
    // 10 bytes of data against a declared 20, so the shortfall is known as soon as the data ends.
    RawEntry small_short = stored("short.bin", to_bytes("0123456789"));
    small_short.size = 20;
    // The sum over 3 MiB is complete only after the last byte, and by then earlier parts have been
    // written. This row therefore tests that written data is taken away, and the short one that
    // nothing is created.
    RawEntry large_bad_crc = stored("large.bin", to_bytes(test::random_text(3 << 20, 5)));
    large_bad_crc.crc = 0x12345678;
    const std::vector<Row> rows = {
        {"less data than declared", small_short, "归档已损坏: 条目 short.bin 数据不足"},
        {"CRC mismatch after 3 MiB", large_bad_crc, "归档已损坏: 条目 large.bin CRC 校验失败"},
    };
    for (const auto& row : rows) {
        // A new folder per row, so that the empty tree expected below says something about this
        // row's entry alone.
        ScratchDir dir;
        auto archive = open_raw(dir, {{row.e}});
        NullProgress progress;
        CancelFlag cancel{false};
        auto r = extract_all(archive, dir / "out", {}, OverwritePolicy::Overwrite, progress, cancel);
        ASSERT_FALSE(r) << row.what;
        EXPECT_EQ(r.error().display(), row.want) << row.what;
        EXPECT_TRUE(test::tree_contents(dir / "out").empty()) << row.what;
    }
}

// Entries that share a name: under Rename each takes the first free "(n)" name, as a search from
// 1 gives it; under Overwrite only the user's file is replaced durably, not the copies this run
// wrote itself.
TEST(ZipExtractAll, EntriesSharingAName) {
    RawZip raw;
    // All five entries have the same name, and each holds its own index as text, so the content of
    // a file tells which entry ended up under which name.
    for (int i = 0; i < 5; ++i) raw.entries.push_back(stored("same.txt", to_bytes(std::to_string(i))));
    // want_new lists the files this run should write, laid over those in there_before.
    // durable_replaces is the number of durable replacements expected during the run.
    struct Row {
        OverwritePolicy policy;
        std::vector<std::string> there_before;
        std::map<std::string, std::string> want_new;
        int durable_replaces;
    };
    // In the first row the plain name, (2) and (4) are taken. Entry 0 gets (1), entry 1 skips (2)
    // and gets (3), entry 2 skips (4) and gets (5), and the last two follow with (6) and (7). In
    // the third row entry 0 replaces the user's file durably, entries 1 to 4 replace a copy from
    // this run, and the text "4" is what remains.
    const std::vector<Row> rows = {
        {OverwritePolicy::Rename, {"same.txt", "same (2).txt", "same (4).txt"},
         {{"same (1).txt", "0"}, {"same (3).txt", "1"}, {"same (5).txt", "2"}, {"same (6).txt", "3"}, {"same (7).txt", "4"}},
         0},
        {OverwritePolicy::Rename, {}, {{"same.txt", "0"}, {"same (1).txt", "1"}, {"same (2).txt", "2"},
                                       {"same (3).txt", "3"}, {"same (4).txt", "4"}}, 0},
        {OverwritePolicy::Overwrite, {"same.txt"}, {{"same.txt", "4"}}, 1},
        {OverwritePolicy::Overwrite, {}, {{"same.txt", "4"}}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(row.policy) << " over " << row.there_before.size());
        ScratchDir dir;
        auto archive = open_raw(dir, raw);
        std::map<std::string, std::string> want;
        for (const std::string& name : row.there_before) {
            test::write_file(dir / "out" / name, "old");
            want[name] = "old";
        }
        // Assignment, not insertion: under Overwrite the name is already in the map with "old" and
        // has to end up with the new text, while under Rename the old names keep theirs.
        for (const auto& [name, text] : row.want_new) want[name] = text;
        // Created after the setup files are written and before extraction starts, so the count
        // covers the extraction alone. A new object for each row starts the count again.
        test::InjectedFaults durable(0, 0, "replace");
        NullProgress progress;
        CancelFlag cancel{false};
        ASSERT_TRUE(extract_all(archive, dir / "out", {}, row.policy, progress, cancel));
        EXPECT_EQ(test::tree_contents(dir / "out"), want);
        EXPECT_EQ(durable.attempts, row.durable_replaces);
    }
}

// A 200 MiB entry gives one report per 1 MiB written (and none per 8 KiB piece).
TEST(ZipExtractAll, ProgressPerMebibyte) {
    // zip reads the data from standard input here and names the entry "-", which is why the output
    // file and the reports below carry that name.
    if (!test::have_program("zip")) GTEST_SKIP() << "needs zip";
    ScratchDir dir;
    // 209715200 is 200 * 1048576. The zeros pack down to a small archive, so the test needs the
    // full space only for the extracted file.
    ASSERT_EQ(test::run_shell("head -c 209715200 /dev/zero | zip -q a.zip -", dir.path()).status, 0);
    CancelFlag cancel{false};
    auto archive = open_archive(dir / "a.zip", std::nullopt, cancel);
    ASSERT_TRUE(archive) << archive.error().display();
    test::RecordingProgress progress;
    ASSERT_TRUE(extract_all(*archive, dir / "out", {}, OverwritePolicy::Overwrite, progress, cancel));
    EXPECT_EQ(fs::file_size(dir / "out" / "-"), 209715200u);
    std::size_t entry_reports = 0;
    // The condition counts as 0 or 1, so this adds up the Extract reports for this one entry and
    // leaves other stages and other names out.
    for (const auto& r : progress.reports) entry_reports += r.stage == Stage::Extract && r.entry == "-";
    // 200 MiB at one report per MiB gives 200; the upper bound leaves room for two more, such as
    // one at the start or the end. One report per 8 KiB piece would give 25600.
    EXPECT_GE(entry_reports, 200u);
    EXPECT_LE(entry_reports, 202u);
}

// extract_entry takes the running total by reference, and the caller carries it from call to call.
// The first entry brings it to 60; the second would bring it to 120, above the limit of 100,
// although each entry alone is below it. Starting the second call with a total of 0 would let it
// pass.
TEST(ZipExtractEntry, TotalLimitOverASelection) {
    ScratchDir dir;
    auto archive = open_raw(dir, {{stored("a.txt", Bytes(60, 'a')), stored("b.txt", Bytes(60, 'b'))}});
    ExtractOptions options;
    options.limits.max_total = 100;
    std::uint64_t total = 0;
    NullProgress progress;
    CancelFlag cancel{false};
    ASSERT_TRUE(extract_entry(archive, 0, dir / "out", options, OverwritePolicy::Overwrite, total, progress, cancel));
    EXPECT_EQ(total, 60u);
    auto second = extract_entry(archive, 1, dir / "out", options, OverwritePolicy::Overwrite, total, progress, cancel);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), "安全拦截: 总解压量超限，已中止");
    // Going over the limit refuses the entry at hand; what earlier calls wrote stays in place.
    EXPECT_EQ(fs::file_size(dir / "out" / "a.txt"), 60u);
    EXPECT_FALSE(fs::exists(dir / "out" / "b.txt"));
}

// The existing target holds 1000 bytes and the entry only 3. If Overwrite wrote into the old file
// without shortening it, 997 old bytes would follow "new" and the comparison would fail.
TEST(ZipExtractEntry, PoliciesOnAnExistingTarget) {
    struct Row {
        OverwritePolicy policy;
        std::string want_original;
        // nullopt means that no "t (1).txt" may exist, so Overwrite and Skip are also checked for
        // not adding a file.
        std::optional<std::string> want_sibling;
    };
    const std::vector<Row> rows = {
        {OverwritePolicy::Overwrite, "new", std::nullopt},
        {OverwritePolicy::Skip, std::string(1000, 'o'), std::nullopt},
        {OverwritePolicy::Rename, std::string(1000, 'o'), "new"},
    };
    for (const auto& row : rows) {
        ScratchDir dir;
        auto archive = open_raw(dir, {{stored("d/t.txt", to_bytes("new"))}});
        test::write_file(dir / "out" / "d" / "t.txt", std::string(1000, 'o'));
        std::uint64_t total = 0;
        NullProgress progress;
        CancelFlag cancel{false};
        ASSERT_TRUE(extract_entry(archive, 0, dir / "out", {}, row.policy, total, progress, cancel));
        EXPECT_EQ(test::read_file(dir / "out" / "d" / "t.txt"), row.want_original);
        // The number goes before the extension, and the sibling stays in the entry's own folder d.
        if (row.want_sibling) EXPECT_EQ(test::read_file(dir / "out" / "d" / "t (1).txt"), *row.want_sibling);
        else EXPECT_FALSE(fs::exists(dir / "out" / "d" / "t (1).txt"));
    }
}

TEST(ZipExtractAll, TimesAndReadOnlyMarks) {
    ScratchDir dir;
    RawEntry ro = stored("ro.txt", to_bytes("read only"));
    // DOS attributes are in the low byte: 0x21 is archive (0x20) plus read-only (0x01), and 0x20
    // below lacks the read-only bit. The folder's 0x11 is directory (0x10) plus read-only.
    ro.external_attributes = 0x21;
    // The year is counted from 1980 in the top seven bits, so 21 means 2001, followed by four bits
    // for the month and five for the day.
    ro.dos_date = static_cast<std::uint16_t>((21 << 9) | (3 << 5) | 4);  // 2001-03-04
    // Seconds are stored in steps of two, so 4 means 08; an odd second could not be expressed.
    ro.dos_time = static_cast<std::uint16_t>((5 << 11) | (6 << 5) | 4);  // 05:06:08
    RawEntry rw = stored("rw.txt", to_bytes("writable"));
    rw.external_attributes = 0x20;
    RawEntry folder = stored("folder/", {});
    folder.external_attributes = 0x11;
    auto archive = open_raw(dir, {{ro, rw, folder}});
    NullProgress progress;
    CancelFlag cancel{false};
    ASSERT_TRUE(extract_all(archive, dir / "out", {}, OverwritePolicy::Overwrite, progress, cancel));
    auto m_ro = platform::metadata(dir / "out" / "ro.txt");
    auto m_rw = platform::metadata(dir / "out" / "rw.txt");
    auto m_dir = platform::metadata(dir / "out" / "folder");
    // Checked before the results are dereferenced below.
    ASSERT_TRUE(m_ro && m_rw && m_dir);
    EXPECT_TRUE(m_ro->read_only);
    // A DOS time carries no zone. It is expected to be taken as UTC, so the result does not depend
    // on the zone of the machine that runs the test.
    EXPECT_EQ(m_ro->mtime, platform::filetime_from_unix(983682368));  // 2001-03-04 05:06:08 UTC
    EXPECT_FALSE(m_rw->read_only);
    // The folder carries the read-only bit in the archive, but it is not applied on disk, unlike
    // for the file.
    EXPECT_FALSE(m_dir->read_only);

    // Overwriting the read-only file is refused when the output is opened (not for root).
    if (test::running_as_root()) return;
    // The same target folder as before, so ro.txt is now present and read-only, and it is the
    // first entry. Root is exempt because it may write to a file regardless of its permission
    // bits.
    auto again = extract_all(archive, dir / "out", {}, OverwritePolicy::Overwrite, progress, cancel);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ErrorKind::Io);
}

}  // namespace
}  // namespace qv
