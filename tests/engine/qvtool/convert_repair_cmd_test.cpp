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
    for (const Case& c : std::vector<Case>{{"tar.zst", "o.tar.zst"}, {"zip", "o.zip"}, {"bogus", "o2.zip"}}) {
        SCOPED_TRACE(c.format);
        auto r = qvtool({"convert", (dir / "in.7z").string(), (dir / c.file).string(), "-p", "S3cret", "--format", c.format});
        ASSERT_EQ(r.status, 0) << r.output;
        fs::create_directories(dir / ("x-" + c.file));
        auto x = c.file.ends_with(".zip")
                     ? test::run_command({"unzip", "-q", (dir / c.file).string(), "-d", (dir / ("x-" + c.file)).string()})
                     : test::run_command({"tar", "-xf", (dir / c.file).string(), "-C", (dir / ("x-" + c.file)).string()});
        ASSERT_EQ(x.status, 0) << x.output;
        EXPECT_EQ(test::tree_contents(dir / ("x-" + c.file)), test::tree_contents(dir / "src"));
    }
    auto again = qvtool({"convert", (dir / "in.7z").string(), (dir / "o.zip").string(), "-p", "S3cret"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.output.find("目标文件已存在："), std::string::npos) << again.output;
    auto no_password = qvtool({"convert", (dir / "in.7z").string(), (dir / "p.zip").string()});
    EXPECT_EQ(no_password.status, 2) << no_password.output;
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
