// Repair: a corpus of damaged files made by peers at test time (repair_corpus.py), the reports it
// gives, the rebuilt files checked by python's zipfile and tarfile, the refusals, the bounds.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include <sys/resource.h>

#include "engine/edit/repair.h"
#include "engine/edit/stream_salvage.h"
#include "engine/edit/tar_salvage.h"
#include "engine/edit/zip_salvage.h"
#include "platform/file.h"
#include "support/test_support.h"

namespace qv::edit {
namespace {

namespace fs = std::filesystem;
using test::run_command;
using Lines = std::vector<std::string>;

// The corpus is made once per test process.
const fs::path& corpus() {
    // The lambda runs on the first call only, from whichever test asks first; later calls return
    // the same folder. Tests must treat it as read-only, since they all share it, and take their
    // inputs through copy_of when a repair will write beside them.
    static test::ScratchDir* dir = [] {
        auto* made = new test::ScratchDir();
        const auto r = run_command({"python3", std::string(QV_SOURCE_DIR) + "/tests/engine/edit/repair_corpus.py",
                                    made->path().string()});
        // EXPECT rather than ASSERT: the lambda returns a value, and gtest's ASSERT macros can be
        // used only where the function returns void. If the script fails, the tests still run and
        // fail on the missing files, with the script's output already in the log.
        EXPECT_EQ(r.status, 0) << r.output;
        return made;
    }();
    return dir->path();
}

// A private copy, so that the outputs of one test land beside it alone.
fs::path copy_of(const std::string& name, const fs::path& dir) {
    fs::copy_file(corpus() / name, dir / name);
    return dir / name;
}

// Runs the entry point with no output path, so the repair picks the name itself, beside the input.
// Tests that need a chosen output, a real progress object or a cancel call salvage_zip,
// salvage_tar or salvage_stream directly.
Result<RepairReport> repair(const fs::path& file) {
    NullProgress progress;
    const CancelFlag cancel{false};
    return repair_archive(file, std::nullopt, progress, cancel);
}

// name -> content of a rebuilt ZIP, read by python (which also checks every CRC).
std::map<std::string, std::string> python_zip(const fs::path& zip) {
    // Both asserts turn a bad archive into a non-zero exit status: testzip returns None only if
    // each entry reads back with its recorded CRC. The method check demands stored (0) or deflate
    // (8), so entries that came in as bzip2 or LZMA must have been recompressed.
    const auto r = run_command({"python3", "-c",
                                "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
                                "for i in z.infolist():\n"
                                "  assert i.compress_type in (0, 8), i.compress_type\n"
                                "  d = z.read(i)\n"
                                "  print(i.filename, len(d), d[:4].hex())",
                                zip.string()});
    EXPECT_EQ(r.status, 0) << r.output;
    std::map<std::string, std::string> out;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        // The line is split at its first space, so this works only for names without spaces. For
        // example "ten.bin 10 30313233" becomes the key "ten.bin" with the value "10 30313233".
        const auto space = line.find(' ');
        out[line.substr(0, space)] = line.substr(space + 1);
    }
    return out;
}

// Builds the value that python_zip stores for an entry, so the two can be compared as strings. The
// size is passed separately because callers may give only the first bytes of the content:
// head_of(10, "0123") yields "10 30313233". Content shorter than four bytes gives fewer digits.
std::string head_of(std::size_t size, std::string_view bytes) {
    std::string hex;
    // The cast gives a number from 0 to 255, so each byte takes exactly two digits and matches
    // python's hex().
    for (std::size_t i = 0; i < std::min<std::size_t>(4, bytes.size()); ++i)
        hex += fmt::format("{:02x}", static_cast<unsigned char>(bytes[i]));
    return fmt::format("{} {}", size, hex);
}

// The expected report for one corpus file. The headers count can exceed the number of names
// listed: nocd.zip expects 3 headers but only 2 recovered names, as folders, for one, are not
// listed in a report.
struct ZipCase {
    std::string file;
    Lines recovered;
    Lines partial;
    Lines skipped;
    std::size_t headers = 0;
};

// gtest finds this overload by argument-dependent lookup and prints the file name for a failing
// case, instead of a dump of the struct's bytes.
void PrintTo(const ZipCase& c, std::ostream* out) { *out << c.file; }

class ZipCorpus : public ::testing::TestWithParam<ZipCase> {};

// Repairs a private copy of the file, compares the report with the case, then has python read the
// result. The report alone would not prove that the named entries were really written.
TEST_P(ZipCorpus, ReportAndRebuiltArchive) {
    const ZipCase& c = GetParam();
    test::ScratchDir dir;
    const fs::path input = copy_of(c.file, dir.path());
    auto report = repair(input);
    ASSERT_TRUE(report) << report.error().display();
    // The stem ends at the first dot, as in the output name under test: cut.zip must give
    // cut.rebuilt.zip.
    const std::string stem = c.file.substr(0, c.file.find('.'));
    EXPECT_EQ(report->out, dir / (stem + ".rebuilt.zip"));
    // Peers write the entries in their own order.
    auto sorted = [](Lines lines) {
        std::ranges::sort(lines);
        return lines;
    };
    // Only the recovered names are compared without regard to order. The partial and skipped lists
    // must match in order, which holds as no case here has more than one name in them.
    EXPECT_EQ(sorted(report->recovered), sorted(c.recovered));
    EXPECT_EQ(report->partial, c.partial);
    EXPECT_EQ(report->skipped, c.skipped);
    // This has to be an ASSERT, because calling back() on an empty vector is undefined behaviour.
    ASSERT_FALSE(report->notes.empty());
    EXPECT_EQ(report->notes.back(), fmt::format("共扫描到 {} 个本地文件头", c.headers));
    const auto rebuilt = python_zip(report->out);
    // Only presence is checked, so the rebuilt archive may hold further entries that the report
    // does not name.
    for (const auto& name : c.recovered) EXPECT_TRUE(rebuilt.contains(name)) << name;
    for (const auto& name : c.partial) EXPECT_TRUE(rebuilt.contains(name)) << name;
}

// 700 lines of 11 bytes make 7700 bytes. The good.txt check uses this length and the first four
// bytes, not the whole text.
const std::string A_TEXT = [] {
    std::string s;
    for (int i = 0; i < 700; ++i) s += "alpha line\n";
    return s;
}();

INSTANTIATE_TEST_SUITE_P(
    Peers, ZipCorpus,
    ::testing::Values(ZipCase{"cut.zip", {"a.txt", "b.bin"}, {"c.bin"}, {}, 3},
                      ZipCase{"nocd.zip", {"dir/a.txt", "b.bin"}, {}, {}, 3},
                      ZipCase{"bzip2.zip", {"dir/a.txt", "b.bin"}, {}, {}, 3},
                      ZipCase{"lzma.zip", {"dir/a.txt", "b.bin"}, {}, {}, 3},
                      ZipCase{"d64.zip", {"dir/a.txt", "b.bin"}, {}, {}, 3},
                      ZipCase{"zip64.zip", {"dir/a.txt", "b.bin"}, {}, {}, 2},
                      ZipCase{"dd_deflate.zip", {"dir/a.txt", "b.bin"}, {}, {}, 2},
                      ZipCase{"dd_stored.zip", {"dir/a.txt", "b.bin"}, {}, {}, 2}),
    [](const auto& info) {
        // gtest accepts only letters, digits and underscores in a parameter name, so the extension
        // and its dot are cut off: dd_deflate.zip becomes dd_deflate. The part before the dot must
        // therefore stay unique within the suite.
        std::string name = info.param.file.substr(0, info.param.file.find('.'));
        return name;
    });

// One archive exercises the different outcomes for an entry: recovered, partial, skipped with a
// reason, or mentioned only in a note. The lists are compared in order, so the order of entries in
// crafted.zip matters here.
TEST(SalvageZip, HandMadeEntryCases) {
    test::ScratchDir dir;
    const fs::path input = copy_of("crafted.zip", dir.path());
    auto report = repair(input);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->recovered, (Lines{"good.txt", "ten.bin"}));
    EXPECT_EQ(report->partial, (Lines{"badcrc.txt", "broken0.bin"}));
    // The size is asserted first because the checks below index the list; on failure the reasons
    // are printed one per line.
    ASSERT_EQ(report->skipped.size(), 5u) << fmt::format("{}", fmt::join(report->skipped, "\n"));
    EXPECT_EQ(report->skipped[0], "enc.txt：加密条目无法抢救（跳过）");
    EXPECT_EQ(report->skipped[1], "m6.bin：不支持的压缩方式: Method(6)");
    EXPECT_EQ(report->skipped[2], "props4.bin：不支持的压缩方式: ZIP LZMA props 长度 4");
    // Only the start is fixed, as the rest of the message is the text of the underlying I/O error.
    EXPECT_TRUE(report->skipped[3].starts_with("broken.bin：io: ")) << report->skipped[3];
    EXPECT_EQ(report->skipped[4], "huge.bin：超出限额: 条目超过 8GB");
    ASSERT_EQ(report->notes.size(), 3u);
    // For a repeated name the first entry wins, and the later one leaves a note instead of a
    // second entry in the lists.
    EXPECT_EQ(report->notes[0], "good.txt：同名条目重复出现，保留首个");
    // In a ZIP an unsafe path ends up in the notes, not in the skipped list. The tar salvage puts
    // the same kind of message under skipped, as DamagedAndCutTars expects.
    EXPECT_TRUE(report->notes[1].starts_with("../evil.txt：跳过（安全拦截: ")) << report->notes[1];
    EXPECT_EQ(report->notes[2], "共扫描到 9 个本地文件头");

