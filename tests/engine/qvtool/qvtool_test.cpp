// The engine driver against archives made by peer tools. A format whose back end has not landed
// yet answers "not implemented" and its rows skip themselves.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

// std::getline gives no extra part after a final separator, so a listing of six lines that ends in
// '\n' yields six parts, and empty text yields none. Empty parts in the middle are kept, which
// holds later columns at their index.
std::vector<std::string> split_on(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep)) parts.push_back(part);
    return parts;
}

// Takes args by value so that the program's path can go in front without changing the caller's
// vector. It sets no working folder, so callers build paths from the scratch folder; a test that
// depends on the current folder calls run_command itself.
test::CommandResult qvtool(std::vector<std::string> args) {
    args.insert(args.begin(), test::qvtool_path().string());
    return test::run_command(args);
}

// Writes the fixtures and, for each archive, the listing the peer itself sees as
// "name TAB kind TAB size TAB crc-or-dash TAB mtime-or-dash" lines.
constexpr const char* MAKE_FIXTURES = R"PY(
import calendar, os, tarfile, zipfile, subprocess, sys, zlib
os.makedirs("src/dir", exist_ok=True)
data = {"src/a.txt": b"hello quarvel\n" * 50, "src/dir/b.bin": bytes(range(256)) * 9}
for p, b in data.items():
    open(p, "wb").write(b)
    os.utime(p, (1700000000, 1700000000))
os.utime("src/dir", (1700000000, 1700000000))
with zipfile.ZipFile("good.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.write("src/dir", "dir/")
    for p in data: z.write(p, p[4:])
with open("good.zip.expect", "w") as out:
    for i in zipfile.ZipFile("good.zip").infolist():
        t = calendar.timegm(i.date_time + (0, 0, 0))
        out.write("%s\t%s\t%d\t%s\t%d\n" % (i.filename, "d" if i.is_dir() else "f", i.file_size,
                                            "-" if i.is_dir() else "%08x" % i.CRC, t))
for name, mode in (("good.tar", "w"), ("good.tar.gz", "w:gz"), ("good.tar.xz", "w:xz")):
    with tarfile.open(name, mode, format=tarfile.PAX_FORMAT) as t:
        t.add("src/a.txt", "a.txt"); t.add("src/dir", "dir", recursive=False); t.add("src/dir/b.bin", "dir/b.bin")
    with open(name + ".expect", "w") as out:
        for m in tarfile.open(name).getmembers():
            out.write("%s\t%s\t%d\t-\t%d\n" % (m.name + ("/" if m.isdir() else ""), "d" if m.isdir() else "f",
                                               m.size, m.mtime))
subprocess.run(["7zz", "a", "-bd", "-bso0", "good.7z", "./src/a.txt", "./src/dir"], check=True)
with open("good.7z.expect", "w") as out:
    out.write("a.txt\tf\t%d\t%08x\t1700000000\n" % (len(data["src/a.txt"]), zlib.crc32(data["src/a.txt"])))
    out.write("dir\td\t0\t-\t1700000000\n")
    out.write("dir/b.bin\tf\t%d\t%08x\t1700000000\n" % (len(data["src/dir/b.bin"]), zlib.crc32(data["src/dir/b.bin"])))
# Cabinet times are local DOS times, which the system tar listing shows to the minute: not compared.
subprocess.run(["gcab", "-c", "../good.cab", "a.txt", "dir/b.bin"], check=True, cwd="src")
with open("good.cab.expect", "w") as out:
    out.write("a.txt\tf\t%d\t-\t-\n" % len(data["src/a.txt"]))
    out.write("dir/b.bin\tf\t%d\t-\t-\n" % len(data["src/dir/b.bin"]))
)PY";

