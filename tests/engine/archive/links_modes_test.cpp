// Unix modes and links end to end: our archives through unzip and 7-Zip, the peers' archives
// through qvtool, hostile links refused with nothing written outside, and an overwrite that
// keeps the old file until the entry has checked out.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/archive/archive_ops.h"
#include "engine/archive/extract.h"
#include "engine/core/extract_output.h"
#include "support/linux_tree.h"
#include "support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

using test::qvtool;

// A ZIP of Unix entries; rows of (kind, name, text) as make_link_zip.py takes them.
void make_unix_zip(const fs::path& out, const std::vector<std::string>& rows) {
    std::vector<std::string> argv{"python3", std::string(QV_SOURCE_DIR) + "/tests/engine/archive/make_link_zip.py",
                                  out.string()};
    argv.insert(argv.end(), rows.begin(), rows.end());
    const auto made = test::run_command(argv);
    ASSERT_EQ(made.status, 0) << made.output;
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

bool have_peers() { return test::have_program("zip") && test::have_program("unzip") && test::have_program("7zz"); }

struct PeerRow {
    const char* archive;
    // How the peer extracts an archive into the current folder.
    std::vector<std::string> extract;
};

// qvtool create, then the peer extracts: the same modes and links as the original tree.
TEST(LinksAndModes, OurArchivesExtractByThePeersAsTheTree) {
    if (!have_peers()) GTEST_SKIP() << "zip, unzip or 7zz is missing";
    const PeerRow rows[] = {
        {"out.zip", {"unzip", "-q", "../out.zip"}},
        {"out.7z", {"7zz", "x", "-snld", "-bd", "-y", "../out.7z"}},
    };
    ScratchDir dir;
    fs::create_directories(dir / "tree");
    test::make_linux_tree(dir / "tree");
    const auto original = test::describe_tree(dir / "tree");
    for (const PeerRow& row : rows) {
        SCOPED_TRACE(row.archive);
        const auto made = qvtool({"create", (dir / row.archive).string(), (dir / "tree").string()});
        ASSERT_EQ(made.status, 0) << made.output;
        const fs::path peer = dir / (std::string("peer-") + row.archive);
        const fs::path ours = dir / (std::string("ours-") + row.archive);
        fs::create_directories(peer);
        const auto unpacked = test::run_command(row.extract, peer);
        ASSERT_EQ(unpacked.status, 0) << unpacked.output;
        EXPECT_EQ(test::describe_tree(peer / "tree"), original);
        const auto ours_run = qvtool({"extract", (dir / row.archive).string(), ours.string()});
        ASSERT_EQ(ours_run.status, 0) << ours_run.output;
        EXPECT_EQ(test::describe_tree(ours / "tree"), original);
    }
}

// Archives the peers made of the tree (links kept as links) extract through qvtool as the tree.
TEST(LinksAndModes, PeerArchivesExtractThroughQvtoolAsTheTree) {
    if (!have_peers()) GTEST_SKIP() << "zip, unzip or 7zz is missing";
    ScratchDir dir;
    fs::create_directories(dir / "tree");
    test::make_linux_tree(dir / "tree");
    const auto original = test::describe_tree(dir / "tree");
    const std::vector<std::vector<std::string>> makers = {
        {"zip", "-qry", "peer.zip", "tree"},
        {"7zz", "a", "-snl", "-bd", "peer.7z", "tree"},
    };
    for (const auto& maker : makers) {
        SCOPED_TRACE(maker[0]);
        const auto made = test::run_command(maker, dir.path());
        ASSERT_EQ(made.status, 0) << made.output;
        const fs::path archive = dir / maker[maker.size() - 2];
        const fs::path out = dir / ("out-" + maker[0]);
        const auto run = qvtool({"extract", archive.string(), out.string()});
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(test::describe_tree(out / "tree"), original);
        const auto diff = test::run_command({"diff", "-r", "--no-dereference", (dir / "tree").string(), (out / "tree").string()});
        EXPECT_EQ(diff.status, 0) << diff.output;
    }
}

// Stored modes lose their set-id and sticky bits; a folder stored without write permission
// receives its contents and stays open to its owner; ZIP and 7z alike.
TEST(LinksAndModes, ModesApplyWithoutSetIdBits) {
    if (!have_peers()) GTEST_SKIP() << "zip, unzip or 7zz is missing";
    ScratchDir dir;
    const fs::path tree = dir / "m";
    fs::create_directories(tree / "ro");
    test::write_file(tree / "suid", std::string_view("#!/bin/sh\n"));
    test::write_file(tree / "ro/inside.txt", std::string_view("in"));
    fs::permissions(tree / "suid", static_cast<fs::perms>(04755));
    fs::permissions(tree / "ro", static_cast<fs::perms>(01555));
    ASSERT_EQ(test::run_command({"zip", "-qry", "m.zip", "m"}, dir.path()).status, 0);
    ASSERT_EQ(test::run_command({"7zz", "a", "-bd", "m.7z", "m"}, dir.path()).status, 0);
    for (const char* archive : {"m.zip", "m.7z"}) {
        SCOPED_TRACE(archive);
        const fs::path out = dir / (std::string("out-") + archive);
        const auto run = qvtool({"extract", (dir / archive).string(), out.string()});
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(mode_of(out / "m/suid") & ~022u, 0755u);
        EXPECT_EQ(mode_of(out / "m/ro") & ~022u, 0755u);
        EXPECT_EQ(test::read_file(out / "m/ro/inside.txt"), "in");
    }
}

// A folder the extraction makes takes the archive's mode, with its owner's read, write and search
// bits; a folder that was there before keeps its own, under every policy: the user's private
// folder stays private, and no folder is left that its owner cannot write in. ZIP, 7z, tar and
// ISO alike (bsdtar's staged run over the whole archive, and member by member once the
// destination holds something), as the normal user, whom an ISO's read-only folders would lock out.
TEST(LinksAndModes, OnlyFoldersTheRunMakesTakeTheirStoredModes) {
    if (!have_peers() || !test::have_program("bsdtar") || !test::have_program("xorriso"))
        GTEST_SKIP() << "zip, 7zz, bsdtar or xorriso is missing";
    ScratchDir dir;
    const auto as_user = test::as_normal_user(dir / "home");
    if (!as_user) GTEST_SKIP() << "running as root without setpriv";
    const fs::path src = dir / "src";
    test::write_file(src / "pub/a.txt", "alpha\n");
    test::write_file(src / "private/b.txt", "bravo\n");
    test::write_file(src / "docs/c.txt", "charlie\n");
    fs::permissions(src / "pub", static_cast<fs::perms>(0750));
    fs::permissions(src / "private", static_cast<fs::perms>(03777));
    fs::permissions(src / "docs", static_cast<fs::perms>(0555));
    const std::vector<std::vector<std::string>> makers = {
        {"zip", "-qr", "../t.zip", "pub", "private", "docs"},
        {"7zz", "a", "-bd", "-bso0", "../t.7z", "pub", "private", "docs"},
        {"tar", "-cf", "../t.tar", "pub", "private", "docs"},
        // Every folder as stored (-R), and every folder read-only for all (-r), as Linux ISOs are.
        {"xorriso", "-as", "mkisofs", "-quiet", "-R", "-o", "../modes.iso", "."},
        {"xorriso", "-as", "mkisofs", "-quiet", "-r", "-o", "../r.iso", "."},
    };
    for (const auto& maker : makers) {
        const auto made = test::run_command(maker, src);
        ASSERT_EQ(made.status, 0) << made.output;
    }
    fs::create_directories(dir / "home");
    test::give_to_normal_user(dir.path());

    const auto tree_of = [](unsigned pub, unsigned priv, unsigned docs) {
        return std::map<std::string, std::string>{
            {"pub", fmt::format("<dir>{:o}", pub)},      {"pub/a.txt", "alpha\n"},
            {"private", fmt::format("<dir>{:o}", priv)}, {"private/b.txt", "bravo\n"},
            {"docs", fmt::format("<dir>{:o}", docs)},    {"docs/c.txt", "charlie\n"},
        };
    };
    struct Row {
        const char* archive;
        const char* policy;
        bool users_folders;  // the user's own private/ and docs/, 0700, are there first
        std::map<std::string, std::string> want;
    };
    std::vector<Row> rows;
    for (const char* archive : {"t.zip", "t.7z", "t.tar", "modes.iso"}) {
        // 03777 loses its set-id and sticky bits and, under the umask 022, its writes for others.
        rows.push_back({archive, "overwrite", false, tree_of(0750, 0755, 0755)});
        for (const char* policy : {"overwrite", "skip", "rename"})
            rows.push_back({archive, policy, true, tree_of(0750, 0700, 0700)});
    }
    rows.push_back({"r.iso", "overwrite", false, tree_of(0755, 0755, 0755)});
    for (const char* policy : {"overwrite", "skip", "rename"})
        rows.push_back({"r.iso", policy, true, tree_of(0755, 0700, 0700)});

    const std::string tool = test::normal_user_program(test::qvtool_path()).string();
    for (const Row& row : rows) {
        SCOPED_TRACE(fmt::format("{} under {}{}", row.archive, row.policy, row.users_folders ? " over the user's folders" : ""));
        const fs::path out = dir / "out";
        fs::remove_all(out);
        fs::create_directories(out);
        if (row.users_folders)
            for (const char* folder : {"private", "docs"}) fs::create_directories(out / folder);
        test::give_to_normal_user(out);
        for (const char* folder : {"private", "docs"})
            if (row.users_folders) fs::permissions(out / folder, static_cast<fs::perms>(0700));
        std::vector<std::string> argv = *as_user;
        argv.insert(argv.end(), {tool, "extract", (dir / row.archive).string(), out.string(), "--policy", row.policy});
        const auto run = test::run_command(argv, dir.path());
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(test::tree_with_folder_modes(out), row.want) << run.output;
    }
}

struct HostileRow {
    const char* name;
    std::vector<std::string> entries;  // make_link_zip.py rows
    bool link_in_destination = false;  // dest/evil -> ../outside exists before extraction
};

// Links that lead out of the destination are refused (exit code 4) and nothing lands outside.
TEST(LinksAndModes, HostileLinksAreRefused) {
    const HostileRow rows[] = {
        {"absolute target", {"link", "evil", "/etc"}},
        {"climbing target", {"link", "evil", "../outside"}},
        {"file through the link", {"link", "evil", "../outside", "file", "evil/planted.txt", "x"}},
        {"link to a link that climbs", {"link", "a", "b", "link", "b", "../outside"}},
        {"climb through an inner link", {"link", "sub/up", "..", "link", "hop", "sub/up/.."}},
        {"file through a link already there", {"file", "evil/planted.txt", "x"}, true},
    };
    for (const HostileRow& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        const fs::path outside = dir / "outside", dest = dir / "dest";
        fs::create_directories(outside);
        fs::create_directories(dest);
        test::write_file(outside / "canary.txt", std::string_view("untouched"));
        if (row.link_in_destination) fs::create_directory_symlink("../outside", dest / "evil");
        make_unix_zip(dir / "hostile.zip", row.entries);
        const auto run = qvtool({"extract", (dir / "hostile.zip").string(), dest.string()});
        EXPECT_EQ(run.status, 4) << run.output;
        EXPECT_EQ(test::tree_contents(outside), (std::map<std::string, std::string>{{"canary.txt", "untouched"}}));
        // Whatever link was made points inside the destination.
        for (const auto& item : fs::recursive_directory_iterator(dest)) {
            if (!item.is_symlink() || (row.link_in_destination && item.path() == dest / "evil")) continue;
            const fs::path target = fs::weakly_canonical(item.path().parent_path() / fs::read_symlink(item.path()));
            EXPECT_TRUE(target.string().starts_with(fs::weakly_canonical(dest).string()))
                << item.path() << " points to " << target;
        }
    }
}

TEST(LinksAndModes, HardLinkOutsideTheDestinationIsRefused) {
    ScratchDir dir;
    fs::create_directories(dir / "dest");
    const std::vector<LinkRequest> links = {
        {.name = "passwd", .at = dir / "dest/passwd", .target = "/etc/passwd", .hard = true},
        {.name = "up", .at = dir / "dest/up", .target = "../../etc/passwd", .hard = true},
    };
    for (const LinkRequest& link : links) {
        const Status made = make_links(dir / "dest", {link}, OverwritePolicy::Overwrite);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().kind, ErrorKind::Security) << made.error().display();
    }
    EXPECT_TRUE(fs::is_empty(dir / "dest"));
}

