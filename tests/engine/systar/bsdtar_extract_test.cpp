// Extracting, reading and testing members of CAB, ISO and RAR files through bsdtar, compared with
// bsdtar's own extraction of the same files.
#include <gtest/gtest.h>

#include <cerrno>

#include <set>

#include "engine/archive/archive_ops.h"
#include "engine/archive/extract.h"
#include "engine/systar/backend.h"
#include "engine/systar/bsdtar_fixtures.h"
#include "engine/systar/extract_cache.h"
#include "engine/systar/runner.h"

namespace qv::systar {
namespace {

namespace fs = std::filesystem;

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave the helper and the test would go on. It goes first in a test body.
#define REQUIRE_BSDTAR() \
    if (!test::have_bsdtar_peers()) GTEST_SKIP() << "bsdtar is not installed"

// Keeps each report in order of arrival so a test can look at stages, counts and texts afterwards.
// It takes no lock, so it suits calls that report from one thread at a time.
class RecordingProgress final : public Progress {
public:
    struct Report {
        Stage stage;
        std::uint64_t done, total;
        std::string entry;
    };
    void report(Stage stage, std::uint64_t done, std::uint64_t total, std::string_view entry) override {
        // The entry is a view that may end with the call, so its text is copied.
        reports.push_back({stage, done, total, std::string(entry)});
    }
    // Messages travel in the entry text, so a prefix picks out one kind, such as the notes on
    // skipped encrypted members.
    std::vector<std::string> entries_starting(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const auto& r : reports)
            if (r.entry.starts_with(prefix)) out.push_back(r.entry);
        return out;
    }
    std::vector<Report> reports;
};

// Tests loop over this list because the policy can change the route an extraction takes, even
// where no file is in the way.
const OverwritePolicy POLICIES[] = {OverwritePolicy::Overwrite, OverwritePolicy::Skip, OverwritePolicy::Rename};

TEST(BsdtarExtract, WholeArchiveMatchesBsdtarUnderEveryPolicy) {
    REQUIRE_BSDTAR();
    for (const auto& f : test::plain_fixtures()) {
        test::ScratchDir dir;
        test::bsdtar_extract_reference(f.path, dir / "ref");
        // Links are taken out of both sides here and compared by target further down.
        const auto want = test::without_links(test::tree_contents(dir / "ref"));
        for (OverwritePolicy policy : POLICIES) {
            // The archive is opened anew for each policy, so no cache from the run before can
            // affect the next one or the cache check at the end.
            auto archive = test::open_fixture(f.path);
            ASSERT_TRUE(archive);
            // A separate output folder per policy means that no run meets files of another, and
            // all three must give the same tree.
            const fs::path dest = dir / ("out" + std::to_string(static_cast<int>(policy)));
            CancelFlag cancel{false};
            RecordingProgress progress;
            auto r = extract_all(*archive, dest, {}, policy, progress, cancel);
            ASSERT_TRUE(r) << f.name << ": " << r.error().display();
            EXPECT_EQ(test::without_links(test::tree_contents(dest)), want) << f.name;
            // The links come out as bsdtar makes them.
            for (const auto& item : fs::recursive_directory_iterator(dir / "ref")) {
                if (!item.is_symlink()) continue;
                // read_symlink throws if the path is not a link, so a link that came out as a
                // plain file fails here too.
                EXPECT_EQ(fs::read_symlink(dest / item.path().lexically_relative(dir / "ref")),
                          fs::read_symlink(item.path()));
            }
            ASSERT_FALSE(progress.reports.empty());
            EXPECT_EQ(progress.reports.back().stage, Stage::Done);
            EXPECT_FALSE(cached_extract_dir(test::bsdtar_of(*archive))) << "the bulk run leaves no cache";
        }
    }
}

// Unlike the whole-archive test, each member goes alone into a new folder, so the call must make
// the parent folders itself.
TEST(BsdtarExtract, EachMemberAloneMatchesBsdtar) {
    REQUIRE_BSDTAR();
    for (const auto& f : test::plain_fixtures()) {
        test::ScratchDir dir;
        test::bsdtar_extract_reference(f.path, dir / "ref");
        auto archive = test::open_fixture(f.path);
        ASSERT_TRUE(archive);
        const auto entries = list_entries(*archive);
        for (std::uint64_t i = 0; i < entries.size(); ++i) {
            const Entry& e = entries[i];
            const fs::path dest = dir / ("one" + std::to_string(i));
            CancelFlag cancel{false};
            RecordingProgress progress;
            // The running total starts at zero for each member, so afterwards it must equal that
            // member's size.
            std::uint64_t total = 0;
            auto r = extract_entry(*archive, i, dest, {}, OverwritePolicy::Overwrite, total, progress, cancel);
            // A link has no content of its own to compare, so its target is checked and the size
            // and progress checks are skipped.
            if (e.is_link) {
                // A link inside the archive's own tree is made as a link, like bsdtar makes it.
                ASSERT_TRUE(r) << r.error().display();
                EXPECT_EQ(fs::read_symlink(dest / e.name), fs::read_symlink(dir / "ref" / e.name));
                continue;
            }
            ASSERT_TRUE(r) << f.name << " " << e.name << ": " << r.error().display();
            if (e.is_dir) {
                EXPECT_TRUE(fs::is_directory(dest / e.name));
                continue;
            }
            EXPECT_EQ(test::read_file(dest / e.name), test::read_file(dir / "ref" / e.name)) << f.name << " " << e.name;
            EXPECT_EQ(total, e.size);
            // Extracting one file gives exactly two reports, and the second carries the full size
            // and the member's name.
            ASSERT_EQ(progress.reports.size(), 2u);
            EXPECT_EQ(progress.reports[1].done, e.size);
            EXPECT_EQ(progress.reports[1].entry, e.name);
            const auto written = platform::metadata(dest / e.name);
            ASSERT_TRUE(written);
            // The file on disk must carry the archive's time, not the time of extraction. value()
            // throws if a file member has no time, so that fails the test as well.
            EXPECT_EQ(written->mtime, e.mtime.value());
        }
    }
}

TEST(BsdtarExtract, OverwritePoliciesMeetAnExistingFile) {
    REQUIRE_BSDTAR();
    for (const char* file : {"stored.cab", "plain5.rar", "tree.iso"}) {
        // A fixture that does not exist here is passed over, and the others are still checked.
        if (!fs::exists(test::fixture(file))) continue;
        // The same three policies run through the whole-archive call and the single-member call,
        // which have to agree on what happens to a file already there.
        struct Case {
            OverwritePolicy policy;
            bool bulk;
            std::string a_txt;                   // what a.txt holds afterwards
            std::optional<std::string> renamed;  // what "a (1).txt" holds afterwards
        };
        const Case cases[] = {
            {OverwritePolicy::Overwrite, true, "hello\n", std::nullopt},
            {OverwritePolicy::Skip, true, "old", std::nullopt},
            {OverwritePolicy::Rename, true, "old", "hello\n"},
            {OverwritePolicy::Overwrite, false, "hello\n", std::nullopt},
            {OverwritePolicy::Skip, false, "old", std::nullopt},
            {OverwritePolicy::Rename, false, "old", "hello\n"},
        };
        for (const auto& c : cases) {
            test::ScratchDir dir;
            // a.txt is the one file in the way; with "old" in it, the content afterwards shows
            // whether it was replaced.
            test::write_file(dir / "a.txt", "old");
            auto archive = test::open_fixture(test::fixture(file));
            ASSERT_TRUE(archive);
            CancelFlag cancel{false};
            RecordingProgress progress;
            Status r;
            if (c.bulk) {
                r = extract_all(*archive, dir.path(), {}, c.policy, progress, cancel);
            } else {
                const auto entries = list_entries(*archive);
                std::uint64_t total = 0;
                for (std::uint64_t i = 0; i < entries.size(); ++i)
                    if (entries[i].name == "a.txt")
                        r = extract_entry(*archive, i, dir.path(), {}, c.policy, total, progress, cancel);
            }
            ASSERT_TRUE(r) << file << " policy " << int(c.policy) << ": " << r.error().display();
            EXPECT_EQ(test::read_file(dir / "a.txt"), c.a_txt) << file << " policy " << int(c.policy) << " bulk " << c.bulk;
            // Rename keeps the old file and puts the new one beside it as "a (1).txt"; the other
            // policies must not create that name.
            EXPECT_EQ(fs::exists(dir / "a (1).txt"), c.renamed.has_value()) << file << " policy " << int(c.policy);
            if (c.renamed) {
                EXPECT_EQ(test::read_file(dir / "a (1).txt"), *c.renamed);
            }
            // The single-member call extracts a.txt alone. In a whole run, sub/b.txt has nothing
            // in its way, so even Skip must write it.
            if (c.bulk) {
                EXPECT_EQ(test::read_file(dir / "sub" / "b.txt"), test::random_text(5000, 7)) << file;
            }
        }
    }
}

TEST(BsdtarExtract, LimitsAreCheckedBeforeAnythingIsWritten) {
    REQUIRE_BSDTAR();
    struct Case {
        ExtractLimits limits;
        std::string text;
    };
    // 4999 is one byte too few for a 5000-byte member. 5010 leaves room for that member, so the
    // second case fails on the sum of the sizes.
    const Case cases[] = {
        {{.max_entry = 4999}, "单条目解压量超限 5000 > 4999"},
        {{.max_total = 5010}, "总解压量超限，已中止"},
    };
    for (const auto& f : test::plain_fixtures()) {
        for (const auto& c : cases) {
            test::ScratchDir dir;
            auto archive = test::open_fixture(f.path);
            ASSERT_TRUE(archive);
            ExtractOptions options;
            options.limits = c.limits;
            CancelFlag cancel{false};
            RecordingProgress progress;
            auto r = extract_all(*archive, dir / "out", options, OverwritePolicy::Overwrite, progress, cancel);
            ASSERT_FALSE(r) << f.name;
            // Limits have their own error kind, so callers can tell them from damage or missing
            // support.
            EXPECT_EQ(r.error().kind, ErrorKind::Security);
            EXPECT_EQ(r.error().text, c.text) << f.name;
            EXPECT_TRUE(test::tree_contents(dir / "out").empty()) << f.name;
        }
    }
}

// The encrypted members are refused, and the plain ones in the same archive still come out. The
// call then returns an error although files were written, so a caller must not take failure to
// mean an empty folder.
TEST(BsdtarExtract, EncryptedRarMembersAreNeverWritten) {
    REQUIRE_BSDTAR();
    for (const char* file : {"secret4.rar", "secret5.rar"}) {
        for (OverwritePolicy policy : POLICIES) {
            // Whether the folder already holds something can decide between one bulk run and
            // copying member by member; the outcome has to be the same both ways.
            for (bool occupied : {false, true}) {
                test::ScratchDir dir;
                if (occupied) test::write_file(dir / "other.txt", "x");
                auto archive = test::open_fixture(test::fixture(file));
                ASSERT_TRUE(archive);
                CancelFlag cancel{false};
                RecordingProgress progress;
                auto r = extract_all(*archive, dir.path(), {}, policy, progress, cancel);
                ASSERT_FALSE(r) << file;
                EXPECT_EQ(r.error().kind, ErrorKind::Unsupported);
                EXPECT_EQ(r.error().text, "已提取未加密条目，跳过 2 个加密条目：系统 bsdtar 未启用解密支持（目录 " +
                                              dir.path().string() + "）");
                // The whole tree is compared, so an empty or garbled secret.txt would show up as
                // an extra key.
                std::map<std::string, std::string> want = {
                    {"plain1.txt", "hello one"}, {"dir", "<dir>"}, {"dir/plain2.txt", "hello two"}};
                if (occupied) want["other.txt"] = "x";
                EXPECT_EQ(test::tree_contents(dir.path()), want) << file << " policy " << int(policy);
                // One note per skipped member, in archive order.
                EXPECT_EQ(progress.entries_starting("跳过加密条目"),
                          (std::vector<std::string>{"跳过加密条目 secret.txt", "跳过加密条目 secret2.bin"}));
            }
        }
        auto archive = test::open_fixture(test::fixture(file));
        ASSERT_TRUE(archive);
        test::ScratchDir dir;
        CancelFlag cancel{false};
        NullProgress progress;
        std::uint64_t total = 0;
        // Indexes follow the listing: 1 is secret.txt, 3 is dir/plain2.txt and 4 is secret2.bin.
        // Asked for by itself, an encrypted member is an error and nothing is written.
        auto one = extract_entry(*archive, 1, dir.path(), {}, OverwritePolicy::Overwrite, total, progress, cancel);
        ASSERT_FALSE(one);
        EXPECT_EQ(one.error().text, "条目 secret.txt 已加密：系统 bsdtar 未启用解密支持，暂无法提取");
        EXPECT_TRUE(test::tree_contents(dir.path()).empty());
        auto read = read_entry(*archive, 4, 1 << 20, cancel);
        ASSERT_FALSE(read);
        // Reading has its own wording, ending in "cannot read" where extraction says "cannot
        // extract".
        EXPECT_EQ(read.error().text, "条目 secret2.bin 已加密：系统 bsdtar 未启用解密支持，暂无法读取");
        EXPECT_FALSE(test_entry(*archive, 1, cancel));
        // A plain member passes its test although its neighbours are encrypted: the check is per
        // member, not per archive.
        EXPECT_TRUE(test_entry(*archive, 3, cancel));
        auto plain = read_entry(*archive, 3, 1 << 20, cancel);
        ASSERT_TRUE(plain) << plain.error().display();
        EXPECT_EQ(std::string(plain->begin(), plain->end()), "hello two");
    }
}

TEST(BsdtarExtract, GbkNamedMemberComesOutUnderItsDecodedName) {
    REQUIRE_BSDTAR();
    for (OverwritePolicy policy : POLICIES) {
        test::ScratchDir dir;
        auto archive = test::open_fixture(test::fixture("gbk4.rar"));
        ASSERT_TRUE(archive);
        CancelFlag cancel{false};
        NullProgress progress;
        auto all = extract_all(*archive, dir / "all", {}, policy, progress, cancel);
        ASSERT_TRUE(all) << all.error().display();
        // An exact match also proves that no second copy is left under the undecoded name.
        EXPECT_EQ(test::tree_contents(dir / "all"),
                  (std::map<std::string, std::string>{{"中文.txt", "gbk name"}, {"a.txt", "hello\n"}}));
        std::uint64_t total = 0;
        // The same member is taken through all three routes, whole archive, alone and into memory,
        // because each has to find it by its stored name and deliver it under the decoded one.
        auto one = extract_entry(*archive, 0, dir / "one", {}, policy, total, progress, cancel);
        ASSERT_TRUE(one) << one.error().display();
        EXPECT_EQ(test::read_file(dir / "one" / "中文.txt"), "gbk name");
        auto bytes = read_entry(*archive, 0, 100, cancel);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "gbk name");
    }
}

