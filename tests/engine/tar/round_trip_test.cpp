// A Linux tree (modes, symbolic links to a file, a folder and nowhere, a hard link, a sparse
// file, a long path) through tar both ways: what qvtool creates, GNU tar extracts as it extracts
// its own archive of the tree; and what GNU tar and bsdtar create, qvtool extracts as they do,
// hard link and holes included.
#include <gtest/gtest.h>

#include "support/linux_tree.h"
#include "tar_support.h"

namespace qv::tar::test {
namespace {

constexpr std::uintmax_t HOLES_KEPT = 1u << 20;  // the sparse file holds 8 KiB of data in 20 MiB

struct Tree {
    ScratchDir dir;
    fs::path source() const { return dir / "src"; }
    Tree() {
        fs::create_directories(source() / "root");
        make_linux_tree(source() / "root");
    }
};

// Extracts `archive` with `argv` (the archive and destination appended) into a new folder.
fs::path extract_with(const Tree& tree, const std::string& label, std::vector<std::string> argv) {
    const fs::path out = tree.dir / label;
    fs::create_directories(out);
    for (std::string& arg : argv)
        if (arg == "@OUT") arg = out.string();
    run_ok(argv);
    return out;
}

void expect_same_extraction(const fs::path& got, const fs::path& want, const std::string& who) {
    EXPECT_EQ(describe_tree(got), describe_tree(want)) << who;
    auto diff = run_command({"diff", "-r", "--no-dereference", want.string(), got.string()});
    EXPECT_EQ(diff.status, 0) << who << ": " << diff.output;
    EXPECT_TRUE(same_file(got / "root/docs/readme.txt", got / "root/docs/same.txt")) << who << ": hard link lost";
}

TEST(TarRoundTrip, QvtoolArchiveExtractsWithGnuTarAsTarsOwn) {
    Tree tree;
    const fs::path ours = tree.dir / "q.tar.gz";
    run_ok({qvtool_path().string(), "create", ours.string(), (tree.source() / "root").string()});
    const fs::path theirs = tree.dir / "g.tar.gz";
    run_ok({"tar", "-czf", theirs.string(), "-C", tree.source().string(), "root"});

    const fs::path from_ours = extract_with(tree, "x-ours", {"tar", "-xzf", ours.string(), "-C", "@OUT"});
    const fs::path from_theirs = extract_with(tree, "x-theirs", {"tar", "-xzf", theirs.string(), "-C", "@OUT"});
    expect_same_extraction(from_ours, from_theirs, "qvtool create, tar x");
    EXPECT_EQ(describe_tree(from_ours / "root"), describe_tree(tree.source() / "root"));
}

struct PeerMaker {
    const char* name;
    std::vector<std::string> create;  // archive path and source folder appended as "-cf A -C S root"
    std::vector<std::string> extract;  // archive and destination appended as "-xf A -C D"
};

const PeerMaker PEERS[] = {
    {"gnu_tar_gnu", {"tar", "--format=gnu", "--sparse"}, {"tar"}},
    {"gnu_tar_pax", {"tar", "--format=pax", "--sparse"}, {"tar"}},
    {"bsdtar", {"bsdtar"}, {"bsdtar"}},
};

class PeerTarRoundTrip : public ::testing::TestWithParam<PeerMaker> {};

TEST_P(PeerTarRoundTrip, QvtoolExtractsAsThePeerDoes) {
    const PeerMaker& peer = GetParam();
    if (!have_program(peer.create[0])) GTEST_SKIP() << peer.create[0] << " is not installed";
    Tree tree;
    const fs::path archive = tree.dir / "p.tar";
    std::vector<std::string> create = peer.create;
    create.insert(create.end(), {"-cf", archive.string(), "-C", tree.source().string(), "root"});
    run_ok(create);

    std::vector<std::string> extract = peer.extract;
    extract.insert(extract.end(), {"-xf", archive.string(), "-C", "@OUT"});
    const fs::path by_peer = extract_with(tree, "x-peer", extract);
    const fs::path by_us = extract_with(tree, "x-qvtool", {qvtool_path().string(), "extract", archive.string(), "@OUT"});
    expect_same_extraction(by_us, by_peer, peer.name);
    EXPECT_EQ(describe_tree(by_us / "root"), describe_tree(tree.source() / "root")) << peer.name;
    EXPECT_LT(allocated_bytes(by_us / "root/sparse.img"), HOLES_KEPT) << peer.name << ": holes written out";
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerTarRoundTrip, ::testing::ValuesIn(PEERS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::tar::test