    const auto rebuilt = python_zip(report->out);
    EXPECT_EQ(rebuilt.at("good.txt"), head_of(A_TEXT.size(), A_TEXT));
    EXPECT_EQ(rebuilt.at("ten.bin"), head_of(10, "0123"));
    // This entry is reported as partial, yet python's testzip accepted the archive. The rebuilt
    // file must therefore carry a CRC worked out from the bytes that were kept, not the one found
    // in the damaged input.
    EXPECT_EQ(rebuilt.at("badcrc.txt"), head_of(7, "cont"));
    EXPECT_FALSE(rebuilt.contains("enc.txt"));
}

// Declared sizes of exactly 8 GiB pass the bound: the 100 bytes present are kept as partial.
TEST(SalvageZip, EightGibBound) {
    test::ScratchDir dir;
    auto report = repair(copy_of("bound.zip", dir.path()));
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->partial, Lines{"bound.bin"});
    EXPECT_EQ(python_zip(report->out).at("bound.bin"), head_of(100, "kkkk"));
}

// The limit itself is accepted and one byte more is refused. The bound is tried on the check
// function first, then through both salvage functions, so neither can lose its call to the check
// unnoticed.
TEST(SalvageZip, FourGibInputBound) {
    EXPECT_TRUE(check_repair_input_size(REPAIR_INPUT_LIMIT));
    auto over = check_repair_input_size(REPAIR_INPUT_LIMIT + 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().display(), "超出限额: 修复输入超过 4GB");
    test::ScratchDir dir;
    for (const char* name : {"big.zip", "big.tar"}) {
        { std::ofstream(dir / name); }
        // resize_file needs an existing file, hence the empty one made just before. The added
        // length is a hole, so the test does not have to write more than 4 GiB to disk.
        fs::resize_file(dir / name, REPAIR_INPUT_LIMIT + 1);  // sparse
        NullProgress progress;
        const CancelFlag cancel{false};
        // The salvage functions are called directly, without repair_archive in between, so the
        // refusal has to come from their own check.
        auto result = std::string(name) == "big.zip" ? salvage_zip(dir / name, std::nullopt, progress, cancel)
                                                     : salvage_tar(dir / name, std::nullopt, progress, cancel);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), "超出限额: 修复输入超过 4GB");
    }
}