// The peers write down what they see in a .expect file beside each archive, and the driver's
// listing is compared with it by name, not by order. For a.txt the zip row holds kind f, size 700
// (14 bytes times 50) and the CRC in eight hex digits.
TEST(Qvtool, ListAndTestMatchThePeers) {
    ScratchDir dir;
    // The script uses relative paths throughout, so it has to run with the scratch folder as its
    // working folder; the archives and their .expect files then land where the loop looks for
    // them.
    test::write_file(dir / "make.py", MAKE_FIXTURES);
    auto made = test::run_command({"python3", "make.py"}, dir.path());
    ASSERT_EQ(made.status, 0) << made.output;
    int compared = 0;
    for (const char* archive : {"good.zip", "good.7z", "good.tar", "good.tar.gz", "good.tar.xz", "good.cab"}) {
        SCOPED_TRACE(archive);
        auto listed = qvtool({"list", (dir / archive).string()});
        ASSERT_EQ(listed.status, 0) << listed.output;
        // Peer listing by name; our folders may or may not carry a trailing slash.
        std::map<std::string, std::vector<std::string>> want;
        // Columns of an expectation: 0 name, 1 kind, 2 size, 3 CRC, 4 time. The key loses its
        // trailing slash, but the row keeps the name as the peer gave it.
        for (const auto& line : split_on(test::read_file(dir / (std::string(archive) + ".expect")), '\n')) {
            auto f = split_on(line, '\t');
            std::string name = f[0];
            if (name.ends_with('/')) name.pop_back();
            want[name] = f;
        }
        const auto lines = split_on(listed.output, '\n');
        // Stops here on a wrong count, since the loop below only looks up names that were listed
        // and would not notice one that is absent.
        ASSERT_EQ(lines.size(), want.size()) << listed.output;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const auto f = split_on(lines[i], '\t');
            // Columns of the driver's line: 0 index, 1 kind and a second character, 2 size, 4 CRC,
            // 6 time, 7 name. Columns 3 and 5 are not compared, but they count towards the eight,
            // so a new column means changing the indexes here and in the name test below.
            ASSERT_EQ(f.size(), 8u) << lines[i];
            EXPECT_EQ(f[0], std::to_string(i));
            std::string name = f[7];
            if (name.ends_with('/')) name.pop_back();
            ASSERT_TRUE(want.contains(name)) << lines[i];
            const auto& w = want[name];
            // The second character is '-' for all entries of these fixtures, so a file reads "f-"
            // and a folder "d-".
            EXPECT_EQ(f[1], w[1] + "-") << lines[i];
            EXPECT_EQ(f[2], w[2]) << lines[i];
            // The CRC counts only where the peer recorded one: the tar and cabinet rows hold '-'
            // there, and folders have no data to sum.
            if (w[1] == "f" && w[3] != "-") {
                EXPECT_EQ(f[4], w[3]) << lines[i];
            }
            // A '-' on either side means that the time is unknown or not comparable, so the check
            // is dropped for that entry instead of failing.
            if (f[6] != "-" && w[4] != "-") {
                EXPECT_EQ(f[6], w[4]) << lines[i];
            }
        }
        auto tested = qvtool({"test", (dir / archive).string()});
        EXPECT_EQ(tested.status, 0) << tested.output;
        // Success is silent: test prints names or an error only when something is wrong, so even a
        // harmless extra line fails here.
        EXPECT_EQ(tested.output, "");
        ++compared;
    }
    if (compared == 0) GTEST_SKIP() << "no archive back end has landed yet";
}

