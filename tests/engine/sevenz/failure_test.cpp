// Passwords, damage, cancel and leftovers on archives made by 7zz; selections of a solid block.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>

#include <unistd.h>

#include <fmt/format.h>

#include "engine/archive/archive.h"
#include "engine/archive/archive_ops.h"
#include "engine/archive/extract.h"
#include "engine/core/file_helpers.h"
#include "engine/sevenz/archive.h"
#include "support/test_support.h"

namespace qv::sevenz {
namespace {

namespace fs = std::filesystem;

// Counts every report, and raises the cancel flag at report number `cancel_at`.
class CountingProgress final : public Progress {
public:
    // With the defaults nothing is ever cancelled: there is no flag to raise, and report numbers
    // start at 1, so 0 matches none.
    explicit CountingProgress(CancelFlag* cancel = nullptr, int cancel_at = 0) : cancel_(cancel), cancel_at_(cancel_at) {}
    void report(Stage stage, std::uint64_t done, std::uint64_t total, std::string_view entry) override {
        ++reports;
        // A finished decoder run is recognised by an Extract report with no entry name and done
        // equal to total. SelectionDecodesASolidBlockOnce counts decodes by this, so a change in
        // how the engine reports progress changes its numbers.
        if (stage == Stage::Extract && entry.empty() && done == total) ++decoder_reports;
        if (cancel_ && reports == cancel_at_) cancel_->store(true);
    }
    int reports = 0;
    int decoder_reports = 0;

private:
    // Not owned; the flag must outlive this object. It is only ever set here, so each run needs a
    // new one.
    CancelFlag* cancel_;
    int cancel_at_;
};

// This process's temporary names go to a folder of its own, so that its leftovers can be counted
// while other test processes run; the folder lives as long as the process.
const fs::path& private_tmpdir() {
    // A function-local static, so the folder is made and TMPDIR set on the first call, and later
    // calls only return the path.
    static const struct Holder {
        fs::path path;
        // The path is worked out before the body sets TMPDIR, so the folder lies inside the
        // ordinary temporary directory. The process id keeps parallel test processes apart.
        Holder() : path(fs::temp_directory_path() / fmt::format("qvtest-7zr-{}", ::getpid())) {
            fs::create_directories(path);
            ::setenv("TMPDIR", path.c_str(), 1);
        }
        // The error_code overload keeps a failed removal from throwing out of a destructor at
        // process exit.
        ~Holder() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } holder;
    return holder.path;
}

// Gives each test a scratch folder with six text files to pack, and the means to pack, extract and
// look for leftovers. A test usually calls make(), opens or extracts the result, and ends with
// leftovers() == 0, which compares the temporary folder with the snapshot taken when the fixture
// was constructed.
class SevenZFailures : public ::testing::Test {
protected:
    // Skipping here also skips the test body. File i holds 300000 characters made from seed i + 1,
    // so file1.txt can be checked later against random_text(300000, 2) without keeping a copy.
    void SetUp() override {
        if (!test::have_program("7zz")) GTEST_SKIP() << "7zz is not installed";
        fs::create_directories(dir / "tree" / "sub");
        for (int i = 0; i < 6; ++i)
            test::write_file(dir / "tree" / "sub" / fmt::format("file{}.txt", i), test::random_text(300000, i + 1));
    }
    // Packs the "sub" folder as a whole, so entries are named sub/file0.txt and so on, and the
    // folder is an entry too. Use a new name for each call: "7zz a" adds to an archive that
    // already exists. The exit status is checked with EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    fs::path make(const std::string& name, const std::vector<std::string>& options) {
        const fs::path archive = dir / name;
        std::vector<std::string> argv = {"7zz", "a"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(archive.string());
        argv.push_back((dir / "tree" / "sub").string());
        EXPECT_EQ(test::run_command(argv).status, 0);
        return archive;
    }
    std::set<std::string> temp_names() {
        std::set<std::string> names;
        // The probe name is only asked for to learn which folder the engine puts its temporary
        // files in.
        auto probe = temp_path("probe");
        if (!probe || !fs::exists(probe->parent_path())) return names;
        for (const auto& e : fs::directory_iterator(probe->parent_path()))
            if (e.path().filename().string().starts_with("quarvel-")) names.insert(e.path().filename().string());
        return names;
    }
    // Temporary names that appeared since the test began. Counted only when this process has the
    // temporary folder to itself (as under ctest, one process per test): a folder shared with
    // other processes sees their names come and go.
    std::size_t leftovers() {
        auto probe = temp_path("probe");
        // If the engine's temporary folder is not the private one, nothing is counted and the
        // result is 0.
        if (!probe || !probe->string().starts_with(private_tmpdir().string())) return 0;
        std::size_t n = 0;
        for (const std::string& name : temp_names()) n += before.contains(name) ? 0 : 1;
        return n;
    }
    // Opens and extracts in one go. An error from opening is handed on unchanged, so callers can
    // compare the kind without knowing which of the two steps failed.
    Status extract_everything(const fs::path& archive, std::optional<std::string> password, Progress& progress,
                              CancelFlag& cancel) {
        auto opened = open_archive(archive, std::move(password), cancel);
        if (!opened) return fail(opened.error());
        ExtractOptions options;
        return extract_all(*opened, dir / "out", options, OverwritePolicy::Overwrite, progress, cancel);
    }
    // The comma operator runs private_tmpdir() first, so TMPDIR is set before the scratch folder
    // is made. Members are initialised in the order they are declared, so `before` must stay below
    // this line; above it, the snapshot could be taken of the shared temporary folder.
    test::ScratchDir dir = (private_tmpdir(), test::ScratchDir());
    std::set<std::string> before = temp_names();
};

TEST_F(SevenZFailures, MissingAndWrongPasswords) {
    struct Case {
        std::vector<std::string> options;
        std::optional<std::string> password;
        ErrorKind kind;
    };
    // With -mhe=on the header is encrypted as well, so a bad password can already show when the
    // archive is opened; without it the list of entries is readable and the failure comes with the
    // data. With -mx0 the data is stored, so no decompressor is there to stumble over wrongly
    // decrypted bytes, yet the kind must be the same. With -ms=off each file is a block of its
    // own.
    const Case cases[] = {
        {{"-pPW"}, std::nullopt, ErrorKind::PasswordRequired},
        {{"-pPW"}, "wrong", ErrorKind::WrongPassword},
        {{"-pPW", "-mhe=on"}, std::nullopt, ErrorKind::PasswordRequired},
        {{"-pPW", "-mhe=on"}, "wrong", ErrorKind::WrongPassword},
        {{"-pPW", "-mx0"}, "wrong", ErrorKind::WrongPassword},
        {{"-pPW", "-ms=off"}, "wrong", ErrorKind::WrongPassword},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", fmt::join(c.options, " "), c.password.value_or("(none)")));
        const fs::path archive = make(fmt::format("p{}.7z", n++), c.options);
        CancelFlag cancel{false};
        NullProgress progress;
        auto result = extract_everything(archive, c.password, progress, cancel);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.kind) << result.error().display();
        // Reading one entry in memory tells the same.
        auto opened = open_archive(archive, c.password, cancel);
        // When opening fails there is no entry to read, and the kind of that error was already
        // checked above.
        if (opened) {
            const auto entries = list_entries(*opened);
            // The packed folder is an entry too, so index 0 need not be a file. at() throws if the
            // list holds no file at all, where [] would run past the end.
            std::uint64_t first_file = 0;
            while (entries.at(first_file).is_dir) ++first_file;
            // The largest possible cap, so that the size limit cannot be the reason for the
            // failure.
            auto read = read_entry(*opened, first_file, UINT64_MAX, cancel);
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().kind, c.kind) << read.error().display();
        }
    }
    EXPECT_EQ(leftovers(), 0u);
}

