// What the writer produces must pass every peer's own check and extract, with GNU tar, bsdtar
// and python's tarfile, to exactly the tree it was made from.
#include <gtest/gtest.h>

#include "engine/archive/archive_ops.h"
#include "engine/tar/backend.h"
#include "tar_support.h"

namespace qv::tar::test {
namespace {

// Adds a folder's contents the way archive creation does: folders first, then what is below.
void add_tree(TarTape& tape, const fs::path& root, const fs::path& dir, Progress& progress) {
    // Never raised, so adding a file can fail only for reasons of its own.
    CancelFlag cancel{false};
    std::vector<fs::directory_entry> items{fs::directory_iterator(dir), fs::directory_iterator()};
    // A directory iterator gives no particular order. Sorting by path makes the member order the
    // same on each run.
    std::sort(items.begin(), items.end());
    for (const auto& item : items) {
        // Relative to the root and not to the folder being walked, so deeper levels keep their
        // full path: the notes file is stored as sub/deeper/notes.txt, with forward slashes.
        const std::string name = item.path().lexically_relative(root).generic_string();
        if (item.is_directory()) {
            ASSERT_TRUE(tape_add_dir(tape, name, platform::metadata(item.path())->mtime));
            // A fatal failure inside the recursion returns from that level only, and the levels
            // above go on adding their items.
            add_tree(tape, root, item.path(), progress);
        } else {
            auto added = tape_add_file(tape, name, item.path(), progress, cancel);
            ASSERT_TRUE(added) << added.error().display();
        }
    }
}

struct OutputKind {
    StreamKind kind;
    const char* extension;
    const char* check;  // the compressor's own integrity test
};
const OutputKind OUTPUTS[] = {
    {StreamKind::None, ".tar", nullptr},
    {StreamKind::Gzip, ".tar.gz", "gzip"},
    {StreamKind::Bzip2, ".tar.bz2", "bzip2"},
    {StreamKind::Xz, ".tar.xz", "xz"},
    {StreamKind::Zstd, ".tar.zst", "zstd"},
};

class WrittenTar : public ::testing::TestWithParam<OutputKind> {};

TEST_P(WrittenTar, PeersAcceptItAndExtractTheSameTree) {
    const OutputKind& out = GetParam();
    ScratchDir dir;
    make_tree(dir / "src", false);
    TarTape tape;
    NullProgress progress;
    add_tree(tape, dir / "src", dir / "src", progress);
    const fs::path archive = dir / (std::string("out") + out.extension);
    CancelFlag cancel{false};
    // The tape is moved in and must not be used afterwards. The result is the size of the finished
    // file, after compression.
    auto written = finish_tape(std::move(tape), archive, out.kind, progress, cancel);
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(*written, fs::file_size(archive));
    if (out.check) run_ok({out.check, "-t", archive.string()});

    const auto want = tree_contents(dir / "src");
    // Each command stops exactly where the destination folder belongs, after -C or as the script's
    // second argument, so one push_back completes them all.
    const std::vector<std::pair<std::string, std::vector<std::string>>> extractors = {
        {"gnu", {"tar", "-xf", archive.string(), "-C"}},
        {"bsdtar", {"bsdtar", "-xf", archive.string(), "-C"}},
        {"python", {"python3", "-c",
                    "import tarfile,sys\nwith tarfile.open(sys.argv[1]) as t: t.extractall(sys.argv[2])",
                    archive.string()}},
    };
    for (const auto& [who, argv] : extractors) {
        // A peer that is not installed is passed over without failing the test.
        if (!have_program(argv[0])) continue;
        if (who == "python" && out.kind == StreamKind::Zstd) continue;  // tarfile knows no zstd
        const fs::path dest = dir / ("x-" + who);
        fs::create_directories(dest);
        auto full = argv;
        full.push_back(dest.string());
        run_ok(full);
        expect_same_tree(tree_contents(dest), want, who);
    }
    // Folders come out enterable.
    EXPECT_EQ(fs::status(dir / "x-gnu/sub").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    // And the engine reads its own output back.
    auto reopened = open_archive(archive, std::nullopt, cancel);
    ASSERT_TRUE(reopened) << reopened.error().display();
    // The tape got one member per folder and per file, so the counts agree only if tree_contents
    // lists folders as well.
    EXPECT_EQ(list_entries(*reopened).size(), want.size());
}

// The extension is tested first because plain tar has a null check, from which no string may be
// built. Skipping the dot turns .tar into "tar", while .tar.gz becomes "tar.gz", does not match,
// and is named gzip.
INSTANTIATE_TEST_SUITE_P(Kinds, WrittenTar, ::testing::ValuesIn(OUTPUTS),
                         [](const auto& info) { return std::string(info.param.extension + 1) == "tar" ? std::string("tar") : std::string(info.param.check); });

TEST(WrittenTar, XzIsReallyCompressedWithCrc64) {
    ScratchDir dir;
    TarTape tape;
    const std::string text(200000, 'a');
    ASSERT_TRUE(tape_add_bytes(tape, "a.txt", std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), std::nullopt));
    NullProgress progress;
    CancelFlag cancel{false};
    auto n = finish_tape(std::move(tape), dir / "a.tar.xz", StreamKind::Xz, progress, cancel);
    ASSERT_TRUE(n);
    // 200000 equal bytes shrink to far less than this, while a stream that merely stored them
    // would be over the bound.
    EXPECT_LT(*n, 10000u);
    auto listing = run_command({"xz", "--robot", "--list", (dir / "a.tar.xz").string()});
    ASSERT_EQ(listing.status, 0) << listing.output;
    EXPECT_NE(listing.output.find("CRC64"), std::string::npos) << listing.output;
}

TEST(WrittenTar, TapeAddBytesPadsAndCounts) {
    // A 512-byte header plus the data rounded up to whole blocks: 513 bytes take two blocks, so
    // 512 + 1024 = 1536, and an empty member is its header alone. No closing zero blocks are
    // counted, so they are not on the tape at this point.
    const std::pair<std::size_t, std::size_t> cases[] = {{0, 512}, {1, 1024}, {512, 1024}, {513, 1536}};
    for (const auto& [length, tape_size] : cases) {
        TarTape tape;
        const std::string data(length, 'd');
        ASSERT_TRUE(tape_add_bytes(tape, "b", std::span(reinterpret_cast<const std::uint8_t*>(data.data()), length), 0));
        EXPECT_EQ(tape.buf.size(), tape_size) << length;
        EXPECT_EQ(tape.count, 1u);
    }
}

}  // namespace
}  // namespace qv::tar::test
