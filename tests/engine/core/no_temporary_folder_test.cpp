// Commands that write beside the user's files work when the temporary folder cannot be written:
// missing, or a tmpfs with no room left. What they write there (the record of their work beside
// the user's files) is only a help for tidying after a kill, never a condition of the work, and
// they leave no empty record behind. Commands that need the temporary folder fail naming it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "engine/systar/rar_fixture.h"
#include "support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

// `argv` with the temporary folder as `place` says: "missing", or "full" (a tmpfs of its own with
// no room left; root only). The run's output ends with a line "left: NAME" for each item that
// stays in the program's private folder there.
test::CommandResult run_with_temporary_folder(const std::string& place, const fs::path& scratch,
                                              std::vector<std::string> argv) {
    if (place == "missing") {
        argv.insert(argv.begin(), {"env", "TMPDIR=" + (scratch / "missing").string()});
        return test::run_command(argv);
    }
    fs::create_directories(scratch / "full");
    argv.insert(argv.begin(), {"unshare", "--mount", "sh", "-c",
                               "mount -t tmpfs -o size=64k tmpfs \"$0\" || exit 99\n"
                               "dd if=/dev/zero of=\"$0/fill\" bs=4k 2>/dev/null\n"
                               "TMPDIR=\"$0\" \"$@\"; status=$?\n"
                               "for item in \"$0\"/quarvel-*/*; do [ -e \"$item\" ] && echo \"left: ${item##*/}\"; done\n"
                               "exit $status",
                               (scratch / "full").string()});
    return test::run_command(argv);
}

TEST(NoTemporaryFolder, CommandsThatWriteBesideTheUsersFilesSucceed) {
    if (!test::have_program("python3")) GTEST_SKIP() << "needs python3";
    ScratchDir dir;
    // An entry larger than one write goes to a hidden file beside its name first.
    const auto made = test::run_command({"python3", "-c",
                                         "import zipfile, random\n"
                                         "with zipfile.ZipFile('a.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
                                         "    z.writestr('big.bin', bytes(3 << 20))\n"
                                         "    z.writestr('small.txt', 'small')\n"
                                         "open('s.bin', 'wb').write(random.Random(64).randbytes(5000))\n"
                                         "open('in.txt', 'w').write('input')\n"},
                                        dir.path());
    ASSERT_EQ(made.status, 0) << made.output;
    const bool can_fill = ::geteuid() == 0 && test::have_program("unshare");
    for (const std::string place : {"missing", "full"}) {
        if (place == "full" && !can_fill) continue;
        SCOPED_TRACE("the temporary folder " + place);
        const fs::path out = dir / ("out-" + place);
        fs::create_directories(out);
        fs::copy_file(dir / "s.bin", out / "s.bin");
        const std::string tool = test::qvtool_path().string();
        const std::vector<std::vector<std::string>> commands = {
            {tool, "extract", (dir / "a.zip").string(), out.string()},
            {tool, "extract", (dir / "a.zip").string(), out.string(), "--policy", "overwrite"},
            {tool, "create", (out / "x.tar").string(), (dir / "in.txt").string()},
            {tool, "split", (out / "s.bin").string(), "2000"},
            {"sh", "-c", "echo '{\"id\":1,\"cmd\":\"settings_save\",\"cfg\":{}}' | \"$0\" --settings-dir \"$1\"",
             QV_QVBRIDGE, out.string()},
        };
        for (const auto& command : commands) {
            SCOPED_TRACE(command[1]);
            const auto run = run_with_temporary_folder(place, dir.path(), command);
            ASSERT_NE(run.status, 99) << "no tmpfs could be mounted: " << run.output;
            EXPECT_EQ(run.status, 0) << run.output;
            EXPECT_EQ(run.output.find("left: "), std::string::npos) << run.output;
            if (command[0] == "sh") EXPECT_NE(run.output.find("\"saved\":true"), std::string::npos) << run.output;
        }
        std::error_code ec;
        EXPECT_EQ(fs::file_size(out / "big.bin", ec), 3u << 20);
        EXPECT_EQ(test::read_file(out / "small.txt"), "small");
        EXPECT_TRUE(fs::exists(out / "x.tar"));
        for (const char* piece : {"s.bin.001", "s.bin.002", "s.bin.003"}) EXPECT_TRUE(fs::exists(out / piece)) << piece;
        EXPECT_TRUE(fs::exists(out / "quarvel.json"));
    }
    if (!can_fill) GTEST_SKIP() << "only root can give the runs a full tmpfs: only a missing folder was tried";
}