// Both files hold the same members. In damaged.tar the damage costs none of the listed files,
// while cut.tar ends inside last.bin, which is then kept as far as it goes.
TEST(SalvageTar, DamagedAndCutTars) {
    struct Case {
        std::string file;
        Lines recovered, partial;
    };
    const std::vector<Case> cases = {
        {"damaged.tar", {"keep1.txt", "keep2.bin", "last.bin"}, {}},
        {"cut.tar", {"keep1.txt", "keep2.bin"}, {"last.bin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        test::ScratchDir dir;
        auto report = repair(copy_of(c.file, dir.path()));
        ASSERT_TRUE(report) << report.error().display();
        const std::string stem = c.file.substr(0, c.file.find('.'));
        EXPECT_EQ(report->out, dir / (stem + ".rebuilt.tar"));
        EXPECT_EQ(report->recovered, c.recovered);
        EXPECT_EQ(report->partial, c.partial);
        ASSERT_EQ(report->skipped.size(), 1u);
        EXPECT_TRUE(report->skipped[0].starts_with("../out.txt：跳过（安全拦截: ")) << report->skipped[0];
        EXPECT_TRUE(report->notes.empty());
        const auto listed = run_command({"python3", "-c",
                                         "import tarfile,sys\nt=tarfile.open(sys.argv[1])\n"
                                         "print(' '.join(f'{m.name}:{m.size}' for m in t))",
                                         report->out.string()});
        EXPECT_EQ(listed.status, 0) << listed.output;
        // The rebuilt header has to state the length that was kept, 1000 bytes, and not the 5000
        // of the undamaged member. With the old size a reader would expect data that is not there.
        const std::string expected_last = c.partial.empty() ? "last.bin:5000" : "last.bin:1000";
        EXPECT_NE(listed.output.find("keep1.txt:7700"), std::string::npos) << listed.output;
        EXPECT_NE(listed.output.find(expected_last), std::string::npos) << listed.output;
        if (c.partial.empty()) EXPECT_NE(listed.output.find("folder:0"), std::string::npos) << listed.output;
    }
}

// The same checks run for each of the four stream formats: a cut stream gives up its prefix, and a
// healthy one is refused and leaves no output.
TEST(SalvageStream, CutStreamsKeepTheirDecodablePrefix) {
    const std::string payload = test::read_file(corpus() / "payload");
    for (const char* ext : {"gz", "bz2", "xz", "zst"}) {
        SCOPED_TRACE(ext);
        test::ScratchDir dir;
        const fs::path input = copy_of(std::string("half.txt.") + ext, dir.path());
        auto report = repair(input);
        ASSERT_TRUE(report) << report.error().display();
        EXPECT_EQ(report->out, dir / "half.txt");
        // The report names the input stream as the partial item, not the file written from it,
        // since a bare stream has no entry names of its own.
        EXPECT_EQ(report->partial, Lines{std::string("half.txt.") + ext});
        EXPECT_EQ(report->notes, Lines{"流在到达正常结尾前中断，已保住可解码的前缀数据"});
        const std::string got = test::read_file(report->out);
        // Together these checks pin down a true prefix: some data, less than the whole, and equal
        // to the payload up to that length. How much survives depends on the format, so no exact
        // size is expected.
        EXPECT_FALSE(got.empty());
        EXPECT_LT(got.size(), payload.size());
        EXPECT_EQ(got, payload.substr(0, got.size()));

        auto healthy = repair(copy_of(std::string("whole.txt.") + ext, dir.path()));
        ASSERT_FALSE(healthy);
        EXPECT_EQ(healthy.error().display(), "参数错误: 归档可以正常解码，无需修复");
        EXPECT_FALSE(fs::exists(dir / "whole.txt"));
    }
}

TEST(SalvageStream, LaterMembersAndEmptyResults) {
    test::ScratchDir dir;
    // The first member decodes whole, the damaged second one makes the stream interrupted.
    auto two = repair(copy_of("two.txt.gz", dir.path()));
    ASSERT_TRUE(two) << two.error().display();
    EXPECT_TRUE(test::read_file(two->out).starts_with("first member\n"));
    // Without a single decoded byte there is nothing to keep, so this is an error and not an empty
    // partial result.
    auto zeros = repair(copy_of("zeros.gz", dir.path()));
    ASSERT_FALSE(zeros);
    EXPECT_EQ(zeros.error().display(), "归档已损坏: 未能抢救出任何数据");
    // The output cap ends decoding early; what was decoded is kept.
    NullProgress progress;
    const CancelFlag cancel{false};
    // The last argument is the output cap. Reaching it is not a failure: the call succeeds with
    // what it has.
    auto capped = salvage_stream(copy_of("whole.txt.gz", dir.path()), ArchiveFormat::Gz, dir / "capped", progress,
                                 cancel, 1000);
    ASSERT_TRUE(capped) << capped.error().display();
    // The cap decides when decoding ends, not the exact size of the file, so the output is
    // expected to be somewhat larger than 1000 bytes.
    EXPECT_GT(fs::file_size(dir / "capped"), 1000u);
}

// Two ways to end without a result, a cancel and a refusal, run in one folder. The listing at the
// end would also show hidden files, so a leftover temporary file fails the test.
TEST(SalvageStream, RefusalsAndCancelsLeaveOnlyTheInput) {
    test::ScratchDir dir;
    const fs::path cut = copy_of("half.txt.xz", dir.path());
    NullProgress progress;
    // The flag is raised before the call, so the salvage must notice it without help from a
    // progress report.
    const CancelFlag cancelled{true};
    auto stopped = salvage_stream(cut, ArchiveFormat::Xz, std::nullopt, progress, cancelled);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, ErrorKind::Cancelled);
    ASSERT_FALSE(repair(copy_of("whole.txt.xz", dir.path())));  // healthy: refused
    std::vector<std::string> left;
    for (const auto& item : fs::directory_iterator(dir.path())) left.push_back(item.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"half.txt.xz", "whole.txt.xz"}));
}