// Links that stay inside are made, after the files they point to, as links.
TEST(LinksAndModes, LinksInsideTheDestinationAreMade) {
    ScratchDir dir;
    make_unix_zip(dir / "ok.zip", {"link", "ok", "docs/readme.txt", "file", "docs/readme.txt", "hi",
                                   "link", "sub/back", "../docs", "link", "dangling", "missing/x"});
    const auto run = qvtool({"extract", (dir / "ok.zip").string(), (dir / "dest").string()});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(fs::read_symlink(dir / "dest/ok"), "docs/readme.txt");
    EXPECT_EQ(test::read_file(dir / "dest/ok"), "hi");
    EXPECT_EQ(test::read_file(dir / "dest/sub/back/readme.txt"), "hi");
    EXPECT_EQ(fs::read_symlink(dir / "dest/dangling"), "missing/x");
}

// A ZIP link whose target is longer than any link can hold is refused by that limit, before its
// target is read.
TEST(LinksAndModes, ALinkTargetPastTheLinkLimitIsRefusedAsSuch) {
    ScratchDir dir;
    make_unix_zip(dir / "long.zip", {"file", "a.txt", "a", "link", "ln", std::string(5000, 'x')});
    const auto run = qvtool({"extract", (dir / "long.zip").string(), (dir / "dest").string()});
    EXPECT_EQ(run.status, 5) << run.output;
    EXPECT_EQ(run.output, "超出限额: 符号链接 ln 的目标有 5000 字节，链接目标最长 4096 字节\n");
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir / "dest/ln")));
}