std::vector<std::uint8_t> file_bytes(const fs::path& path) { return test::read_bytes(path); }

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) { test::write_file(path, bytes); }

TEST_F(SevenZFailures, DamagedArchivesGiveClearErrors) {
    struct Case {
        std::string what;
        std::vector<std::string> options;
        // Changes the bytes of a good archive in place; it may shorten them too.
        std::function<void(std::vector<std::uint8_t>&)> damage;
        ErrorKind kind;
        std::string text;  // a part of the message
    };
    // A 7z file begins with a signature header of 32 bytes, so 32 + 5000 lies in the packed data
    // and 31 bytes are one too few. Byte 13 belongs to the start header fields, which the CRC at
    // bytes 8 to 11 covers. The main header sits at the end of the file: halving the file cuts it
    // off, and size - 10 falls inside it, uncompressed because of -mhc=off.
    const Case cases[] = {
        {"flipped packed byte, solid LZMA2", {}, [](auto& b) { b[32 + 5000] ^= 0x55; }, ErrorKind::Corrupt, ""},
        {"flipped packed byte, stored", {"-mx0"}, [](auto& b) { b[32 + 5000] ^= 0x55; }, ErrorKind::Corrupt,
         "CRC 校验失败"},
        {"flipped packed byte, BZip2", {"-m0=BZip2"}, [](auto& b) { b[32 + 5000] ^= 0x55; }, ErrorKind::Io, "bzip2"},
        {"truncated", {}, [](auto& b) { b.resize(b.size() / 2); }, ErrorKind::Io, ""},
        {"bad header CRC", {"-mhc=off"}, [](auto& b) { b[b.size() - 10] ^= 0x01; }, ErrorKind::Corrupt,
         "7z 头部 CRC 不符"},
        {"bad start header CRC", {}, [](auto& b) { b[13] ^= 0x01; }, ErrorKind::Corrupt, "7z 起始头 CRC 不符"},
        {"short file", {}, [](auto& b) { b.resize(31); }, ErrorKind::Corrupt, "7z 文件过短"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path archive = make(fmt::format("d{}.7z", n++), c.options);
        auto bytes = file_bytes(archive);
        c.damage(bytes);
        write_bytes(archive, bytes);
        CancelFlag cancel{false};
        NullProgress progress;
        auto result = extract_everything(archive, std::nullopt, progress, cancel);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.kind) << result.error().display();
        EXPECT_NE(result.error().display().find(c.text), std::string::npos) << result.error().display();
        // Checked for each case, so that the trace names the damage that left a file behind.
        EXPECT_EQ(leftovers(), 0u);
    }
}