// Each case must fail with its own message. The folder is compared before and after, contents
// included, so neither a new file nor a changed input goes unnoticed.
TEST(RepairArchive, RefusalsWriteNothing) {
    test::ScratchDir dir;
    fs::create_directories(dir / "src");
    test::write_file(dir / "src" / "f.txt", "hello");
    ASSERT_EQ(run_command({"zip", "-q", "-r", (dir / "ok.zip").string(), "."}, dir / "src").status, 0);
    ASSERT_EQ(run_command({"7zz", "a", "-bd", (dir / "ok.7z").string(), "."}, dir / "src").status, 0);
    // A 7z whose end header is gone.
    auto seven = test::read_bytes(dir / "ok.7z");
    // Cutting 20 bytes is enough because a 7z file keeps its main header at the end; the signature
    // at the start stays, so the format is still recognised.
    seven.resize(seven.size() - 20);
    test::write_file(dir / "bad.7z", seven);
    // The explicit length of 8 keeps the zero byte at the end of the signature. A string built
    // from the bare literal would stop at the first zero byte; for the cab case below that would
    // leave only 4 of the 8 bytes.
    test::write_file(dir / "bad.rar", std::string("Rar!\x1a\x07\x01\x00", 8) + std::string(200, 'x'));
    test::write_file(dir / "bad.cab", std::string("MSCF\0\0\0\0", 8) + std::string(200, 'x'));
    test::write_file(dir / "pk.unknown", "PK");
    fs::copy_file(corpus() / "healthy.tar", dir / "healthy.tar");

    struct Case {
        std::string file, message;
    };
    const std::vector<Case> cases = {
        {"ok.zip", "参数错误: 归档可以正常打开，无需修复"},
        {"healthy.tar", "参数错误: 归档可以正常打开，无需修复"},
        {"bad.7z", "归档已损坏: 7z / RAR 的头部损坏后数据流无法可靠定位，不支持抢救式修复"},
        {"bad.rar", "归档已损坏: 7z / RAR 的头部损坏后数据流无法可靠定位，不支持抢救式修复"},
        {"bad.cab", "归档已损坏: .cab 格式不支持修复"},
        {"pk.unknown", "无法识别的归档格式: " + (dir / "pk.unknown").string()},
    };
    // Taken after the last setup step, because a file added later would look like something the
    // repair wrote.
    const auto before = test::tree_contents(dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto result = repair(dir / c.file);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), c.message);
    }
    EXPECT_EQ(test::tree_contents(dir.path()), before);
}

