// qvtool create: options reach create_archive, the format comes from the name or --format, and
// failures exit with the page's codes.
#include <gtest/gtest.h>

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