// A name holding a control character still takes one line of the listing, escaped.
TEST(Qvtool, ListKeepsOneEntryPerLine) {
    ScratchDir dir;
    // The doubled backslashes reach Python as escapes, so the stored names hold a real newline, a
    // real tab and the byte 7.
    const auto made = test::run_command(
        {"python3", "-c",
         "import io, tarfile\n"
         "with tarfile.open('names.tar', 'w', format=tarfile.PAX_FORMAT) as t:\n"
         "    for n in ['line\\nbreak.txt', 'tab\\there.txt', 'bell\\x07.txt', 'plain.txt']:\n"
         "        i = tarfile.TarInfo(n); i.size = 1; t.addfile(i, io.BytesIO(b'x'))\n"},
        dir.path());
    ASSERT_EQ(made.status, 0) << made.output;
    const auto listed = qvtool({"list", (dir / "names.tar").string()});
    ASSERT_EQ(listed.status, 0) << listed.output;
    std::vector<std::string> names;
    // The name is the last column, so the text after the last tab is the whole name only if tabs
    // inside names are escaped. A raw tab would leave just "here.txt", and a raw newline would add
    // an element to the vector.
    for (const std::string& line : split_on(listed.output, '\n')) names.push_back(line.substr(line.rfind('\t') + 1));
    EXPECT_EQ(names, (std::vector<std::string>{"line\\nbreak.txt", "tab\\there.txt", "bell\\x07.txt", "plain.txt"}))
        << listed.output;
}

TEST(Qvtool, SplitThenListThroughTheJoinedSet) {
    ScratchDir dir;
    test::write_file(dir / "data.bin", test::random_text(5000, 2));
    auto split = qvtool({"split", (dir / "data.bin").string(), "2048"});
    ASSERT_EQ(split.status, 0) << split.output;
    // 5000 bytes at 2048 a piece make 2048 + 2048 + 904, hence three pieces, printed in order with
    // one path per line.
    EXPECT_EQ(split.output, (dir / "data.bin.001").string() + "\n" + (dir / "data.bin.002").string() + "\n" +
                                (dir / "data.bin.003").string() + "\n");
    auto cat = test::run_shell("cat data.bin.001 data.bin.002 data.bin.003 | cmp - data.bin", dir.path());
    EXPECT_EQ(cat.status, 0) << cat.output;

    struct Row {
        std::vector<std::string> args;
        int status;
        std::string output_has;
    };
    // The rows need the pieces made above to be still in place: the first one fails because they
    // exist, and the list of piece 002 can reach the format check only with the full set. 1023 is
    // one byte below the smallest size accepted.
    const Row rows[] = {
        {{"split", (dir / "data.bin").string(), "2048"}, 1, "分片文件已存在"},
        {{"split", (dir / "data.bin").string(), "1023"}, 1, "分片大小过小（最小 1KB）"},
        {{"split", (dir / "data.bin").string(), "12x"}, 1, "参数错误"},
        {{"split", (dir / "data.bin.002").string(), "1024"}, 1, "该文件已经是分片，无法再次分片"},
        // A piece is joined before opening: random bytes are no archive.
        {{"list", (dir / "data.bin.002").string()}, 10, "无法识别的归档格式"},
        {{"test", (dir / "missing.zip").string()}, 1, "io: No such file or directory"},
        {{"list", (dir / "data.bin").string(), "--bogus"}, 1, "未知选项"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.args[0] + " " + r.args.back());
        auto got = qvtool(r.args);
        EXPECT_EQ(got.status, r.status) << got.output;
        EXPECT_NE(got.output.find(r.output_has), std::string::npos) << got.output;
    }
    // Removed only after the rows, which need the whole set. Opening the last piece must still
    // lead back to the first and name it as the one that is absent.
    fs::remove(dir / "data.bin.001");
    auto missing = qvtool({"list", (dir / "data.bin.003").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.output.find("缺少分片: 第一卷 data.bin.001"), std::string::npos) << missing.output;
}

TEST(Qvtool, VolumeSetsListLikeTheWholeAndBadEntriesAreNamed) {
    ScratchDir dir;
    test::write_file(dir / "src" / "a.txt", test::random_text(3000, 21));
    test::write_file(dir / "src" / "b.txt", std::string(5000, 'b'));
    // Both archives are stored without compression, so 8000 bytes of content give at least eight
    // volumes of 1 KiB and piece 003 lies well inside the set. The shell sorts peer.zip.* by name,
    // which for three-digit numbers is also the joining order.
    auto made = test::run_shell(
        "7zz a -bd -bso0 -tzip -mx0 -v1k peer.zip src && cat peer.zip.* > peer-whole.zip && "
        "zip -q -r -0 ours.zip src && cp ours.zip ours-whole.zip", dir.path());
    ASSERT_EQ(made.status, 0) << made.output;
    auto whole = qvtool({"list", (dir / "peer-whole.zip").string()});
    ASSERT_EQ(whole.status, 0) << whole.output;
    ASSERT_EQ(qvtool({"split", (dir / "ours.zip").string(), "1024"}).status, 0);
    const auto ours_whole = qvtool({"list", (dir / "ours-whole.zip").string()});
    ASSERT_EQ(ours_whole.status, 0) << ours_whole.output;
    // want is a reference to the listings taken above, so those results must outlive the loop.
    // Starting from a middle piece must give the same text as the unsplit file, byte for byte.
    struct Row { const char* piece; const std::string& want; };
    for (const Row& r : {Row{"peer.zip.001", whole.output}, Row{"peer.zip.003", whole.output},
                         Row{"ours.zip.002", ours_whole.output}}) {
        SCOPED_TRACE(r.piece);
        auto listed = qvtool({"list", (dir / r.piece).string()});
        EXPECT_EQ(listed.status, 0) << listed.output;
        EXPECT_EQ(listed.output, r.want);
        auto tested = qvtool({"test", (dir / r.piece).string()});
        EXPECT_EQ(tested.status, 0) << tested.output;
    }

    // One entry with a wrong CRC: its name is the one line, and the command fails.
    const char* corrupt = R"PY(
import struct, zipfile
data = bytearray(open("ours-whole.zip", "rb").read())
info = zipfile.ZipFile("ours-whole.zip").getinfo("src/b.txt")
struct.pack_into("<I", data, info.header_offset + 14, info.CRC ^ 1)
at = data.find(b"PK\x01\x02")
while data[at + 46: at + 55] != b"src/b.txt":
    at = data.find(b"PK\x01\x02", at + 4)
struct.pack_into("<I", data, at + 16, info.CRC ^ 1)
open("bad-crc.zip", "wb").write(bytes(data))
)PY";
    // The script flips the lowest CRC bit in the local header (offset 14) and in the central
    // record (offset 16). The two headers still agree with each other, so only reading the data
    // can show the mismatch. The name in a central record starts at offset 46 and "src/b.txt" has
    // nine bytes, hence the slice up to 55.
    test::write_file(dir / "corrupt.py", corrupt);
    ASSERT_EQ(test::run_command({"python3", "corrupt.py"}, dir.path()).status, 0);
    auto bad = qvtool({"test", (dir / "bad-crc.zip").string()});
    EXPECT_EQ(bad.status, 1);
    // Compares the first line with its newline. If the output has none, npos + 1 wraps to 0 and
    // the empty string fails the comparison.
    EXPECT_EQ(bad.output.substr(0, bad.output.find('\n') + 1), "src/b.txt\n") << bad.output;
}