// Neither the extension nor the first bytes point to a ZIP here, so the format can be found only
// by searching further into the file. The entries must then be located by their headers, as they
// sit 1000 bytes later than in nocd.zip.
TEST(RepairArchive, SniffsALocalHeaderBehindOtherBytes) {
    test::ScratchDir dir;
    std::string bytes(1000, 'z');
    bytes += test::read_file(corpus() / "nocd.zip");
    test::write_file(dir / "blob.dat", bytes);
    auto report = repair(dir / "blob.dat");
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->recovered, (Lines{"dir/a.txt", "b.bin"}));
}

TEST(RepairNames, OutputNamesAndReportAssembly) {
    test::ScratchDir dir;
    // The name is cut at its first dot and not its last, so photos.2024.zip gives
    // photos.rebuilt.zip. A leading dot counts too: .cache.zip has nothing before it and becomes
    // .rebuilt.zip.
    const std::vector<std::tuple<std::string, std::string, std::string>> repair_names = {
        {"backup.zip", "rebuilt.zip", "backup.rebuilt.zip"},  {"photos.2024.zip", "rebuilt.zip", "photos.rebuilt.zip"},
        {"dump", "rebuilt.tar", "dump.rebuilt.tar"},          {".cache.zip", "rebuilt.zip", ".rebuilt.zip"},
        {"a.b.c", "rebuilt.tar", "a.rebuilt.tar"},
    };
    for (const auto& [input, suffix, expected] : repair_names)
        EXPECT_EQ(default_repair_output(dir / input, suffix), dir / expected);
    test::write_file(dir / "backup.rebuilt.zip", "taken");
    // When the name is taken, the number goes before the last extension, so the file keeps its
    // type and the existing one is not overwritten.
    EXPECT_EQ(default_repair_output(dir / "backup.zip", "rebuilt.zip"), dir / "backup.rebuilt (1).zip");

    // Streams lose only their last extension, as photos.tar.gz really contains photos.tar. Without
    // an extension to remove, .recovered is added, since the output would otherwise have the
    // input's name; the dot of .hidden does not start an extension.
    const std::vector<std::pair<std::string, std::string>> stream_names = {
        {"photos.tar.gz", "photos.tar"}, {"notes.txt.bz2", "notes.txt"}, {"dump", "dump.recovered"},
        {".hidden", ".hidden.recovered"}};
    for (const auto& [input, expected] : stream_names) EXPECT_EQ(stream_repair_output(dir / input), dir / expected);
    test::write_file(dir / "photos.tar", "taken");
    EXPECT_EQ(stream_repair_output(dir / "photos.tar.gz"), dir / "photos (1).tar");

    // One entry of each kind. The folder "d/" must appear in none of the lists, and an entry with
    // a skip reason is listed as skipped even though its partial flag is false.
    const std::vector<SalvagedEntry> entries = {
        {.name = "d/", .data = {}, .skip_reason = {}, .is_dir = true, .partial = false},
        {.name = "whole", .data = {1}, .skip_reason = {}, .is_dir = false, .partial = false},
        {.name = "cut", .data = {1}, .skip_reason = {}, .is_dir = false, .partial = true},
        {.name = "gone", .data = {}, .skip_reason = "why", .is_dir = false, .partial = false},
    };
    const RepairReport report = assemble_report("/o", entries, {"n"});
    EXPECT_EQ(report.recovered, Lines{"whole"});
    EXPECT_EQ(report.partial, Lines{"cut"});
    EXPECT_EQ(report.skipped, Lines{"gone：why"});
    EXPECT_EQ(report.notes, Lines{"n"});
}

