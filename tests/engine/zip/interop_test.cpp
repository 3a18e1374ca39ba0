// Archives made at test time by zip, 7zz and python's zipfile extract byte-identical to what the
// peers themselves extract, for every method and cipher they write.
#include <gtest/gtest.h>

#include "engine/archive/archive_ops.h"
#include "engine/archive/extract.h"
#include "support/test_support.h"

namespace qv {
namespace {

using test::ScratchDir;
namespace fs = std::filesystem;

// A small tree with the shapes that matter: text, incompressible and long compressible files,
// an empty file, an empty folder, nesting and a non-ASCII name.
void make_tree(const fs::path& root) {
    test::write_file(root / "readme.txt", "a short text file\n");
    test::write_file(root / "sub" / "deep" / "notes.md", test::random_text(30000, 3));
    test::write_file(root / "bin" / "random.bin", test::random_text(200000, 11));
    std::string log;
    // The number returns to 0 every 977 lines, so the text repeats after 19430 bytes. That is
    // within the 32 KiB that Deflate can look back, which gives long matches over the whole 2 MB.
    for (int i = 0; log.size() < 2'000'000; ++i) log += "line " + std::to_string(i % 977) + " of the log\n";
    test::write_file(root / "big.log", log);
    // An entry with no data at all, which must still produce a file.
    test::write_file(root / "empty.dat", "");
    test::write_file(root / "名字" / "文件.txt", "内容");
    // Nothing lies inside, so only a folder entry of its own can carry this one into an archive.
    fs::create_directories(root / "emptydir");
}

// The paths whose contents differ between two trees, without printing the contents.
std::string tree_diff(const fs::path& a, const fs::path& b) {
    const auto ta = test::tree_contents(a), tb = test::tree_contents(b);
    std::string out;
    // The first pass reports files missing from b and files whose contents differ; the second
    // looks only for files missing from a. A difference in contents is thus listed once.
    for (const auto& [k, v] : ta)
        if (!tb.contains(k)) out += "only in " + a.filename().string() + ": " + k + "\n";
        else if (tb.at(k) != v) out += "differs: " + k + "\n";
    for (const auto& [k, v] : tb)
        if (!ta.contains(k)) out += "only in " + b.filename().string() + ": " + k + "\n";
    // An empty string means that the trees are equal; the tests compare with "" so that a failure
    // prints just the paths.
    return out;
}

// One way of making an archive, paired with the peer command that gives the reference result. Both
// shell lines run in the same scratch folder, so the names a.zip, src and ref are a fixed
// agreement with the test that runs them.
struct PeerCase {
    const char* what;
    const char* program;
    std::string make;     // shell line run in the scratch folder, writing a.zip from src
    std::string extract;  // shell line extracting a.zip into ref
    // Empty means that the archive is not encrypted; the test then opens it without a password and
    // leaves out the check for a missing one.
    std::string password;
};

// Ends in a space so that the name of a method can be appended and reaches the script as
// sys.argv[1]. The script sits in double quotes for the shell and therefore uses single quotes
// itself. It writes files only, so emptydir does not get into these archives. Sorting gives a
// steady entry order.
const std::string PY_WRITE =
    "python3 -c \"import zipfile,os,sys\n"
    "with zipfile.ZipFile('a.zip','w',getattr(zipfile,sys.argv[1])) as z:\n"
    "  for d,ds,fs in sorted(os.walk('src')):\n"
    "    for f in sorted(fs): z.write(os.path.join(d,f))\n\" ";

// Each archive is unpacked by a tool that knows its method: unzip for those from zip and for
// python's Deflate, 7zz for the rest. The AES256 row also uses BZip2, so decryption is tested in
// front of a decoder other than Deflate.
std::vector<PeerCase> peer_cases() {
    const std::string unzip = "unzip -q a.zip -d ref";
    // -y answers prompts with yes, so the command cannot stop and wait for input during a test
    // run.
    const std::string x7 = "7zz x -y -oref a.zip >/dev/null";
    return {
        {"zip -r", "zip", "zip -qr a.zip src", unzip, ""},
        {"zip -r -0", "zip", "zip -qr0 a.zip src", unzip, ""},
        {"zip -r -9", "zip", "zip -qr9 a.zip src", unzip, ""},
        {"zip -P", "zip", "zip -qr -P s3cret a.zip src", "unzip -q -P s3cret a.zip -d ref", "s3cret"},
        {"7zz Deflate", "7zz", "7zz a -tzip a.zip src >/dev/null", x7, ""},
        {"7zz Deflate64", "7zz", "7zz a -tzip -mm=Deflate64 -mx9 a.zip src >/dev/null", x7, ""},
        {"7zz BZip2", "7zz", "7zz a -tzip -mm=BZip2 a.zip src >/dev/null", x7, ""},
        {"7zz LZMA", "7zz", "7zz a -tzip -mm=LZMA a.zip src >/dev/null", x7, ""},
        {"7zz ZipCrypto", "7zz", "7zz a -tzip -ppw1 -mem=ZipCrypto a.zip src >/dev/null",
         "7zz x -y -ppw1 -oref a.zip >/dev/null", "pw1"},
        {"7zz AES128", "7zz", "7zz a -tzip -ppw2 -mem=AES128 a.zip src >/dev/null",
         "7zz x -y -ppw2 -oref a.zip >/dev/null", "pw2"},
        {"7zz AES192", "7zz", "7zz a -tzip -ppw3 -mem=AES192 a.zip src >/dev/null",
         "7zz x -y -ppw3 -oref a.zip >/dev/null", "pw3"},
        {"7zz AES256", "7zz", "7zz a -tzip -ppw4 -mem=AES256 -mm=BZip2 a.zip src >/dev/null",
         "7zz x -y -ppw4 -oref a.zip >/dev/null", "pw4"},
        {"python ZIP_LZMA", "python3", PY_WRITE + "ZIP_LZMA", x7, ""},
        {"python ZIP_BZIP2", "python3", PY_WRITE + "ZIP_BZIP2", x7, ""},
        {"python ZIP_DEFLATED", "python3", PY_WRITE + "ZIP_DEFLATED", unzip, ""},
    };
}

// Failures from opening and from extraction come back through the same Status. Callers can test
// for a password error without knowing at which of the two steps it is found.
Status extract_with(const fs::path& archive_file, std::optional<std::string> password, const fs::path& dest) {
    CancelFlag cancel{false};
    NullProgress progress;
    auto archive = open_archive(archive_file, std::move(password), cancel);
    if (!archive) return fail(archive.error());
    return extract_all(*archive, dest, {}, OverwritePolicy::Overwrite, progress, cancel);
}

TEST(ZipInterop, PeerArchivesExtractLikeThePeers) {
    for (const auto& c : peer_cases()) {
        SCOPED_TRACE(c.what);
        // GTEST_SKIP leaves the whole test function, so the first missing program also ends the
        // cases that would follow. unzip and 7zz are asked for in each case because the reference
        // extraction uses one of them.
        if (!test::have_program(c.program) || !test::have_program("unzip") || !test::have_program("7zz"))
            GTEST_SKIP() << "needs zip, unzip, 7zz and python3";
        ScratchDir dir;
        make_tree(dir / "src");
        // Set in front of each command so that the peers treat the names outside ASCII as UTF-8,
        // whatever locale the test was started in. The shell applies it to that one command.
        const std::string env = "LC_ALL=C.UTF-8 ";
        auto made = test::run_shell(env + c.make, dir.path());
        ASSERT_EQ(made.status, 0) << made.output;
        auto ref = test::run_shell(env + c.extract, dir.path());
        ASSERT_EQ(ref.status, 0) << ref.output;

        // An empty password and no password are different things to open_archive, so the empty
        // string in the table is turned into nullopt.
        const std::optional<std::string> pw = c.password.empty() ? std::nullopt : std::optional(c.password);
        auto done = extract_with(dir / "a.zip", pw, dir / "out");
        ASSERT_TRUE(done) << done.error().display();
        // The archive was made from src, so its paths start with src/ and both extractions contain
        // that folder.
        EXPECT_EQ(tree_diff(dir / "out", dir / "ref"), "");
        // program is a const char*, so one side is made a std::string to compare text and not
        // pointers. The other peers store the whole tree, and the result must match the source as
        // well; python's archives lack the folder entries.
        if (c.program != std::string("python3")) {
            EXPECT_EQ(tree_diff(dir / "out" / "src", dir / "src"), "");
        }

        // Leaving the password out must give its own kind of error, distinct from the one for a
        // wrong password, so that a caller can tell when to ask for one.
        if (!c.password.empty()) {
            auto none = extract_with(dir / "a.zip", std::nullopt, dir / "nopw");
            ASSERT_FALSE(none);
            EXPECT_EQ(none.error().kind, ErrorKind::PasswordRequired);
        }
    }
}

// A wrong password is refused for every cipher. Stored single entries make the outcome certain:
// when the traditional cipher's check byte passes by chance (1 in 256), the CRC still refuses.
TEST(ZipInterop, WrongPasswordIsRefused) {
    if (!test::have_program("zip") || !test::have_program("7zz")) GTEST_SKIP() << "needs zip and 7zz";
    const std::vector<std::pair<const char*, std::string>> rows = {
        {"zip -P", "zip -q0 -P right a.zip f.txt"},
        {"7zz ZipCrypto", "7zz a -tzip -mm=Copy -pright -mem=ZipCrypto a.zip f.txt >/dev/null"},
        {"7zz AES128", "7zz a -tzip -pright -mem=AES128 a.zip f.txt >/dev/null"},
        {"7zz AES256", "7zz a -tzip -pright -mem=AES256 a.zip f.txt >/dev/null"},
    };
    // Each row makes one archive from one file, and the three wrong passwords are then tried on
    // that same archive.
    for (const auto& [what, make] : rows) {
        SCOPED_TRACE(what);
        ScratchDir dir;
        test::write_file(dir / "f.txt", test::random_text(5000, 5));
        ASSERT_EQ(test::run_shell(make, dir.path()).status, 0);
        // "Right" differs from the real password only in case. The empty string is still a
        // password that was given, so it must be refused as wrong, not reported as missing.
        for (const char* wrong : {"wrong", "Right", ""}) {
            auto r = extract_with(dir / "a.zip", std::string(wrong), dir / "out");
            ASSERT_FALSE(r) << wrong;
            EXPECT_EQ(r.error().kind, ErrorKind::WrongPassword) << wrong << ": " << r.error().display();
        }
        // The right password opens the same archive after the failures, which shows that they came
        // from the passwords and not from a damaged file.
        ASSERT_TRUE(extract_with(dir / "a.zip", std::string("right"), dir / "ok"));
        EXPECT_EQ(test::read_file(dir / "ok" / "f.txt"), test::read_file(dir / "f.txt"));
    }
}

// qvtool drives the same code from a shell with the documented exit codes.
TEST(ZipInterop, QvtoolExtract) {
    if (!test::have_program("zip") || !test::have_program("python3")) GTEST_SKIP() << "needs zip and python3";
    ScratchDir dir;
    make_tree(dir / "src");
    ASSERT_EQ(test::run_shell("zip -qr -P pw enc.zip src && zip -qr plain.zip src", dir.path()).status, 0);
    // A volume set cut from the plain archive: its first piece is joined before it is opened.
    ASSERT_EQ(test::run_shell("split -b 300000 -d -a 3 --numeric-suffixes=1 plain.zip vol.zip.", dir.path()).status, 0);
    // ok.txt is stored ahead of the entry that points outside the target folder. The checks below
    // depend on that order: ok.txt is already written when the second entry is refused.
    ASSERT_EQ(test::run_command({"python3", "-c",
                                 "import zipfile\n"
                                 "with zipfile.ZipFile('evil.zip','w') as z:\n"
                                 "  z.writestr('ok.txt','fine'); z.writestr('../evil.txt','bad')"},
                                dir.path())
                  .status,
              0);
    const std::string q = test::qvtool_path().string();
    struct Row {
        std::vector<std::string> args;
        int want_status;
    };
    // Status 2 stands for a missing and for a wrong password alike, 4 for the entry that would
    // leave the target folder, and 1 for an archive that does not exist. Each row has its own
    // output folder, so no result can come from another row.
    const std::vector<Row> rows = {
        {{q, "extract", "plain.zip", "o1"}, 0},
        {{q, "extract", "enc.zip", "o2", "-p", "pw"}, 0},
        {{q, "extract", "enc.zip", "o3"}, 2},
        {{q, "extract", "enc.zip", "o4", "-p", "nope"}, 2},
        {{q, "extract", "evil.zip", "o5"}, 4},
        {{q, "extract", "readme-missing.zip", "o6"}, 1},
        {{q, "extract", "vol.zip.001", "o8"}, 0},
    };
    for (const auto& row : rows) {
        auto r = test::run_command(row.args, dir.path());
        EXPECT_EQ(r.status, row.want_status) << row.args[2] << ": " << r.output;
    }
    EXPECT_EQ(tree_diff(dir / "o1" / "src", dir / "src"), "");
    EXPECT_EQ(tree_diff(dir / "o2" / "src", dir / "src"), "");
    EXPECT_EQ(tree_diff(dir / "o8" / "src", dir / "src"), "");
    // Refusing the second entry does not take back the first.
    EXPECT_EQ(test::read_file(dir / "o5" / "ok.txt"), "fine");
    // From o5, the path ../evil.txt would land directly in the scratch folder, so that is where
    // its absence is checked.
    EXPECT_FALSE(fs::exists(dir / "evil.txt"));

    // --entries with a shared policy: skip leaves the first copy, rename adds a sibling.
    CancelFlag cancel{false};
    auto archive = open_archive(dir / "plain.zip", std::nullopt, cancel);
    ASSERT_TRUE(archive);
    // The index is looked up by name because the order of entries follows the way zip walked the
    // folder and cannot be written down in advance.
    std::string readme_index;
    const auto entries = list_entries(*archive);
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].name == "src/readme.txt") readme_index = std::to_string(i);
    // Without this check a missing name would pass an empty string to --entries, and the runs
    // below would fail for an unclear reason.
    ASSERT_FALSE(readme_index.empty());
    // The text differs from the archived one, so each run below shows whether the file was kept or
    // replaced. The order of the runs matters: skip and rename come first because the last one
    // overwrites this file.
    test::write_file(dir / "o7" / "src" / "readme.txt", "mine");
    // An entry left out because of skip counts as success, so the status is 0.
    EXPECT_EQ(test::run_command({q, "extract", "plain.zip", "o7", "--entries", readme_index, "--policy", "skip"},
                                dir.path()).status, 0);
    EXPECT_EQ(test::read_file(dir / "o7" / "src" / "readme.txt"), "mine");
    EXPECT_EQ(test::run_command({q, "extract", "plain.zip", "o7", "--entries", readme_index, "--policy", "rename"},
                                dir.path()).status, 0);
    EXPECT_EQ(test::read_file(dir / "o7" / "src" / "readme (1).txt"), "a short text file\n");
    // No --policy is given here, and the file is replaced, so overwriting is the default of the
    // tool.
    EXPECT_EQ(test::run_command({q, "extract", "plain.zip", "o7", "--entries", readme_index}, dir.path()).status, 0);
    EXPECT_EQ(test::read_file(dir / "o7" / "src" / "readme.txt"), "a short text file\n");
}

}  // namespace
}  // namespace qv
