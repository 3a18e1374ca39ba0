/*
 * Runs archive creation on scratch folders and judges the result three ways: peer tools test and
 * unpack it, the engine reads it back, and the output folder is searched for what should not be
 * there. A test builds its inputs with make_tree or write_file, creates the archive, and compares
 * the tree or the list of names with what it expects. Tests that need neither progress nor
 * cancelling go through create(); those that watch a run, stop it or make it fail call
 * create_archive with their own callback and flag. Tests that depend on peer programs skip
 * themselves when one is missing.
 */
#include "engine/archive/create.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "engine/archive/archive_ops.h"
#include "engine/archive/extract.h"
#include "engine/core/threads.h"
#include "engine/archive/volumes.h"
#include "engine/zip/writer_probes.h"
#include "platform/file.h"
#include "support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

// A tree with what archivers get wrong: CJK names, empty folders, empty files, binary data,
// a read-only file and a file in the 1 MiB block boundary's neighbourhood.
void make_tree(const fs::path& root) {
    fs::create_directories(root / "中文目录" / "空");
    fs::create_directories(root / "empty-folder");
    fs::create_directories(root / "deep" / "er" / "est");
    test::write_file(root / "中文目录" / "文件.txt", "你好，世界\n");
    test::write_file(root / "empty.txt", "");
    // The shift binds tighter than the bitwise or, so the size is 1,048,576 | 1 = 1,048,577 bytes:
    // one byte past the 1 MiB boundary.
    test::write_file(root / "deep" / "er" / "est" / "bin.dat", test::random_text(1 << 20 | 1, 4));
    // A long run of one letter followed by random text gives the compressor both a very repetitive
    // part and one that hardly shrinks within a single file.
    test::write_file(root / "deep" / "text.txt", std::string(300'000, 'x') + test::random_text(5'000, 2));
    test::write_file(root / "readonly.txt", "do not touch");
    // All three write bits go, and only after the content is written. The listing test expects its
    // read-only mark on this file and on no other.
    fs::permissions(root / "readonly.txt", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
}

// Creates with progress discarded and a cancel flag that nobody else can reach, so a failed status
// comes from the creation itself. Both are locals, which is enough because create_archive is done
// with them when it returns.
Status create(const fs::path& output, std::vector<InputSpec> inputs, CreateOptions options = {}) {
    NullProgress progress;
    CancelFlag cancel{false};
    return create_archive(output, inputs, options, progress, cancel);
}

// Names in the folder that a creation may leave behind: staging folders and pieces.
std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> names;
    // Looks at the direct children of the folder only, and the iterator throws if the folder does
    // not exist, so callers pass one that does. The marker may stand anywhere in the name, not
    // just at its start.
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().find(".quarvel-create-") != std::string::npos)
            names.push_back(e.path().filename().string());
    return names;
}

// A failed command is recorded without ending the test, so the peers after it still run. The
// failure message prints argv[0] and argv[1], so argv needs at least two elements.
void expect_ok(const std::vector<std::string>& argv) {
    auto r = test::run_command(argv);
    EXPECT_EQ(r.status, 0) << argv[0] << " " << argv[1] << ": " << r.output;
}