// Every command that needs the temporary folder for its work (a 7z header or block decoded there,
// a volume set joined, a 7z block compressed, an edit or a conversion staged, a salvage spooled, a
// large tarball's image, a bsdtar member) fails naming the folder when it is missing or full, never
// with a bare system error or "写盘失败".
TEST(NoTemporaryFolder, CommandsThatNeedItFailNamingIt) {
    for (const char* peer : {"7zz", "python3", "bsdtar"})
        if (!test::have_program(peer)) GTEST_SKIP() << "needs " << peer;
    ScratchDir dir;
    const fs::path in = dir / "in";
    test::write_file(in / "a.txt", std::string(6000, 'a'));
    test::write_file(in / "d" / "b.bin", test::random_text(300'000, 65));
    test::write_file(in / "d" / "c.txt", std::string(300'000, 'c'));
    const auto run = [&](std::vector<std::string> argv, const fs::path& cwd = {}) {
        const auto done = test::run_command(argv, cwd);
        ASSERT_EQ(done.status, 0) << argv[0] << ": " << done.output;
    };
    run({"7zz", "a", "-bd", "-mx=1", (dir / "plain.7z").string(), "."}, in);
    run({"7zz", "a", "-bd", "-mx=1", "-ppw", "-mhe=on", (dir / "enc.7z").string(), "."}, in);
    run({"7zz", "a", "-bd", "-mx=1", "-mhc=off", "-ppw", (dir / "open-header.7z").string(), "."}, in);
    run({"7zz", "a", "-bd", "-mx=1", "-mhc=off", (dir / "edit.7z").string(), "."}, in);
    run({"bsdtar", "--format", "iso9660", "-cf", (dir / "a.iso").string(), "."}, in);
    run({"python3", "-c",
         "import gzip, tarfile, zipfile, sys\n"
         "d = sys.argv[1]\n"
         "with zipfile.ZipFile(d + '/edit.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
         "    z.writestr('a.txt', 'a' * 6000)\n"
         "    z.writestr('b.txt', 'b' * 300000)\n"
         "data = open(d + '/edit.zip', 'rb').read()\n"
         "open(d + '/cut.zip', 'wb').write(data[:len(data) - 200])\n"
         "whole = open(d + '/plain.7z', 'rb').read()\n"
         "for n in range(3):\n"
         "    open(d + '/vol.7z.%03d' % (n + 1), 'wb').write(whole[n * len(whole) // 3:(n + 1) * len(whole) // 3])\n"
         "info = tarfile.TarInfo('zeros')\n"
         "info.size = 24 << 20\n"
         "with gzip.open(d + '/big.tar.gz', 'wb', compresslevel=1) as g:\n"
         "    g.write(info.tobuf(format=tarfile.GNU_FORMAT))\n"
         "    for _ in range(24): g.write(bytes(1 << 20))\n"
         "    g.write(bytes(1024))\n",
         dir.path().string()});
    const std::string tool = test::qvtool_path().string();
    const auto bridge = [&](const std::string& archive, const std::string& then) {
        return std::vector<std::string>{
            "sh", "-c",
            "printf '%s\\n' \"{\\\"id\\\":1,\\\"cmd\\\":\\\"open\\\",\\\"path\\\":\\\"$2\\\"}\" \"$3\" | \"$0\" --settings-dir \"$1\"",
            QV_QVBRIDGE, (dir / "settings").string(), (dir / archive).string(), then};
    };
    const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
        {"test of a 7z", {tool, "test", (dir / "plain.7z").string()}},
        {"extraction of a 7z", {tool, "extract", (dir / "plain.7z").string(), (dir / "out").string()}},
        {"test of an encrypted-header 7z", {tool, "test", (dir / "enc.7z").string(), "-p", "pw"}},
        {"test of an encrypted 7z", {tool, "test", (dir / "open-header.7z").string(), "-p", "pw"}},
        {"extraction of one entry", {tool, "extract", (dir / "open-header.7z").string(), (dir / "out").string(), "-p",
                                     "pw", "--entries", "2"}},
        {"test of a volume set", {tool, "test", (dir / "vol.7z.001").string()}},
        {"creation of a 7z", {tool, "create", (dir / "new.7z").string(), in.string()}},
        {"creation of an encrypted 7z", {tool, "create", (dir / "new.7z").string(), in.string(), "-p", "pw",
                                         "--encrypt-header"}},
        {"creation of a ZIP", {tool, "create", (dir / "new.zip").string(), in.string()}},
        {"conversion of a ZIP", {tool, "convert", (dir / "edit.zip").string(), (dir / "new.7z").string()}},
        {"conversion of a 7z", {tool, "convert", (dir / "open-header.7z").string(), (dir / "new.zip").string(), "-p", "pw"}},
        {"salvage of a cut ZIP", {tool, "repair", (dir / "cut.zip").string()}},
        // A limit on its data segment makes the tarball's image go to a file early.
        {"test of a large tarball", {"prlimit", "--data=80000000", tool, "test", (dir / "big.tar.gz").string()}},
        {"extraction of an ISO member", {tool, "extract", (dir / "a.iso").string(), (dir / "out").string(), "--entries", "1"}},
        {"edit of a ZIP", bridge("edit.zip", R"({"id":2,"cmd":"delete","indices":[0]})")},
        {"edit of a 7z", bridge("edit.7z", R"({"id":2,"cmd":"delete","indices":[0]})")},
    };
    const bool can_fill = ::geteuid() == 0 && test::have_program("unshare");
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's shadow memory cannot be had under a limit on the data segment.
    constexpr bool data_limit_works = false;
#else
    constexpr bool data_limit_works = true;
#endif
    for (const std::string place : {"missing", "full"}) {
        if (place == "full" && !can_fill) continue;
        for (const auto& [name, argv] : rows) {
            if (argv[0] == "prlimit" && !data_limit_works) continue;
            SCOPED_TRACE(name + ", the temporary folder " + place);
            const auto done = run_with_temporary_folder(place, dir.path(), argv);
            ASSERT_NE(done.status, 99) << "no tmpfs could be mounted: " << done.output;
            if (argv[0] == "sh") {
                EXPECT_NE(done.output.find(R"("id":2,"message":")" + (dir / place).string()), std::string::npos)
                    << done.output;
            } else {
                EXPECT_NE(done.status, 0) << done.output;
                EXPECT_TRUE(done.output.starts_with((dir / place).string())) << done.output;
            }
            EXPECT_EQ(done.output.find("写盘失败"), std::string::npos) << done.output;
        }
    }
    if (!can_fill) GTEST_SKIP() << "only root can give the runs a full tmpfs: only a missing folder was tried";
}

// A ZIP's entries are compressed into work files of the temporary folder first: when that folder
// runs out of room in the middle of one, the error names it, though the failed work file has gone
// and given its room back by the time the error is told.
TEST(NoTemporaryFolder, RunningOutOfRoomThereNamesIt) {
    if (::geteuid() != 0 || !test::have_program("unshare")) GTEST_SKIP() << "only root can mount a small tmpfs";
    ScratchDir dir;
    test::write_file(dir / "big.bin", test::random_text(1 << 20, 64));
    const fs::path small = dir / "small";
    fs::create_directories(small);
    const auto run = test::run_command({"unshare", "--mount", "sh", "-c",
                                        "mount -t tmpfs -o size=256k tmpfs \"$0\" || exit 99\n"
                                        "TMPDIR=\"$0\" \"$@\"",
                                        small.string(), test::qvtool_path().string(), "create",
                                        (dir / "out.zip").string(), (dir / "big.bin").string()});
    ASSERT_NE(run.status, 99) << "no tmpfs could be mounted: " << run.output;
    EXPECT_NE(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(small.string()), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("os error 28"), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(dir / "out.zip"));
}

// Testing a CAB, RAR or ISO reads bsdtar's copy of the archive in the temporary folder: where that
// folder is missing or has no room, the test fails naming the folder, and never calls the sound
// archive damaged.
TEST(NoTemporaryFolder, TestingABsdtarArchiveNamesTheFolderNotTheArchive) {
    if (!test::have_program("bsdtar") || !test::have_program("gcab")) GTEST_SKIP() << "needs bsdtar and gcab";
    ScratchDir dir;
    const std::string a = test::random_text(3000, 1), b = test::random_text(200'000, 2);
    test::write_file(dir / "src" / "a.txt", a);
    test::write_file(dir / "src" / "b.txt", b);
    ASSERT_EQ(test::run_command({"gcab", "-c", "../t.cab", "a.txt", "b.txt"}, dir / "src").status, 0);
    ASSERT_EQ(test::run_command({"bsdtar", "--format", "iso9660", "-cf", "../t.iso", "a.txt", "b.txt"}, dir / "src").status, 0);
    test::write_file(dir / "t.rar", test::make_rar4({{.name = "a.txt", .data = a}, {.name = "b.txt", .data = b}}));
    const bool can_fill = ::geteuid() == 0 && test::have_program("unshare");
    for (const std::string place : {"missing", "full"}) {
        if (place == "full" && !can_fill) continue;
        for (const char* archive : {"t.cab", "t.rar", "t.iso"}) {
            SCOPED_TRACE(place + " " + archive);
            const auto run = run_with_temporary_folder(place, dir.path(),
                                                       {test::qvtool_path().string(), "test", (dir / archive).string()});
            ASSERT_NE(run.status, 99) << "no tmpfs could be mounted: " << run.output;
            if (run.status == 0) {
                EXPECT_EQ(run.output, "");
                continue;
            }
            EXPECT_EQ(run.status, 1) << run.output;
            EXPECT_NE(run.output.find((dir / place).string()), std::string::npos) << run.output;
            EXPECT_EQ(run.output.find("a.txt"), std::string::npos) << run.output;
            EXPECT_EQ(run.output.find("归档已损坏"), std::string::npos) << run.output;
            EXPECT_EQ(run.output.find("left: "), std::string::npos) << run.output;
        }
    }
    if (!can_fill) GTEST_SKIP() << "only root can give the runs a full tmpfs: only a missing folder was tried";
}

}  // namespace
}  // namespace qv