// A ZipCrypto password that gets past an entry's check byte, and then fails in its data, is as
// wrong as one the check byte refuses: extract and test fail with the password error. With the
// right password a damaged entry beside another one the password opens is named as damaged.
TEST(Qvtool, AZipCryptoPasswordPastTheCheckByteIsStillWrong) {
    if (!test::have_program("zip") || !test::have_program("python3")) GTEST_SKIP() << "needs zip and python3";
    ScratchDir dir;
    std::string text;
    // 3001 is prime, so the numbers run through 0, 1917, 833 and so on without repeating. That
    // keeps the text from compressing to almost nothing: the byte changed further down lies 2000
    // past the entry's name and must still fall in its data.
    for (int line = 0; line < 3000; ++line) text += "line " + std::to_string(line * 7919 % 3001) + " of the secret\n";
    test::write_file(dir / "secret.txt", text);
    test::write_file(dir / "other.txt", "another secret\n");
    ASSERT_EQ(test::run_shell("zip -q -P right zc.zip secret.txt other.txt", dir.path()).status, 0);
    // The script searches for a wrong password that secret.txt's check byte lets through, as the
    // check byte depends on the archive just made. The first line it prints is that password.
    const auto found = test::run_command({"python3", std::string(QV_SOURCE_DIR) + "/tests/support/password_past_check_byte.py",
                                          (dir / "zc.zip").string(), "secret.txt"});
    ASSERT_EQ(found.status, 0) << found.output;
    const std::string past = found.output.substr(0, found.output.find('\n'));

    for (const auto& args : {std::vector<std::string>{"extract", (dir / "zc.zip").string(), (dir / "out").string(), "-p", past},
                             std::vector<std::string>{"test", (dir / "zc.zip").string(), "-p", past}}) {
        const auto got = qvtool(args);
        EXPECT_EQ(got.status, 2) << args[0] << " -p " << past << ": " << got.output;
        // The whole output is compared, so no entry may be named here; naming one is kept for
        // damage under a right password.
        EXPECT_EQ(got.output, "密码错误或归档损坏\n") << args[0];
    }
    // The failed extraction may leave its folder behind but nothing in it. The existence test
    // comes first because is_empty throws on a path that is absent.
    EXPECT_TRUE(!fs::exists(dir / "out") || fs::is_empty(dir / "out"));
    // Shows that the archive is sound before it is changed, so the failure below can come only
    // from the changed byte.
    EXPECT_EQ(qvtool({"test", (dir / "zc.zip").string(), "-p", "right"}).status, 0);

    // A byte of secret.txt's data changed.
    std::vector<std::uint8_t> bytes = test::read_bytes(dir / "zc.zip");
    const std::string all(bytes.begin(), bytes.end());
    // The first match is the name in the local header, since secret.txt was added first; the
    // central directory repeats it only near the end. 2000 bytes on is past the rest of the header
    // and inside the encrypted data, and XOR with a nonzero value is sure to change the byte.
    bytes[all.find("secret.txt") + 2000] ^= 0x5A;
    test::write_file(dir / "zc.zip", bytes);
    const auto tested = qvtool({"test", (dir / "zc.zip").string(), "-p", "right"});
    // Status 1 and not 2: the password opens other.txt, so the fault lies with the entry and not
    // with the password.
    EXPECT_EQ(tested.status, 1) << tested.output;
    EXPECT_EQ(tested.output.substr(0, tested.output.find('\n') + 1), "secret.txt\n") << tested.output;
}