// The four calls append to the same list, so the checks below see all the inputs together and tell
// them apart by their top name: docs, x, deep and root.
TEST(CollectInputs, FolderFirstThenContentsWithNamesAndMarks) {
    ScratchDir dir;
    make_tree(dir / "docs");
    test::write_file(dir / "single.txt", "one");
    std::vector<InputItem> items;
    CancelFlag cancel{false};
    ASSERT_TRUE(collect_inputs(dir / "docs", std::nullopt, items, cancel));
    ASSERT_TRUE(collect_inputs(dir / "single.txt", "x/y", items, cancel));
    // Joining an empty name leaves a trailing separator, so the last component of this path is
    // empty and the name has to come from the one before it.
    ASSERT_TRUE(collect_inputs(dir / "docs" / "deep" / "", std::nullopt, items, cancel));
    // This is docs again, reached through "..", so the same tree is listed a second time under a
    // different top name.
    ASSERT_TRUE(collect_inputs(dir / "docs" / "empty-folder" / "..", std::nullopt, items, cancel));

    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items[0].name, "docs");
    EXPECT_TRUE(items[0].is_dir);
    std::vector<std::string> seen;
    for (const InputItem& item : items) {
        SCOPED_TRACE(item.name);
        EXPECT_TRUE(item.mtime.has_value());
        const auto slash = item.name.rfind('/');
        // seen holds only the items already passed, so finding the parent there proves the order:
        // for docs/deep/text.txt, docs/deep must have come earlier. The name x/y was given by the
        // caller for a single file, so no folder item is asked of it.
        if (slash != std::string::npos && !item.name.starts_with("x/"))  // each child after its folder
            EXPECT_NE(std::find(seen.begin(), seen.end(), item.name.substr(0, slash)), seen.end());
        seen.push_back(item.name);
        // The tree is listed under docs and again under root, so matching the end of the name
        // covers both copies. Items that can be written carry no attributes at all, which is not
        // the same as a value of 0.
        const bool read_only = item.name.ends_with("/readonly.txt");
        EXPECT_EQ(item.attributes, read_only ? std::optional<std::uint32_t>(1) : std::nullopt);
    }
    const auto has = [&](std::string_view name, bool is_dir) {
        return std::any_of(items.begin(), items.end(), [&](auto& i) { return i.name == name && i.is_dir == is_dir; });
    };
    EXPECT_TRUE(has("docs/中文目录/空", true));
    EXPECT_TRUE(has("docs/empty-folder", true));
    EXPECT_TRUE(has("docs/deep/er/est/bin.dat", false));
    EXPECT_TRUE(has("x/y", false));
    EXPECT_TRUE(has("deep", true));  // a trailing separator does not hide the name
    EXPECT_TRUE(has("deep/text.txt", false));
    EXPECT_TRUE(has("root", true));  // a path that climbs out has no name of its own: never ".."
    EXPECT_TRUE(has("root/readonly.txt", false));
    // make_tree creates no dot files, so a leading dot could only come from a "." or ".." taken
    // over from an input path.
    for (const InputItem& item : items) EXPECT_FALSE(item.name.starts_with(".")) << item.name;
}

TEST(CollectInputs, LinksAreStoredAsLinksAndSpecialFilesAreSkipped) {
    ScratchDir dir;
    fs::create_directories(dir / "top" / "sub");
    test::write_file(dir / "top" / "sub" / "f.txt", "f");
    // The target is relative to the link's own folder, so it leads back to top. A walk that
    // followed it would enter the same folders again and again.
    fs::create_directory_symlink("..", dir / "top" / "sub" / "back-to-top");
    // Opening a pipe for reading blocks until someone writes to it, so a listing that kept it
    // would hang the creation later.
    ASSERT_EQ(test::run_command({"mkfifo", (dir / "top" / "pipe").string()}).status, 0);
    std::vector<InputItem> items;
    CancelFlag cancel{false};
    ASSERT_TRUE(collect_inputs(dir / "top", std::nullopt, items, cancel));
    std::vector<std::string> names;
    // Each item becomes one string, so a single comparison covers name, kind and target. The link
    // shows no "/" although it leads to a folder: a link must not be marked as a folder too.
    // Sorting is needed because directory order is unspecified.
    for (const auto& i : items) names.push_back(i.name + (i.is_dir ? "/" : "") + (i.is_link ? " -> " + i.link_target : ""));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"top/", "top/sub/", "top/sub/back-to-top -> ..", "top/sub/f.txt"}));
    for (const auto& i : items) {
        // The mask drops the permission bits and keeps the file type, which therefore has to be
        // present in unix_mode and agree with the two flags.
        const unsigned kind = i.unix_mode & S_IFMT;
        EXPECT_EQ(kind, i.is_link ? unsigned(S_IFLNK) : i.is_dir ? unsigned(S_IFDIR) : unsigned(S_IFREG)) << i.name;
    }
}