TEST(TarHeaders, LenientOctalAndIntactImages) {
    auto octal = [](std::string_view text) {
        // The sv literals below matter: they keep embedded zero bytes, where a plain C string
        // would end at the first one.
        return parse_octal_lenient(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
    using namespace std::string_view_literals;
    EXPECT_EQ(octal("0000644\0"sv), 0644u);
    // Spaces and zero bytes between digits are passed over, so 1, 2 and 3 join to octal 123, and
    // the trailing x adds nothing.
    EXPECT_EQ(octal(" 1 2\0 3x"sv), 0123u);
    // No octal digit at all gives no value, which keeps an empty field apart from a real zero.
    EXPECT_EQ(octal("\0\0 9 "sv), std::nullopt);
    EXPECT_EQ(octal("7777777777777777777777"), std::nullopt);  // over 64 bits
    // The largest value that fits: a leading 1 followed by 21 sevens is 1 + 63 = 64 bits. The 22
    // sevens above would need 66.
    EXPECT_EQ(octal("1777777777777777777777"), UINT64_MAX);

    const auto healthy = test::read_bytes(corpus() / "healthy.tar");
    EXPECT_TRUE(tar_is_intact(healthy));
    // An image with no bytes and one with nothing but two zero blocks both count as intact, as
    // neither contains a damaged header.
    EXPECT_TRUE(tar_is_intact({}));
    EXPECT_TRUE(tar_is_intact(std::vector<std::uint8_t>(1024, 0)));
    EXPECT_FALSE(tar_is_intact(test::read_bytes(corpus() / "damaged.tar")));
    EXPECT_FALSE(tar_is_intact(test::read_bytes(corpus() / "cut.tar")));
    auto trailing = healthy;
    // A single non-zero byte at the very end must be noticed, so the check may not stop at the end
    // marker.
    trailing.back() = 1;
    EXPECT_FALSE(tar_is_intact(trailing));
    auto odd = std::vector<std::uint8_t>(healthy.begin(), healthy.begin() + 512);
    // One full 512-byte header followed by 188 zero bytes: the length is no multiple of the tar
    // block size.
    odd.resize(700);
    EXPECT_FALSE(tar_is_intact(odd));
}

TEST(FindDeflateEnd, EndsAtTheStreamOrKeepsWhatInflated) {
    const std::string text = test::random_text(100000, 5);
    // A window size of -15 makes zlib write raw deflate, without its header and checksum, which is
    // the form entry data has inside a ZIP.
    const auto r = run_command({"python3", "-c",
                                "import zlib,sys\nc=zlib.compressobj(6,zlib.DEFLATED,-15)\n"
                                "sys.stdout.buffer.write(c.compress(open(sys.argv[1],'rb').read())+c.flush())",
                                (corpus() / "payload").string()});
    ASSERT_EQ(r.status, 0);
    std::vector<std::uint8_t> stream(r.output.begin(), r.output.end());
    const std::string payload = test::read_file(corpus() / "payload");
    auto with_tail = stream;
    // The tail starts like the next local file header. The end of the data must come from the
    // deflate stream itself, and the extra bytes must not reach the output.
    with_tail.insert(with_tail.end(), {'P', 'K', 3, 4, 9, 9});
    const CancelFlag cancel{false};
    // An expected CRC of 0 does not make the result partial, although the same stream with 0x1234
    // below is partial. So 0 acts as "no CRC to compare".
    auto whole = find_deflate_end(with_tail, 0, cancel).value();
    EXPECT_FALSE(whole.partial);
    EXPECT_EQ(std::string(whole.data.begin(), whole.data.end()), payload);
    EXPECT_TRUE(find_deflate_end(stream, 0x1234, cancel).value().partial);  // CRC differs
    auto cut = std::vector<std::uint8_t>(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(stream.size() / 2));
    auto half = find_deflate_end(cut, 0, cancel).value();
    EXPECT_TRUE(half.partial);
    EXPECT_FALSE(half.data.empty());
    EXPECT_EQ(std::string(half.data.begin(), half.data.end()), payload.substr(0, half.data.size()));
    // In 0xff the low bit marks the last block and the next two bits are 11, a block type that
    // deflate reserves. Inflating fails before any output, so there is no prefix to keep and the
    // result is an error.
    auto nothing = find_deflate_end(std::vector<std::uint8_t>{0xff, 0xff, 0xff}, 0, cancel);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().kind, ErrorKind::Corrupt);
}

// A sink that refuses every byte, as a full disk would.
class RefusingSink final : public zip::EntrySink {
public:
    Status write_all(std::span<const std::uint8_t>) override { return fail(ArchiveError::io(ENOSPC)); }
};

// Failing to write must not be mistaken for damaged input, which would end in a partial result.
// The sink's own error has to come back unchanged.
TEST(FindDeflateEnd, AFailingSinkEndsItWithTheSinksError) {
    const auto r = run_command({"python3", "-c",
                                "import zlib,sys\nc=zlib.compressobj(6,zlib.DEFLATED,-15)\n"
                                "sys.stdout.buffer.write(c.compress(b'x'*100000)+c.flush())"});
    ASSERT_EQ(r.status, 0);
    const std::vector<std::uint8_t> stream(r.output.begin(), r.output.end());
    RefusingSink sink;
    const CancelFlag cancel{false};
    auto result = find_deflate_end(stream, 0, sink, cancel);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), ArchiveError::io(ENOSPC).display());
}