TEST_F(SevenZFailures, CancelLeavesNoTemporaryFile) {
    const fs::path archives[] = {make("c0.7z", {}), make("c1.7z", {"-m0=BZip2"}), make("c2.7z", {"-pPW", "-mhe=on"})};
    for (const fs::path& archive : archives) {
        SCOPED_TRACE(archive.filename().string());
        // Each run must get as far as report 5, or it would finish normally and ASSERT_FALSE would
        // fail. A tree with much less data may need smaller numbers here.
        for (int at : {1, 2, 5}) {
            // A new flag for each run, since nothing lowers it once it is raised.
            CancelFlag cancel{false};
            CountingProgress progress(&cancel, at);
            // The first two archives have no password; passing one must not change their outcome.
            auto result = extract_everything(archive, "PW", progress, cancel);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, ErrorKind::Cancelled);
            EXPECT_EQ(leftovers(), 0u);
        }
    }
}

// k selected entries of one solid block: one decode of the block, not k.
TEST_F(SevenZFailures, SelectionDecodesASolidBlockOnce) {
    const fs::path archive = make("s.7z", {"-ms=on"});
    CancelFlag cancel{false};
    auto opened = open_archive(archive, std::nullopt, cancel);
    ASSERT_TRUE(opened);
    std::vector<std::uint64_t> files;
    const auto entries = list_entries(*opened);
    // Taking every other entry leaves gaps that the decoder has to pass over. Six files and one
    // folder give indexes 0 to 6; of 1, 3 and 5 at most one is the folder, so at least two files
    // remain.
    for (std::uint64_t i = 0; i < entries.size(); ++i)
        if (!entries[i].is_dir && i % 2 == 1) files.push_back(i);
    ASSERT_GE(files.size(), 2u);
    CountingProgress grouped;
    ExtractOptions options;
    std::uint64_t total = 0;
    ASSERT_TRUE(extract_entries(*opened, files, dir / "grouped", options, OverwritePolicy::Overwrite, total, grouped,
                                cancel));
    EXPECT_EQ(grouped.decoder_reports, 1);
    CountingProgress one_by_one;
    std::uint64_t total2 = 0;
    for (std::uint64_t i : files)
        ASSERT_TRUE(extract_entry(*opened, i, dir / "single", options, OverwritePolicy::Overwrite, total2, one_by_one,
                                  cancel));
    // The counterexample: each call for a single entry decodes the block anew, so there are as
    // many decoder runs as files.
    EXPECT_EQ(one_by_one.decoder_reports, static_cast<int>(files.size()));
    EXPECT_EQ(test::tree_contents(dir / "grouped"), test::tree_contents(dir / "single"));
    // total2 is carried from call to call and must add up to what the grouped call counted at
    // once.
    EXPECT_EQ(total, total2);
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(SevenZFailures, PoliciesInsideASolidBlock) {
    const fs::path archive = make("pol.7z", {});
    CancelFlag cancel{false};
    auto opened = open_archive(archive, std::nullopt, cancel);
    ASSERT_TRUE(opened);
    NullProgress progress;
    ExtractOptions options;
    const fs::path out = dir / "pol";
    fs::create_directories(out / "sub");
    // This file is in the way of an entry in the middle of the block, and its text shows whether
    // it was overwritten.
    test::write_file(out / "sub" / "file1.txt", "mine");
    ASSERT_TRUE(extract_all(*opened, out, options, OverwritePolicy::Skip, progress, cancel));
    EXPECT_EQ(test::read_file(out / "sub" / "file1.txt"), "mine");
    // Skipping file1 must still consume its bytes in the shared stream; otherwise file2 would
    // start at the wrong place.
    EXPECT_EQ(test::read_file(out / "sub" / "file2.txt"), test::random_text(300000, 3));
    ASSERT_TRUE(extract_all(*opened, out, options, OverwritePolicy::Rename, progress, cancel));
    EXPECT_EQ(test::read_file(out / "sub" / "file1 (1).txt"), test::random_text(300000, 2));
    EXPECT_EQ(test::read_file(out / "sub" / "file1.txt"), "mine");

    // Limits are checked before anything of the entry is written.
    options.limits.max_entry = 1000;
    // Every file has 300000 bytes, far over 1000. A breach of the extraction limits is a Security
    // error, while the cap of read_entry gives Limit.
    auto limited = extract_all(*opened, dir / "lim", options, OverwritePolicy::Overwrite, progress, cancel);
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().kind, ErrorKind::Security);
}

