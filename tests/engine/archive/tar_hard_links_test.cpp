// Tar hard links as the peers make them: a link extracted without its target holds the target's
// data, a link keeps the data its target had at that point of the archive, and a link to a
// symbolic link is a second name of that link. Archives come from GNU tar and bsdtar; qvtool's
// tree is compared with what GNU tar, bsdtar and python's tarfile make where they agree.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/archive/archive_ops.h"
#include "support/linux_tree.h"
#include "support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

// Each line of describe_tree; with `inodes`, a path that shares its inode with an earlier path
// (by name) says which.
std::map<std::string, std::string> tree_of(const fs::path& root, bool inodes) {
    std::map<std::string, std::string> lines = test::describe_tree(root);
    if (!inodes) return lines;
    std::map<std::pair<dev_t, ino_t>, std::string> first;
    for (auto& [rel, line] : lines) {
        struct stat st {};
        EXPECT_EQ(::lstat((root / rel).c_str(), &st), 0) << rel;
        if (S_ISDIR(st.st_mode)) continue;
        const auto [at, fresh] = first.emplace(std::pair(st.st_dev, st.st_ino), rel);
        if (!fresh) line += " = " + at->second;
    }
    return lines;
}

// The hard link members of an archive, as qvtool's --entries takes them.
std::string hard_link_indices(const fs::path& archive) {
    CancelFlag cancel{false};
    auto opened = open_archive(archive, std::nullopt, cancel);
    EXPECT_TRUE(opened) << opened.error().display();
    if (!opened) return {};
    std::string indices;
    const auto entries = list_entries(*opened);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].is_hardlink) continue;
        if (!indices.empty()) indices += ',';
        indices += std::to_string(i);
    }
    return indices;
}

struct Peer {
    const char* name;
    std::string extract;  // shell line: extracts $A (and only the hard links when $LINKS is 1) here
    bool inodes;          // whether its tree shares inodes as ours should
};

const Peer GNU_TAR{"GNU tar", "tar xf \"$A\"", true};
const Peer BSDTAR{"bsdtar", "bsdtar xf \"$A\"", true};
const Peer PYTHON_TARFILE{
    "python tarfile",
    "python3 -c 'import os, tarfile\n"
    "t = tarfile.open(os.environ[\"A\"])\n"
    "links = os.environ[\"LINKS\"] == \"1\"\n"
    "t.extractall(\".\", members=[m for m in t.getmembers() if m.islnk() or not links])'",
    false};

struct HardLinkRow {
    const char* name;
    std::string make;  // shell line run in the scratch folder, writing `archive`
    const char* archive;
    bool links_alone;  // extract the hard link members without their targets
    std::vector<Peer> peers;
};

TEST(TarHardLinks, ExtractAsThePeersDo) {
    if (!test::have_program("bsdtar")) GTEST_SKIP() << "bsdtar is missing";
    // GNU tar and bsdtar refuse a link whose target is not extracted; python writes the target's
    // data. Python writes a later member over a linked file in place (its links change with it),
    // and makes a link to a symbolic link as a copy of it: those rows leave it out, or its inodes.
    const HardLinkRow rows[] = {
        {"GNU tar: a hard link alone",
         "mkdir src && cd src && printf T > tgt && ln tgt h2 && tar cf ../x.tar tgt h2", "x.tar", true,
         {PYTHON_TARFILE}},
        {"tar czf of a folder: the hard link alone",
         "mkdir s && printf AAA > s/a && ln s/a s/b && tar czf x.tgz s", "x.tgz", true, {PYTHON_TARFILE}},
        {"GNU tar: a link, then a newer copy of its target",
         "mkdir src && cd src && echo V1 > f && ln f h && tar cf ../x.tar f h && rm f && echo V2 > f && "
         "tar rf ../x.tar f",
         "x.tar", false, {GNU_TAR, BSDTAR}},
        {"bsdtar: a link, then a newer copy of its target",
         "mkdir src && cd src && echo V1 > f && ln f h && bsdtar cf ../x.tar f h && rm f && echo V2 > f && "
         "bsdtar rf ../x.tar f",
         "x.tar", false, {GNU_TAR, BSDTAR}},
        {"GNU tar: a hard link to a symbolic link",
         "mkdir src && cd src && ln -s tgt s && ln s h && tar cf ../x.tar .", "x.tar", false,
         {GNU_TAR, BSDTAR, PYTHON_TARFILE}},
    };
    for (const HardLinkRow& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        const auto made = test::run_shell(row.make, dir.path());
        ASSERT_EQ(made.status, 0) << made.output;
        const fs::path archive = dir / row.archive;
        std::vector<std::string> args{test::qvtool_path().string(), "extract", archive.string(),
                                      (dir / "ours").string()};
        if (row.links_alone) {
            const std::string indices = hard_link_indices(archive);
            ASSERT_FALSE(indices.empty());
            args.insert(args.end(), {"--entries", indices});
        }
        const auto ours = test::run_command(args);
        EXPECT_EQ(ours.status, 0) << ours.output;
        for (const Peer& peer : row.peers) {
            SCOPED_TRACE(peer.name);
            const fs::path theirs = dir / peer.name;
            fs::create_directories(theirs);
            const std::string exports =
                "export A='" + archive.string() + "' LINKS=" + (row.links_alone ? "1" : "0") + "; ";
            const auto extracted = test::run_shell(exports + peer.extract, theirs);
            ASSERT_EQ(extracted.status, 0) << extracted.output;
            EXPECT_EQ(tree_of(dir / "ours", peer.inodes), tree_of(theirs, peer.inodes));
        }
    }
}