// A link whose stored target fails its CRC is refused as damage, and nothing of it is made (nor
// kept in memory: the sanitized build checks for leaks).
TEST(LinksAndModes, LinkWithADamagedTargetIsRefused) {
    ScratchDir dir;
    make_unix_zip(dir / "damaged.zip", {"file", "a.txt", "a", "link", "ln", "a.txt"});
    std::vector<std::uint8_t> bytes = test::read_bytes(dir / "damaged.zip");
    const std::string text(bytes.begin(), bytes.end());
    const std::size_t stored = text.find("lna.txt");  // the link's local name, then its data
    ASSERT_NE(stored, std::string::npos);
    bytes[stored + 2] ^= 0x20;
    test::write_file(dir / "damaged.zip", bytes);
    CancelFlag cancel{false};
    auto archive = open_archive(dir / "damaged.zip", std::nullopt, cancel);
    ASSERT_TRUE(archive) << archive.error().display();
    NullProgress progress;
    const Status extracted = extract_all(*archive, dir / "dest", {}, OverwritePolicy::Overwrite, progress, cancel);
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error().display(), "归档已损坏: 条目 ln CRC 校验失败");
    EXPECT_EQ(test::tree_contents(dir / "dest"), (std::map<std::string, std::string>{{"a.txt", "a"}}));
}