// ru_maxrss is a high-water mark, in KiB on Linux, and never falls. A difference between two calls
// therefore shows only growth beyond the highest peak so far. RUSAGE_SELF leaves out child
// processes, so the python runs do not count.
long peak_resident_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Several deflate entries of 64 MiB of zeros each, and no central directory: the repair keeps them
// all, while the process's peak memory grows by far less than what they decode to.
TEST(SalvageZip, DecodedEntriesNeverSitInMemory) {
    constexpr int ENTRIES = 8;
    constexpr long ENTRY_MIB = 64;
    test::ScratchDir dir;
    const fs::path input = dir / "zeros.zip";
    // The entries differ only in the digit of their name, so python compresses the first one and
    // its local record is copied with the name changed; the central directory is cut off.
    static_assert(ENTRIES <= 10);
    // The fixed part of a local header is 30 bytes, so the 10-byte name occupies 30 to 39. All
    // names have the same length and the CRC covers only the data, so each copied record stays
    // valid. The position after writestr is where the central directory would begin.
    const auto made = run_command({"python3", "-c",
                                   "import zipfile,sys\n"
                                   "with zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED) as z:\n"
                                   "  z.writestr('zeros0.bin', bytes(int(sys.argv[3])<<20))\n"
                                   "  end = z.fp.tell()\n"
                                   "with open(sys.argv[1],'r+b') as f:\n"
                                   "  record = f.read(end)\n"
                                   "  assert record[30:40] == b'zeros0.bin'\n"
                                   "  f.truncate(end)\n"
                                   "  for i in range(1, int(sys.argv[2])): f.write(record[:30] + f'zeros{i}.bin'.encode() + record[40:])",
                                   input.string(), std::to_string(ENTRIES), std::to_string(ENTRY_MIB)});
    ASSERT_EQ(made.status, 0) << made.output;

    const long before = peak_resident_kb();
    NullProgress progress;
    const CancelFlag cancel{false};
    auto report = salvage_zip(input, std::nullopt, progress, cancel);
    const long growth_mib = (peak_resident_kb() - before) / 1024;
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->recovered.size(), static_cast<std::size_t>(ENTRIES));
    EXPECT_TRUE(report->partial.empty());
    EXPECT_TRUE(report->skipped.empty());
#if defined(__SANITIZE_ADDRESS__)
    constexpr long BOUND_MIB = 200 + 256;  // the sanitizer keeps up to 256 MiB of freed blocks
#else
    constexpr long BOUND_MIB = 200;
#endif
    // 8 entries of 64 MiB decode to 512 MiB. The bound must stay below that, or a salvage that
    // held all of them at once would pass.
    static_assert(BOUND_MIB < ENTRIES * ENTRY_MIB);
    EXPECT_LT(growth_mib, BOUND_MIB) << "decoded " << ENTRIES * ENTRY_MIB << " MiB";

    const auto rebuilt = python_zip(report->out);
    ASSERT_EQ(rebuilt.size(), static_cast<std::size_t>(ENTRIES));
    // 64 << 20 is 67108864, so the expected value is "67108864 00000000". The last entry is
    // checked, being furthest from the one python compressed.
    EXPECT_EQ(rebuilt.at("zeros7.bin"), fmt::format("{} 00000000", ENTRY_MIB << 20));
    if (test::have_program("unzip")) {
        const auto tested = run_command({"unzip", "-t", report->out.string()});
        EXPECT_EQ(tested.status, 0) << tested.output;
    }
}

// A damaged tar far larger than the memory bound is salvaged a block at a time: the peak memory
// of the process grows by far less than the input.
TEST(SalvageTar, InputNeverSitsInMemory) {
    constexpr int MEMBERS = 4;
    constexpr long MEMBER_MIB = 64;
    test::ScratchDir dir;
    const fs::path input = dir / "big.tar";
    // tarfile pads the archive to a multiple of 10240 bytes, here 268441600, of which 4096 follow
    // the last member's data. Removing 10240 bytes and 1 MiB therefore cuts 1 MiB and 6144 bytes
    // off part3.bin and leaves the other three whole.
    const auto made = run_command({"python3", "-c",
                                   "import io,tarfile,sys\n"
                                   "n, mib = int(sys.argv[2]), int(sys.argv[3])\n"
                                   "with tarfile.open(sys.argv[1],'w',format=tarfile.USTAR_FORMAT) as t:\n"
                                   "  for i in range(n):\n"
                                   "    m = tarfile.TarInfo(f'part{i}.bin'); m.size = mib << 20\n"
                                   "    t.addfile(m, io.BytesIO(bytes([i]) * m.size))\n"
                                   "f = open(sys.argv[1],'r+b'); f.seek(0,2); f.truncate(f.tell() - 10240 - (1 << 20))",
                                   input.string(), std::to_string(MEMBERS), std::to_string(MEMBER_MIB)});
    ASSERT_EQ(made.status, 0) << made.output;

    const long before = peak_resident_kb();
    NullProgress progress;
    const CancelFlag cancel{false};
    auto report = salvage_tar(input, std::nullopt, progress, cancel);
    const long growth_mib = (peak_resident_kb() - before) / 1024;
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->recovered.size(), static_cast<std::size_t>(MEMBERS - 1));
    EXPECT_EQ(report->partial, Lines{"part3.bin"});
#if !defined(__SANITIZE_ADDRESS__)
    // Under ASan the quarantine and shadow memory hide what the salvage itself holds.
    constexpr long BOUND_MIB = 100;
    // The input is 256 MiB, so reading it whole would exceed the bound.
    static_assert(BOUND_MIB < MEMBERS * MEMBER_MIB);
    EXPECT_LT(growth_mib, BOUND_MIB) << "input of " << MEMBERS * MEMBER_MIB << " MiB";
#else
    (void)growth_mib;