// Under Rename the target goes to a "(n)" copy beside the user's file of its name; its link joins
// that copy, never the user's file.
TEST(TarHardLinks, UnderRenameALinkJoinsItsTargetsCopy) {
    ScratchDir dir;
    const auto made = test::run_shell("mkdir src && cd src && printf T > tgt && ln tgt h2 && tar cf ../x.tar tgt h2",
                                      dir.path());
    ASSERT_EQ(made.status, 0) << made.output;
    fs::create_directories(dir / "ours");
    test::write_file(dir / "ours/tgt", std::string_view("OLD"));
    const auto run = test::run_command(
        {test::qvtool_path().string(), "extract", (dir / "x.tar").string(), (dir / "ours").string(), "--policy", "rename"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(test::tree_contents(dir / "ours"),
              (std::map<std::string, std::string>{{"tgt", "OLD"}, {"tgt (1)", "T"}, {"h2", "T"}}));
    EXPECT_TRUE(test::same_file(dir / "ours/h2", dir / "ours/tgt (1)"));
    EXPECT_FALSE(test::same_file(dir / "ours/h2", dir / "ours/tgt"));
}

// Over the user's files the target's new file waits to take its name with the run's others; the
// link that names it joins that new file, as GNU tar's does, never the user's old one.
TEST(TarHardLinks, OverTheUsersFilesALinkJoinsItsTargetsNewFile) {
    ScratchDir dir;
    const auto made = test::run_shell("mkdir src && cd src && printf T > tgt && ln tgt h2 && printf U > other && "
                                      "tar cf ../x.tar tgt other h2",
                                      dir.path());
    ASSERT_EQ(made.status, 0) << made.output;
    for (const char* tree : {"ours", "gnu"})
        for (const char* name : {"tgt", "h2", "other"}) test::write_file(dir / tree / name, std::string_view("OLD"));
    const auto run = test::run_command({test::qvtool_path().string(), "extract", (dir / "x.tar").string(),
                                        (dir / "ours").string(), "--policy", "overwrite"});
    ASSERT_EQ(run.status, 0) << run.output;
    const auto peer = test::run_shell("tar xf ../x.tar", dir / "gnu");
    ASSERT_EQ(peer.status, 0) << peer.output;
    EXPECT_EQ(tree_of(dir / "ours", true), tree_of(dir / "gnu", true));
    EXPECT_EQ(test::read_file(dir / "ours/h2"), "T");
}

// A hard link to a symbolic link is that link under a second name: its target is checked from
// where the second name stands, as any symbolic link's is.
TEST(TarHardLinks, ASecondNameOfASymbolicLinkIsCheckedWhereItStands) {
    ScratchDir dir;
    const auto made = test::run_shell(
        "mkdir -p src/a/b && cd src && ln -s ../x a/b/s && ln a/b/s h && tar cf ../x.tar a h", dir.path());
    ASSERT_EQ(made.status, 0) << made.output;
    const auto run =
        test::run_command({test::qvtool_path().string(), "extract", (dir / "x.tar").string(), (dir / "ours").string()});
    EXPECT_EQ(run.status, 4) << run.output;
    EXPECT_EQ(run.output, "安全拦截: 符号链接条目默认不解出: h\n");
    EXPECT_EQ(fs::read_symlink(dir / "ours/a/b/s"), "../x");
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir / "ours/h")));
}

}  // namespace
}  // namespace qv