TEST(BsdtarExtract, Rar5HardLinksComeOutWhateverTheirNames) {
    REQUIRE_BSDTAR();
    // The archive is built here so that links and targets with names inside and outside ASCII can
    // be paired.
    test::ScratchDir dir;
    // bsdtar lists these with mode "-" and link count 0: "硬链接.txt link to 原文件.txt".
    test::write_file(dir / "links5.rar", test::make_rar5({{.name = "原文件.txt", .data = "原文"},
                                                          {.name = "硬链接.txt", .hard_link_to = "原文件.txt"},
                                                          {.name = "plain.txt", .data = "plain"},
                                                          {.name = "dir/hard.txt", .hard_link_to = "plain.txt"}}));
    const std::map<std::string, std::string> want = {
        {"原文件.txt", "原文"}, {"硬链接.txt", "原文"}, {"plain.txt", "plain"}, {"dir/hard.txt", "plain"}};
    auto archive = test::open_fixture(dir / "links5.rar");
    ASSERT_TRUE(archive);
    std::vector<std::string> names;
    for (const Entry& e : list_entries(*archive)) names.push_back(e.name);
    // The names must be free of the " link to ..." part that bsdtar prints after them.
    EXPECT_EQ(names, (std::vector<std::string>{"原文件.txt", "硬链接.txt", "plain.txt", "dir/hard.txt"}));
    CancelFlag cancel{false};
    NullProgress progress;
    // One open archive serves all the policies, so a later run must work whatever the earlier ones
    // left in its state.
    for (OverwritePolicy policy : POLICIES) {
        const fs::path all = dir / ("all" + std::to_string(static_cast<int>(policy)));
        auto extracted = extract_all(*archive, all, {}, policy, progress, cancel);
        ASSERT_TRUE(extracted) << extracted.error().display();
        auto tree = test::tree_contents(all);
        tree.erase("dir");  // the folder bsdtar makes for dir/hard.txt
        // A hard link comes out as a file with its target's content, so links and originals are
        // compared alike.
        EXPECT_EQ(tree, want);
    }
    for (std::uint64_t i = 0; i < names.size(); ++i) {
        const fs::path one = dir / ("one" + std::to_string(i));
        std::uint64_t total = 0;
        // A hard link holds no data of its own. Taken alone, it must still arrive with its
        // target's content, though the target was not asked for.
        auto extracted = extract_entry(*archive, i, one, {}, OverwritePolicy::Overwrite, total, progress, cancel);
        ASSERT_TRUE(extracted) << names[i] << ": " << extracted.error().display();
        EXPECT_EQ(test::read_file(one / names[i]), want.at(names[i])) << names[i];
        auto bytes = read_entry(*archive, i, 100, cancel);
        ASSERT_TRUE(bytes) << names[i] << ": " << bytes.error().display();
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), want.at(names[i])) << names[i];
    }
}