struct FailingOverwrite {
    const char* name;
    std::vector<std::string> make;  // run in the scratch folder; makes "a.<ext>" holding a.txt
    const char* archive;
    std::vector<std::string> extract_options;
};

// Under Overwrite, an entry that fails (wrong password, damaged data) leaves the old file as it
// was and no temporary file behind.
TEST(LinksAndModes, FailedOverwriteKeepsTheOldFile) {
    if (!have_peers()) GTEST_SKIP() << "zip, unzip or 7zz is missing";
    const FailingOverwrite rows[] = {
        {"ZIP wrong password", {"zip", "-q", "-P", "right", "a.zip", "a.txt"}, "a.zip", {"-p", "wrong"}},
        {"7z wrong password", {"7zz", "a", "-bd", "-pright", "a.7z", "a.txt"}, "a.7z", {"-p", "wrong"}},
        {"ZIP damaged data",
         {"python3", "-c",
          "import zipfile\n"
          "with zipfile.ZipFile('a.zip','w') as z: z.writestr('a.txt', 'new content here')\n"
          "b = bytearray(open('a.zip','rb').read()); b[30 + 5 + 3] ^= 0xFF; open('a.zip','wb').write(b)\n"},
         "a.zip", {}},
    };
    for (const FailingOverwrite& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        test::write_file(dir / "a.txt", test::random_text(5000, 11));
        ASSERT_EQ(test::run_command(row.make, dir.path()).status, 0);
        fs::create_directories(dir / "dest");
        test::write_file(dir / "dest/a.txt", std::string_view("keep me"));
        std::vector<std::string> args{"extract", (dir / row.archive).string(), (dir / "dest").string()};
        args.insert(args.end(), row.extract_options.begin(), row.extract_options.end());
        const auto run = qvtool(args);
        EXPECT_NE(run.status, 0) << run.output;
        EXPECT_EQ(test::tree_contents(dir / "dest"), (std::map<std::string, std::string>{{"a.txt", "keep me"}}));
    }
}

