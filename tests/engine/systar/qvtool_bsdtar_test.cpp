// qvtool driving RAR, CAB and ISO files through bsdtar, checked against bsdtar itself.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "engine/systar/bsdtar_fixtures.h"

namespace qv::systar {
namespace {

namespace fs = std::filesystem;

test::CommandResult qvtool(std::vector<std::string> args) {
    args.insert(args.begin(), test::qvtool_path().string());
    return test::run_command(args);
}

std::set<std::string> names_in_listing(const std::string& output, std::size_t column) {
    std::set<std::string> names;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::size_t start = 0;
        for (std::size_t i = 0; i < column; ++i) start = line.find('\t', start) + 1;
        names.insert(line.substr(start));
    }
    return names;
}

TEST(QvtoolBsdtar, ListExtractAndTestMatchBsdtar) {
    if (!test::have_bsdtar_peers()) GTEST_SKIP() << "bsdtar is not installed";
    for (const auto& f : test::plain_fixtures()) {
        test::ScratchDir dir;
        test::bsdtar_extract_reference(f.path, dir / "ref");

        const auto list = qvtool({"list", f.path.string()});
        ASSERT_EQ(list.status, 0) << f.name << "\n" << list.output;
        const auto peer = test::run_command({"env", "LC_ALL=C.UTF-8", "bsdtar", "-tf", f.path.string()});
        std::set<std::string> want;
        for (auto name : names_in_listing(peer.output, 0)) {
            while (name.starts_with("./")) name.erase(0, 2);
            while (name.ends_with('/')) name.pop_back();
            if (!name.empty() && name != ".") want.insert(name);
        }
        EXPECT_EQ(names_in_listing(list.output, 7), want) << f.name;
        EXPECT_NE(list.output.find("\tlibarchive\t"), std::string::npos);

        const auto extract = qvtool({"extract", f.path.string(), (dir / "out").string()});
        ASSERT_EQ(extract.status, 0) << f.name << "\n" << extract.output;
        EXPECT_EQ(test::tree_contents(dir / "out"), test::tree_contents(dir / "ref")) << f.name;

        const auto check = qvtool({"test", f.path.string()});
        EXPECT_EQ(check.status, 0) << f.name << "\n" << check.output;
        EXPECT_EQ(check.output, "") << f.name;
    }
}

TEST(QvtoolBsdtar, SelectedEntriesAndRefusals) {
    if (!test::have_bsdtar_peers()) GTEST_SKIP() << "bsdtar is not installed";
    test::ScratchDir dir;
    // Entries 0 and 3 of the mixed RAR: plain1.txt and dir/plain2.txt.
    const auto some = qvtool({"extract", test::fixture("secret5.rar").string(), (dir / "some").string(), "--entries", "0,3"});
    ASSERT_EQ(some.status, 0) << some.output;
    EXPECT_EQ(test::tree_contents(dir / "some"),
              (std::map<std::string, std::string>{{"plain1.txt", "hello one"}, {"dir", "<dir>"}, {"dir/plain2.txt", "hello two"}}));

    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    std::vector<Case> cases = {
        {{"extract", test::fixture("secret4.rar").string(), (dir / "all").string()}, "跳过 2 个加密条目"},
        {{"extract", test::fixture("secret4.rar").string(), (dir / "one").string(), "--entries", "1"}, "条目 secret.txt 已加密"},
        {{"list", test::fixture("headers5.rar").string()}, "RAR 加密暂不支持"},
    };
    if (fs::exists(test::fixture("tree.wim"))) cases.push_back({{"list", test::fixture("tree.wim").string()}, "无法读取 WIM 归档"});
    for (const auto& c : cases) {
        const auto r = qvtool(c.args);
        EXPECT_EQ(r.status, 1) << c.args[1];
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args[1] << "\n" << r.output;
    }
    EXPECT_FALSE(fs::exists(dir / "one" / "secret.txt"));
    EXPECT_FALSE(fs::exists(dir / "all" / "secret.txt"));
    EXPECT_EQ(test::read_file(dir / "all" / "plain1.txt"), "hello one");
}

}  // namespace
}  // namespace qv::systar