TEST(BsdtarRead, ReadsAndTestsMembers) {
    REQUIRE_BSDTAR();
    for (const auto& f : test::plain_fixtures()) {
        test::ScratchDir dir;
        test::bsdtar_extract_reference(f.path, dir / "ref");
        auto archive = test::open_fixture(f.path);
        ASSERT_TRUE(archive);
        CancelFlag cancel{false};
        const auto entries = list_entries(*archive);
        // The temporary progress object lives until the end of the full expression, so it outlasts
        // the call that uses it.
        EXPECT_TRUE(test_archive(*archive, *std::make_unique<NullProgress>(), cancel).value().empty()) << f.name;
        for (std::uint64_t i = 0; i < entries.size(); ++i) {
            const Entry& e = entries[i];
            EXPECT_TRUE(test_entry(*archive, i, cancel)) << f.name << " " << e.name;
            // This calls the bsdtar backend directly, so its own cap and error texts are tested
            // without the general read_entry in between.
            auto bytes = bsdtar_read_entry(test::bsdtar_of(*archive), i, 1 << 20, cancel);
            ASSERT_TRUE(bytes) << f.name << " " << e.name << ": " << bytes.error().display();
            const std::string got(bytes->begin(), bytes->end());
            if (e.is_dir) EXPECT_TRUE(got.empty());
            else if (e.is_link) EXPECT_EQ(got, "a.txt");  // a link reads as its target, never through it
            else EXPECT_EQ(got, test::read_file(dir / "ref" / e.name)) << f.name << " " << e.name;
            // Ten bytes is a cap that these members exceed. The read then fails instead of
            // returning a shortened result; read_entry_head is the call that gives a first part.
            if (!e.is_dir && e.size > 10) {
                auto capped = bsdtar_read_entry(test::bsdtar_of(*archive), i, 10, cancel);
                ASSERT_FALSE(capped);
                EXPECT_EQ(capped.error().kind, ErrorKind::Limit);
                EXPECT_EQ(capped.error().text, "条目 " + e.name + " 超出 10 字节限额");
            }
        }
        // Valid indexes end at size() - 1, so size() is the first one past the end.
        auto past = bsdtar_read_entry(test::bsdtar_of(*archive), entries.size(), 1, cancel);
        ASSERT_FALSE(past);
        EXPECT_EQ(past.error().kind, ErrorKind::NoSuchEntry);
    }
}