// A link entry and a later entry of the same name, extracted under Overwrite: archive order
// decides, so the later regular file stands as the peers leave it. A later entry below a link's
// name would be written through the link: it is refused by name, as bsdtar and unzip refuse it,
// and nothing lands where the link points.
struct OrderRow {
    const char* name;
    std::string make;  // shell line run in the scratch folder, writing `archive`
    const char* archive;
    std::vector<std::vector<std::string>> peers;  // each extracts `archive` into the current folder
    bool refused = false;
};

TEST(LinksAndModes, UnderOverwriteArchiveOrderDecidesBetweenALinkAndALaterEntry) {
    if (!have_peers() || !test::have_program("bsdtar")) GTEST_SKIP() << "zip, unzip, 7zz or bsdtar is missing";
    const std::string link_zip = "python3 " + std::string(QV_SOURCE_DIR) + "/tests/engine/archive/make_link_zip.py";
    const std::vector<std::string> gnu_tar{"tar", "xf", "../a.tar"}, bsdtar{"bsdtar", "xf", "../a.tar"};
    const OrderRow rows[] = {
        {"tar: symbolic link, then a newer regular file",
         "mkdir src && cd src && echo in > in.txt && ln -s in.txt s && tar cf ../a.tar in.txt s && rm s && "
         "echo newer > s && tar rf ../a.tar s",
         "a.tar", {gnu_tar, bsdtar}},
        {"tar: hard link, then a newer regular file",
         "mkdir src && cd src && echo in > in.txt && ln in.txt hl && tar cf ../a.tar in.txt hl && rm hl && "
         "echo newer > hl && tar rf ../a.tar hl",
         "a.tar", {gnu_tar, bsdtar}},
        {"zip: symbolic link, then a regular file",
         link_zip + " a.zip file in.txt in link s in.txt file s newer 2>/dev/null", "a.zip",
         {{"unzip", "-o", "-q", "../a.zip"}}},
        {"tar: a file below an earlier link to a folder",
         "mkdir src && cd src && mkdir sub && ln -s sub ln && tar cf ../a.tar sub ln && rm ln && mkdir ln && "
         "echo t > ln/through.txt && tar rf ../a.tar ln/through.txt",
         "a.tar", {bsdtar}, true},
        {"zip: a file below an earlier link to a folder",
         link_zip + " a.zip dir sub '' link ln sub file ln/through.txt t", "a.zip", {{"unzip", "-o", "-q", "../a.zip"}},
         true},
    };
    for (const OrderRow& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        const auto made = test::run_shell(row.make, dir.path());
        ASSERT_EQ(made.status, 0) << made.output;
        const fs::path archive = dir / row.archive;
        const auto run = qvtool({"extract", archive.string(), (dir / "ours").string()});
        for (std::size_t i = 0; i < row.peers.size(); ++i) {
            SCOPED_TRACE(row.peers[i].front());
            const fs::path theirs = dir / ("peer" + std::to_string(i));
            fs::create_directories(theirs);
            std::vector<std::string> argv = row.peers[i];
            argv.back() = archive.string();
            const auto peer = test::run_command(argv, theirs);
            if (row.refused) {
                EXPECT_NE(peer.status, 0) << peer.output;
                EXPECT_FALSE(fs::exists(theirs / "sub/through.txt"));
                continue;
            }
            ASSERT_EQ(peer.status, 0) << peer.output;
            ASSERT_EQ(run.status, 0) << run.output;
            EXPECT_EQ(test::tree_contents(dir / "ours"), test::tree_contents(theirs));
        }
        if (!row.refused) continue;
        EXPECT_NE(run.status, 0) << run.output;
        EXPECT_NE(run.output.find("安全拦截"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("ln/through.txt"), std::string::npos) << run.output;
        EXPECT_FALSE(fs::exists(dir / "ours/sub/through.txt"));
    }
}

// An archive extracted into its own folder, holding an entry of its own name, reads its data
// from the intact archive and then replaces it.
TEST(LinksAndModes, ArchiveExtractedOverItself) {
    ScratchDir dir;
    const std::string data = test::random_text(200000, 5);
    test::write_file(dir / "payload", data);
    ASSERT_EQ(test::run_command({"python3", "-c",
                                 "import zipfile\n"
                                 "with zipfile.ZipFile('self.zip','w',zipfile.ZIP_DEFLATED) as z:\n"
                                 "    z.writestr('note.txt','n')\n"
                                 "    z.write('payload','self.zip')\n"},
                                dir.path())
                  .status,
              0);
    fs::remove(dir / "payload");
    const auto run = qvtool({"extract", (dir / "self.zip").string(), dir.path().string()});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(test::read_file(dir / "self.zip"), data);
    EXPECT_EQ(test::read_file(dir / "note.txt"), "n");
}

// An existing file whose name is near the file system's limit is still replaced: the hidden
// name its replacement waits under is kept within the limit too.
TEST(LinksAndModes, OverwriteOfALongNamedFile) {
    ScratchDir dir;
    const std::string name(250, 'n');
    ASSERT_EQ(test::run_command({"python3", "-c",
                                 "import zipfile\n"
                                 "with zipfile.ZipFile('long.zip','w') as z: z.writestr('" + name + "', 'new')\n"},
                                dir.path())
                  .status,
              0);
    fs::create_directories(dir / "dest");
    test::write_file(dir / "dest" / name, std::string_view("old"));
    const auto run = qvtool({"extract", (dir / "long.zip").string(), (dir / "dest").string()});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(test::tree_contents(dir / "dest"), (std::map<std::string, std::string>{{name, "new"}}));
}

}  // namespace
}  // namespace qv
