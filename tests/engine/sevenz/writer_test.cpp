/*
 * Checks the 7z writer by having 7zz test, list and unpack what sevenz_write makes, and by reading
 * the same archives back through the engine's own open and extract calls. Most tests build a
 * folder under a scratch directory, turn it into write entries with entries_of, write an archive
 * and compare the unpacked tree with the source. The fixture points TMPDIR at a private folder
 * while a test runs, so work files left behind can be counted. Other tests cover failure and
 * cancelling, progress from several threads, the raw number and bit encodings, and split volumes
 * through create_archive.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/bytes.h"
#include "engine/archive/archive_ops.h"
#include "engine/archive/extract.h"
#include "engine/core/threads.h"
#include "engine/sevenz/aes.h"
#include "engine/sevenz/header_writer.h"
#include "engine/sevenz/writer.h"
#include "platform/file.h"
#include "support/test_support.h"

namespace qv::sevenz {
namespace {

namespace fs = std::filesystem;
using test::run_command;
using test::ScratchDir;

// Keeps this test's temporary files in its own folder, so that leftovers can be counted.
class SevenZWriter : public ::testing::Test {
protected:
    // TMPDIR belongs to the whole process, so it is set before the writer runs and put back in
    // TearDown. These tests must not share a process with threads that read the environment at the
    // same time.
    void SetUp() override {
        // The old value is copied into a string because the pointer from getenv may no longer hold
        // after setenv.
        if (const char* old = std::getenv("TMPDIR")) saved = old;
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
    }
    // A variable that was not set is removed again, not left as an empty string.
    void TearDown() override {
        if (saved) ::setenv("TMPDIR", saved->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
    std::optional<std::string> saved;
    // The search goes into subfolders too, and counts by name prefix. If the writer's work files
    // were named differently, this would return 0 and the leak checks would pass without checking
    // anything.
    std::size_t leftover_work_files() {
        std::size_t n = 0;
        for (auto& e : fs::recursive_directory_iterator(tmp.path()))
            if (e.path().filename().string().starts_with("quarvel-w")) ++n;
        return n;
    }
    ScratchDir tmp;
    ScratchDir dir;
};

// Directory iteration has no fixed order, so paths are sorted; entry order is then the same on
// each run, and a folder comes before what it holds. Names are relative to root with forward
// slashes, and folders are given size 0.
std::vector<SevenZWriteEntry> entries_of(const fs::path& root) {
    std::vector<SevenZWriteEntry> entries;
    std::vector<fs::path> paths;
    for (auto& e : fs::recursive_directory_iterator(root)) paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
        auto meta = platform::metadata(p).value();
        entries.push_back({.name = fs::relative(p, root).generic_string(), .path = p,
                           .size = meta.is_dir() ? 0 : meta.size, .mtime = meta.mtime, .is_dir = meta.is_dir()});
    }
    return entries;
}

// The tree has 24 files: four named ones and twenty under "many". One is empty, which leaves 23
// files with data, the block count expected of the non-solid archive further down.
void make_tree(const fs::path& root) {
    test::write_file(root / "a.txt", std::string(100000, 'a'));
    test::write_file(root / "目录/中文.txt", "你好，世界\n");
    test::write_file(root / "dir/random.bin", test::random_text(300000, 1));
    test::write_file(root / "dir/empty.txt", "");
    fs::create_directories(root / "empty-folder");
    for (int i = 0; i < 20; ++i) test::write_file(root / "many" / ("f" + std::to_string(i)), "file " + std::to_string(i));
}

TEST_F(SevenZWriter, ModesPassPeerTestsAndExtractIdentically) {
    make_tree(dir / "in");
    struct Mode {
        std::string name;
        bool solid;
        std::optional<std::string> password;
        bool encrypt_header;
    };
    // "password" joins solid packing with a password outside ASCII, and "header" joins one block
    // per file with hidden names, so both packings are tried with encryption.
    const std::vector<Mode> modes = {
        {"solid", true, {}, false},
        {"nonsolid", false, {}, false},
        {"password", true, "秘密pw", false},
        {"header", false, "pw", true},
    };
    for (const auto& mode : modes) {
        SevenZWriteOptions options{.entries = entries_of(dir / "in"), .password = mode.password, .level = 5,
                                   .threads = 4, .solid = mode.solid, .encrypt_header = mode.encrypt_header};
        const auto archive = dir / (mode.name + ".7z");
        NullProgress progress;
        CancelFlag cancel{false};
        // The counter is not reset between modes, so the difference around this one write is what
        // counts.
        const std::uint64_t derived_before = aes_key_derivations();
        auto size = sevenz_write(options, archive, progress, cancel);
        ASSERT_TRUE(size) << size.error().display();
        // The returned size has to be that of the finished file, headers included.
        EXPECT_EQ(*size, fs::file_size(archive));
        // The password is stretched once for the whole write, however many blocks and the header.
        EXPECT_EQ(aes_key_derivations() - derived_before, mode.password ? 1u : 0u) << mode.name;
        const std::string pw = "-p" + mode.password.value_or("");
        auto t = run_command({"7zz", "t", pw, archive.string()});
        EXPECT_EQ(t.status, 0) << mode.name << t.output;
        auto x = run_command({"7zz", "x", pw, "-o" + (dir / ("out-" + mode.name)).string(), archive.string()});
        ASSERT_EQ(x.status, 0) << x.output;
        EXPECT_EQ(test::tree_contents(dir / ("out-" + mode.name)), test::tree_contents(dir / "in")) << mode.name;
        // The engine reads back what it writes.
        auto opened = open_archive(archive, mode.password, cancel);
        ASSERT_TRUE(opened) << opened.error().display();
        ASSERT_TRUE(extract_all(*opened, dir / ("own-" + mode.name), ExtractOptions{}, OverwritePolicy::Overwrite,
                                progress, cancel));
        EXPECT_EQ(test::tree_contents(dir / ("own-" + mode.name)), test::tree_contents(dir / "in")) << mode.name;
        EXPECT_TRUE(test_archive(*opened, progress, cancel).value().empty());
        if (mode.encrypt_header) {
            // Names stay hidden without the password or with a wrong one.
            for (const std::string wrong : {"-p", "-pwrong"}) {
                // A bare "-p" hands 7zz an empty password; both attempts must fail and must not
                // show a name.
                auto listed = run_command({"7zz", "l", wrong, archive.string()});
                EXPECT_NE(listed.status, 0) << wrong;
                EXPECT_EQ(listed.output.find("中文.txt"), std::string::npos) << listed.output;
            }
            // One block per file: the one derivation above served every one of them.
            auto slt = run_command({"7zz", "l", "-slt", pw, archive.string()});
            // The empty file has no data and so no block: 24 files give 23 blocks.
            EXPECT_NE(slt.output.find("Blocks = 23\n"), std::string::npos) << slt.output;
            // The header's LZMA2 dictionary is sized to the header, not to the level.
            const auto bytes = test::read_bytes(archive);
            // The start header takes 32 bytes, and the 64-bit value at offset 12 is the distance
            // from its end to the next header. The search thus begins at the record that describes
            // the packed header, past the file data.
            const std::uint64_t at = 32 + le64(bytes, 12);
            const std::vector<std::uint8_t> block(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
            const std::vector<std::uint8_t> lzma2 = {0x21, 0x21, 0x01};
            const auto record = std::search(block.begin(), block.end(), lzma2.begin(), lzma2.end());
            ASSERT_LT(record + 3, block.end());
            const std::uint8_t p = record[3];
            // The byte after the pattern codes the dictionary size: 0 gives 2 << 11 = 4096, 1
            // gives 3 << 11 = 6144, and 24 gives 2 << 23, or 16 MiB. 4096 is the smallest size
            // that can be coded, so the bound never falls below it.
            EXPECT_LE((2u | (p & 1u)) << (p / 2 + 11), std::max<std::uint64_t>(4096, 2 * bytes.size())) << int(p);
        }
    }
    auto slt = run_command({"7zz", "l", "-slt", (dir / "solid.7z").string()});
    // The dictionary shrinks to the input, as 7-Zip's does: small files declare less than level 5's 16 MiB.
    EXPECT_NE(slt.output.find("Method = LZMA2:"), std::string::npos) << slt.output;
    // 7-Zip prints a dictionary that is a power of two as its exponent, and 2 to the 24th is 16
    // MiB.
    EXPECT_EQ(slt.output.find("Method = LZMA2:24"), std::string::npos) << slt.output;
    EXPECT_NE(slt.output.find("Path = 目录/中文.txt"), std::string::npos);
    EXPECT_NE(slt.output.find("Solid = +"), std::string::npos);
    EXPECT_EQ(leftover_work_files(), 0u);
}

TEST_F(SevenZWriter, TimesAndAttributes) {
    test::write_file(dir / "in/f.txt", "x");
    auto entries = entries_of(dir / "in");
    // 123456700 nanoseconds is a whole number of 100-nanosecond ticks, 1234567, so nothing is
    // rounded and all seven digits can be compared.
    entries[0].mtime = platform::filetime_from_unix(1'600'000'000, 123'456'700);
    // Bit 0 is the read-only attribute, which 7zz prints as "R".
    entries[0].attributes = 1;
    SevenZWriteOptions options{.entries = entries};
    NullProgress progress;
    CancelFlag cancel{false};
    ASSERT_TRUE(sevenz_write(options, dir / "t.7z", progress, cancel));
    auto slt = run_command({"7zz", "l", "-slt", (dir / "t.7z").string()});
    EXPECT_NE(slt.output.find("Modified = 2020-09-13 12:26:40.1234567"), std::string::npos) << slt.output;
    EXPECT_NE(slt.output.find("Attributes = R"), std::string::npos) << slt.output;
}

TEST_F(SevenZWriter, EmptyArchivesAndEmptyEntries) {
    NullProgress progress;
    CancelFlag cancel{false};
    // Default options hold no entries; writing nothing succeeds and yields a valid archive.
    ASSERT_TRUE(sevenz_write({}, dir / "none.7z", progress, cancel));
    const auto bytes = test::read_bytes(dir / "none.7z");
    const std::vector<std::uint8_t> header = {0x01, 0x05, 0x00, 0x11, 0x01, 0x00, 0x14, 0x02,
                                              0x01, 0x00, 0x15, 0x02, 0x01, 0x00, 0x00, 0x00};
    // The file is 32 + 16 = 48 bytes: a start header, then this header byte for byte. 7zz itself
    // leaves just the 32 bytes when an archive has no entries.
    ASSERT_EQ(bytes.size(), 32 + header.size());
    EXPECT_TRUE(std::equal(header.begin(), header.end(), bytes.begin() + 32));
    EXPECT_EQ(run_command({"7zz", "t", (dir / "none.7z").string()}).status, 0);

    // Here there are entries but no data to pack, so the file and the folder exist in the header
    // alone.
    test::write_file(dir / "in/e.txt", "");
    fs::create_directories(dir / "in/folder");
    SevenZWriteOptions options{.entries = entries_of(dir / "in")};
    ASSERT_TRUE(sevenz_write(options, dir / "empties.7z", progress, cancel));
    auto x = run_command({"7zz", "x", "-o" + (dir / "out").string(), (dir / "empties.7z").string()});
    ASSERT_EQ(x.status, 0) << x.output;
    EXPECT_EQ(test::tree_contents(dir / "out"), test::tree_contents(dir / "in"));
}

TEST_F(SevenZWriter, FailuresLeaveNoOutputAndNoTemporaryFiles) {
    make_tree(dir / "in");
    auto entries = entries_of(dir / "in");
    // A file that vanished after listing fails the parallel write with its path.
    auto missing = std::find_if(entries.begin(), entries.end(), [](auto& e) { return e.name == "dir/random.bin"; });
    // The entry list was built first and still names this file, so the writer meets the missing
    // file when it opens it.
    fs::remove(missing->path);
    SevenZWriteOptions options{.entries = entries, .solid = false};
    NullProgress progress;
    CancelFlag cancel{false};
    auto r = sevenz_write(options, dir / "bad.7z", progress, cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::AtPath);
    EXPECT_NE(r.error().display().find("random.bin"), std::string::npos);
    // A failed write must not leave a partial archive under the final name.
    EXPECT_FALSE(fs::exists(dir / "bad.7z"));

    // The flag is up before the call. The entries are listed again because the old list still
    // names the removed file, and that error could hide the cancel.
    CancelFlag raised{true};
    EXPECT_EQ(sevenz_write(SevenZWriteOptions{.entries = entries_of(dir / "in")}, dir / "c.7z", progress, raised).error().kind,
              ErrorKind::Cancelled);
    EXPECT_FALSE(fs::exists(dir / "c.7z"));
    EXPECT_EQ(leftover_work_files(), 0u);
}

// Reports from blocks compressed at once, kept in the order they arrive.
class LockedProgress final : public Progress {
public:
    // Compression threads can call this at the same moment, so the lock guards the vector and
    // fixes the order. Other stages are dropped, since their counts would break the sorted check.
    void report(Stage stage, std::uint64_t done, std::uint64_t, std::string_view) override {
        std::lock_guard lock(mutex);
        if (stage == Stage::Compress) seen.push_back(done);
    }
    std::mutex mutex;
    // The test reads this without the lock, which is fine once sevenz_write has returned.
    std::vector<std::uint64_t> seen;
};

// A non-solid archive of one large file among small ones: the large file is shared out among every
// thread, and the count of bytes done only ever grows while several blocks run at once.
TEST_F(SevenZWriter, LargeFileUsesEveryThreadAndProgressNeverGoesBack) {
    make_tree(dir / "in");
    std::string big;
    const std::string line = "a line of a large non-solid entry, compressed by several threads\n";
    while (big.size() < LZMA2_BLOCK_SIZE + (1u << 20)) big += line;
    // The file is over 1 MiB longer than one LZMA2 block, so it splits into at least two pieces.
    test::write_file(dir / "in/large.log", big);
    // The recorded thread count is cleared first, so the 4 read back can only come from this
    // write.
    note_encoder_threads(ThreadedEncoder::Lzma2, 0);
    SevenZWriteOptions options{.entries = entries_of(dir / "in"), .level = 1, .threads = 4, .solid = false};
    LockedProgress progress;
    CancelFlag cancel{false};
    ASSERT_TRUE(sevenz_write(options, dir / "n.7z", progress, cancel));
    EXPECT_EQ(last_encoder_threads(ThreadedEncoder::Lzma2), 4u);
    ASSERT_FALSE(progress.seen.empty());
    // is_sorted accepts equal neighbours: the count may stand still but not drop.
    EXPECT_TRUE(std::is_sorted(progress.seen.begin(), progress.seen.end()));
    // The last report must equal the sum of all input sizes, so no block's bytes are lost or
    // counted twice.
    std::uint64_t total = 0;
    for (const auto& e : options.entries) total += e.size;
    EXPECT_EQ(progress.seen.back(), total);
    auto x = run_command({"7zz", "x", "-o" + (dir / "out").string(), (dir / "n.7z").string()});
    ASSERT_EQ(x.status, 0) << x.output;
    EXPECT_EQ(test::tree_contents(dir / "out"), test::tree_contents(dir / "in"));
}

TEST(SevenZHeaderWriter, NumbersAndBitVectors) {
    struct Row {
        std::uint64_t value;
        ByteList want;
    };
    // The leading one bits of the first byte tell how many bytes follow, low byte first, and its
    // remaining bits hold the top of the value. 1017 is 0x3F9: 0x80 with the top bits 3 gives
    // 0x83, then 0xF9. 0x3FFF is the largest value that fits two bytes; 0x4000 needs three.
    const std::vector<Row> rows = {
        {0, {0x00}}, {0x7F, {0x7F}}, {0x80, {0x80, 0x80}}, {1017, {0x83, 0xF9}}, {0x3FFF, {0xBF, 0xFF}},
        {0x4000, {0xC0, 0x00, 0x40}}, {~0ull, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& row : rows) {
        ByteList out;
        write_number(out, row.value);
        EXPECT_EQ(out, row.want) << row.value;
    }
    ByteList bits;
    // Bits fill each byte from the highest down. Nine flags need two bytes: the first flag sets
    // 0x80 in the first, the ninth sets 0x80 in the second, and the spare bits stay zero.
    write_bit_vector(bits, {true, false, false, false, false, false, false, false, true});
    EXPECT_EQ(bits, (ByteList{0x80, 0x80}));
}

}  // namespace
}  // namespace qv::sevenz

#include "engine/archive/create.h"

namespace qv::sevenz {
namespace {

TEST(SevenZCreate, ThroughCreateArchiveWithVolumes) {
    test::ScratchDir dir;
    test::write_file(dir / "in/big.bin", test::random_text(200000, 9));
    test::write_file(dir / "in/notes/说明.txt", "notes");
    CreateOptions options{.volume_size = 65536, .level = 5, .threads = 2, .solid = true, .format = ArchiveFormat::SevenZ};
    NullProgress progress;
    CancelFlag cancel{false};
    auto r = create_archive(dir / "out.7z", {{dir / "in", std::nullopt}}, options, progress, cancel);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_TRUE(fs::exists(dir / "out.7z.001"));
    // A fourth volume means the archive is longer than 3 x 65536 = 196608 bytes, so the data
    // really was split several times.
    ASSERT_TRUE(fs::exists(dir / "out.7z.004"));
    // Only the first volume is named; 7zz finds the others by their numbers.
    auto x = run_command({"7zz", "x", "-o" + (dir / "x").string(), (dir / "out.7z.001").string()});
    ASSERT_EQ(x.status, 0) << x.output;
    // create_archive stores the input folder under its own name, hence the extra "in".
    EXPECT_EQ(test::tree_contents(dir / "x/in"), test::tree_contents(dir / "in"));
}

}  // namespace
}  // namespace qv::sevenz
