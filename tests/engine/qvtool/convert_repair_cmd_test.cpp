// qvtool convert and qvtool repair: exit codes, outputs, and the files they write as peers see them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

test::CommandResult qvtool(std::vector<std::string> args) {
    args.insert(args.begin(), test::qvtool_path().string());
    return test::run_command(args);
}

void make_source(const fs::path& dir) {
    fs::create_directories(dir / "src" / "d");
    test::write_file(dir / "src" / "d" / "a.txt", test::random_text(50000, 9));
    test::write_file(dir / "src" / "b.txt", "bee");
    ASSERT_EQ(test::run_command({"7zz", "a", "-bd", "-pS3cret", (dir / "in.7z").string(), "."}, dir / "src").status, 0);
}

TEST(QvtoolConvert, PasswordSourceIntoEveryFormatName) {
    test::ScratchDir dir;
    make_source(dir.path());
    struct Case {
        std::string format, file;
    };
    // Without --format the output's name decides, as for create.
    for (const Case& c : std::vector<Case>{{"tar.zst", "o.tar.zst"}, {"zip", "o.zip"}, {"", "b.7z"}, {"", "c.tar.zst"}}) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> args = {"convert", (dir / "in.7z").string(), (dir / c.file).string(), "-p", "S3cret"};
        if (!c.format.empty()) args.insert(args.end(), {"--format", c.format});
        auto r = qvtool(args);
        ASSERT_EQ(r.status, 0) << r.output;
        const std::string out = (dir / ("x-" + c.file)).string();
        fs::create_directories(out);
        // Each peer is told the format, so a ZIP under another name fails.
        auto x = c.file.ends_with(".zip")  ? test::run_command({"unzip", "-q", (dir / c.file).string(), "-d", out})
                 : c.file.ends_with(".7z") ? test::run_command({"7zz", "x", "-bd", "-t7z", "-o" + out, (dir / c.file).string()})
                                           : test::run_command({"tar", "--zstd", "-xf", (dir / c.file).string(), "-C", out});
        ASSERT_EQ(x.status, 0) << x.output;
        EXPECT_EQ(test::tree_contents(dir / ("x-" + c.file)), test::tree_contents(dir / "src"));
    }
    // A format no archive has is refused, as is a name that gives none.
    for (const std::vector<std::string>& extra : {std::vector<std::string>{"o2.zip", "--format", "bogus"}, {"o3.bin"}}) {
        SCOPED_TRACE(extra[0]);
        std::vector<std::string> args = {"convert", (dir / "in.7z").string(), (dir / extra[0]).string(), "-p", "S3cret"};
        args.insert(args.end(), extra.begin() + 1, extra.end());
        auto refused = qvtool(args);
        EXPECT_EQ(refused.status, 1) << refused.output;
        EXPECT_NE(refused.output.find("无法确定输出格式"), std::string::npos) << refused.output;
        EXPECT_FALSE(fs::exists(dir / extra[0]));
    }
    auto again = qvtool({"convert", (dir / "in.7z").string(), (dir / "o.zip").string(), "-p", "S3cret"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.output.find("目标文件已存在："), std::string::npos) << again.output;
    auto no_password = qvtool({"convert", (dir / "in.7z").string(), (dir / "p.zip").string()});
    EXPECT_EQ(no_password.status, 2) << no_password.output;
}

// Two entries of one name, which extraction writes to one file: a ZIP holding dup twice, and a
// 7z holding d/f and d\f (7zz stores the '\\' as given on standard input). The conversion refuses
// them naming the name, in every format, and writes nothing; it never keeps one and drops the other.
TEST(QvtoolConvert, TwoEntriesOfOneNameAreRefusedNotOneDropped) {
    if (!test::have_program("7zz")) GTEST_SKIP() << "needs 7zz";
    test::ScratchDir dir;
    const auto made = test::python_zip_and_tar({{"dup", "ONE"}, {"dup", "TWO"}, {"keep", "keep"}}, dir / "dup.zip",
                                               dir / "dup.tar");
    ASSERT_EQ(made.status, 0) << made.output;
    for (const auto& [name, text] : {std::pair{"d/f", "SLASH"}, std::pair{"d\\f", "BACKSL"}, std::pair{"keep", "keep"}}) {
        const auto added = test::run_shell("printf '" + std::string(text) + "' | 7zz a -bd -si'" + name + "' twins.7z >/dev/null",
                                           dir.path());
        ASSERT_EQ(added.status, 0) << added.output;
    }
    for (const auto& [source, taken] : {std::pair{"dup.zip", "dup"}, std::pair{"dup.tar", "dup"}, std::pair{"twins.7z", "d/f"}}) {
        for (const std::string target : {"out.tar", "out.zip", "out.7z"}) {
            SCOPED_TRACE(std::string(source) + " to " + target);
            const auto run = qvtool({"convert", (dir / source).string(), (dir / target).string()});
            EXPECT_EQ(run.status, 1) << run.output;
            EXPECT_NE(run.output.find(std::string("参数错误: 包内已存在同名条目：") + taken), std::string::npos) << run.output;
            EXPECT_FALSE(fs::exists(dir / target));
        }
    }
}

TEST(QvtoolRepair, PrintsTheReportAndRefusesHealthyFiles) {
    test::ScratchDir dir;
    make_source(dir.path());
    ASSERT_EQ(test::run_command({"zip", "-q", "-r", (dir / "z.zip").string(), "."}, dir / "src").status, 0);
    auto healthy = qvtool({"repair", (dir / "z.zip").string()});
    EXPECT_EQ(healthy.status, 1);
    EXPECT_NE(healthy.output.find("参数错误: 归档可以正常打开，无需修复"), std::string::npos) << healthy.output;

    // The same archive without its central directory.
    auto bytes = test::read_file(dir / "z.zip");
    test::write_file(dir / "cut.zip", bytes.substr(0, bytes.find("PK\x01\x02")));
    auto r = qvtool({"repair", (dir / "cut.zip").string()});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("out\t" + (dir / "cut.rebuilt.zip").string()), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("recovered\td/a.txt"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("note\t共扫描到 3 个本地文件头"), std::string::npos) << r.output;
    fs::create_directories(dir / "x");
    ASSERT_EQ(test::run_command({"unzip", "-q", (dir / "cut.rebuilt.zip").string(), "-d", (dir / "x").string()}).status, 0);
    EXPECT_EQ(test::tree_contents(dir / "x"), test::tree_contents(dir / "src"));
}

}  // namespace
}  // namespace qv