// Testing a whole archive runs bsdtar once, however many members it holds.
TEST(BsdtarRead, TestingAnArchiveRunsBsdtarOnce) {
    REQUIRE_BSDTAR();
    struct Row {
        const char* archive;
        const char* tool;
        std::string make;
    };
    // Each format needs its own tool to make the archive; a missing tool skips its row and not the
    // whole test.
    const Row rows[] = {
        {"many.iso", "xorriso", "xorriso -as mkisofs -quiet -R -o many.iso src 2>/dev/null"},
        {"many.cab", "gcab", "cd src && gcab -c -z ../many.cab *"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.archive);
        if (!test::have_program(row.tool)) continue;
        test::ScratchDir dir;
        for (int i = 0; i < 120; ++i)
            test::write_file(dir / "src" / ("f" + std::to_string(i) + ".txt"), test::random_text(100 + i, i));
        ASSERT_EQ(test::run_shell(row.make, dir.path()).status, 0);
        auto archive = test::open_fixture(dir / row.archive);
        ASSERT_TRUE(archive);
        // The listing may hold folders besides the 120 files, so the count is a lower bound.
        ASSERT_GE(list_entries(*archive).size(), 120u);
        CancelFlag cancel{false};
        NullProgress progress;
        // The count is taken after opening and listing, so only the runs made by test_archive are
        // measured. One run per member would give at least 120.
        const std::uint64_t before = bsdtar_runs();
        EXPECT_TRUE(test_archive(*archive, progress, cancel).value().empty());
        EXPECT_EQ(bsdtar_runs() - before, 1u);
    }
}