// A relative destination names a folder from the current one, as GNU tar's -C takes it.
TEST(Qvtool, ARelativeDestinationIsTakenFromTheCurrentFolder) {
    ScratchDir dir;
    test::write_file(dir / "src/sub/a.txt", std::string_view("A"));
    ASSERT_EQ(test::run_command({"tar", "cf", (dir / "x.tar").string(), "-C", (dir / "src").string(), "sub"}).status, 0);
    const struct {
        const char* dest;
        const char* lands;  // where sub/a.txt goes, below the scratch folder
    } rows[] = {
        {".", "cwd/sub/a.txt"},
        {"./out", "cwd/out/sub/a.txt"},
        {"../d2", "d2/sub/a.txt"},
        {"plain", "cwd/plain/sub/a.txt"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.dest);
        // A fresh working folder for each row, so that a file left by an earlier row cannot
        // satisfy a later check.
        fs::remove_all(dir / "cwd");
        fs::create_directories(dir / "cwd");
        const auto run = test::run_command({test::qvtool_path().string(), "extract", (dir / "x.tar").string(), row.dest},
                                           dir / "cwd");
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(test::read_file(dir / row.lands), "A");
    }
}

// Names of blanks, and names with blanks around them, are names like any other: every format
// writes them as 7zz and GNU tar do, and a whole extraction goes on past them. An entry whose name
// is refused still stops the run, and the error names it.
TEST(Qvtool, BlankNamesAreExtractedAndARefusedNameIsNamed) {
    if (!test::have_program("python3")) GTEST_SKIP() << "needs python3";
    ScratchDir dir;
    // ZIP names are patched after writing because Python's zipfile cuts a name at a NUL. 'bXc' and
    // its replacement have the same length, so the offsets stay valid, and both copies of the name
    // change together. The other odd name is a single backslash.
    const auto made = test::run_command(
        {"python3", "-c",
         "import io, tarfile, zipfile\n"
         "names = ('a.txt', '   ', ' a ', 'z.txt')\n"
         "with zipfile.ZipFile('blank.zip', 'w') as z:\n"
         "    for n in names: z.writestr(n, 'data of [%s]' % n)\n"
         "with tarfile.open('blank.tar', 'w', format=tarfile.USTAR_FORMAT) as t:\n"
         "    for n in names:\n"
         "        data = ('data of [%s]' % n).encode(); info = tarfile.TarInfo(n); info.size = len(data)\n"
         "        t.addfile(info, io.BytesIO(data))\n"
         "for archive, name in (('backslash.zip', '\\\\'), ('nul.zip', 'bXc')):\n"
         "    with zipfile.ZipFile(archive, 'w') as z:\n"
         "        for n in ('a.txt', name, 'z.txt'): z.writestr(n, 'x')\n"
         "data = open('nul.zip', 'rb').read().replace(b'bXc', b'b\\0c')\n"
         "open('nul.zip', 'wb').write(data)\n"},
        dir.path());
    ASSERT_EQ(made.status, 0) << made.output;
    const std::map<std::string, std::string> all = {
        {"a.txt", "data of [a.txt]"}, {"   ", "data of [   ]"}, {" a ", "data of [ a ]"}, {"z.txt", "data of [z.txt]"}};
    std::vector<std::string> archives = {"blank.zip", "blank.tar"};
    if (test::have_program("7zz")) {
        for (const auto& [name, bytes] : all) test::write_file(dir / "src" / name, bytes);
        ASSERT_EQ(test::run_command({"7zz", "a", "-bd", "-bso0", "../blank.7z", "a.txt", "   ", " a ", "z.txt"},
                                    dir / "src").status, 0);
        archives.push_back("blank.7z");
    }
    for (const std::string& archive : archives) {
        SCOPED_TRACE(archive);
        const fs::path out = dir / ("out-" + archive);
        const auto run = qvtool({"extract", (dir / archive).string(), out.string()});
        EXPECT_EQ(run.status, 0) << run.output;
        // Comparing whole trees catches a trimmed or renamed file as well as a lost one: "   " and
        // " a " must come out with their blanks, and z.txt shows that the run went on after them.
        EXPECT_EQ(test::tree_contents(out), all);
        if (test::have_program("7zz") && archive != "blank.tar") {
            const fs::path peer = dir / ("peer-" + archive);
            ASSERT_EQ(test::run_command({"7zz", "x", "-bd", "-bso0", "-o" + peer.string(), (dir / archive).string()}).status, 0);
            EXPECT_EQ(test::tree_contents(out), test::tree_contents(peer));
        }
    }
    // The backslash is read as a separator, so the name becomes "/" with no part left to write.
    // The NUL is shown escaped in the message, which keeps the output printable.
    const struct {
        const char* archive;
        const char* says;
    } refused[] = {
        {"backslash.zip", "安全拦截: 条目名为空路径: /\n"},
        {"nul.zip", "安全拦截: 条目名包含 NUL 字符: b\\x00c\n"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.archive);
        const fs::path out = dir / (std::string("out-") + row.archive);
        const auto run = qvtool({"extract", (dir / row.archive).string(), out.string()});
        EXPECT_EQ(run.status, 4) << run.output;
        EXPECT_EQ(run.output, row.says);
        // Entries are written in archive order until the refused one: a.txt, which comes before
        // it, stays on disk, and z.txt, which comes after it, is not written.
        EXPECT_EQ(test::tree_contents(out), (std::map<std::string, std::string>{{"a.txt", "x"}}));
    }
}

}  // namespace
}  // namespace qv