TEST(CollectInputs, MissingInputNamesThePath) {
    ScratchDir dir;
    std::vector<InputItem> items;
    CancelFlag cancel{false};
    auto r = collect_inputs(dir / "nope", std::nullopt, items, cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::AtPath);
    EXPECT_EQ(r.error().display(), (dir / "nope").string() + ": No such file or directory (os error 2)");
}

// Each row breaks one rule, and the checks are the same for all: the exact error, no output file,
// no new folder and no staging remains.
TEST(CreateArchive, RefusalsLeaveNothingBehind) {
    ScratchDir dir;
    fs::create_directories(dir / "emptydir");
    test::write_file(dir / "a.txt", "a");
    test::write_file(dir / "b.txt", "b");
    struct Row {
        const char* what;
        fs::path output;
        std::vector<InputSpec> inputs;
        ArchiveFormat format;
        ErrorKind kind;
        std::string display;
    };
    const std::vector<Row> rows = {
        {"no inputs", dir / "o.zip", {}, ArchiveFormat::Zip, ErrorKind::InvalidArgument, "参数错误: 没有可压缩的输入文件"},
        {"read-only format", dir / "o.rar", {{dir / "a.txt"}}, ArchiveFormat::Rar, ErrorKind::Unsupported,
         "不支持的压缩方式: .rar 为只读格式，不支持写入"},
        {"gz of a folder", dir / "o.gz", {{dir / "emptydir"}}, ArchiveFormat::Gz, ErrorKind::InvalidArgument,
         "参数错误: .gz/.bz2/.xz/.zst 只支持单个文件输入（请用 tar 容器）"},
        {"zst of two files", dir / "o.zst", {{dir / "a.txt"}, {dir / "b.txt"}}, ArchiveFormat::Zst,
         ErrorKind::InvalidArgument, "参数错误: .gz/.bz2/.xz/.zst 只支持单个文件输入（请用 tar 容器）"},
        {"output without a file name", dir / "out" / "", {{dir / "a.txt"}}, ArchiveFormat::Zip,
         ErrorKind::InvalidArgument, "参数错误: 输出路径缺少文件名"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto r = create(row.output, row.inputs, {.format = row.format});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, row.kind);
        EXPECT_EQ(r.error().display(), row.display);
        EXPECT_FALSE(fs::exists(row.output));
        EXPECT_FALSE(fs::exists(dir / "out"));  // refused before any folder is made
        EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
        // leftovers throws on a missing folder, and the check above does not end the test when it
        // fails. The guard lets the remains be listed in that case; when the refusal works, this
        // line does nothing.
        if (fs::exists(dir / "out")) EXPECT_EQ(leftovers(dir / "out"), std::vector<std::string>{});
    }
}