TEST(BsdtarRead, TestsAMemberLargerThanAnyReadCap) {
    REQUIRE_BSDTAR();
    if (!test::have_program("gcab")) GTEST_SKIP() << "gcab is not installed";
    test::ScratchDir dir;
    {
        // 80 MiB of zeros, sparse on disk; MSZIP keeps the cabinet small.
        auto f = platform::File::create(dir / "big.bin");
        ASSERT_TRUE(f);
        // truncate sets the length without writing the bytes. The file object goes out of scope
        // here, before gcab reads the file.
        ASSERT_TRUE(f->truncate(80ULL << 20));
    }
    ASSERT_EQ(test::run_command({"gcab", "-c", "-z", (dir / "big.cab").string(), "big.bin"}, dir.path()).status, 0);
    auto archive = test::open_fixture(dir / "big.cab");
    ASSERT_TRUE(archive);
    CancelFlag cancel{false};
    // test_entry takes no size cap, so 80 MiB must pass where a capped read could refuse. The
    // archive holds one member, at index 0.
    auto r = test_entry(*archive, 0, cancel);
    EXPECT_TRUE(r) << r.error().display();
}

// The first part of a member larger than the read cap streams out of bsdtar: with no room on disk
// for the member (a file-size limit on bsdtar), that part still comes whole.
TEST(BsdtarRead, FirstPartOfALargeMemberNeedsNoRoomOnDisk) {
    REQUIRE_BSDTAR();
    if (!test::have_program("xorriso")) GTEST_SKIP() << "xorriso is not installed";
    test::ScratchDir dir;
    // Three MiB is three times the 1 MiB asked for below and far above the file limit set for
    // bsdtar, so writing the member to disk first could not work.
    const std::string text = test::random_text(3 << 20, 36);
    test::write_file(dir / "src" / "big.log", text);
    ASSERT_EQ(test::run_shell("xorriso -as mkisofs -quiet -R -o big.iso src 2>/dev/null", dir.path()).status, 0);
    // The real program is looked up first because the wrapper needs its path; a bare "bsdtar"
    // there could find the wrapper itself.
    const auto real = find_bsdtar();
    ASSERT_TRUE(real);
    // At most 256 KiB per file written, whatever the shell's block size.
    test::write_file(dir / "bin" / "bsdtar", "#!/bin/sh\nulimit -f 256\nexec '" + real->string() + "' \"$@\"\n");
    fs::permissions(dir / "bin" / "bsdtar", fs::perms::owner_all);
    auto archive = test::open_fixture(dir / "big.iso");
    ASSERT_TRUE(archive);
    // The archive was opened with the normal tool. From here on its runs use the wrapper's folder,
    // so the limit affects the read and not the listing.
    test::bsdtar_of(*archive).tar_dir = dir / "bin";
    const auto entries = list_entries(*archive);
    const auto big = std::find_if(entries.begin(), entries.end(), [](const Entry& e) { return e.name == "big.log"; });
    ASSERT_NE(big, entries.end());
    CancelFlag cancel{false};
    constexpr std::size_t CAP = 1 << 20;
    auto head = read_entry_head(*archive, static_cast<std::uint64_t>(big - entries.begin()), CAP, cancel);
    ASSERT_TRUE(head) << head.error().display();
    // A first part must have exactly the size asked for when the member is longer.
    ASSERT_EQ(head->size(), CAP);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 1 MiB each.
    EXPECT_TRUE(std::string(head->begin(), head->end()) == text.substr(0, CAP));
}