// Three sorts of items meet the same cap of 1000 bytes: the 300000-byte files are refused, while
// folders and the empty file are read successfully as no data.
TEST_F(SevenZFailures, ReadEntryCapAndEmptyItems) {
    fs::create_directories(dir / "tree" / "sub" / "folder");
    test::write_file(dir / "tree" / "sub" / "zero", "");
    const fs::path archive = make("r.7z", {});
    CancelFlag cancel{false};
    auto opened = open_archive(archive, std::nullopt, cancel);
    ASSERT_TRUE(opened);
    const auto entries = list_entries(*opened);
    for (std::uint64_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        SCOPED_TRACE(e.name);
        auto data = read_entry(*opened, i, 1000, cancel);
        if (e.size > 1000) {
            ASSERT_FALSE(data);
            EXPECT_EQ(data.error().kind, ErrorKind::Limit);
            EXPECT_EQ(data.error().text, fmt::format("条目 {} 超 1000 字节预览限额", e.name));
        } else {
            ASSERT_TRUE(data) << data.error().display();
            EXPECT_TRUE(data->empty());
        }
    }
    // An index equal to the entry count is the first one out of range.
    EXPECT_EQ(read_entry(*opened, entries.size(), 1000, cancel).error().kind, ErrorKind::NoSuchEntry);
}

TEST_F(SevenZFailures, ReadOnlyEntryIsMarkedAndResistsOverwrite) {
    // Root ignores permission bits, so the second extraction would not fail.
    if (test::running_as_root()) GTEST_SKIP() << "root writes to read-only files";
    fs::permissions(dir / "tree" / "sub" / "file0.txt", fs::perms::owner_read, fs::perm_options::replace);
    const fs::path archive = make("ro.7z", {"-ms=off"});
    CancelFlag cancel{false};
    auto opened = open_archive(archive, std::nullopt, cancel);
    ASSERT_TRUE(opened);
    NullProgress progress;
    ExtractOptions options;
    const fs::path out = dir / "ro";
    ASSERT_TRUE(extract_all(*opened, out, options, OverwritePolicy::Overwrite, progress, cancel));
    // The missing write permission must travel through the archive to the extracted file.
    EXPECT_EQ(fs::status(out / "sub" / "file0.txt").permissions() & fs::perms::owner_write, fs::perms::none);
    // The same call again now meets a read-only file. Overwrite must not get round that, so it
    // fails with an Io error.
    auto again = extract_all(*opened, out, options, OverwritePolicy::Overwrite, progress, cancel);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ErrorKind::Io);
}

}  // namespace
}  // namespace qv::sevenz

