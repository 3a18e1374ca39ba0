// Extraction of ZIP entries to disk: cancel, limits over a selection, policies and metadata.
#include <gtest/gtest.h>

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

RawEntry stored(std::string name, Bytes data) {
    RawEntry e;
    e.name = to_bytes(name);
    e.data = std::move(data);
    return e;
}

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
    CancelAt(CancelFlag& flag, std::string entry) : flag_(flag), entry_(std::move(entry)) {}
    void report(Stage stage, std::uint64_t done, std::uint64_t, std::string_view entry) override {
        if (stage == Stage::Extract && entry == entry_) flag_ = true;
        if (stage == Stage::Extract) last_done = done;
    }
    std::uint64_t last_done = 0;

private:
    CancelFlag& flag_;
    std::string entry_;
};

// Progress comes after each 1 MiB; the flag raised there is seen after the next 8 KiB piece: the
// first two entries are whole, the third holds exactly the pieces written, the rest are never
// started.
TEST(ZipExtractAll, CancelDuringTheThirdEntry) {
    ScratchDir dir;
    RawZip raw;
    for (int i = 1; i <= 5; ++i)
        raw.entries.push_back(stored("f" + std::to_string(i) + ".bin", to_bytes(test::random_text(1300000, i))));
    auto archive = open_raw(dir, raw);
    CancelFlag cancel{false};
    CancelAt progress(cancel, "f3.bin");
    auto r = extract_all(archive, dir / "out", {}, OverwritePolicy::Overwrite, progress, cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
    EXPECT_EQ(test::read_bytes(dir / "out" / "f1.bin"), raw.entries[0].data);
    EXPECT_EQ(test::read_bytes(dir / "out" / "f2.bin"), raw.entries[1].data);
    EXPECT_EQ(fs::file_size(dir / "out" / "f3.bin"), (1u << 20) + 8192u);
    EXPECT_FALSE(fs::exists(dir / "out" / "f4.bin"));
    EXPECT_FALSE(fs::exists(dir / "out" / "f5.bin"));
}

// Cancel is seen during a long Deflate entry too, at the next piece.
TEST(ZipExtractAll, CancelInsideADeflateEntry) {
    ScratchDir dir;
    const Bytes plain = to_bytes(std::string(4 << 20, 'q'));
    RawEntry e = stored("big.txt", test::deflate_raw(plain));
    e.method = 8;
    e.plain = plain;
    auto archive = open_raw(dir, {{e}});
    CancelFlag cancel{false};
    CancelAt progress(cancel, "big.txt");
    auto r = extract_all(archive, dir / "out", {}, OverwritePolicy::Overwrite, progress, cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
    const auto size = fs::file_size(dir / "out" / "big.txt");
    EXPECT_GE(size, 1u << 20);
    EXPECT_LE(size, (1u << 20) + 2u * 8192u);
}

// A 200 MiB entry gives one report per 1 MiB written (and none per 8 KiB piece).
TEST(ZipExtractAll, ProgressPerMebibyte) {
    if (!test::have_program("zip")) GTEST_SKIP() << "needs zip";
    ScratchDir dir;
    ASSERT_EQ(test::run_shell("head -c 209715200 /dev/zero | zip -q a.zip -", dir.path()).status, 0);
    CancelFlag cancel{false};
    auto archive = open_archive(dir / "a.zip", std::nullopt, cancel);
    ASSERT_TRUE(archive) << archive.error().display();
    test::RecordingProgress progress;
    ASSERT_TRUE(extract_all(*archive, dir / "out", {}, OverwritePolicy::Overwrite, progress, cancel));
    EXPECT_EQ(fs::file_size(dir / "out" / "-"), 209715200u);
    std::size_t entry_reports = 0;
    for (const auto& r : progress.reports) entry_reports += r.stage == Stage::Extract && r.entry == "-";
    EXPECT_GE(entry_reports, 200u);
    EXPECT_LE(entry_reports, 202u);
}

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
    EXPECT_EQ(fs::file_size(dir / "out" / "a.txt"), 60u);
    EXPECT_FALSE(fs::exists(dir / "out" / "b.txt"));
}

TEST(ZipExtractEntry, PoliciesOnAnExistingTarget) {
    struct Row {
        OverwritePolicy policy;
        std::string want_original;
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
        if (row.want_sibling) EXPECT_EQ(test::read_file(dir / "out" / "d" / "t (1).txt"), *row.want_sibling);
        else EXPECT_FALSE(fs::exists(dir / "out" / "d" / "t (1).txt"));
    }
}

TEST(ZipExtractAll, TimesAndReadOnlyMarks) {
    ScratchDir dir;
    RawEntry ro = stored("ro.txt", to_bytes("read only"));
    ro.external_attributes = 0x21;
    ro.dos_date = static_cast<std::uint16_t>((21 << 9) | (3 << 5) | 4);  // 2001-03-04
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
    ASSERT_TRUE(m_ro && m_rw && m_dir);
    EXPECT_TRUE(m_ro->read_only);
    EXPECT_EQ(m_ro->mtime, platform::filetime_from_unix(983682368));  // 2001-03-04 05:06:08 UTC
    EXPECT_FALSE(m_rw->read_only);
    EXPECT_FALSE(m_dir->read_only);

    // Overwriting the read-only file is refused when the output is opened (not for root).
    if (test::running_as_root()) return;
    auto again = extract_all(archive, dir / "out", {}, OverwritePolicy::Overwrite, progress, cancel);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ErrorKind::Io);
}

}  // namespace
}  // namespace qv