TEST(BsdtarExtract, DirectRunFailsWhenItWroteNothing) {
    REQUIRE_BSDTAR();
    test::ScratchDir dir;
    // The archive is overwritten below, so the test works on a copy and leaves the shared fixture
    // alone.
    fs::copy_file(test::fixture("plain4.rar"), dir / "gone.rar");
    auto archive = test::open_fixture(dir / "gone.rar");
    ASSERT_TRUE(archive);
    test::write_file(dir / "gone.rar", "no longer an archive");  // changed after the listing
    // With an old file in the output folder, "the folder is not empty" cannot pass for proof that
    // bsdtar wrote something.
    test::write_file(dir / "out" / "old.txt", "there before");
    CancelFlag cancel{false};
    NullProgress progress;
    auto r = extract_all(*archive, dir / "out", {}, OverwritePolicy::Overwrite, progress, cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Corrupt);
    // Only the start is fixed text; what follows is bsdtar's own message.
    EXPECT_TRUE(r.error().text.starts_with("bsdtar 解压失败: ")) << r.error().text;
}

TEST(BsdtarExtract, DirectRunWithAnErrorKeepsWhatItWrote) {
    REQUIRE_BSDTAR();
    // A stored member whose data no longer matches its CRC: bsdtar writes it and exits with an
    // error, as it does for the same file on its own.
    test::ScratchDir dir;
    std::string rar = test::make_rar4({{.name = "good.txt", .data = "good"}, {.name = "bad.txt", .data = "BAD!"}});
    // "BAD!" becomes "MAD!". The length stays the same, so the archive's structure still parses
    // and just the data stops matching its checksum. The search is case-sensitive, so it passes
    // over the name bad.txt.
    rar[rar.find("BAD!")] = 'M';
    test::write_file(dir / "crc.rar", rar);
    auto archive = test::open_fixture(dir / "crc.rar");
    ASSERT_TRUE(archive);
    CancelFlag cancel{false};
    NullProgress progress;
    auto r = extract_all(*archive, dir / "out", {}, OverwritePolicy::Overwrite, progress, cancel);
    // An error exit alone does not fail the run when bsdtar has written files; the test before
    // this one covers the case where it wrote nothing.
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(test::read_file(dir / "out" / "good.txt"), "good");
}

