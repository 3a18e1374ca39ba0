/*
 * Checks how numbered pieces such as name.zip.001 are parsed, scanned, joined and cut, on real
 * files in scratch folders. The name rules come first, since both the joiner and the splitter
 * depend on them; then sets are joined from a piece that need not be the first, and split results
 * are fed back through join_volumes to prove the round trip. Pieces made by 7zz and split, and
 * joins made by cat, act as independent references. HookProgress lets a test step in at an exact
 * byte count while a split is running. Error texts are compared word for word, so rewording a
 * message means changing it here as well.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/archive/detect.h"
#include "engine/archive/volumes.h"
#include "platform/file.h"
#include "support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

// Sorted because directory_iterator gives names in no fixed order, while the tests compare the
// result with ordered lists.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Each name is parsed, and when that succeeds the name of piece 1 is rebuilt from the parsed stem
// and extension. The rebuilt name need not match the spelling that went in: x.zip.0001 parses to
// index 1 and comes back as x.zip.001.
TEST(VolumeNames, ParseAndRebuild) {
    struct Row {
        const char* name;
        std::optional<VolumePart> want;
        const char* rebuilt_first;  // the name of piece 1 of the same set
    };
    // The suffix needs at least three ASCII digits, so .01 is no piece. The index fills 64 bits:
    // 18446744073709551615 is the largest value that parses, and the twenty nines after it
    // overflow and give nullopt instead of wrapping. Index 0 parses too. In a..001 the extension
    // is empty, so the rebuilt name loses one dot and becomes a.001.
    const Row rows[] = {
        {"backup.zip.001", VolumePart{"backup", "zip", 1}, "backup.zip.001"},
        {"a.b.c.017", VolumePart{"a.b", "c", 17}, "a.b.c.001"},
        {"movie.001", VolumePart{"movie", "", 1}, "movie.001"},
        {".001", VolumePart{"", "", 1}, ".001"},
        {"a..001", VolumePart{"a", "", 1}, "a.001"},
        {"x.zip.0001", VolumePart{"x", "zip", 1}, "x.zip.001"},
        {"x.zip.000", VolumePart{"x", "zip", 0}, "x.zip.001"},
        {"x.zip.18446744073709551615", VolumePart{"x", "zip", 18446744073709551615ull}, "x.zip.001"},
        {"x.zip.99999999999999999999", std::nullopt, ""},
        {"x.zip.01", std::nullopt, ""},
        {"x.zip.1a2", std::nullopt, ""},
        {"x.zip.\xd9\xa1\xd9\xa2\xd9\xa3", std::nullopt, ""},  // Arabic-Indic digits are not digits here
        {"nodot", std::nullopt, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto got = parse_volume_part(r.name);
        EXPECT_EQ(got, r.want);
        if (got) {
            EXPECT_EQ(volume_part_name(got->stem, got->ext, 1), r.rebuilt_first);
        }
    }
    // Three digits is a minimum width, not a limit: 42 is padded to 042, while 1000 and 65536 are
    // written in full. An empty extension also drops its dot, giving b.65536 and not b..65536.
    EXPECT_EQ(volume_part_name("b", "zip", 42), "b.zip.042");
    EXPECT_EQ(volume_part_name("b", "zip", 999), "b.zip.999");
    EXPECT_EQ(volume_part_name("b", "zip", 1000), "b.zip.1000");
    EXPECT_EQ(volume_part_name("b", "", 65536), "b.65536");
    EXPECT_EQ(volume_part_path("out", "b", "zip", 3), fs::path("out/b.zip.003"));

    // Stricter than parse_volume_part, which takes four digits as well: here the suffix must be
    // exactly three digits after a dot, so a.zip.0007 fails, and so does 007, which has no dot.
    EXPECT_TRUE(has_three_digit_suffix("a.zip.007"));
    for (const char* no : {"a.zip.07", "a.zip.0007", "a.zip.0x7", "007"}) EXPECT_FALSE(has_three_digit_suffix(no)) << no;
    // The answer is the piece's index, not a yes or no. Stem and extension must match byte for
    // byte, so Backup does not belong to the set of backup even on a file system that ignores
    // case.
    EXPECT_EQ(is_same_volume_set("backup", "zip", "backup.zip.012"), 12u);
    EXPECT_EQ(is_same_volume_set("backup", "zip", "Backup.zip.012"), std::nullopt);
    EXPECT_EQ(is_same_volume_set("backup", "zip", "backup.7z.012"), std::nullopt);
}

TEST(VolumeSets, VerdictsByFolderListing) {
    struct Row {
        std::vector<const char*> files;
        const char* scanned;
        int want;  // 0 NotVolume, 1 MissingFirst, 2 Set
        const char* first_name;
    };
    // A number at the end does not make a volume by itself. With no other piece in the folder,
    // photo.100 is taken as a piece whose first is missing, but photo.101 and report.2024 are
    // taken as ordinary files. Backup.zip.002 beside backup.zip.001 still lacks its first piece,
    // because the case differs.
    const Row rows[] = {
        {{"backup.zip.001"}, "backup.zip.001", 2, ""},
        {{"report.2024"}, "report.2024", 0, ""},
        {{"photo.100"}, "photo.100", 1, "photo.001"},
        {{"photo.101"}, "photo.101", 0, ""},
        {{"backup.zip.001", "Backup.zip.002"}, "Backup.zip.002", 1, "Backup.zip.001"},
        {{"backup.zip.001", "backup.zip.002"}, "backup.zip.002", 2, ""},
        {{"backup.zip.002"}, "backup.zip.005", 1, "backup.zip.001"},  // the scanned file need not exist
        {{"plain.zip"}, "plain.zip", 0, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.scanned);
        ScratchDir dir;
        for (const char* f : r.files) test::write_file(dir / f, "x");
        const VolumeScan scan = scan_volume_set(dir.path(), r.scanned);
        // The want column is the position of the alternative in the verdict variant, so reordering
        // those alternatives changes what the table means.
        ASSERT_EQ(int(scan.verdict.index()), r.want);
        if (r.want == 1) {
            EXPECT_EQ(std::get<VolumeScan::MissingFirst>(scan.verdict).first_name, r.first_name);
        }
        // A piece whose first is missing still counts as a volume part; only the NotVolume verdict
        // gives false.
        EXPECT_EQ(is_volume_part(dir / r.scanned), r.want != 0);
    }
    // The later of two names for the same index wins; folders count by name too.
    ScratchDir dir;
    fs::create_directory(dir / "s.zip.002");
    test::write_file(dir / "s.zip.001", "x");
    const auto parts = list_volume_parts(dir.path(), "s", "zip");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts.at(2), dir / "s.zip.002");
    // A folder that does not exist gives an empty list and a plain false, not an exception.
    EXPECT_TRUE(list_volume_parts(dir / "missing", "s", "zip").empty());
    EXPECT_FALSE(is_volume_part(dir / "missing" / "s.zip.001"));
}

TEST(JoinVolumes, SetsCutByPeersJoinToTheOriginal) {
    ScratchDir dir;
    test::write_file(dir / "data.bin", test::random_text(5000, 3));
    test::write_file(dir / "src" / "a.txt", test::random_text(6000, 4));
    // A missing 7zz or split fails this test instead of skipping it.
    ASSERT_TRUE(test::have_program("7zz") && test::have_program("split"));
    // Storing without compression (-mx0) keeps the 6000 random bytes at full size, so 1 KB volumes
    // give enough pieces to open one from the middle. The shell expands set.7z.* in name order,
    // which is piece order, and the dash keeps set-whole.7z out of that pattern. split numbers
    // from 1 to match the naming here: 5000 bytes at 1000 each make data.bin.001 to data.bin.005.
    auto cut = test::run_shell(
        "7zz a -bd -bso0 -mx0 -v1k set.7z src && cat set.7z.* > set-whole.7z && "
        "split -b 1000 -d -a 3 --numeric-suffixes=1 data.bin data.bin.", dir.path());
    ASSERT_EQ(cut.status, 0) << cut.output;
    ASSERT_TRUE(fs::exists(dir / "set.7z.007"));

    struct Row { const char* opened; const char* original; };
    for (const Row& r : {Row{"set.7z.001", "set-whole.7z"}, Row{"set.7z.004", "set-whole.7z"},
                         Row{"data.bin.003", "data.bin"}}) {
        SCOPED_TRACE(r.opened);
        fs::path joined_name;
        {
            // Any piece may be opened, and the join still starts from the first. The inner block
            // ends the life of the joined result, so the check after it can see that the temporary
            // file is gone; only the path is copied out.
            auto joined = join_volumes(dir / r.opened);
            ASSERT_TRUE(joined) << joined.error().display();
            ASSERT_TRUE(joined->is_joined());
            EXPECT_EQ(joined->path, joined->joined.path());
            EXPECT_EQ(test::read_file(joined->path), test::read_file(dir / r.original));
            joined_name = joined->path;
            EXPECT_EQ(joined_name.filename().string().rfind("quarvel-joined-", 0), 0u);
        }
        EXPECT_FALSE(fs::exists(joined_name)) << "the joined file goes with its owner";
    }
    // The joined 7z set is a sound archive for the peer itself.
    auto joined = join_volumes(dir / "set.7z.002");
    ASSERT_TRUE(joined);
    EXPECT_EQ(*detect_file(joined->path), ArchiveFormat::SevenZ);
    auto checked = test::run_command({"7zz", "t", "-t7z", joined->path.string()});
    EXPECT_EQ(checked.status, 0) << checked.output;

    // A path that is no piece passes through untouched.
    auto plain = join_volumes(dir / "data.bin");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->is_joined());
    EXPECT_EQ(plain->path, dir / "data.bin");
}

TEST(JoinVolumes, GapsAndStrays) {
    struct Row {
        std::vector<const char*> pieces;  // each piece holds its own name
        const char* opened;
        const char* error;  // display text, or nullptr when it joins
        const char* joined;  // the joined contents
    };
    // How far a stray lies past the gap decides the outcome. With 1, 2, 3 and 5 present, piece 4
    // is reported missing; with 1, 2, 3 and 200, the last is taken as unrelated and the join stops
    // after 3, even though 200 is the file that was opened. Piece 000 is left out of the join, and
    // b.zip.0002 serves as piece 2.
    const Row rows[] = {
        {{"b.zip.001", "b.zip.002", "b.zip.003", "b.zip.005"}, "b.zip.001", "缺少分片: b.zip.004", nullptr},
        {{"b.zip.002", "b.zip.003"}, "b.zip.003", "缺少分片: 第一卷 b.zip.001", nullptr},
        {{"photo.100"}, "photo.100", "缺少分片: 第一卷 photo.001", nullptr},
        {{"b.zip.001", "b.zip.002", "b.zip.003", "b.zip.200"}, "b.zip.200", nullptr, "b.zip.001b.zip.002b.zip.003"},
        {{"b.zip.000", "b.zip.001"}, "b.zip.001", nullptr, "b.zip.001"},
        {{"b.zip.001", "b.zip.0002"}, "b.zip.001", nullptr, "b.zip.001b.zip.0002"},
        {{"report.2024"}, "report.2024", nullptr, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.opened);
        ScratchDir dir;
        // Holding its own name makes each piece visible in the joined contents, so the comparison
        // shows which pieces were used and in what order.
        for (const char* p : r.pieces) test::write_file(dir / p, p);
        auto joined = join_volumes(dir / r.opened);
        if (r.error) {
            ASSERT_FALSE(joined);
            EXPECT_EQ(joined.error().kind, ErrorKind::MissingVolume);
            EXPECT_EQ(joined.error().display(), r.error);
            continue;
        }
        ASSERT_TRUE(joined) << joined.error().display();
        // Neither an error nor contents in the row means the file is no piece and must pass
        // through unjoined.
        if (!r.joined) {
            EXPECT_FALSE(joined->is_joined());
            continue;
        }
        EXPECT_EQ(test::read_file(joined->path), r.joined);
    }
    // Unequal pieces: the joined length is the sum.
    ScratchDir dir;
    test::write_file(dir / "u.001", std::string(100000, 'a'));
    test::write_file(dir / "u.002", "bcd");
    auto joined = join_volumes(dir / "u.002");
    ASSERT_TRUE(joined);
    // 100000 bytes from the first piece and 3 from the second: no piece is assumed to be as long
    // as the first.
    EXPECT_EQ(fs::file_size(joined->path), 100003u);
    // The root path has no file name to parse, and it must pass through like any path that is no
    // piece.
    EXPECT_TRUE(join_volumes(fs::path("/")).value().path == fs::path("/"));
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Calls back on every report; a test uses it to cancel or to disturb the source mid-split.
struct HookProgress final : Progress {
    // Runs inside report, so whatever it does to the flag or the source is done before report
    // returns. Left empty, it is skipped.
    std::function<void(std::uint64_t done, std::uint64_t total)> hook;
    std::uint64_t reports = 0;
    // The two expectations hold for every split that uses this class: the stage is Split and no
    // entry name is passed, since a split has no archive entries.
    void report(Stage stage, std::uint64_t done, std::uint64_t total, std::string_view entry) override {
        EXPECT_EQ(stage, Stage::Split);
        EXPECT_TRUE(entry.empty());
        ++reports;
        if (hook) hook(done, total);
    }
};

// The input is 3150728 bytes and a piece holds 1048575, one byte less than 1 MiB, so piece ends do
// not fall on MiB boundaries. Three full pieces take 3145725 bytes and the fourth gets the
// remaining 5003.
TEST(SplitFile, PiecesJoinedByCatAreTheInput) {
    ScratchDir dir;
    const std::string input = test::random_text(3 * 1048576 + 5000, 11);
    test::write_file(dir / "big.tar.gz", input);
    HookProgress progress;
    std::uint64_t last_done = 0;
    progress.hook = [&](std::uint64_t done, std::uint64_t total) {
        // Progress must grow strictly. last_done is not reset between the two calls below, so the
        // refused first call must not have reported progress that the second would then repeat.
        EXPECT_GT(done, last_done);
        EXPECT_EQ(total, input.size());
        last_done = done;
    };
    auto result = split_existing_file(dir / "big.tar.gz", dir / "out" / "big.tar.gz", {.size_bytes = 1048575},
                                      progress, CancelFlag{});
    // The output folder must exist: pieces are never written into a missing folder.
    ASSERT_FALSE(result);
    fs::create_directory(dir / "out");
    result = split_existing_file(dir / "big.tar.gz", dir / "out" / "big.tar.gz", {.size_bytes = 1048575}, progress,
                                 CancelFlag{});
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(last_done, input.size());
    ASSERT_EQ(result->parts.size(), 4u);
    EXPECT_EQ(result->parts[3], dir / "out" / "big.tar.gz.004");
    EXPECT_EQ(fs::file_size(result->parts[3]), input.size() - 3 * 1048575);
    EXPECT_EQ(result->source_size, input.size());
    EXPECT_FALSE(result->source_removed);
    // With three-digit suffixes the shell's name order is the piece order. The output is called
    // whole so that it does not match the pattern it is made from.
    auto cat = test::run_shell("cat big.tar.gz.* > whole", dir / "out");
    ASSERT_EQ(cat.status, 0);
    EXPECT_EQ(test::read_file(dir / "out" / "whole"), input);
    EXPECT_EQ(names_in(dir / "out"),
              (std::vector<std::string>{"big.tar.gz.001", "big.tar.gz.002", "big.tar.gz.003", "big.tar.gz.004", "whole"}));
    // Our pieces join back through our own joiner as well.
    auto joined = join_volumes(result->parts[1]);
    ASSERT_TRUE(joined);
    EXPECT_EQ(test::read_file(joined->path), input);
}

TEST(SplitFile, BaseNames) {
    struct Row { const char* base; const char* first; };
    // The piece names come from the base path, not from the source, which is src.bin in every row.
    // A base ending in a dot has an empty extension, so abc. gives abc.001.
    const Row rows[] = {
        {"backup.zip", "backup.zip.001"}, {"a.tar.gz", "a.tar.gz.001"}, {"movie", "movie.001"},
        {".profile", ".profile.001"},     {"abc.", "abc.001"},
        {"caf\xe9.bin", "caf\xe9.bin.001"},  // not valid text: the bytes are kept
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.base);
        ScratchDir dir;
        test::write_file(dir / "src.bin", std::string(2000, 'z'));
        NullProgress progress;
        auto result = split_existing_file(dir / "src.bin", dir / r.base, {.size_bytes = 1024, .remove_source = true},
                                          progress, CancelFlag{});
        ASSERT_TRUE(result) << result.error().display();
        ASSERT_EQ(result->parts.size(), 2u);
        EXPECT_EQ(result->parts[0].filename(), r.first);
        EXPECT_TRUE(result->source_removed);
        EXPECT_FALSE(fs::exists(dir / "src.bin"));
        // 2000 bytes at 1024 make pieces of 1024 and 976. Two names in the folder therefore means
        // the source is gone and nothing else was left behind.
        EXPECT_EQ(names_in(dir.path()).size(), 2u) << "no temporary name is left";
        auto joined = join_volumes(result->parts[1]);
        ASSERT_TRUE(joined) << joined.error().display();
        EXPECT_EQ(test::read_file(joined->path), std::string(2000, 'z'));
    }
}

TEST(SplitFile, RefusalsComeBeforeAnyWrite) {
    ScratchDir dir;
    test::write_file(dir / "f.bin", std::string(4096, 'q'));
    test::write_file(dir / "piece.zip.001", "1");
    test::write_file(dir / "piece.zip.002", "2");
    // 4096 bytes at 1024 make four pieces, so number 3 lies within the range to be written and
    // blocks the split when overwrite is not set.
    test::write_file(dir / "taken.bin.003", "old");
    fs::create_directory(dir / "folder");
    struct Row {
        const char* source;
        const char* base;
        std::uint64_t size;
        std::string error;
    };
    const Row rows[] = {
        {"f.bin", "f.bin", 1023, "参数错误: 分片大小过小（最小 1KB）"},
        {"folder", "folder", 1024, "参数错误: 无法对文件夹分片"},
        {"piece.zip.002", "piece.zip", 1024, "参数错误: 该文件已经是分片，无法再次分片"},
        {"f.bin", "taken.bin", 1024, "参数错误: 分片文件已存在: " + (dir / "taken.bin.003").string()},
        {"missing.bin", "missing.bin", 1024, "io: No such file or directory (os error 2)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.source);
        const auto before = names_in(dir.path());
        NullProgress progress;
        auto result = split_existing_file(dir / r.source, dir / r.base, {.size_bytes = r.size}, progress, CancelFlag{});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), r.error);
        // The listing before and after must be equal, so a refusal may not leave even a temporary
        // name.
        EXPECT_EQ(names_in(dir.path()), before);
    }
    // A piece that is the source itself (here through a second name) is refused even with
    // overwrite: moving a piece onto it would destroy the source.
    ScratchDir self;
    NullProgress progress;
    test::write_file(self / "big", std::string(150 * 1024, 'b'));
    // 150 KB cut at 1 KB makes 150 pieces, so the last piece would take exactly the name that is a
    // hard link to the source. Comparing paths would not reveal this, as big and big.150 are
    // different names for one file.
    fs::create_hard_link(self / "big", self / "big.150");
    auto own = split_existing_file(self / "big", self / "big", {.size_bytes = 1024, .overwrite = true}, progress,
                                   CancelFlag{});
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().display(), "参数错误: 分片文件已存在: " + (self / "big.150").string());
    EXPECT_EQ(fs::file_size(self / "big"), 150u * 1024);
}

TEST(SplitFile, CountLimitsAndSmallSources) {
    ScratchDir dir;
    NullProgress progress;
    // Exactly 65536 pieces are allowed, one more byte is refused. A sparse file keeps this cheap.
    {
        auto f = platform::File::create(dir / "sparse.bin");
        ASSERT_TRUE(f);
        // One byte over 65536 pieces of 1024, which rounds up to 65537. truncate only sets the
        // length, so almost no disk space is used.
        ASSERT_TRUE(f->truncate(65536ull * 1024 + 1));
    }
    auto refused = split_existing_file(dir / "sparse.bin", dir / "sparse.bin", {.size_bytes = 1024}, progress,
                                       CancelFlag{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "参数错误: 分片数量过多（65537 片，上限 65536 片），请增大分片大小");
    auto volumes = split_volumes(dir / "sparse.bin", 1024, progress, CancelFlag{});
    ASSERT_FALSE(volumes);
    // text is the bare message; display puts the kind of error in front of it, as the check on
    // split_existing_file above shows.
    EXPECT_EQ(volumes.error().text, "分片数量过多（65537 片，上限 65536 片），请增大分片大小");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"sparse.bin"});

    // A source that fits in one piece: nothing written, the source stays even when removal was asked.
    test::write_file(dir / "small.bin", std::string(1024, 's'));
    // Exactly 1024 bytes at a size of 1024 is one piece, which counts as nothing to split.
    // Removing the source here would lose the data, as no piece holds it.
    auto small = split_existing_file(dir / "small.bin", dir / "small.bin", {.size_bytes = 1024, .remove_source = true},
                                     progress, CancelFlag{});
    ASSERT_TRUE(small);
    EXPECT_TRUE(small->parts.empty());
    EXPECT_FALSE(small->source_removed);
    EXPECT_EQ(small->source_size, 1024u);
    EXPECT_TRUE(fs::exists(dir / "small.bin"));
}

TEST(SplitVolumes, CutsANewArchiveAndDeletesTheWhole) {
    ScratchDir dir;
    NullProgress progress;
    const std::string data = test::random_text(1048576, 5);
    test::write_file(dir / "a.zip", data);
    // No size, or a size equal to the file's, leaves the archive whole and still succeeds.
    ASSERT_TRUE(split_volumes(dir / "a.zip", std::nullopt, progress, CancelFlag{}));
    ASSERT_TRUE(split_volumes(dir / "a.zip", 1048576, progress, CancelFlag{}));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.zip"});
    auto small = split_volumes(dir / "a.zip", 1023, progress, CancelFlag{});
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().display(), "参数错误: 分卷大小过小（最小 1KB）");
    // One byte less than the file's size forces a second piece that holds a single byte. Unlike
    // split_existing_file, this call deletes the whole without being asked.
    ASSERT_TRUE(split_volumes(dir / "a.zip", 1048575, progress, CancelFlag{}));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.zip.001", "a.zip.002"}));
    EXPECT_EQ(fs::file_size(dir / "a.zip.002"), 1u);
    EXPECT_EQ(test::read_file(dir / "a.zip.001") + test::read_file(dir / "a.zip.002"), data);
}

TEST(SplitFile, CancelledTruncatedOrFailedSplitLeavesNothing) {
    // 5 MiB at 1.5 MiB a piece makes three full pieces and a fourth of 0.5 MiB, so the older
    // pieces 2 and 4 both lie in the range to be replaced.
    const std::uint64_t piece = 1536 * 1024;  // two blocks per piece
    const std::string input = test::random_text(5 * 1048576, 9);
    struct Row {
        const char* what;
        std::string error;
    };
    const Row rows[] = {
        {"cancel", "已取消"},
        {"truncate", "io: 源文件在分片过程中被截断，已取消分片（未产生分片文件）"},
        {"blocked", ""},  // a folder holds the name of piece 3: the move fails
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ScratchDir dir;
        test::write_file(dir / "s.bin", input);
        test::write_file(dir / "s.bin.002", "older piece, replaced before the failure");
        test::write_file(dir / "s.bin.004", "older piece, not reached");
        const std::string what = r.what;
        if (what == "blocked") {
            fs::create_directory(dir / "s.bin.003");
            test::write_file(dir / "s.bin.003" / "inside", "x");
        }
        CancelFlag cancel{false};
        HookProgress progress;
        progress.hook = [&](std::uint64_t done, std::uint64_t) {
            // 2 * 1572864 + 1048576 = 4194304 bytes. The exact match relies on blocks of 1 MiB
            // that start afresh with each piece; with another block size the hook might never act,
            // and the split would then succeed and fail the test.
            if (done != 2 * piece + 1048576) return;  // the first block of piece 3
            if (what == "cancel") cancel = true;
            // Cuts the source back to the end of piece 2 after part of piece 3 has been read, so
            // the rest of piece 3 is no longer there to read.
            if (what == "truncate") fs::resize_file(dir / "s.bin", 2 * piece);
        };
        auto before = names_in(dir.path());
        auto result = split_existing_file(dir / "s.bin", dir / "s.bin", {.size_bytes = piece, .overwrite = true},
                                          progress, cancel);
        ASSERT_FALSE(result);
        // The blocked row has no fixed text, so only the kind of its error is checked.
        if (!r.error.empty()) {
            EXPECT_EQ(result.error().display(), r.error);
        } else {
            EXPECT_EQ(result.error().kind, ErrorKind::Io);
        }
        // Pieces take their names only once all are whole: a split that stops while it copies
        // replaces nothing; one whose move fails takes back what it moved and puts back what that
        // displaced.
        std::vector<std::string> want = {"s.bin", "s.bin.002", "s.bin.004"};
        if (what == "blocked") want = {"s.bin", "s.bin.002", "s.bin.003", "s.bin.004"};
        EXPECT_EQ(names_in(dir.path()), want);
        // In the blocked row the new pieces 1 and 2 come before the failing move of piece 3, so
        // this shows that the older piece 2 was put back, and the listing above shows that the new
        // piece 1 was taken away.
        EXPECT_EQ(test::read_file(dir / "s.bin.002"), "older piece, replaced before the failure");
    }
}

// 5 KB at 1 KB makes pieces 1 to 5. Left in place, the old 6 to 9 would follow on directly and be
// joined as part of the new set, so they go. Number 10 is absent, which ends the run: 11 and 1000
// stay. Overwrite is not needed, as none of the old names is one of the five to be written.
TEST(SplitFile, StaleOlderPiecesAreRemoved) {
    ScratchDir dir;
    for (int i : {6, 7, 8, 9, 11}) test::write_file(dir / volume_part_name("b", "zip", i), "old");
    test::write_file(dir / "b.zip.1000", "old");
    test::write_file(dir / "b.zip", std::string(5 * 1024, 'n'));
    NullProgress progress;
    auto result = split_existing_file(dir / "b.zip", dir / "b.zip", {.size_bytes = 1024}, progress, CancelFlag{});
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"b.zip", "b.zip.001", "b.zip.002", "b.zip.003",
                                                              "b.zip.004", "b.zip.005", "b.zip.011", "b.zip.1000"}));
}

TEST(SplitFile, VanishedSourceIsReportedNotFailed) {
    // Another program deletes the source while its last block is copied: the split stands and
    // the removal's error is reported.
    ScratchDir dir;
    test::write_file(dir / "s.bin", std::string(3000, 'v'));
    HookProgress progress;
    // done equals total only on the last report, when the bytes have been copied, so the three
    // pieces are complete and only the later removal finds no file.
    progress.hook = [&](std::uint64_t done, std::uint64_t total) {
        if (done == total) fs::remove(dir / "s.bin");
    };
    auto result = split_existing_file(dir / "s.bin", dir / "s.bin", {.size_bytes = 1024, .remove_source = true},
                                      progress, CancelFlag{});
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->parts.size(), 3u);
    // The flag tells whether the split itself removed the source, so it is false here although the
    // file is gone.
    EXPECT_FALSE(result->source_removed);
    EXPECT_EQ(result->source_remove_error, "No such file or directory");
}

TEST(SplitFile, FailedSourceRemovalIsReported) {
    if (test::running_as_root()) GTEST_SKIP() << "root may delete from a read-only folder";
    ScratchDir dir;
    fs::create_directory(dir / "locked");
    test::write_file(dir / "locked" / "s.bin", std::string(3000, 'l'));
    // Deleting a file needs write permission on its folder, not on the file. Read and execute
    // still let the source be opened, and the pieces go to the parent folder, so only the removal
    // fails.
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    NullProgress progress;
    auto result = split_existing_file(dir / "locked" / "s.bin", dir / "s.bin", {.size_bytes = 1024, .remove_source = true},
                                      progress, CancelFlag{});
    // Restored before the asserts, because a failed ASSERT leaves the test at once and the folder
    // would stay read-only.
    fs::permissions(dir / "locked", fs::perms::owner_all);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->parts.size(), 3u);
    EXPECT_FALSE(result->source_removed);
    EXPECT_EQ(result->source_remove_error, "Permission denied");
    EXPECT_TRUE(fs::exists(dir / "locked" / "s.bin"));
}

}  // namespace
}  // namespace qv
