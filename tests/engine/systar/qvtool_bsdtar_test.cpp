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


// An ISO cut inside the data of its member b: bsdtar gives b out at its full listed size with
// zeros where the data ends, and ends with an error naming it. No way through the engine takes
// that for b: extraction and testing fail naming b, and nothing cut stands under its name; the
// members written whole before it stay.
TEST(QvtoolBsdtar, ACutIsoFailsTestAndExtractionAndLeavesNothingCut) {
    if (!test::have_bsdtar_peers()) GTEST_SKIP() << "bsdtar is not installed";
    test::ScratchDir dir;
    test::write_file(dir / "iso" / "a", test::random_text(300'000, 1));
    test::write_file(dir / "iso" / "b", test::random_text(1'500'000, 2));
    test::write_file(dir / "iso" / "c", std::string(1000, 'c'));
    ASSERT_EQ(test::run_command({"bsdtar", "--format", "iso9660", "-cf", "../full.iso", "a", "b", "c"}, dir / "iso").status, 0);
    const std::string whole = test::read_file(dir / "full.iso");
    const std::size_t b_at = whole.find(test::read_file(dir / "iso" / "b").substr(0, 64));
    ASSERT_NE(b_at, std::string::npos);
    const fs::path iso = dir / "cut.iso";
    test::write_file(iso, std::string_view(whole).substr(0, b_at + 500'000));

    const auto check = qvtool({"test", iso.string()});
    EXPECT_NE(check.status, 0) << check.output;
    EXPECT_NE(check.output.find("b\n"), std::string::npos) << check.output;

    struct Row {
        std::string why;
        std::vector<std::string> args;  // after ARCHIVE DEST
        std::map<std::string, std::string> before;
    };
    const Row rows[] = {
        {"everything into an empty folder", {}, {}},
        {"the cut member alone", {"--entries", "1"}, {}},
        {"everything, skipping what is there", {"--policy", "skip"}, {{"other.txt", "mine"}}},
        {"everything, over an older b", {}, {{"b", "older b"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        const fs::path out = dir / "out";
        fs::remove_all(out);
        fs::create_directories(out);
        for (const auto& [name, bytes] : row.before) test::write_file(out / name, bytes);
        std::vector<std::string> args{"extract", iso.string(), out.string()};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const auto run = qvtool(args);
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find("bsdtar 解压失败"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("b: "), std::string::npos) << run.output;
        // Names and sizes: the members are random bytes that would fill a report.
        std::map<std::string, std::size_t> want, got;
        for (const auto& [name, bytes] : row.before) want[name] = bytes.size();
        if (row.args.empty() || row.args[0] != "--entries") want["a"] = 300'000;
        for (const auto& [name, bytes] : test::tree_contents(out)) got[name] = bytes.size();
        EXPECT_EQ(got, want);
        if (want.contains("a") && got.contains("a")) {
            EXPECT_TRUE(test::read_file(out / "a") == test::read_file(dir / "iso" / "a"));
        }
    }
}

}  // namespace
}  // namespace qv::systar