TEST(CreateArchive, ZipPassesPeersAndExtractsToTheSameTree) {
    for (const char* tool : {"unzip", "7zz", "bsdtar", "python3"})
        if (!test::have_program(tool)) GTEST_SKIP() << "needs " << tool;
    ScratchDir dir;
    make_tree(dir / "in");
    test::write_file(dir / "loose.bin", test::random_text(70'000, 8));
    // Taken once, before any archive is made, so both thread settings are held to the same picture
    // of the source.
    const auto expected = test::tree_contents(dir / "in");
    for (std::uint32_t threads : {1u, 0u}) {
        SCOPED_TRACE(threads);
        // Each thread setting has its own parent folder, so the second round cannot meet the
        // archive or the extracted trees of the first.
        const auto out = dir / ("made-" + std::to_string(threads)) / "not-yet" / "a.zip";  // folders created
        ASSERT_TRUE(create(out, {{dir / "in"}, {dir / "loose.bin", "extra/名字.bin"}},
                           {.comment = "注释 comment", .threads = threads}));
        expect_ok({"unzip", "-tq", out.string()});
        expect_ok({"7zz", "t", out.string()});
        expect_ok({"python3", "-m", "zipfile", "-t", out.string()});
        expect_ok({"bsdtar", "-tf", out.string()});
        // print adds the newline that the expected text ends with, and decode() reads the stored
        // bytes as UTF-8.
        auto comment = test::run_command({"python3", "-c", "import sys,zipfile; print(zipfile.ZipFile(sys.argv[1]).comment.decode())", out.string()});
        EXPECT_EQ(comment.output, "注释 comment\n");

        const auto by_unzip = out.parent_path() / "by-unzip";
        const auto by_7zz = out.parent_path() / "by-7zz";
        expect_ok({"unzip", "-q", out.string(), "-d", by_unzip.string()});
        expect_ok({"7zz", "x", "-bd", "-o" + by_7zz.string(), out.string()});
        for (const auto& root : {by_unzip, by_7zz}) {
            SCOPED_TRACE(root.string());
            // tree_contents lists folders as well as files, so the empty folders of make_tree must
            // survive the trip too.
            EXPECT_EQ(test::tree_contents(root / "in"), expected);
            EXPECT_EQ(test::read_file(root / "extra" / "名字.bin"), test::read_file(dir / "loose.bin"));
        }
        EXPECT_EQ(leftovers(out.parent_path()), std::vector<std::string>{});
    }
}

TEST(CreateArchive, EncryptedZipOpensWithThePasswordInPeers) {
    if (!test::have_program("7zz") || !test::have_program("bsdtar")) GTEST_SKIP() << "needs 7zz and bsdtar";
    ScratchDir dir;
    make_tree(dir / "in");
    const auto out = dir / "secret.zip";
    ASSERT_TRUE(create(out, {{dir / "in"}}, {.password = "s3cret 密码"}));
    expect_ok({"7zz", "t", "-ps3cret 密码", out.string()});
    // Without this check an archive that was never encrypted would pass, since 7zz accepts a
    // needless password for plain entries.
    EXPECT_NE(test::run_command({"7zz", "t", "-pwrong", out.string()}).status, 0);
    // bsdtar changes into the folder given with -C and does not create it.
    fs::create_directories(dir / "x");
    expect_ok({"bsdtar", "-xf", out.string(), "--passphrase", "s3cret 密码", "-C", (dir / "x").string()});
    EXPECT_EQ(test::tree_contents(dir / "x" / "in"), test::tree_contents(dir / "in"));
}

TEST(CreateArchive, VolumesAndOlderPiecesOfTheSameName) {
    if (!test::have_program("7zz")) GTEST_SKIP() << "needs 7zz";
    ScratchDir dir;
    test::write_file(dir / "data.bin", test::random_text(10'000, 1));  // incompressible: ~10 KB archive
    struct Row {
        const char* what;
        // Piece size in bytes; nullopt asks for one whole archive.
        std::optional<std::uint64_t> volume;
        std::vector<std::string> before;
        // The complete content of the folder afterwards, in sorted order, because it is compared
        // with a sorted list.
        std::vector<std::string> after;
    };
    // With about 10 KB to store, a limit of 4096 gives two full pieces and a rest, so three, and
    // 6000 gives two. A limit of 1 MiB is never reached, so the plain name is used without a
    // number. a.zip.0001 has four digits and b.zip.003 another base name: neither is a piece of
    // a.zip, so both must stay.
    const std::vector<Row> rows = {
        {"split replaces a whole archive", 4096, {"a.zip"}, {"a.zip.001", "a.zip.002", "a.zip.003"}},
        {"whole archive removes an old split", std::nullopt,
         {"a.zip.001", "a.zip.002", "a.zip.003", "a.zip.004", "a.zip.005", "a.zip.0001"}, {"a.zip", "a.zip.0001"}},
        {"shorter split removes the old tail", 6000, {"a.zip.001", "a.zip.002", "a.zip.003", "a.zip.004", "b.zip.003"},
         {"a.zip.001", "a.zip.002", "b.zip.003"}},
        {"fits in one piece", 1 << 20, {"a.zip.001"}, {"a.zip"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto folder = dir / "out";
        fs::remove_all(folder);
        fs::create_directories(folder);
        // The old files hold plain text, so one that stayed under a name the new archive uses
        // would make the 7zz test below fail.
        for (const auto& name : row.before) test::write_file(folder / name, "old " + name);
        ASSERT_TRUE(create(folder / "a.zip", {{dir / "data.bin"}}, {.volume_size = row.volume}));
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, row.after);
        const std::string first = fs::exists(folder / "a.zip") ? "a.zip" : "a.zip.001";
        // Given the first piece, 7zz finds the following ones by name, so this tests the whole
        // set.
        expect_ok({"7zz", "t", (folder / first).string()});
    }
}

// Cancel and failure after the staging folder exists: nothing at the output changes, and no
// staging folder or spool file survives.
TEST(CreateArchive, CancelOrFailureLeavesTheOldArchiveAndNoTraces) {
    ScratchDir dir;
    fs::create_directories(dir / "in");
    test::write_file(dir / "in" / "1-big.bin", test::random_text(5 << 20, 3));
    test::write_file(dir / "in" / "2-next.bin", "next");
    test::write_file(dir / "a.zip", "the old archive");
    enum class Way { Cancel, OpenFails };
    // All four rounds use the same a.zip, so each also depends on the round before having left it
    // alone.
    for (const Way way : {Way::Cancel, Way::OpenFails}) {
        for (std::uint32_t threads : {1u, 4u}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(way)) + "/" + std::to_string(threads));
            CancelFlag cancel{false};
            std::optional<fs::path> spool;
            bool old_readable = true;
            test::CallbackProgress progress([&](std::uint64_t) {
                // The spool file is looked for at each report until one is found, and its path is
                // kept so that its absence can be checked after the run.
                if (!spool) spool = test::open_spool_file();
                // Once a read differs, the flag stays false: a later good read cannot hide an
                // earlier bad one.
                old_readable = old_readable && test::read_file(dir / "a.zip") == "the old archive";
                // Setting the flag from inside the callback cancels while the big file is being
                // processed, when there is already something to clean up.
                if (way == Way::Cancel) cancel = true;
            });
            // The injector returns the error code to raise, or 0 to let the operation through.
            // Only opening the second input fails, so the run has already worked on the first.
            if (way == Way::OpenFails)
                platform::set_fault_injector([&](std::string_view op, const fs::path& p) {
                    return op == "open" && p.filename() == "2-next.bin" ? EIO : 0;
                });
            // Separate inputs keep the order: the big file first, the failing one after it.
            auto r = create_archive(dir / "a.zip", {{dir / "in" / "1-big.bin"}, {dir / "in" / "2-next.bin"}},
                                    {.threads = threads}, progress, cancel);
            // Cleared before the first ASSERT, which returns from the test on failure and would
            // otherwise leave the fault active for the tests that follow.
            platform::set_fault_injector({});
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, way == Way::Cancel ? ErrorKind::Cancelled : ErrorKind::Io);
            EXPECT_TRUE(old_readable);
            EXPECT_EQ(test::read_file(dir / "a.zip"), "the old archive");
            EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
            // Proves that the run got far enough to have a spool file; without that, the two
            // checks below would show nothing. It also guards the dereference.
            ASSERT_TRUE(spool.has_value());
            EXPECT_FALSE(fs::exists(*spool));
            EXPECT_FALSE(test::open_spool_file().has_value());
        }
    }
}

TEST(CreateArchive, ReplacesAnExistingArchiveOnlyAtTheEnd) {
    if (!test::have_program("unzip")) GTEST_SKIP() << "needs unzip";
    ScratchDir dir;
    test::write_file(dir / "f.txt", test::random_text(3 << 20, 6));
    test::write_file(dir / "a.zip", "the old archive");
    bool old_readable = true;
    test::CallbackProgress progress([&](std::uint64_t) {
        old_readable = old_readable && test::read_file(dir / "a.zip") == "the old archive";
    });
    CancelFlag cancel{false};
    ASSERT_TRUE(create_archive(dir / "a.zip", {{dir / "f.txt"}}, {}, progress, cancel));
    EXPECT_TRUE(old_readable);
    // The old content was plain text that unzip would reject, so success here shows that the new
    // archive has taken its place.
    expect_ok({"unzip", "-tq", (dir / "a.zip").string()});
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// What the engine writes, the engine reads: plain, encrypted and cut into volumes, opened through
// the volume join and extracted to the same tree.
TEST(CreateArchive, EngineReadsBackWhatItWrote) {
    ScratchDir dir;
    make_tree(dir / "in");
    struct Row {
        const char* what;
        CreateOptions options;
        // The file handed to join_volumes. For the split archive it is the second piece, so the
        // join must find the first one from any member of the set.
        const char* open_name;
    };
    const std::vector<Row> rows = {
        {"plain", {}, "a.zip"},
        {"encrypted", {.password = "密码 pw"}, "a.zip"},
        {"volumes", {.volume_size = 200'000}, "a.zip.002"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto folder = dir / row.what;
        ASSERT_TRUE(create(folder / "a.zip", {{dir / "in"}}, row.options));
        auto joined = join_volumes(folder / row.open_name);
        ASSERT_TRUE(joined) << joined.error().display();
        // A whole archive also goes through join_volumes, but must come back as not joined.
        EXPECT_EQ(joined->is_joined(), row.options.volume_size.has_value());
        CancelFlag cancel{false};
        auto archive = open_archive(joined->path, row.options.password, cancel);
        ASSERT_TRUE(archive) << archive.error().display();
        NullProgress progress;
        const auto out = folder / "out";
        ASSERT_TRUE(extract_all(*archive, out, {.dest = out}, OverwritePolicy::Overwrite, progress, cancel));
        EXPECT_EQ(test::tree_contents(out / "in"), test::tree_contents(dir / "in"));
        // The reader takes the DOS time: the file's time rounded down to 2 seconds.
        const FileTime actual = platform::metadata(dir / "in" / "empty.txt")->mtime;
        // Two seconds are 20'000'000 units here, so a unit is 100 ns. A time of 50'000'000, five
        // seconds, would be read back as 40'000'000.
        for (const Entry& e : list_entries(*archive))
            if (e.name == "in/empty.txt") EXPECT_EQ(e.mtime, actual - actual % 20'000'000);
    }
}

// Threads 0 is every core for the encoders that run threads of their own; a number is taken as
// given. The count is the one handed to the encoder.
TEST(CreateArchive, ThreadsZeroIsEveryCore) {
    ScratchDir dir;
    make_tree(dir / "in");
    // hardware_concurrency may return 0 when the count is unknown; the expected number is then 1.
    const std::uint32_t cores = std::max(1u, std::thread::hardware_concurrency());
    struct Row {
        ArchiveFormat format;
        const char* name;
        bool solid;
        ThreadedEncoder encoder;
    };
    const Row rows[] = {
        {ArchiveFormat::SevenZ, "a.7z", true, ThreadedEncoder::Lzma2},
        {ArchiveFormat::TarZst, "a.tar.zst", false, ThreadedEncoder::Zstd},
    };
    for (const Row& row : rows) {
        for (const std::uint32_t requested : {0u, 3u}) {
            SCOPED_TRACE(std::string(row.name) + " threads " + std::to_string(requested));
            // Resets the recorded count, so that a value left by an earlier round cannot satisfy
            // the check. 0 is never an expected result.
            note_encoder_threads(row.encoder, 0);
            CreateOptions options;
            options.format = row.format;
            options.solid = row.solid;
            options.threads = requested;
            // The requested count leads the file name, as in 0a.7z and 3a.7z, so no round replaces
            // the output of another.
            const fs::path out = dir / (std::to_string(requested) + row.name);
            ASSERT_TRUE(create(out, {{dir / "in"}}, options));
            // On a machine with 8 cores, a request of 0 must reach the encoder as 8, and a request
            // of 3 as 3. The 3 must stay 3 even with fewer cores.
            EXPECT_EQ(last_encoder_threads(row.encoder), requested == 0 ? cores : requested);
        }
    }
}

}  // namespace
}  // namespace qv
