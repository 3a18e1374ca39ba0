// Commands that write beside the user's files work when the temporary folder cannot be written:
// missing, or a tmpfs with no room left. What they write there (the record of their work beside
// the user's files) is only a help for tidying after a kill, never a condition of the work, and
// they leave no empty record behind.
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