#endif

    const auto listed = run_command({"tar", "-tvf", report->out.string()});
    ASSERT_EQ(listed.status, 0) << listed.output;
    EXPECT_NE(listed.output.find(" part3.bin"), std::string::npos) << listed.output;
}

// Raises the cancel flag once the first entry has been reported, so the rebuilt file has been
// started by then.
class CancelAfterFirst final : public Progress {
public:
    explicit CancelAfterFirst(CancelFlag& flag) : flag_(flag) {}
    void report(Stage, std::uint64_t done, std::uint64_t, std::string_view) override {
        // A report with nothing done yet does not raise the flag, so the cancel falls between
        // entries and not before the first.
        if (done >= 1) flag_ = true;
    }

private:
    CancelFlag& flag_;
};

// directory_iterator also returns names that begin with a dot, so hidden temporary files show up
// here.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) names.push_back(item.path().filename().string());
    std::ranges::sort(names);
    return names;
}

// A cancel, a write failure after the first entry, an output name taken by a folder (found only
// when the finished file is moved into place) and a read-only output folder each end in an error
// that leaves no file at the output's name and no hidden file beside it.
TEST(SalvageOutput, FailuresLeaveNoHalfWrittenFile) {
    enum class Failure { Cancel, WriteFault, OutputIsFolder, ReadOnlyFolder };
    struct Case {
        std::string file;
        Failure failure;
        ErrorKind kind;
    };
    const std::vector<Case> cases = {
        {"nocd.zip", Failure::Cancel, ErrorKind::Cancelled},
        {"cut.tar", Failure::Cancel, ErrorKind::Cancelled},
        {"nocd.zip", Failure::WriteFault, ErrorKind::AtPath},  // the I/O error, naming the temporary folder
        {"nocd.zip", Failure::OutputIsFolder, ErrorKind::Io},
        {"cut.tar", Failure::OutputIsFolder, ErrorKind::Io},
        {"nocd.zip", Failure::ReadOnlyFolder, ErrorKind::Io},
        {"cut.tar", Failure::ReadOnlyFolder, ErrorKind::Io},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.file, static_cast<int>(c.failure)));
        if (c.failure == Failure::ReadOnlyFolder && test::running_as_root()) continue;  // root writes anyway
        test::ScratchDir dir;
        const fs::path input = copy_of(c.file, dir.path());
        // The output gets a folder of its own, so anything left over there stands apart from the
        // input copy.
        const fs::path out_dir = dir / "out";
        fs::create_directories(out_dir);
        const fs::path output = out_dir / "rebuilt";
        if (c.failure == Failure::OutputIsFolder) fs::create_directories(output);
        if (c.failure == Failure::ReadOnlyFolder) fs::permissions(out_dir, fs::perms::owner_read | fs::perms::owner_exec);
        // The tar salvage reports nothing before it writes, so its flag is raised from the start.
        CancelFlag cancel{c.failure == Failure::Cancel && c.file.ends_with(".tar")};
        CancelAfterFirst cancelling(cancel);
        NullProgress quiet;
        // The cast gives both branches a common type; the two progress classes are siblings and do
        // not convert to each other.
        Progress& progress = c.failure == Failure::Cancel ? static_cast<Progress&>(cancelling) : quiet;
        // The writer compresses each entry into a spool of its own: the second of them cannot be made.
        int writer_spools = 0;
        if (c.failure == Failure::WriteFault)
            platform::set_fault_injector([&](std::string_view operation, const fs::path& path) {
                // Only the creation of a writer spool is counted, because && skips the increment
                // for other operations. The first spool gets 0 and goes ahead; the second gets
                // EIO.
                const bool spool = operation == "create" && path.filename().string().starts_with("quarvel-zw-");
                return spool && ++writer_spools == 2 ? EIO : 0;
            });
        const bool is_zip = c.file.ends_with(".zip");
        auto result = is_zip ? salvage_zip(input, output, progress, cancel) : salvage_tar(input, output, progress, cancel);
        // The injector holds a reference to writer_spools, which lives only for this round, so it
        // must be removed before the round ends.
        platform::set_fault_injector(nullptr);
        // Exactly 2 shows that the fault was really reached and that the writer made no further
        // spool after it.
        if (c.failure == Failure::WriteFault) EXPECT_EQ(writer_spools, 2);
        // The write permission is restored before the assertions, because a failing ASSERT leaves
        // the test at once.
        fs::permissions(out_dir, fs::perms::owner_all);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.kind) << result.error().display();
        if (c.failure == Failure::OutputIsFolder) {
            // The folder that held the name must survive, still empty: the finished file may
            // neither replace it nor be moved inside it.
            EXPECT_TRUE(fs::is_directory(output));
            EXPECT_EQ(names_in(out_dir), Lines{"rebuilt"});
            EXPECT_TRUE(fs::is_empty(output));
        } else {
            EXPECT_TRUE(names_in(out_dir).empty()) << fmt::format("{}", fmt::join(names_in(out_dir), " "));
        }
        EXPECT_EQ(names_in(dir.path()), (Lines{c.file, "out"}));
    }
}

}  // namespace
}  // namespace qv::edit
