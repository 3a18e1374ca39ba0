// Creating tar-family archives and single compressed files through create_archive and qvtool,
// checked by GNU tar and the compressors themselves.
#include <gtest/gtest.h>

#include "engine/archive/archive_ops.h"
#include "engine/archive/create.h"
#include "engine/tar/archive.h"
#include "tar_support.h"

namespace qv::tar::test {
namespace {

// One output format of the parameterised test. The check field names the compressor whose own -t
// test must accept the file; it is null for plain tar, which has no compressed layer.
struct Row {
    const char* extension;
    ArchiveFormat format;
    const char* check;
};
const Row ROWS[] = {
    {".tar", ArchiveFormat::Tar, nullptr},
    {".tar.gz", ArchiveFormat::TarGz, "gzip"},
    {".tar.bz2", ArchiveFormat::TarBz2, "bzip2"},
    {".tar.xz", ArchiveFormat::TarXz, "xz"},
    {".tar.zst", ArchiveFormat::TarZst, "zstd"},
};

// Only the TEST_P case runs once per row. The plain TEST cases further down share the suite name
// but run once each.
class CreateTar : public ::testing::TestWithParam<Row> {};

TEST_P(CreateTar, WholeFolderUnderItsNameExtractsIdentically) {
    const Row& row = GetParam();
    ScratchDir dir;
    make_tree(dir / "tree", false);
    write_file(dir / "loose.txt", "loose");
    CreateOptions options;
    options.format = row.format;
    const fs::path out = dir / (std::string("made") + row.extension);
    NullProgress progress;
    CancelFlag cancel{false};
    // The folder has no name given and is stored under its own; the loose file is stored under the
    // name passed with it.
    auto made = create_archive(out, {{dir / "tree", std::nullopt}, {dir / "loose.txt", std::string("renamed.txt")}},
                               options, progress, cancel);
    ASSERT_TRUE(made) << made.error().display();
    if (row.check) run_ok({row.check, "-t", out.string()});
    fs::create_directories(dir / "x");
    // No decompression option is passed: GNU tar finds out the compression from the file itself.
    run_ok({"tar", "-xf", out.string(), "-C", (dir / "x").string()});
    expect_same_tree(tree_contents(dir / "x/tree"), tree_contents(dir / "tree"));
    EXPECT_EQ(read_file(dir / "x/renamed.txt"), "loose");
    // The times survive the round trip, to the second a ustar header holds.
    const auto seconds = [](const fs::path& p) { return std::chrono::floor<std::chrono::seconds>(fs::last_write_time(p)); };
    EXPECT_EQ(seconds(dir / "x/tree/sub/deeper/notes.txt"), seconds(dir / "tree/sub/deeper/notes.txt"));
    auto reopened = open_archive(out, std::nullopt, cancel);
    ASSERT_TRUE(reopened);
    // std::get throws if the archive was opened as another kind, so this line checks the family as
    // well as the exact format.
    EXPECT_EQ(std::get<std::unique_ptr<TarArchive>>(reopened->value)->format, row.format);
}

INSTANTIATE_TEST_SUITE_P(Formats, CreateTar, ::testing::ValuesIn(ROWS), [](const auto& info) {
    // The + 1 skips the leading dot and the loop replaces the others, since test names may not
    // hold dots: .tar.gz becomes tar_gz.
    std::string n = info.param.extension + 1;
    for (auto& c : n)
        if (c == '.') c = '_';
    return n;
});

TEST(CreateSingleStream, OneFileOnlyAndReadsBackUnderTheOutputName) {
    ScratchDir dir;
    write_file(dir / "in.txt", std::string(300000, 'q'));
    fs::create_directories(dir / "folder");
    NullProgress progress;
    CancelFlag cancel{false};
    const std::pair<ArchiveFormat, const char*> rows[] = {
        {ArchiveFormat::Gz, "gzip"}, {ArchiveFormat::Bz2, "bzip2"}, {ArchiveFormat::Xz, "xz"}, {ArchiveFormat::Zst, "zstd"}};
    for (const auto& [format, tool] : rows) {
        CreateOptions options;
        options.format = format;
        // The output is named differently from in.txt on purpose of the check below: the entry
        // must come back as copy.txt, the output name without its compression suffix.
        const fs::path out = dir / ("copy.txt" + std::string(format_extension(format)));
        auto made = create_archive(out, {{dir / "in.txt", std::nullopt}}, options, progress, cancel);
        ASSERT_TRUE(made) << made.error().display();
        run_ok({tool, "-t", out.string()});
        auto archive = open_archive(out, std::nullopt, cancel);
        ASSERT_TRUE(archive);
        ASSERT_EQ(list_entries(*archive).size(), 1u);
        EXPECT_EQ(list_entries(*archive)[0].name, "copy.txt");
        auto bytes = read_entry(*archive, 0, UINT64_MAX, cancel);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(bytes->size(), 300000u);

        // Two refused inputs: a folder alone, and two files. The second file is renamed to b, so
        // the names do not clash and the number of inputs is what gets refused. Both must give the
        // same message.
        for (const std::vector<InputSpec>& bad : {std::vector<InputSpec>{{dir / "folder", std::nullopt}},
                                                   std::vector<InputSpec>{{dir / "in.txt", std::nullopt}, {dir / "in.txt", std::string("b")}}}) {
            auto refused = create_archive(dir / ("bad" + std::string(format_extension(format))), bad, options, progress, cancel);
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().display(), "参数错误: .gz/.bz2/.xz/.zst 只支持单个文件输入（请用 tar 容器）");
        }
    }
}

// Raises the cancel flag at the first byte written.
class CancelAtFirstReport final : public Progress {
public:
    // Keeps a reference, so the flag must outlive this object.
    explicit CancelAtFirstReport(CancelFlag& cancel) : cancel_(cancel) {}
    // The arguments do not matter: whatever is reported first, the flag is up when the call
    // returns.
    void report(Stage, std::uint64_t, std::uint64_t, std::string_view) override { cancel_ = true; }

private:
    CancelFlag& cancel_;
};

TEST(CreateTar, CancelledCreateLeavesNothingBehind) {
    ScratchDir dir;
    // Three MiB of input, so that there is work to report on and to break off.
    write_file(dir / "src" / "a.bin", random_text(3 << 20, 4));
    CreateOptions options;
    options.format = ArchiveFormat::TarGz;
    CancelFlag cancel{false};
    // The same flag goes to the progress object and to create_archive; with two separate flags the
    // creation would run to its end.
    CancelAtFirstReport progress(cancel);
    auto made = create_archive(dir / "out.tar.gz", {{dir / "src", std::nullopt}}, options, progress, cancel);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind, ErrorKind::Cancelled);
    std::vector<std::string> left;
    // Lists the whole output folder, so a partial archive or a temporary file under any other name
    // would fail the comparison too.
    for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"src"});
}

TEST(CreateTar, QvtoolCreatesWhatGnuTarReads) {
    ScratchDir dir;
    make_tree(dir / "tree", false);
    for (const char* name : {"q.tar.gz", "q.tar.zst"}) {
        // No format is passed on the command line; the output name is the only hint the tool gets.
        run_ok({qvtool_path().string(), "create", (dir / name).string(), (dir / "tree").string()});
        // Each archive is unpacked into a folder of its own, so files from the first cannot hide
        // something missing from the second.
        const fs::path x = dir / (std::string("x-") + name);
        fs::create_directories(x);
        run_ok({"tar", "-xf", (dir / name).string(), "-C", x.string()});
        expect_same_tree(tree_contents(x / "tree"), tree_contents(dir / "tree"), name);
    }
}

}  // namespace
}  // namespace qv::tar::test