namespace qv::sevenz {
namespace {

// Single flipped bytes anywhere in small archives: every outcome is an orderly success or error,
// and nothing is left in the temporary folder.
TEST_F(SevenZFailures, FlippedBytesNeverCrashOrLeak) {
    const std::vector<std::vector<std::string>> kinds = {{"-mx1"}, {"-m0=PPMd"}, {"-mf=BCJ2", "-m0=LZMA"},
                                                         {"-pPW", "-mhe=on"}, {"-m0=BZip2", "-ms=off"}};
    // A fixed seed gives the same sequence of flips on each run. The arithmetic is on unsigned
    // 32-bit values, so overflow simply wraps.
    std::uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    int n = 0;
    for (const auto& options : kinds) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(options, " ")));
        // Replaces the large files from SetUp with about 8000 bytes in two files, so that the
        // archives are small and more of the flips land in headers and coder data than in one long
        // packed stream.
        fs::remove_all(dir / "tree" / "sub");
        fs::create_directories(dir / "tree" / "sub");
        test::write_file(dir / "tree" / "sub" / "a.txt", test::random_text(3000, 5));
        test::write_file(dir / "tree" / "sub" / "b.txt", test::random_text(2000, 6) + std::string(3000, 'b'));
        const fs::path archive = make(fmt::format("f{}.7z", n++), options);
        const auto original = test::read_bytes(archive);
        for (int i = 0; i < 60; ++i) {
            auto bytes = original;
            // Starts from a fresh copy each time, so exactly one bit differs: 1 shifted by 0 to 7
            // has a single bit set.
            bytes[next() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (next() % 8));
            test::write_file(dir / "flipped.7z", bytes);
            CancelFlag cancel{false};
            NullProgress progress;
            fs::remove_all(dir / "out");
            auto result = extract_everything(dir / "flipped.7z", "PW", progress, cancel);
            // Success is allowed, as a flip need not damage anything that is checked. Any error
            // kind will do except Cancelled, because nobody raised the flag.
            if (!result) {
                EXPECT_NE(result.error().kind, ErrorKind::Cancelled);
            }
        }
    }
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(SevenZFailures, DebugLinesOnlyWithTheVariable) {
    // An encrypted header is itself packed data, so even a plain listing has to run the AES-256
    // and LZMA coders that the debug lines must show.
    const fs::path archive = make("dbg.7z", {"-mhe=on", "-pPW"});
    const std::string qvtool = test::qvtool_path().string();
    const auto with = test::run_shell(fmt::format("QV_DEBUG= '{}' list -p PW '{}'", qvtool, archive.string()));
    EXPECT_EQ(with.status, 0) << with.output;
    EXPECT_NE(with.output.find("DBG si first id=6"), std::string::npos) << with.output;
    EXPECT_NE(with.output.find("DBG fi=0 main=1 chain=[0, 1]"), std::string::npos) << with.output;
    EXPECT_NE(with.output.find(R"(coders=["AES-256", "LZMA"])"), std::string::npos) << with.output;
    // "env -u" removes the variable for this command, even if the tests themselves were started
    // with it set.
    const auto without = test::run_shell(fmt::format("env -u QV_DEBUG '{}' list -p PW '{}'", qvtool, archive.string()));
    EXPECT_EQ(without.output.find("DBG"), std::string::npos) << without.output;
}

}  // namespace
}  // namespace qv::sevenz

namespace qv::sevenz {
namespace {

// Testing a solid block names exactly the damaged entry, as testing entries one by one does.
TEST_F(SevenZFailures, TestArchiveNamesTheDamagedEntryOfASolidBlock) {
    // Copy stores the data unchanged, so a position in the archive can be turned into a file and
    // an offset; a solid block keeps all six files in one stream.
    const fs::path archive = make("t.7z", {"-m0=Copy", "-ms=on"});
    CancelFlag cancel{false};
    NullProgress progress;
    {
        // First the undamaged archive: no entry may be named. The inner scope ends this handle
        // before the file is rewritten below.
        auto opened = open_archive(archive, std::nullopt, cancel);
        ASSERT_TRUE(opened);
        EXPECT_TRUE(test_archive(*opened, progress, cancel).value().empty());
    }
    // Stored data lies in entry order after the signature header; flip a byte inside the third file.
    auto bytes = test::read_bytes(archive);
    // 32 bytes of header plus two files of 300000 bytes put this at byte 1234 of the third file,
    // position 601266 in the archive.
    bytes[32 + 2 * 300000 + 1234] ^= 0x20;
    test::write_file(archive, bytes);
    auto opened = open_archive(archive, std::nullopt, cancel);
    ASSERT_TRUE(opened);
    // Damaged entries are not an error of the call: it succeeds and returns their names.
    const auto failed = test_archive(*opened, progress, cancel).value();
    std::vector<std::string> one_by_one;
    const auto entries = list_entries(*opened);
    for (std::uint64_t i = 0; i < entries.size(); ++i)
        if (!test_entry(*opened, i, cancel)) one_by_one.push_back(entries[i].name);
    // One changed byte in stored data does not shift what follows, so the three files after it
    // must still pass.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed, one_by_one);
    EXPECT_EQ(leftovers(), 0u);
}

}  // namespace
}  // namespace qv::sevenz