// Under Overwrite, an old file may be replaced only once its new content is complete. Two kinds of
// damage are tried, each through the whole-archive call and the single-member call.
TEST(BsdtarExtract, AFailingMemberLeavesTheFileItWouldReplace) {
    REQUIRE_BSDTAR();
    if (!test::have_program("gcab")) GTEST_SKIP() << "gcab is not installed";
    test::ScratchDir dir;
    test::write_file(dir / "src" / "a.txt", test::random_text(200000, 11));
    test::write_file(dir / "src" / "b.txt", "small\n");
    // gcab runs inside src, so members are stored under bare names and a.txt is member 0.
    ASSERT_EQ(test::run_command({"gcab", "-c", "-z", (dir / "good.cab").string(), "a.txt", "b.txt"}, dir / "src").status, 0);
    const std::string cab = test::read_file(dir / "good.cab");
    std::string flipped = cab;
    // XOR with 0xff flips all eight bits, so the byte is sure to differ from the original.
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0xff);
    // Both keep the listing whole: the damage is in a.txt's compressed data.
    const std::pair<const char*, std::string> damaged[] = {{"flipped.cab", flipped},
                                                           {"truncated.cab", cab.substr(0, cab.size() / 2)}};
    for (const auto& [name, bytes] : damaged) {
        test::write_file(dir / name, bytes);
        for (const bool bulk : {true, false}) {
            SCOPED_TRACE(std::string(name) + (bulk ? " whole archive" : " one member"));
            const fs::path out = dir / (std::string(name) + (bulk ? ".all" : ".one"));
            // Both files hold old text that differs from the archive's, so a replacement, even a
            // partial one, would be seen.
            test::write_file(out / "a.txt", "old a");
            test::write_file(out / "b.txt", "old b");
            auto archive = test::open_fixture(dir / name);
            ASSERT_TRUE(archive);
            CancelFlag cancel{false};
            NullProgress progress;
            Status r;
            if (bulk) {
                r = extract_all(*archive, out, {}, OverwritePolicy::Overwrite, progress, cancel);
            } else {
                std::uint64_t total = 0;
                r = extract_entry(*archive, 0, out, {}, OverwritePolicy::Overwrite, total, progress, cancel);
            }
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, ErrorKind::Corrupt) << r.error().display();
            EXPECT_EQ(test::read_file(out / "a.txt"), "old a");
            // b.txt must keep its old text too, although the damage lies in the data of a.txt.
            EXPECT_EQ(test::read_file(out / "b.txt"), "old b");
            // The exact set of names proves that no temporary or partly written file stays behind.
            std::set<std::string> left;
            for (const auto& item : fs::directory_iterator(out)) left.insert(item.path().filename().string());
            EXPECT_EQ(left, (std::set<std::string>{"a.txt", "b.txt"}));
        }
    }
}

