// qvtool create: options reach create_archive, the format comes from the name or --format, and
// failures exit with the page's codes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "support/test_support.h"

namespace qv {
namespace {

using test::ScratchDir;

test::CommandResult qvtool_create(std::vector<std::string> args, const std::filesystem::path& cwd) {
    args.insert(args.begin(), {test::qvtool_path().string(), "create"});
    return test::run_command(args, cwd);
}

TEST(QvtoolCreate, OutputsPassPeersAndFailuresExitWithTheirCodes) {
    if (!test::have_program("7zz")) GTEST_SKIP() << "needs 7zz";
    ScratchDir dir;
    std::filesystem::create_directories(dir / "in" / "sub");
    test::write_file(dir / "in" / "a.txt", test::random_text(20'000, 1));
    test::write_file(dir / "in" / "sub" / "b.txt", "b");
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string output_has;               // for failures: part of the message
        std::vector<std::string> peer_check;  // for successes: 7zz arguments after "t"
    };
    const std::vector<Row> rows = {
        {{"plain.zip", "in", "--level", "9", "--threads", "2", "--comment", "说明"}, 0, "", {"plain.zip"}},
        {{"secret.zip", "in", "-p", "pw"}, 0, "", {"-ppw", "secret.zip"}},
        {{"cut.zip", "in", "--volume", "8000"}, 0, "", {"cut.zip.001"}},
        {{"named.bin", "in", "--format", "zip"}, 0, "", {"-tzip", "named.bin"}},
        {{"r.rar", "in"}, 1, ".rar 为只读格式，不支持写入", {}},
        {{"x.unknown", "in"}, 1, "无法确定输出格式", {}},
        {{"m.zip", "missing"}, 1, "missing: No such file or directory (os error 2)", {}},
        {{"v.zip", "in", "--volume", "1023"}, 1, "分卷大小过小（最小 1KB）", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[0]);
        auto r = qvtool_create(row.args, dir.path());
        EXPECT_EQ(r.status, row.status) << r.output;
        if (row.status != 0) {
            EXPECT_NE(r.output.find(row.output_has), std::string::npos) << r.output;
            EXPECT_FALSE(std::filesystem::exists(dir / row.args[0]));
            continue;
        }
        std::vector<std::string> check = {"7zz", "t"};
        check.insert(check.end(), row.peer_check.begin(), row.peer_check.end());
        auto t = test::run_command(check, dir.path());
        EXPECT_EQ(t.status, 0) << t.output;
    }
    auto comment = test::run_command({"unzip", "-z", "plain.zip"}, dir.path());
    EXPECT_NE(comment.output.find("说明"), std::string::npos) << comment.output;
}

// Makes `folders` below `root`, one inside the other, and an empty file `leaf` in the last; each
// step is taken from the folder before, so the whole path may be longer than the system's limit.
void make_deep_tree(const std::filesystem::path& root, const std::vector<std::string>& folders, const std::string& leaf) {
    int at = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(at, 0);
    for (const std::string& folder : folders) {
        ASSERT_EQ(::mkdirat(at, folder.c_str(), 0755), 0);
        const int next = ::openat(at, folder.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(at);
        ASSERT_GE(next, 0);
        at = next;
    }
    const int file = ::openat(at, leaf.c_str(), O_WRONLY | O_CREAT, 0644);
    ::close(at);
    ASSERT_GE(file, 0);
    ::close(file);
}

// The walk of the inputs loses nothing without a word: an entry whose metadata cannot be read (a
// path past the system's length limit, a folder the user may list but not enter) fails the run
// with its path, before any output exists. The folder case needs a normal user: root enters any.
TEST(QvtoolCreate, AnEntryThatCannotBeReadFailsTheRunWithItsPath) {
    ScratchDir dir;
    std::vector<std::string> deep;
    for (char c = 'a'; c < 'a' + 17; ++c) deep.emplace_back(250, c);
    std::filesystem::create_directories(dir / "deep");
    make_deep_tree(dir / "deep", deep, "leaf.txt");
    std::filesystem::create_directories(dir / "locked" / "shut");
    test::write_file(dir / "locked" / "open.txt", "readable");
    test::write_file(dir / "locked" / "shut" / "inner.txt", "out of reach");
    std::filesystem::permissions(dir / "locked" / "shut", std::filesystem::perms(0444));
    test::give_to_normal_user(dir.path());

    // As the normal user when running as root, with a temporary folder that user may write.
    std::vector<std::string> as_user;
    if (test::running_as_root()) {
        if (!test::have_program("setpriv")) GTEST_SKIP() << "running as root without setpriv";
        as_user = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    as_user.insert(as_user.end(), {"env", "TMPDIR=" + dir.path().string(),
                                   test::normal_user_program(test::qvtool_path()).string(), "create"});

    std::string deepest = "deep";
    for (const std::string& folder : deep) deepest += "/" + folder;
    struct Row {
        std::string input;
        std::string unreadable;  // the path the failure must name
        std::string reason;
    };
    const std::vector<Row> rows = {
        {"deep", deepest, "File name too long"},
        {"locked", "locked/shut/inner.txt", "Permission denied"},
    };
    for (const Row& row : rows) {
        for (const char* format : {"zip", "7z", "tar"}) {
            SCOPED_TRACE(row.input + "." + format);
            const std::string out = row.input + "." + format;
            std::vector<std::string> argv = as_user;
            argv.insert(argv.end(), {out, row.input});
            const auto run = test::run_command(argv, dir.path());
            EXPECT_EQ(run.status, 1) << run.output;
            EXPECT_NE(run.output.find(row.unreadable + ": " + row.reason), std::string::npos) << run.output;
            EXPECT_FALSE(std::filesystem::exists(dir / out));
        }
    }
    // bsdtar, as the same user, refuses the folder it cannot enter too.
    if (test::have_program("bsdtar")) {
        std::vector<std::string> argv(as_user.begin(), as_user.end() - 2);
        argv.insert(argv.end(), {"bsdtar", "-cf", "locked.peer.tar", "locked"});
        const auto peer = test::run_command(argv, dir.path());
        EXPECT_NE(peer.status, 0) << peer.output;
        EXPECT_NE(peer.output.find("inner.txt"), std::string::npos) << peer.output;
    }
    // The deep tree outlives std::filesystem's removal, which goes by whole paths.
    std::filesystem::permissions(dir / "locked" / "shut", std::filesystem::perms(0755));
    EXPECT_EQ(test::run_command({"rm", "-rf", (dir / "deep").string()}).status, 0);
}

// Names that are not UTF-8 are stored with U+FFFD in place of the bad bytes; two files whose
// names become one that way, or two inputs of one name, fail the run naming both paths, since
// extracting such an archive leaves only one of them.
TEST(QvtoolCreate, TwoFilesNeverBecomeOneName) {
    if (!test::have_program("7zz")) GTEST_SKIP() << "needs 7zz";
    ScratchDir dir;
    test::write_file(dir / "bad" / "\xe9.txt", "e-acute");
    test::write_file(dir / "bad" / "\xe8.txt", "e-grave");
    test::write_file(dir / "one" / "\xe9.txt", "alone");
    test::write_file(dir / "x" / "a.txt", "x");
    test::write_file(dir / "y" / "a.txt", "y");
    struct Row {
        std::vector<std::string> inputs;
        std::vector<std::string> named;  // empty: the run succeeds
    };
    const std::vector<Row> rows = {
        {{"bad"}, {"bad/\\xE9.txt", "bad/\\xE8.txt"}},
        {{"x/a.txt", "y/a.txt"}, {"x/a.txt", "y/a.txt"}},
        {{"one"}, {}},
    };
    for (const Row& row : rows) {
        for (const char* format : {"zip", "7z", "tar"}) {
            const std::string out = row.inputs[0].substr(0, 1) + "." + format;
            SCOPED_TRACE(out);
            std::vector<std::string> args = {out};
            args.insert(args.end(), row.inputs.begin(), row.inputs.end());
            const auto run = qvtool_create(args, dir.path());
            if (!row.named.empty()) {
                EXPECT_EQ(run.status, 1) << run.output;
                for (const std::string& path : row.named) {
                    EXPECT_NE(run.output.find(path), std::string::npos) << run.output;
                }
                EXPECT_FALSE(std::filesystem::exists(dir / out));
                continue;
            }
            ASSERT_EQ(run.status, 0) << run.output;
            EXPECT_EQ(test::run_command({"7zz", "t", out}, dir.path()).status, 0);
            const auto listed = test::run_command({test::qvtool_path().string(), "list", out}, dir.path());
            EXPECT_NE(listed.output.find("one/\uFFFD.txt"), std::string::npos) << listed.output;
        }
    }
}

// A run never removes what it was given as input, also where an input is named like a piece of
// the output (which a create otherwise takes for a stale piece of an older split and removes) or
// is the whole file a split output replaces; a stale piece that is no input still goes.
TEST(QvtoolCreate, InputsNamedLikePiecesOfTheOutputStay) {
    if (!test::have_program("7zz")) GTEST_SKIP() << "needs 7zz";
    struct Row {
        std::string out;
        std::vector<std::string> inputs;
        std::vector<std::string> options;
        std::string first;  // what 7zz tests afterwards
    };
    const std::vector<Row> rows = {
        {"report.7z", {"report.7z.001"}, {}, "report.7z"},
        {"notes.zip", {"notes.zip.001", "notes.zip.002"}, {}, "notes.zip"},
        {"cut.zip", {"cut.zip.009", "big.bin"}, {"--volume", "20000"}, "cut.zip.001"},
        {"whole.zip", {"whole.zip", "big.bin"}, {"--volume", "20000"}, "whole.zip.001"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.out);
        ScratchDir dir;
        test::write_file(dir / "big.bin", test::random_text(50'000, 3));
        std::map<std::string, std::string> given;
        for (const std::string& input : row.inputs) {
            if (input == "big.bin") continue;
            given[input] = "input " + input;
            test::write_file(dir / input, given[input]);
        }
        // A stale piece of an older split that is no input: it goes.
        test::write_file(dir / (row.out + ".004"), "stale");
        std::vector<std::string> args = {row.out};
        args.insert(args.end(), row.inputs.begin(), row.inputs.end());
        args.insert(args.end(), row.options.begin(), row.options.end());
        const auto run = qvtool_create(args, dir.path());
        ASSERT_EQ(run.status, 0) << run.output;
        for (const auto& [name, bytes] : given) {
            EXPECT_TRUE(std::filesystem::exists(dir / name)) << name << " was removed";
            if (std::filesystem::exists(dir / name)) EXPECT_EQ(test::read_file(dir / name), bytes) << name;
        }
        EXPECT_FALSE(std::filesystem::exists(dir / (row.out + ".004")));
        const auto tested = test::run_command({"7zz", "t", row.first}, dir.path());
        EXPECT_EQ(tested.status, 0) << tested.output;
    }
}

// The encoder's memory running short while creating is no limit the user set: it fails as the
// other creation failures do (code 1), saying what ran out.
TEST(QvtoolCreate, AnEncoderWithoutMemoryIsNoUserLimit) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory does not run under an address-space limit";
#endif
    if (!test::have_program("prlimit")) GTEST_SKIP() << "prlimit is missing";
    ScratchDir dir;
    // 96 MiB (a hole) keeps level 9's 64 MiB dictionary, whose match finder needs more than the
    // 160 MiB of address space the run may have.
    const auto big = dir / "in" / "big.bin";
    test::write_file(big, "");
    std::filesystem::resize_file(big, 96u << 20);
    const auto run = test::run_command({"prlimit", "--as=167772160", test::qvtool_path().string(), "create",
                                        (dir / "big.7z").string(), (dir / "in").string(), "--level", "9",
                                        "--threads", "1"});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("归档已损坏: LZMA2 编码: 内存分配失败"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("超出限额"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace qv
