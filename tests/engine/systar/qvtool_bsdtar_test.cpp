// qvtool driving RAR, CAB and ISO files through bsdtar, checked against bsdtar itself.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <set>
#include <sstream>

#include <fmt/format.h>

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
// zeros where the data ends, and ends with an error naming it (escaped as in its listing, a tab as "\t").
// No way through the engine takes that for b: extraction and testing fail naming b, and nothing
// cut stands under its name; the members written whole before it stay.
TEST(QvtoolBsdtar, ACutIsoFailsTestAndExtractionAndLeavesNothingCut) {
    if (!test::have_bsdtar_peers()) GTEST_SKIP() << "bsdtar is not installed";
    struct Name {
        std::string name;
        std::string as_bsdtar_says_it;
    };
    for (const Name& b : {Name{"b", "b"}, Name{"b\tx", "b\\tx"}}) {
        SCOPED_TRACE(b.as_bsdtar_says_it);
        test::ScratchDir dir;
        test::write_file(dir / "iso" / "a", test::random_text(300'000, 1));
        test::write_file(dir / "iso" / b.name, test::random_text(1'500'000, 2));
        test::write_file(dir / "iso" / "c", std::string(1000, 'c'));
        ASSERT_EQ(test::run_command({"bsdtar", "--format", "iso9660", "-cf", "../full.iso", "a", b.name, "c"}, dir / "iso").status, 0);
        const std::string whole = test::read_file(dir / "full.iso");
        const std::size_t b_at = whole.find(test::read_file(dir / "iso" / b.name).substr(0, 64));
        ASSERT_NE(b_at, std::string::npos);
        const fs::path iso = dir / "cut.iso";
        test::write_file(iso, std::string_view(whole).substr(0, b_at + 500'000));

        const auto check = qvtool({"test", iso.string()});
        EXPECT_NE(check.status, 0) << check.output;
        EXPECT_NE(check.output.find(b.name + "\n"), std::string::npos) << check.output;

        struct Row {
            std::string why;
            std::vector<std::string> args;  // after ARCHIVE DEST
            std::map<std::string, std::string> before;
        };
        const Row rows[] = {
            {"everything into an empty folder", {}, {}},
            {"the cut member alone", {"--entries", "1"}, {}},
            {"everything, skipping what is there", {"--policy", "skip"}, {{"other.txt", "mine"}}},
            {"everything, over an older b", {}, {{b.name, "older b"}}},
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
            EXPECT_NE(run.output.find(b.as_bsdtar_says_it + ": "), std::string::npos) << run.output;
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
}

// Wherever an archive is cut, test and extraction agree: both fail naming the member bsdtar names,
// or, where it names none after the members it gave out whole, both say the archive ends early. A
// member bsdtar never reached is reported with what bsdtar said, not as a name it cannot find.
TEST(QvtoolBsdtar, TestAndExtractionAgreeWhereverTheArchiveIsCut) {
    if (!test::have_bsdtar_peers()) GTEST_SKIP() << "bsdtar is not installed";
    test::ScratchDir dir;
    const std::string a = test::random_text(3000, 21), b = test::random_text(40'000, 22), c = test::random_text(3000, 23);
    for (const auto& [name, bytes] : {std::pair{"a.txt", a}, {"b.txt", b}, {"c.txt", c}})
        test::write_file(dir / "src" / name, bytes);
    test::write_file(dir / "whole.rar", test::make_rar4({{.name = "a.txt", .data = a}, {.name = "b.txt", .data = b},
                                                         {.name = "c.txt", .data = c}}));
    ASSERT_EQ(test::run_command({"bsdtar", "--format", "iso9660", "-cf", "../whole.iso", "a.txt", "b.txt", "c.txt"},
                                dir / "src").status, 0);
    ASSERT_EQ(test::run_command({"gcab", "-c", "../whole.cab", "a.txt", "b.txt", "c.txt"}, dir / "src").status, 0);
    struct Row {
        std::string why;
        std::string archive;
        std::ptrdiff_t cut;  // from the end of b's data
        std::string says;    // in the answer of both
        std::vector<std::string> placed;
    };
    const Row rows[] = {
        {"a RAR cut in the header after b", "whole.rar", 10, "bsdtar 解压失败（归档提前结束）", {"a.txt", "b.txt"}},
        {"an ISO cut between b and c", "whole.iso", 200, "bsdtar 解压失败（归档提前结束）", {"a.txt", "b.txt"}},
        {"a CAB cut inside b", "whole.cab", -20'000, "bsdtar 解压失败: b.txt: ", {"a.txt"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        const std::string whole = test::read_file(dir / row.archive);
        const std::size_t b_at = whole.find(b.substr(0, 64));
        ASSERT_NE(b_at, std::string::npos);
        const fs::path cut = dir / ("cut-" + row.archive);
        test::write_file(cut, std::string_view(whole).substr(0, b_at + b.size() + row.cut));

        const auto check = qvtool({"test", cut.string()});
        EXPECT_EQ(check.status, 1) << check.output;
        if (row.placed.size() == 2) {
            EXPECT_NE(check.output.find(row.says), std::string::npos) << check.output;
        } else {
            EXPECT_NE(check.output.find("b.txt\n"), std::string::npos) << check.output;
        }
        const fs::path out = dir / ("out-" + row.archive);
        const auto all = qvtool({"extract", cut.string(), out.string()});
        EXPECT_EQ(all.status, 1) << all.output;
        EXPECT_NE(all.output.find(row.says), std::string::npos) << all.output;
        std::vector<std::string> placed;
        for (const auto& [name, bytes] : test::tree_contents(out)) placed.push_back(name);
        EXPECT_EQ(placed, row.placed);
        // Each member the listing holds that did not come out whole, alone.
        const auto listed = qvtool({"list", cut.string()});
        const std::size_t members = std::count(listed.output.begin(), listed.output.end(), '\n');
        for (std::size_t i = row.placed.size(); i < members; ++i) {
            const auto one = qvtool({"extract", cut.string(), (dir / "one").string(), "--entries", std::to_string(i)});
            EXPECT_EQ(one.status, 1) << one.output;
            EXPECT_NE(one.output.find(row.says), std::string::npos) << i << ": " << one.output;
        }
    }
}

// The file system where `script` runs with mounts of its own, which end with it; none without root.
bool have_own_mounts() { return ::geteuid() == 0 && test::run_command({"unshare", "--mount", "true"}).status == 0; }
test::CommandResult with_own_mounts(const std::string& script) {
    return test::run_command({"unshare", "--mount", "--propagation", "private", "sh", "-c", script});
}

// The members bsdtar writes into its staging folder reach their places whatever the destination
// holds: a mount point (a member then moves across file systems), the files of an earlier
// extraction where the disk has room for one more member but not for the whole archive beside
// them, and members of one name, of which the last one stays, as bsdtar leaves it. A full disk is
// the disk's error, not a damaged archive.
TEST(QvtoolBsdtar, StagedMembersReachTheirPlacesWhateverTheDestinationHolds) {
    if (!test::have_bsdtar_peers() || !test::have_program("xorriso")) GTEST_SKIP() << "bsdtar or xorriso is missing";
    test::ScratchDir dir;
    const std::string tool = test::qvtool_path().string();
    std::map<std::string, std::string> tree = {{"a", "first\n"}, {"b", "second\n"}, {"sub/c", "third\n"}};
    for (const auto& [name, bytes] : tree) test::write_file(dir / "tree" / name, bytes);
    std::map<std::string, std::string> big;
    for (int i = 1; i <= 4; ++i) big["m" + std::to_string(i)] = test::random_text(1'000'000, 30 + i);
    for (const auto& [name, bytes] : big) test::write_file(dir / "big" / name, bytes);
    // xorriso keeps the files' modes: what is extracted may be replaced by a second extraction.
    for (const char* name : {"tree", "big"})
        ASSERT_EQ(test::run_shell(fmt::format("xorriso -as mkisofs -quiet -R -o {0}.iso {0} 2>/dev/null", name),
                                  dir.path()).status, 0);
    // Two members named a.txt: the name of the second written over that of the first.
    test::write_file(dir / "dup" / "a.txt", "first\n");
    test::write_file(dir / "dup" / "b.txt", "second!\n");
    ASSERT_EQ(test::run_command({"gcab", "-c", "../dup.cab", "a.txt", "b.txt"}, dir / "dup").status, 0);
    std::string cab = test::read_file(dir / "dup.cab");
    cab.replace(cab.find(std::string("b.txt\0", 6)), 6, std::string("a.txt\0", 6));
    test::write_file(dir / "dup.cab", cab);

    std::map<std::string, std::string> tree_out = tree;
    tree_out["sub"] = "<dir>";
    struct Row {
        std::string why;
        bool mounts;         // runs with a tmpfs of its own
        std::string script;  // leaves what it extracted in "got"
        std::string says;    // in its output
        std::map<std::string, std::string> want;
    };
    const std::string here = dir.path().string(), dest = (dir / "dest").string(), got = (dir / "got").string();
    const Row rows[] = {
        {"a mount point inside the destination", true,
         fmt::format("mkdir -p {1}/sub && mount -t tmpfs -o size=1m tmpfs {1}/sub && {0} extract {2}/tree.iso {1} && "
                     "cp -a {1}/. {3}", tool, dest, here, got),
         "", tree_out},
        // One file system, yet another mount: rename(2) refuses to cross it as well.
        {"a bind mount inside the destination", true,
         fmt::format("mkdir -p {1}/sub {2}/bound && mount --bind {2}/bound {1}/sub && {0} extract {2}/tree.iso {1} && "
                     "cp -a {1}/. {3}", tool, dest, here, got),
         "", tree_out},
        {"over an earlier extraction, with room for one member more", true,
         fmt::format("mkdir -p {1} && mount -t tmpfs -o size=6m tmpfs {1} && {0} extract {2}/big.iso {1} && "
                     "{0} extract {2}/big.iso {1} && cp -a {1}/. {3}", tool, dest, here, got),
         "", big},
        {"a full disk", true,
         fmt::format("mkdir -p {1} && mount -t tmpfs -o size=2m tmpfs {1} && {0} extract {2}/big.iso {1}", tool,
                     dest, here),
         "No space left on device (os error 28)", {}},
        {"two members of one name", false,
         fmt::format("{0} extract {1}/dup.cab {2} && {0} test {1}/dup.cab", tool, here, got), "",
         {{"a.txt", "second!\n"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        if (row.mounts && !have_own_mounts()) {
            std::cout << "skipped (" << row.why << "): only root can mount a tmpfs of its own\n";
            continue;
        }
        fs::remove_all(dir / "dest");
        fs::remove_all(dir / "got");
        fs::create_directories(dir / "got");
        const auto run = row.mounts ? with_own_mounts(row.script) : test::run_shell(row.script);
        EXPECT_EQ(run.status, row.says.empty() ? 0 : 1) << run.output;
        EXPECT_NE(run.output.find(row.says), std::string::npos) << run.output;
        EXPECT_TRUE(test::tree_contents(dir / "got") == row.want) << run.output;
    }
}

// A folder an ISO stores with no search permission (0000 as stored, or 0444 where `-r` made it from
// a 0000 folder) keeps none of its members from the user under any policy: member by member (skip
// and rename into a destination that holds something) as well as in one run, each folder the run
// makes open to its owner.
TEST(QvtoolBsdtar, MembersOfAFolderNoOneMayEnterComeOutUnderEveryPolicy) {
    if (!test::have_bsdtar_peers() || !test::have_program("xorriso")) GTEST_SKIP() << "bsdtar or xorriso is missing";
    test::ScratchDir dir;
    const auto as_user = test::as_normal_user(dir / "home");
    if (!as_user) GTEST_SKIP() << "running as root without setpriv";
    const fs::path src = dir / "src";
    test::write_file(src / "top.txt", "top\n");
    test::write_file(src / "open/o.txt", "open\n");
    test::write_file(src / "m0000/f.txt", "foxtrot\n");
    test::write_file(src / "m0000/in/g.txt", "golf\n");
    fs::permissions(src / "m0000", fs::perms::none);
    for (const char* how : {"-R", "-r"}) {
        const auto made = test::run_command(
            {"xorriso", "-as", "mkisofs", "-quiet", how, "-o", fmt::format("../{}.iso", how + 1), "."}, src);
        ASSERT_EQ(made.status, 0) << made.output;
    }
    fs::permissions(src / "m0000", fs::perms::owner_all);
    fs::create_directories(dir / "home");
    test::give_to_normal_user(dir.path());

    const std::string tool = test::normal_user_program(test::qvtool_path()).string();
    struct Row {
        std::string archive;
        std::string policy;
        bool holds_a_file;  // the destination holds the user's mine.txt first
        unsigned m0000;     // the mode the folder gets: its stored one with its owner's bits
    };
    std::vector<Row> rows;
    for (const auto& [archive, mode] : {std::pair<std::string, unsigned>{"R.iso", 0700}, {"r.iso", 0744}}) {
        rows.push_back({archive, "overwrite", false, mode});
        for (const char* policy : {"overwrite", "skip", "rename"}) rows.push_back({archive, policy, true, mode});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(fmt::format("{} under {}{}", row.archive, row.policy, row.holds_a_file ? " beside a file" : ""));
        const fs::path out = dir / "out";
        fs::remove_all(out);
        fs::create_directories(out);
        std::map<std::string, std::string> want = {
            {"top.txt", "top\n"},
            {"open", "<dir>755"},
            {"open/o.txt", "open\n"},
            {"m0000", fmt::format("<dir>{:o}", row.m0000)},
            {"m0000/f.txt", "foxtrot\n"},
            {"m0000/in", "<dir>755"},
            {"m0000/in/g.txt", "golf\n"},
        };
        if (row.holds_a_file) {
            test::write_file(out / "mine.txt", "mine");
            want.emplace("mine.txt", "mine");
        }
        test::give_to_normal_user(out);
        std::vector<std::string> argv = *as_user;
        argv.insert(argv.end(), {tool, "extract", (dir / row.archive).string(), out.string(), "--policy", row.policy});
        const auto run = test::run_command(argv, dir.path());
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(test::tree_with_folder_modes(out), want) << run.output;
    }
}

}  // namespace
}  // namespace qv::systar

namespace qv::systar {
namespace {

// Folders an archive stores without write permission (as `xorriso -r` makes every folder of an
// ISO, as most Linux ISOs have them) take their members for any user: extraction as the normal
// user writes what bsdtar's own extraction as that user writes, each folder with its stored mode
// and its owner's read, write and search bits once its members are in it, whichever way the
// members go (the whole archive at once, one member, member by member) and through the bridge
// too. RAR and CAB members go the same ways.
TEST(QvtoolBsdtar, ReadOnlyFoldersTakeTheirMembersForAnyUser) {
    if (!test::have_bsdtar_peers() || !test::have_program("xorriso") || !test::have_program("gcab"))
        GTEST_SKIP() << "bsdtar, xorriso or gcab is missing";
    if (test::running_as_root() && !test::have_program("setpriv")) GTEST_SKIP() << "running as root without setpriv";
    test::ScratchDir dir;
    test::write_file(dir / "src" / "docs" / "a.txt", "alpha\n");
    test::write_file(dir / "src" / "docs" / "sub" / "b.txt", "beta\n");
    test::write_file(dir / "src" / "top.txt", "top\n");
    ASSERT_EQ(test::run_shell("xorriso -as mkisofs -quiet -r -o r.iso src 2>/dev/null", dir.path()).status, 0);
    test::write_file(dir / "r.rar", test::make_rar4({{.name = "docs", .folder = true},
                                                     {.name = "docs/a.txt", .data = "alpha\n"},
                                                     {.name = "top.txt", .data = "top\n"}}));
    ASSERT_EQ(test::run_command({"gcab", "-c", "../r.cab", "docs/a.txt", "top.txt"}, dir / "src").status, 0);
    fs::create_directories(dir / "home");
    test::give_to_normal_user(dir.path());

    std::vector<std::string> as_user;
    if (test::running_as_root()) as_user = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    const std::string home = (dir / "home").string();
    as_user.insert(as_user.end(), {"env", "TMPDIR=" + home, "HOME=" + home, "XDG_DATA_HOME=" + home,
                                   "XDG_CONFIG_HOME=" + home});
    const auto run_as_user = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), as_user.begin(), as_user.end());
        return test::run_command(argv, dir.path());
    };
    const std::string tool = test::normal_user_program(test::qvtool_path()).string();
    const std::string bridge = test::normal_user_program(QV_QVBRIDGE).string();
    // Each folder's permission bits along with the tree.

    struct Row {
        std::string why;
        std::string archive;
        std::vector<std::string> command;  // run as the user; extracts into "out"
        std::map<std::string, std::string> before;  // in "out" first
        std::vector<std::string> members;  // what bsdtar is asked to extract; empty for all of it
    };
    const std::string bridge_lines = fmt::format(
        "printf '%s\\n' '{{\"id\":1,\"cmd\":\"open\",\"path\":\"{0}/r.iso\"}}' "
        "'{{\"id\":2,\"cmd\":\"extract\",\"dest\":\"{0}/out\"}}' | \"$0\" --settings-dir \"$1\"",
        dir.path().string());
    const Row rows[] = {
        {"an ISO, all of it", "r.iso", {tool, "extract", "r.iso", "out"}, {}, {}},
        {"an ISO, one member in a read-only folder", "r.iso", {tool, "extract", "r.iso", "out", "--entries", "3"},
         {}, {"docs/sub/b.txt"}},
        {"an ISO, member by member", "r.iso", {tool, "extract", "r.iso", "out", "--policy", "skip"},
         {{"other.txt", "mine"}}, {}},
        {"an ISO through the bridge", "r.iso", {"sh", "-c", bridge_lines, bridge, home + "/settings"}, {}, {}},
        {"a RAR", "r.rar", {tool, "extract", "r.rar", "out"}, {}, {}},
        {"a CAB", "r.cab", {tool, "extract", "r.cab", "out"}, {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        for (const char* folder : {"ref", "out"}) {
            fs::remove_all(dir / folder);
            fs::create_directories(dir / folder);
        }
        for (const auto& [name, bytes] : row.before) test::write_file(dir / "out" / name, bytes);
        test::give_to_normal_user(dir / "ref");
        test::give_to_normal_user(dir / "out");
        std::vector<std::string> peer_command{"bsdtar", "-xf", row.archive, "-C", "ref"};
        peer_command.insert(peer_command.end(), row.members.begin(), row.members.end());
        const auto peer = run_as_user(peer_command);
        ASSERT_EQ(peer.status, 0) << peer.output;
        std::map<std::string, std::string> want = test::tree_with_folder_modes(dir / "ref");
        // Every folder is one the run makes: bsdtar leaves it read-only, the run leaves it the user's.
        for (auto& [name, bytes] : want)
            if (bytes.starts_with("<dir>"))
                bytes = fmt::format("<dir>{:o}", std::stoul(bytes.substr(5), nullptr, 8) | 0700);
        want.insert(row.before.begin(), row.before.end());

        const auto run = run_as_user(row.command);
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.output.find("\"ok\":false"), std::string::npos) << run.output;
        EXPECT_EQ(test::tree_with_folder_modes(dir / "out"), want) << run.output;
    }
}

}  // namespace
}  // namespace qv::systar