TEST(BsdtarExtract, CancelBetweenMembersKeepsTheCache) {
    REQUIRE_BSDTAR();
    // Skip into a non-empty folder goes member by member; the first report raises the flag.
    class CancelOnReport final : public Progress {
    public:
        // Only a reference is kept, so the flag must outlive this object.
        explicit CancelOnReport(CancelFlag& flag) : flag_(flag) {}
        void report(Stage, std::uint64_t, std::uint64_t, std::string_view) override { flag_ = true; }

    private:
        CancelFlag& flag_;
    };
    test::ScratchDir dir;
    // This file has no part in the archive. It makes the folder non-empty, which sends Skip down
    // the member-by-member route that uses the cache.
    test::write_file(dir / "other.txt", "x");
    auto archive = test::open_fixture(test::fixture("plain5.rar"));
    ASSERT_TRUE(archive);
    CancelFlag cancel{false};
    CancelOnReport progress(cancel);
    auto r = extract_all(*archive, dir.path(), {}, OverwritePolicy::Skip, progress, cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
    // Cancelling stops the copying but keeps the unpacked cache, so it is still there for later
    // calls on the same open archive.
    auto cache = cached_extract_dir(test::bsdtar_of(*archive));
    ASSERT_TRUE(cache);
    // sub/b.txt is in the cache although copying was stopped early, so the cache is filled before
    // members are copied out.
    EXPECT_TRUE(fs::exists(*cache / "sub" / "b.txt"));
    archive.reset();  // releasing the archive deletes the cache folder
    EXPECT_FALSE(fs::exists(*cache));
}

TEST(BsdtarExtract, CacheOfAReadOnlyTreeIsRemoved) {
    REQUIRE_BSDTAR();
    if (!fs::exists(test::fixture("tree.iso"))) GTEST_SKIP() << "xorriso is not installed";
    auto archive = test::open_fixture(test::fixture("tree.iso"));
    ASSERT_TRUE(archive);
    auto& bsdtar = test::bsdtar_of(*archive);
    auto cache = ensure_extract_cache(bsdtar);
    ASSERT_TRUE(cache) << cache.error().display();
    // Without write permission on a folder, an ordinary user cannot delete what is in it. Clearing
    // the cache therefore has to give the permission back first, for the top folder and for the
    // one below.
    fs::permissions(*cache / "sub", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(*cache, fs::perms::owner_read | fs::perms::owner_exec);
    clear_extract_cache(bsdtar);
    EXPECT_FALSE(fs::exists(*cache));
    // Besides deleting the folder, clearing must forget its path, or a later call would use a
    // cache that is gone.
    EXPECT_FALSE(cached_extract_dir(bsdtar));
}

TEST(BsdtarHelpers, MemberPatternsAndEscapeCount) {
    // Parts with pattern characters or letters outside ASCII become "*", and the slashes stay, so
    // the depth of the path is kept. Such a pattern can match more members than the one meant.
    EXPECT_EQ(member_pattern({"a", "b?c", "文件"}), "a/*/*");
    EXPECT_EQ(member_pattern({"plain", "x[1].txt", "-dash"}), "plain/*/-dash");
    EXPECT_EQ(join_path_parts("/base", {"a", "b"}), fs::path("/base/a/b"));

    test::ScratchDir dir;
    test::write_file(dir / "dest" / "in.txt", "1");
    test::write_file(dir / "elsewhere" / "out.txt", "2");
    fs::create_directory_symlink(dir / "elsewhere", dir / "dest" / "jump");
    fs::create_symlink("/etc/passwd", dir / "dest" / "points-out");
    const auto files = walk_files(dir / "dest");
    EXPECT_EQ(files.size(), 3u);  // in.txt and the two links; links are not walked into
    // A link that lies inside the folder counts as inside, wherever it points: what matters is
    // where the link itself was written.
    EXPECT_EQ(count_outside_dest(dir / "dest", files), 0u);
    // The first path looks as if it were inside but passes through the link "jump" into elsewhere;
    // the second is plainly outside and need not exist. Both count, so parent links have to be
    // followed.
    EXPECT_EQ(count_outside_dest(dir / "dest", {dir / "dest" / "jump" / "out.txt", dir / "elsewhere" / "x"}), 2u);
}

// Only the reason bsdtar gives tells a full disk; a member's name may hold the same words.
TEST(BsdtarFailure, OnlyTheReasonTellsNoRoom) {
    struct Row {
        std::string_view said;
        ErrorKind kind;
        int code;
    };
    // In the first two rows the disk error stands last on its line, as the reason, and the second
    // row finds it after a line about another member. In the last two the same words stand where a
    // name goes, and the reason is a truncated file.
    const Row rows[] = {
        {"m3: Write failed: No space left on device", ErrorKind::Io, ENOSPC},
        {"a: Truncated input file\nm3: Write failed: Disk quota exceeded", ErrorKind::Io, EDQUOT},
        {"No space left on device: Truncated input file", ErrorKind::Corrupt, 0},
        {"x: No space left on device: Truncated input file", ErrorKind::Corrupt, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.said);
        const ArchiveError error = bsdtar_failure(row.said);
        EXPECT_EQ(error.kind, row.kind) << error.display();
        // The system code means something for Io errors alone; the 0 in the other rows is not
        // compared.
        if (row.kind == ErrorKind::Io) {
            EXPECT_EQ(error.os_code, row.code);
        }
    }
}

}  // namespace
}  // namespace qv::systar
